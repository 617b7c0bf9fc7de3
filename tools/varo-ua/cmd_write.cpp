// SPDX-License-Identifier: MPL-2.0
// varo-ua write URL NODEID VALUE: writes the Value attribute. The type comes from the node's
// DataType (for enumerations and other derived types: from the current value; for
// BaseDataType from the text: a number or a string); arrays are written as a;b;c. Prints the status text; a
// bad status fails with the status text.
// On an XML-DA server the type comes from the item's current value (a string when it has
// none); the item's status text is printed, an item error fails the command.
#include <cstdio>

#include "commands.h"
#include "da_session.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/strings.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client_services.h"
#include "ua/encoding/datatype_names.h"
#include "ua_session.h"
#include "value_text.h"
#include "xmlda/soap.h"

namespace {

using varo::ua::uaBuildInType;

// The name of the node's data type for an error text: the standard name of a namespace-0 type,
// else the type node's browse name, else its node id; the built-in type when the node has none.
std::string DataTypeName(varo::ua::TVaroUAClient& aClient, const varo::ua::uaNodeId* aTypeId,
                         uaBuildInType aType) {
  if (aTypeId == nullptr) return varo::ua::DataTypeIdToName(static_cast<uint32_t>(aType), false);
  if (aTypeId->NamespaceIndex() == 0 && aTypeId->IdentifierType() == varo::ua::itNumeric) {
    std::string name = varo::ua::DataTypeIdToName(aTypeId->IdAsNumber(), false);
    if (!name.empty()) return name;
  }
  try {
    const auto name = aClient.ReadNodeAttribute(aTypeId->ToString(), varo::ua::attrBrowseName);
    if (name && name->Value) {
      if (const auto* q = name->Value->GetIf<std::unique_ptr<varo::ua::uaQualifiedName>>(); q && *q) {
        if (!(*q)->Name.empty()) return (*q)->Name;
      }
    }
  } catch (const std::exception&) {
    // The node id names the type well enough.
  }
  return aTypeId->ToString();
}

// The part of the text that was refused: for an array the first element that does not convert.
std::string RefusedText(const std::string& aText, uaBuildInType aType, bool aIsArray) {
  if (!aIsArray) return aText;
  for (const std::string& part : varo::Split(aText, ';')) {
    try {
      varo::tool::ScalarFromText(part, aType);
    } catch (const std::exception&) {
      return part;
    }
  }
  return aText;
}

constexpr int64_t kWriteOnly = static_cast<int32_t>(0xC0040408);  // E_WRITEONLY
constexpr int32_t kPropDataType = 1;

// The text as a value of the element type; raises when it does not convert.
varo::Variant DaScalarFromText(const std::string& aText, uint16_t aType) {
  if (aType == varo::VT_DATE)
    return varo::Variant::FromDate(varo::UtcToLocal(varo::Iso8601ToDateTime(aText)));
  if (aType == varo::VT_EMPTY || aType == varo::VT_NULL || aType == varo::VT_BSTR ||
      aType == varo::VT_VARIANT)
    return varo::Variant(aText);
  return varo::Variant(aText).changeType(aType);
}

int WriteXmlDa(varo::tool::Args& a) {
  const std::string& id = a.positional[1];
  const std::string& text = a.positional[2];
  varo::tool::DaSession session(a, a.positional[0]);
  varo::core::TVaroGroup& group = session.Client().OPCGroups().Add("varo-ua", false, false);
  varo::core::TVaroItem& item = group.OPCItems().AddItem(id);
  session.Connect();
  group.SyncRead(nullptr, false);
  // The type of the value there is; a write-only item names it in its data type property.
  uint16_t type = item.Value.type();
  if (item.LastError == kWriteOnly) {
    varo::Variant dataType;
    type = session.Client().GetItemProperty(id, kPropDataType, dataType)
               ? static_cast<uint16_t>(dataType.toInt64())
               : uint16_t{varo::VT_BSTR};
  } else if (varo::core::VaroFailed(item.LastError)) {
    throw varo::EVaroError(id + ": " + item.GetLastErrorStr());
  }
  const bool isArray = (type & varo::VT_ARRAY) != 0;
  const uint16_t elementType = type & varo::VT_TYPEMASK;
  varo::Variant value;
  try {
    if (isArray) {
      std::vector<varo::Variant> elements;
      for (const std::string& part : varo::Split(text, ';'))
        elements.push_back(DaScalarFromText(part, elementType));
      value = varo::Variant::Array(static_cast<varo::VarType>(elementType), std::move(elements));
    } else {
      value = DaScalarFromText(text, elementType);
    }
  } catch (const std::exception&) {
    const std::string_view typeName = varo::xmlda::XmlTypeName(elementType);
    throw varo::EVaroError("cannot write \"" + text + "\" as " +
                           (typeName.empty() ? varo::VarTypeName(elementType) : std::string(typeName)) +
                           (isArray ? " array" : ""));
  }
  try {
    item.WriteSync(value);
  } catch (const std::exception&) {
    if (!varo::core::VaroFailed(item.LastError)) throw;
  }
  if (varo::core::VaroFailed(item.LastError)) throw varo::EVaroError(id + ": " + item.GetLastErrorStr());
  std::printf("%s\n", varo::tool::DaStatusText(item).c_str());
  session.Close();
  return 0;
}

int Write(varo::tool::Args& a) {
  if (a.positional.size() != 3) throw varo::tool::UsageError{"write needs URL NODEID VALUE"};
  if (varo::tool::IsXmlDaUrl(a.positional[0])) return WriteXmlDa(a);
  const std::string& node = a.positional[1];
  const std::string& text = a.positional[2];
  varo::ua::uaParseNodeId(node);
  auto client = varo::tool::ConnectClient(a, a.positional[0], false);

  const auto attrs = client->ReadNodeAttributes(
      {node}, {varo::ua::attrValue, varo::ua::attrDataType, varo::ua::attrValueRank}, 3);
  const varo::ua::uaDataValue& current = *attrs[0];
  const varo::ua::uaDataValue& dataType = *attrs[1];
  const varo::ua::uaDataValue& valueRank = *attrs[2];
  client->CheckStatusCode(dataType.StatusCode);
  const varo::ua::uaNodeId* typeId = nullptr;
  if (dataType.Value) {
    if (const auto* p = dataType.Value->GetIf<std::unique_ptr<varo::ua::uaNodeId>>()) typeId = p->get();
  }
  uaBuildInType type = varo::tool::BuildInTypeOfDataType(typeId);
  const varo::ua::uaVariant* now = current.Value && current.Value->HasValue() ? current.Value.get() : nullptr;
  if (type == varo::ua::bit_null) {
    // Enumerations and other subtypes of the built-in types: as the value there is.
    // BaseDataType itself (bit_Variant) takes whatever the text looks like.
    type = now != nullptr ? now->BuildInType() : varo::ua::bit_Variant;
  }
  int32_t rank = -1;
  if (valueRank.Value && valueRank.Value->HasValue())
    rank = static_cast<int32_t>(valueRank.Value->ToVariant().toInt64());
  const bool isArray = rank >= 0 || ((rank == -2 || rank == -3) && now != nullptr && now->IsArray());

  std::unique_ptr<varo::ua::uaVariant> value;
  try {
    value = isArray ? varo::tool::ArrayFromText(text, type) : varo::tool::ScalarFromText(text, type);
  } catch (const std::exception&) {
    const std::string typeName = DataTypeName(*client, typeId, type);
    varo::tool::CloseClient(*client);
    throw varo::EVaroError("cannot write \"" + RefusedText(text, type, isArray) + "\" as " + typeName +
                           (isArray ? " array" : ""));
  }
  const varo::ua::uaStatusCode status = client->WriteNodeAttribute(node, varo::ua::attrValue, *value);
  varo::tool::CloseClient(*client);
  if ((status & 0x80000000u) != 0) throw varo::ua::TVaroUAClient::CreateException(status);
  std::printf("%s\n", varo::ua::uaStatusText(status).c_str());
  return 0;
}

varo::tool::VaroCommand cmd{"write", "write URL NODEID VALUE",
                            "writes the Value attribute (type from the node's DataType); arrays a;b;c, "
                            "ByteString hex, DateTime ISO 8601 UTC, LocalizedText text:l=locale",
                            Write};

}  // namespace
