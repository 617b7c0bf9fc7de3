// SPDX-License-Identifier: MPL-2.0
#include "xmlda/opc_xmlda.h"

namespace varo::xmlda {

// Each PublishedEnumType overload returns a function-local static. It is built on the first call
// and lives until exit, so callers may keep the reference. C++ runs that first construction only
// once, even when several threads make the first call together. The unnamed enum parameter only
// selects the overload, so any value works, for example PublishedEnumType(serverState{}).
const core::TEnumType& PublishedEnumType(serverState) {
  // The six names spell and order the serverState enumerators exactly as the header declares them;
  // when a state is added, keep both lists in step.
  static const core::TEnumType type{"serverState",
                                    {"running", "failed", "noConfig", "suspended", "test", "commFault"}};
  return type;
}

// Sixteen names, one per qualityBits enumerator, in the header's declaration order.
const core::TEnumType& PublishedEnumType(qualityBits) {
  // Each bad… and uncertain… entry is its own enumerator, not a bit to combine with good, bad or
  // uncertain. OPCQuality::QualityField therefore holds exactly one of these values.
  static const core::TEnumType type{
      "qualityBits",
      {"good", "bad", "badConfigurationError", "badNotConnected", "badDeviceFailure", "badSensorFailure",
       "badLastKnownValue", "badCommFailure", "badOutOfService", "badWaitingForInitialData", "uncertain",
       "uncertainLastUsableValue", "uncertainSensorNotAccurate", "uncertainEUExceeded", "uncertainSubNormal",
       "goodLocalOverride"}};
  return type;
}

// Three names for browseFilter; Browse::BrowseFilter starts as all, the first of them.
const core::TEnumType& PublishedEnumType(browseFilter) {
  static const core::TEnumType type{"browseFilter", {"all", "branch", "item"}};
  return type;
}

// A table with a single entry: ServerStatus::SupportedInterfaceVersions can only hold this one
// value.
const core::TEnumType& PublishedEnumType(interfaceVersion) {
  static const core::TEnumType type{"interfaceVersion", {"XML_DA_Version_1_0"}};
  return type;
}

// All StaticClass functions follow one pattern. Describe<T> receives the published name and a
// lambda that registers fields on the descriptor d. The lambda runs only while the static cls is
// first built, so every later call returns the same description without rebuilding it. Calls
// chained on d.Field tag that field: NotStored, and DateTime() on exactly the TDateTime members.
const core::TPublishedClass& RequestOptions::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<RequestOptions>("RequestOptions", [](auto& d) {
        using C = RequestOptions;
        // RequestDeadline is the only TDateTime member here, hence the only field tagged
        // DateTime().
        d.Field("RequestDeadline", &C::RequestDeadline).DateTime().NotStored();
        d.Field("ReturnErrorText", &C::ReturnErrorText).NotStored();
        d.Field("ReturnDiagnosticInfo", &C::ReturnDiagnosticInfo).NotStored();
        d.Field("ReturnItemTime", &C::ReturnItemTime).NotStored();
        d.Field("ReturnItemPath", &C::ReturnItemPath).NotStored();
        d.Field("ReturnItemName", &C::ReturnItemName).NotStored();
        d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
        // Every RequestOptions field is NotStored, so the record becomes one Options element that
        // carries attributes and has no child elements.
        d.Field("LocaleID", &C::LocaleID).NotStored();
      });
  return cls;
}

// ReplyBase is the result header of seven responses, every one except SubscriptionCancelResponse.
// All five of its fields are attributes.
const core::TPublishedClass& ReplyBase::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ReplyBase>("ReplyBase", [](auto& d) {
        using C = ReplyBase;
        // Both reply times are TDateTime and are tagged DateTime(), like every other TDateTime
        // member in this file.
        d.Field("RcvTime", &C::RcvTime).DateTime().NotStored();
        d.Field("ReplyTime", &C::ReplyTime).DateTime().NotStored();
        d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
        d.Field("RevisedLocaleID", &C::RevisedLocaleID).NotStored();
        // ServerState is typed serverState, whose name table is the PublishedEnumType(serverState)
        // overload above.
        d.Field("ServerState", &C::ServerState).NotStored();
      });
  return cls;
}

// ServerStatus mixes forms: four child elements come first, then StartTime and ProductVersion as
// attributes, in the header's declaration order.
const core::TPublishedClass& ServerStatus::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ServerStatus>("ServerStatus", [](auto& d) {
        using C = ServerStatus;
        d.Field("StatusInfo", &C::StatusInfo);
        d.Field("VendorInfo", &C::VendorInfo);
        // SupportedLocaleIDs is a string vector, so it yields one element per locale, and none
        // when it is empty.
        d.Field("SupportedLocaleIDs", &C::SupportedLocaleIDs);
        // Despite the plural name, this holds a single interfaceVersion rather than a list. It is
        // registered like the plain string elements above it.
        d.Field("SupportedInterfaceVersions", &C::SupportedInterfaceVersions);
        d.Field("StartTime", &C::StartTime).DateTime().NotStored();
        d.Field("ProductVersion", &C::ProductVersion).NotStored();
      });
  return cls;
}

// The Text of an OPCError is a child element and its ID an attribute. Six responses collect these
// records in their Errors lists.
const core::TPublishedClass& OPCError::StaticClass() {
  static const core::TPublishedClass cls = core::TPublishedClass::Describe<OPCError>("OPCError", [](auto& d) {
    using C = OPCError;
    d.Field("Text", &C::Text);
    d.Field("ID", &C::ID).NotStored();
  });
  return cls;
}

// All three quality fields are attributes. QualityField uses the qualityBits names, and
// VendorField is a uint8_t, so it ranges from 0 to 255.
const core::TPublishedClass& OPCQuality::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<OPCQuality>("OPCQuality", [](auto& d) {
        using C = OPCQuality;
        d.Field("QualityField", &C::QualityField).NotStored();
        d.Field("LimitField", &C::LimitField).NotStored();
        d.Field("VendorField", &C::VendorField).NotStored();
      });
  return cls;
}

// ItemValue appears in read and write request lists, in read and write replies, inside
// SubscribeItemValue, and in polled refresh replies. Its three child elements, DiagnosticInfo,
// Value and Quality, come before its eight attributes.
const core::TPublishedClass& ItemValue::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ItemValue>("ItemValue", [](auto& d) {
        using C = ItemValue;
        d.Field("DiagnosticInfo", &C::DiagnosticInfo);
        // Value is a Variant, the only member here whose content type changes from item to item.
        d.Field("Value", &C::Value);
        d.Field("Quality", &C::Quality);
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ItemName", &C::ItemName).NotStored();
        d.Field("ClientItemHandle", &C::ClientItemHandle).NotStored();
        // Timestamp is this record's only DateTime() field. MaxAge below is a plain int32_t and
        // carries no DateTime() tag.
        d.Field("Timestamp", &C::Timestamp).DateTime().NotStored();
        d.Field("ResultID", &C::ResultID).NotStored();
        d.Field("ValueTypeQualifier", &C::ValueTypeQualifier).NotStored();
        d.Field("ReqType", &C::ReqType).NotStored();
        d.Field("MaxAge", &C::MaxAge).NotStored();
      });
  return cls;
}

// ReadResponse and WriteResponse both use this list type. Reserved is an attribute, and Items
// gives one ItemValue element per entry.
const core::TPublishedClass& ReplyItemList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ReplyItemList>("ReplyItemList", [](auto& d) {
        using C = ReplyItemList;
        d.Field("Reserved", &C::Reserved).NotStored();
        d.Field("Items", &C::Items);
      });
  return cls;
}

// ItemPath, ReqType and MaxAge appear both here, at list level, and on each ItemValue in Items.
// The two levels are registered and published independently.
const core::TPublishedClass& ReadRequestItemList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ReadRequestItemList>("ReadRequestItemList", [](auto& d) {
        using C = ReadRequestItemList;
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ReqType", &C::ReqType).NotStored();
        d.Field("MaxAge", &C::MaxAge).NotStored();
        d.Field("Items", &C::Items);
      });
  return cls;
}

// A write list carries only ItemPath at list level. Unlike the read list, it has no ReqType or
// MaxAge.
const core::TPublishedClass& WriteRequestItemList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<WriteRequestItemList>("WriteRequestItemList", [](auto& d) {
        using C = WriteRequestItemList;
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("Items", &C::Items);
      });
  return cls;
}

// Every field of a subscribe request item is an attribute. Deadband is a float and
// RequestedSamplingRate an int32_t.
const core::TPublishedClass& SubscribeRequestItem::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscribeRequestItem>("SubscribeRequestItem", [](auto& d) {
        using C = SubscribeRequestItem;
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ReqType", &C::ReqType).NotStored();
        d.Field("ItemName", &C::ItemName).NotStored();
        d.Field("ClientItemHandle", &C::ClientItemHandle).NotStored();
        d.Field("Deadband", &C::Deadband).NotStored();
        d.Field("RequestedSamplingRate", &C::RequestedSamplingRate).NotStored();
        d.Field("EnableBuffering", &C::EnableBuffering).NotStored();
      });
  return cls;
}

// Five attributes repeat those of SubscribeRequestItem at list level: ItemPath, ReqType, Deadband,
// RequestedSamplingRate and EnableBuffering. Items follows as the only child list.
const core::TPublishedClass& SubscribeRequestItemList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscribeRequestItemList>("SubscribeRequestItemList", [](auto& d) {
        using C = SubscribeRequestItemList;
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ReqType", &C::ReqType).NotStored();
        d.Field("Deadband", &C::Deadband).NotStored();
        d.Field("RequestedSamplingRate", &C::RequestedSamplingRate).NotStored();
        d.Field("EnableBuffering", &C::EnableBuffering).NotStored();
        d.Field("Items", &C::Items);
      });
  return cls;
}

// SubscribeItemValue wraps one ItemValue as a child element and adds a per-item
// RevisedSamplingRate attribute.
const core::TPublishedClass& SubscribeItemValue::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscribeItemValue>("SubscribeItemValue", [](auto& d) {
        using C = SubscribeItemValue;
        // &C::ItemValue names the data member, not the class xmlda::ItemValue with the same
        // spelling. Qualifying through C makes the lookup refer to the member.
        d.Field("ItemValue", &C::ItemValue);
        d.Field("RevisedSamplingRate", &C::RevisedSamplingRate).NotStored();
      });
  return cls;
}

// RevisedSamplingRate exists at two levels: once here for the whole list and once on each
// SubscribeItemValue in Items.
const core::TPublishedClass& SubscribeReplyItemList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscribeReplyItemList>("SubscribeReplyItemList", [](auto& d) {
        using C = SubscribeReplyItemList;
        d.Field("RevisedSamplingRate", &C::RevisedSamplingRate).NotStored();
        d.Field("Items", &C::Items);
      });
  return cls;
}

// Polled refresh replies hold plain ItemValue entries, not SubscribeItemValue, so they carry no
// per-item revised rate. SubscriptionHandle is the only attribute.
const core::TPublishedClass& SubscribePolledRefreshReplyItemList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscribePolledRefreshReplyItemList>(
          "SubscribePolledRefreshReplyItemList", [](auto& d) {
            using C = SubscribePolledRefreshReplyItemList;
            d.Field("SubscriptionHandle", &C::SubscriptionHandle).NotStored();
            d.Field("Items", &C::Items);
          });
  return cls;
}

// Both fields are attributes, so each entry of GetProperties::ItemIDs becomes an empty element
// with ItemPath and ItemName.
const core::TPublishedClass& ItemIdentifier::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ItemIdentifier>("ItemIdentifier", [](auto& d) {
        using C = ItemIdentifier;
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ItemName", &C::ItemName).NotStored();
      });
  return cls;
}

// Value, a Variant, is the only child element of an ItemProperty; the other five fields are
// attributes. BrowseElement and PropertyReplyList both hold these records.
const core::TPublishedClass& ItemProperty::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ItemProperty>("ItemProperty", [](auto& d) {
        using C = ItemProperty;
        d.Field("Name", &C::Name).NotStored();
        d.Field("Value", &C::Value);
        d.Field("Description", &C::Description).NotStored();
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ItemName", &C::ItemName).NotStored();
        d.Field("ResultID", &C::ResultID).NotStored();
      });
  return cls;
}

// Properties is the only child list of a BrowseElement. Name, path, item name and the two flags
// are attributes.
const core::TPublishedClass& BrowseElement::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<BrowseElement>("BrowseElement", [](auto& d) {
        using C = BrowseElement;
        d.Field("Name", &C::Name).NotStored();
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ItemName", &C::ItemName).NotStored();
        d.Field("IsItem", &C::IsItem).NotStored();
        d.Field("HasChildren", &C::HasChildren).NotStored();
        d.Field("Properties", &C::Properties);
      });
  return cls;
}

// Per-item result of GetProperties: three attributes identify the item and its result, and
// Properties holds its property records.
const core::TPublishedClass& PropertyReplyList::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<PropertyReplyList>("PropertyReplyList", [](auto& d) {
        using C = PropertyReplyList;
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ItemName", &C::ItemName).NotStored();
        d.Field("ResultID", &C::ResultID).NotStored();
        d.Field("Properties", &C::Properties);
      });
  return cls;
}

// Both fields are NotStored, so a GetStatus request is an empty element with two attributes.
const core::TPublishedClass& GetStatus::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<GetStatus>("GetStatus", [](auto& d) {
        using C = GetStatus;
        d.Field("LocaleID", &C::LocaleID).NotStored();
        d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
      });
  return cls;
}

// Browse has twelve attributes and a single child list, PropertyNames, which gives one element per
// requested name.
const core::TPublishedClass& Browse::StaticClass() {
  static const core::TPublishedClass cls = core::TPublishedClass::Describe<Browse>("Browse", [](auto& d) {
    using C = Browse;
    d.Field("LocaleID", &C::LocaleID).NotStored();
    d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
    d.Field("ItemPath", &C::ItemPath).NotStored();
    d.Field("ItemName", &C::ItemName).NotStored();
    // BrowseResponse publishes a ContinuationPoint attribute of the same string type.
    d.Field("ContinuationPoint", &C::ContinuationPoint).NotStored();
    d.Field("MaxElementsReturned", &C::MaxElementsReturned).NotStored();
    // BrowseFilter is typed browseFilter, whose names come from the
    // PublishedEnumType(browseFilter) table.
    d.Field("BrowseFilter", &C::BrowseFilter).NotStored();
    d.Field("ElementNameFilter", &C::ElementNameFilter).NotStored();
    d.Field("VendorFilter", &C::VendorFilter).NotStored();
    d.Field("ReturnAllProperties", &C::ReturnAllProperties).NotStored();
    d.Field("ReturnPropertyValues", &C::ReturnPropertyValues).NotStored();
    d.Field("ReturnErrorText", &C::ReturnErrorText).NotStored();
    d.Field("PropertyNames", &C::PropertyNames);
  });
  return cls;
}

// The two lists, ItemIDs and PropertyNames, are registered before the six attributes, matching
// their declaration order in the header.
const core::TPublishedClass& GetProperties::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<GetProperties>("GetProperties", [](auto& d) {
        using C = GetProperties;
        d.Field("ItemIDs", &C::ItemIDs);
        d.Field("PropertyNames", &C::PropertyNames);
        d.Field("LocaleID", &C::LocaleID).NotStored();
        d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
        d.Field("ItemPath", &C::ItemPath).NotStored();
        d.Field("ReturnAllProperties", &C::ReturnAllProperties).NotStored();
        d.Field("ReturnPropertyValues", &C::ReturnPropertyValues).NotStored();
        d.Field("ReturnErrorText", &C::ReturnErrorText).NotStored();
      });
  return cls;
}

// Read nests one Options element, then one element per ReadRequestItemList in ItemList.
const core::TPublishedClass& Read::StaticClass() {
  static const core::TPublishedClass cls = core::TPublishedClass::Describe<Read>("Read", [](auto& d) {
    using C = Read;
    d.Field("Options", &C::Options);
    d.Field("ItemList", &C::ItemList);
  });
  return cls;
}

// Write has the same two children as Read and adds the ReturnValuesOnReply attribute.
const core::TPublishedClass& Write::StaticClass() {
  static const core::TPublishedClass cls = core::TPublishedClass::Describe<Write>("Write", [](auto& d) {
    using C = Write;
    d.Field("Options", &C::Options);
    d.Field("ItemList", &C::ItemList);
    d.Field("ReturnValuesOnReply", &C::ReturnValuesOnReply).NotStored();
  });
  return cls;
}

// Subscribe uses Read's layout with its own item list type, and adds two attributes:
// ReturnValuesOnReply and SubscriptionPingRate.
const core::TPublishedClass& Subscribe::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<Subscribe>("Subscribe", [](auto& d) {
        using C = Subscribe;
        d.Field("Options", &C::Options);
        d.Field("ItemList", &C::ItemList);
        d.Field("ReturnValuesOnReply", &C::ReturnValuesOnReply).NotStored();
        d.Field("SubscriptionPingRate", &C::SubscriptionPingRate).NotStored();
      });
  return cls;
}

// ServerSubHandles gives one element per handle. HoldTime is tagged DateTime(), while WaitTime is
// a plain int32_t.
const core::TPublishedClass& SubscriptionPolledRefresh::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscriptionPolledRefresh>("SubscriptionPolledRefresh", [](auto& d) {
        using C = SubscriptionPolledRefresh;
        d.Field("Options", &C::Options);
        d.Field("ServerSubHandles", &C::ServerSubHandles);
        d.Field("HoldTime", &C::HoldTime).DateTime().NotStored();
        d.Field("WaitTime", &C::WaitTime).NotStored();
        d.Field("ReturnAllItems", &C::ReturnAllItems).NotStored();
      });
  return cls;
}

// SubscriptionCancel has no Options and names a single handle, unlike the ServerSubHandles list of
// a polled refresh.
const core::TPublishedClass& SubscriptionCancel::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscriptionCancel>("SubscriptionCancel", [](auto& d) {
        using C = SubscriptionCancel;
        d.Field("ServerSubHandle", &C::ServerSubHandle).NotStored();
        d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
      });
  return cls;
}

// Both members are nested records: the ReplyBase result header first, then the ServerStatus.
const core::TPublishedClass& GetStatusResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<GetStatusResponse>("GetStatusResponse", [](auto& d) {
        using C = GetStatusResponse;
        d.Field("GetStatusResult", &C::GetStatusResult);
        d.Field("Status", &C::Status);
      });
  return cls;
}

// Elements and Errors are child lists; ContinuationPoint and MoreElements are attributes of the
// response.
const core::TPublishedClass& BrowseResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<BrowseResponse>("BrowseResponse", [](auto& d) {
        using C = BrowseResponse;
        d.Field("BrowseResult", &C::BrowseResult);
        d.Field("Elements", &C::Elements);
        d.Field("Errors", &C::Errors);
        d.Field("ContinuationPoint", &C::ContinuationPoint).NotStored();
        d.Field("MoreElements", &C::MoreElements).NotStored();
      });
  return cls;
}

// PropertyLists gives one PropertyReplyList per entry, and Errors follows it.
const core::TPublishedClass& GetPropertiesResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<GetPropertiesResponse>("GetPropertiesResponse", [](auto& d) {
        using C = GetPropertiesResponse;
        d.Field("GetPropertiesResult", &C::GetPropertiesResult);
        d.Field("PropertyLists", &C::PropertyLists);
        d.Field("Errors", &C::Errors);
      });
  return cls;
}

// ReadResponse and WriteResponse share this exact layout: a ReplyBase result, a ReplyItemList
// list, and Errors.
const core::TPublishedClass& ReadResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<ReadResponse>("ReadResponse", [](auto& d) {
        using C = ReadResponse;
        d.Field("ReadResult", &C::ReadResult);
        d.Field("RItemList", &C::RItemList);
        d.Field("Errors", &C::Errors);
      });
  return cls;
}

// Only the name of the result member differs from ReadResponse.
const core::TPublishedClass& WriteResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<WriteResponse>("WriteResponse", [](auto& d) {
        using C = WriteResponse;
        d.Field("WriteResult", &C::WriteResult);
        d.Field("RItemList", &C::RItemList);
        d.Field("Errors", &C::Errors);
      });
  return cls;
}

// ServerSubHandle is an attribute here. It has the same string type as
// SubscriptionCancel::ServerSubHandle and as the entries of
// SubscriptionPolledRefresh::ServerSubHandles.
const core::TPublishedClass& SubscribeResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscribeResponse>("SubscribeResponse", [](auto& d) {
        using C = SubscribeResponse;
        d.Field("SubscribeResult", &C::SubscribeResult);
        d.Field("RItemList", &C::RItemList);
        d.Field("Errors", &C::Errors);
        d.Field("ServerSubHandle", &C::ServerSubHandle).NotStored();
      });
  return cls;
}

// InvalidServerSubHandles is a string list with one element per handle. DataBufferOverflow is the
// only attribute.
const core::TPublishedClass& SubscriptionPolledRefreshResponse::StaticClass() {
  static const core::TPublishedClass cls = core::TPublishedClass::Describe<SubscriptionPolledRefreshResponse>(
      "SubscriptionPolledRefreshResponse", [](auto& d) {
        using C = SubscriptionPolledRefreshResponse;
        d.Field("SubscriptionPolledRefreshResult", &C::SubscriptionPolledRefreshResult);
        d.Field("InvalidServerSubHandles", &C::InvalidServerSubHandles);
        d.Field("RItemList", &C::RItemList);
        d.Field("Errors", &C::Errors);
        d.Field("DataBufferOverflow", &C::DataBufferOverflow).NotStored();
      });
  return cls;
}

// This is the only response in this file without a ReplyBase result. Its one field is an
// attribute.
const core::TPublishedClass& SubscriptionCancelResponse::StaticClass() {
  static const core::TPublishedClass cls =
      core::TPublishedClass::Describe<SubscriptionCancelResponse>("SubscriptionCancelResponse", [](auto& d) {
        using C = SubscriptionCancelResponse;
        d.Field("ClientRequestHandle", &C::ClientRequestHandle).NotStored();
      });
  return cls;
}

}  // namespace varo::xmlda
