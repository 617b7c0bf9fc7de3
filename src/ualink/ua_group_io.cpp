// SPDX-License-Identifier: MPL-2.0
// Reads and writes of the UA group: the Value attribute of every item, synchronous on the
// main thread, or asynchronous with the results posted by item handle.
#include <utility>

#include "platform/strings.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client_services.h"
#include "ua/encoding/status_codes.h"
#include "ualink/ua_group.h"

namespace varo::ualink {

using core::TVaroItem;
using core::TVaroItemList;
using core::TVaroItemUpdate;
using core::TVaroItemUpdates;

namespace {

// The timestamps-to-return of the structure read in NewWrite, where only the value and status are
// used.
constexpr int32_t kTimestampsNeither = 3;

// The failure of an asynchronous answer as a whole (0 when the results can be used): no
// answer (time-out or cancelled), a ServiceFault, a bad service result or a wrong number of
// results.
template <class TResp>
uint32_t AsyncFailure(const ua::TuaObj* aResponse, size_t aExpected, TuaPublisher& aPub) {
  // Checks in order. No response gives uaBadTimeout. Another response type, such as a
  // ServiceFault, gives its service result or uaBadUnexpectedError. A Bad service result comes
  // next. Four handles with three results are logged and give uaBadUnexpectedError for all four.
  if (aResponse == nullptr) return uaBadTimeout;
  const auto* resp = dynamic_cast<const TResp*>(aResponse);
  const uint32_t result = ServiceResultOf(aResponse);
  if (resp == nullptr) return result != 0 ? result : uaBadUnexpectedError;
  if (result != 0) return result;
  if (resp->Results.size() != aExpected) {
    aPub.Log(3, uaBadUnexpectedError, "Response has not the right length");
    return uaBadUnexpectedError;
  }
  return 0;
}

// The items of a read or write that went nowhere (the connection is going or gone): each
// reports it, so that nothing passes for done.
void FailNotConnected(TVaroItemList& aItems) {
  // Sets both Quality and LastError, so a caller looking at either sees the failure.
  for (TVaroItem* item : aItems) {
    item->Quality = ua::uaBadServerNotConnected;
    item->LastError = ua::uaBadServerNotConnected;
  }
}

// An update that only reports a failure for the item.
TVaroItemUpdate FailedUpdate(uint32_t aHandle, uint32_t aCode) {
  // Only kError and kQuality are flagged, so the receiver leaves the value and time stamp alone.
  // AsyncWrite also uses this with code 0 to report a success.
  TVaroItemUpdate u;
  u.ItemHandle = aHandle;
  u.Fields = TVaroItemUpdate::kError | TVaroItemUpdate::kQuality;
  u.Quality = aCode;
  u.Error = aCode;
  return u;
}

}  // namespace

// VT_TYPEMASK strips the array and by-ref flags, so an array of VT_I4 maps like VT_I4. VT_CY
// becomes Double, both 64-bit integer kinds become Int64, and any unlisted type becomes Variant.
int32_t VariantTypeToUAType(uint16_t aVarType) {
  switch (aVarType & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_UNKNOWN:
      return ua::bit_null;
    case VT_I2:
      return ua::bit_Int16;
    case VT_I4:
      return ua::bit_Int32;
    case VT_R4:
      return ua::bit_Float;
    case VT_R8:
    case VT_CY:
      return ua::bit_Double;
    case VT_DATE:
      return ua::bit_DateTime;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case 256:
    case 258:
      return ua::bit_String;
    case VT_BOOL:
      return ua::bit_Boolean;
    case VT_I1:
      return ua::bit_SByte;
    case VT_UI1:
      return ua::bit_Byte;
    case VT_UI2:
      return ua::bit_UInt16;
    case VT_UI4:
      return ua::bit_UInt32;
    case VT_I8:
    case VT_UI8:
      return ua::bit_Int64;
    default:
      return ua::bit_Variant;
  }
}

// One Value read per item in list order, so result i belongs to item i.
std::unique_ptr<ua::uaRead> TVaroUADAGroup::NewRead(const TVaroItemList& ItemList) const {
  auto call = std::make_unique<ua::uaRead>(&Client());
  call->Request->MaxAge = 0;
  call->Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsBoth);
  for (TVaroItem* item : ItemList) {
    auto r = std::make_unique<ua::uaReadValueId>();
    r->NodeId = std::make_unique<ua::uaNodeId>(ua::uaParseNodeId(item->ItemID));
    r->AttributeId = ua::attrValue;
    call->Request->NodesToRead.push_back(std::move(r));
  }
  return call;
}

// FromCache is not used; each read goes to the server with MaxAge 0. LastError takes the status
// only when its severity bits mark it Uncertain or Bad. ok requires Quality to be exactly 0.
bool TVaroUADAGroup::SyncRead(TVaroItemList& ItemList, bool) {
  CheckSubscription();
  auto call = NewRead(ItemList);
  call->RunSync();
  if (!call->Response) {
    FailNotConnected(ItemList);
    return false;
  }
  const auto& results = call->Response->Results;
  const bool serverTs = fOwner->ServerTimeStamp();
  bool ok = true;
  size_t i = 0;
  TuaValueBudget budget;
  for (TVaroItem* item : ItemList) {
    const ua::uaDataValue* v = i < results.size() ? results[i].get() : nullptr;
    ++i;
    if (v == nullptr) {
      item->Quality = uaBadUnexpectedError;
      item->LastError = uaBadUnexpectedError;
      ok = false;
      continue;
    }
    uint32_t status = v->StatusCode;
    if (v->Value && v->Value->HasValue()) {
      try {
        if (!budget.Convert(*v->Value, item->Value)) status = TuaValueBudget::kValueTooLarge;
      } catch (const std::exception&) {
        item->Value = Variant::Null();
      }
      item->BaseDatatype = v->Value->BuildInType();
      // ExtensionObject values count as arrays here, unlike in ReadItemAttributes.
      item->IsArray = v->Value->IsArray() || v->Value->BuildInType() == ua::bit_ByteString ||
                      v->Value->BuildInType() == ua::bit_ExtensionObject;
    } else {
      item->Value = Variant::Null();
    }
    item->Quality = status;
    item->LastError = (status & 0xC0000000u) == 0 ? 0 : status;
    item->TimeStamp = fOwner->Publisher().TimeStamps.Remember(serverTs ? v->ServerTimestamp : v->SourceTimestamp);
    ok = ok && item->Quality == 0;
  }
  return ok;
}

bool TVaroUADAGroup::AsyncRead(TVaroItemList& ItemList) {
  CheckSubscription();
  std::vector<uint32_t> handles;
  std::vector<std::string> ids;
  for (TVaroItem* item : ItemList) {
    handles.push_back(item->ClientHandle);
    ids.push_back(item->ItemID);
  }
  // When nothing was sent, every item reports uaBadServerNotConnected and the call returns false.
  if (AsyncReadHandles(std::move(handles), std::move(ids))) return true;
  FailNotConnected(ItemList);
  return false;
}

// The callback captures only the publisher, the handles and the group's id, never the group, so it
// can run after the group is gone. It drops the answer once the publisher is closed. A whole-call
// failure is posted for each handle; otherwise each result becomes an update, with Uncertain or
// Bad results also flagged as an error.
bool TVaroUADAGroup::AsyncReadHandles(std::vector<uint32_t> aHandles, std::vector<std::string> aItemIds) {
  ua::uaRead call(&Client());
  call.Request->MaxAge = 0;
  call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsBoth);
  for (const std::string& id : aItemIds) {
    auto r = std::make_unique<ua::uaReadValueId>();
    r->NodeId = std::make_unique<ua::uaNodeId>(ua::uaParseNodeId(id));
    r->AttributeId = ua::attrValue;
    call.Request->NodesToRead.push_back(std::move(r));
  }
  std::shared_ptr<TuaPublisher> pub = fOwner->PublisherPtr();
  // Copied at send time, so a -1 here means the group had already been removed when the read was
  // sent.
  const int32_t varoId = FVaroId;
  return call.RunAsync(
      [pub, handles = std::move(aHandles), varoId](uint32_t, std::unique_ptr<ua::TuaObj> aResponse,
                                                   std::shared_ptr<void>) {
        if (pub->Closed() || varoId == -1) return;
        const uint32_t failure = AsyncFailure<ua::uaReadResponse>(aResponse.get(), handles.size(), *pub);
        auto updates = std::make_unique<TVaroItemUpdates>();
        updates->Updates.reserve(handles.size());
        const bool serverTs = pub->ServerTimeStamp.load();
        const auto* resp = dynamic_cast<const ua::uaReadResponse*>(aResponse.get());
        TuaValueBudget budget;
        for (size_t i = 0; i < handles.size(); ++i) {
          if (failure != 0) {
            updates->Updates.push_back(FailedUpdate(handles[i], failure));
            continue;
          }
          // A failure of 0 means the response is a uaReadResponse with exactly handles.size()
          // results, so index i exists.
          const ua::uaDataValue* v = resp->Results[i].get();
          TVaroItemUpdate u =
              ItemUpdateFromDataValue(handles[i], v, serverTs, nullptr, &pub->TimeStamps, &budget);
          if ((u.Quality & 0xC0000000u) != 0) {
            u.Fields |= TVaroItemUpdate::kError;
            u.Error = u.Quality;
          }
          updates->Updates.push_back(std::move(u));
        }
        pub->Post(core::msgDataChange, std::move(updates), varoId);
      },
      nullptr, Client().Timeout());
}

// The type comes from BaseDatatype, or from the wanted value's variant type when BaseDatatype is
// below 1. A structure is first read back synchronously, even for AsyncWrite, and the call throws
// when the node holds none. A wanted quality of 0 or more replaces any status, including the
// status kept from the structure.
std::unique_ptr<ua::uaWrite> TVaroUADAGroup::NewWrite(const TVaroItemList& ItemList) {
  auto call = std::make_unique<ua::uaWrite>(&Client());
  const bool serverTs = fOwner->ServerTimeStamp();
  for (TVaroItem* item : ItemList) {
    auto dv = std::make_unique<ua::uaDataValue>();
    int32_t type = item->BaseDatatype;
    if (type < 1) type = VariantTypeToUAType(item->WantValue.type());
    if (type == ua::bit_ExtensionObject) {
      // Keep the structure's type id and status; the bytes to write are its new body.
      std::unique_ptr<ua::uaDataValue> current =
          Client().ReadNodeAttribute(item->ItemID, ua::attrValue, kTimestampsNeither);
      const std::unique_ptr<ua::uaExtensionObject>* eo =
          current && current->Value ? current->Value->GetIf<std::unique_ptr<ua::uaExtensionObject>>()
                                    : nullptr;
      if (eo == nullptr || !*eo)
        throw core::EOPCGroupException(Format("Item %s holds no structure", item->ItemID.c_str()));
      auto body = std::make_unique<ua::uaExtensionObject>(**eo);
      body->SetBody(item->WantValue.toBytes());
      dv->Value = std::make_unique<ua::uaVariant>(std::move(body));
      dv->StatusCode = current->StatusCode;
    } else {
      std::unique_ptr<ua::uaVariant> v =
          ua::uaVariant::Create(item->WantValue, static_cast<ua::uaBuildInType>(type));
      // When no variant can be made for the type, an empty variant is written.
      dv->Value = v ? std::move(v) : std::make_unique<ua::uaVariant>();
    }
    if (item->WantQuality >= 0) dv->StatusCode = static_cast<uint32_t>(item->WantQuality);
    if (item->WantTimeStamp >= 0) {
      // A time stamp read from the server goes back with its ticks.
      auto ts = fOwner->Publisher().TimeStamps.TimeStampFor(item->WantTimeStamp);
      // The time stamp goes into the same field (server or source) that reads take theirs from.
      if (serverTs)
        dv->ServerTimestamp = ts;
      else
        dv->SourceTimestamp = ts;
    }
    auto w = std::make_unique<ua::uaWriteValue>();
    w->NodeId = std::make_unique<ua::uaNodeId>(ua::uaParseNodeId(item->ItemID));
    w->AttributeId = ua::attrValue;
    w->Value = std::move(dv);
    call->Request->NodesToWrite.push_back(std::move(w));
  }
  return call;
}

// Results are matched by index; both Quality and LastError take the write result, and a missing
// result counts as uaBadUnexpectedError.
bool TVaroUADAGroup::SyncWrite(TVaroItemList& ItemList) {
  CheckSubscription();
  auto call = NewWrite(ItemList);
  call->RunSync();
  if (!call->Response) {
    FailNotConnected(ItemList);
    return false;
  }
  const auto& results = call->Response->Results;
  bool ok = true;
  size_t i = 0;
  for (TVaroItem* item : ItemList) {
    const uint32_t r = i < results.size() ? results[i] : uaBadUnexpectedError;
    ++i;
    item->Quality = r;
    item->LastError = r;
    ok = ok && r == 0;
  }
  return ok;
}

bool TVaroUADAGroup::AsyncWrite(TVaroItemList& ItemList) {
  CheckSubscription();
  auto call = NewWrite(ItemList);
  std::vector<uint32_t> handles;
  for (TVaroItem* item : ItemList) handles.push_back(item->ClientHandle);
  // Stored before the send, so CancelLastAsyncCall can cancel this request. It stays set even when
  // nothing was sent.
  fLastAsyncRequestId = call->RequestId;
  std::shared_ptr<TuaPublisher> pub = fOwner->PublisherPtr();
  const bool sent = call->RunAsync(
      [pub, handles = std::move(handles)](uint32_t, std::unique_ptr<ua::TuaObj> aResponse,
                                          std::shared_ptr<void>) {
        if (pub->Closed()) return;
        const uint32_t failure = AsyncFailure<ua::uaWriteResponse>(aResponse.get(), handles.size(), *pub);
        const auto* resp = dynamic_cast<const ua::uaWriteResponse*>(aResponse.get());
        auto updates = std::make_unique<TVaroItemUpdates>();
        updates->Updates.reserve(handles.size());
        // Posted as the message parameter: three items with one rejected give 1.
        int64_t failed = 0;
        for (size_t i = 0; i < handles.size(); ++i) {
          const uint32_t r = failure != 0 ? failure : resp->Results[i];
          if (r != 0) ++failed;
          // Every item gets an update, including a successful one with code 0.
          updates->Updates.push_back(FailedUpdate(handles[i], r));
        }
        pub->Post(core::msgWriteComplete, std::move(updates), failed);
      },
      nullptr, Client().Timeout());
  if (!sent) FailNotConnected(ItemList);
  return sent;
}

}  // namespace varo::ualink
