// SPDX-License-Identifier: MPL-2.0
// The OPC XML-DA 1.0 messages as the client speaks them: the request and response classes of
// the eight calls and the records inside them. Each class lists its members as published
// properties in declaration order; a member marked NotStored is an XML attribute, every other
// one a child element named like the member. A nested record is a unique_ptr (absent: not
// written; the reader makes it whether or not its element is there), a list is one element per
// entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/variant.h"
#include "xmlda/soap.h"

namespace varo::xmlda {

// The OPC XML-DA 1.0 namespace.
inline constexpr std::string_view kXmlDaNamespace = "http://opcfoundation.org/webservices/XMLDA/1.0/";

// Order and spelling match the serverState name table in opc_xmlda.cpp. ReplyBase::ServerState
// defaults to running.
enum class serverState { running, failed, noConfig, suspended, test, commFault };
// These are sixteen separate values, not combinable flags. OPCQuality::QualityField defaults to
// good.
enum class qualityBits {
  good,
  bad,
  badConfigurationError,
  badNotConnected,
  badDeviceFailure,
  badSensorFailure,
  badLastKnownValue,
  badCommFailure,
  badOutOfService,
  badWaitingForInitialData,
  uncertain,
  uncertainLastUsableValue,
  uncertainSensorNotAccurate,
  uncertainEUExceeded,
  uncertainSubNormal,
  goodLocalOverride,
};
// Browse::BrowseFilter defaults to all.
enum class browseFilter { all, branch, item };
// This enum has a single enumerator, so ServerStatus defaults to the only value it can hold.
enum class interfaceVersion { XML_DA_Version_1_0 };

// The name tables are defined in opc_xmlda.cpp. Each returns a reference to a static that lives
// until the program exits.
const core::TEnumType& PublishedEnumType(serverState);
const core::TEnumType& PublishedEnumType(qualityBits);
const core::TEnumType& PublishedEnumType(browseFilter);
const core::TEnumType& PublishedEnumType(interfaceVersion);

// Read, Write, Subscribe and SubscriptionPolledRefresh each hold one of these as their Options
// member.
class RequestOptions : public TRemotable {
 public:
  VARO_PUBLISHED();
  // Like every TDateTime member in this header, it starts at 0 until the caller sets it.
  TDateTime RequestDeadline = 0;
  bool ReturnErrorText = false;
  bool ReturnDiagnosticInfo = false;
  bool ReturnItemTime = false;
  bool ReturnItemPath = false;
  bool ReturnItemName = false;
  std::string ClientRequestHandle;
  std::string LocaleID;
};

// Seven responses nest this record as their result member.
class ReplyBase : public TRemotable {
 public:
  VARO_PUBLISHED();
  TDateTime RcvTime = 0;
  TDateTime ReplyTime = 0;
  std::string ClientRequestHandle;
  std::string RevisedLocaleID;
  serverState ServerState = serverState::running;
};

class ServerStatus : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string StatusInfo;
  std::string VendorInfo;
  std::vector<std::string> SupportedLocaleIDs;
  // The field holds a single value even though its name is plural.
  interfaceVersion SupportedInterfaceVersions = interfaceVersion::XML_DA_Version_1_0;
  TDateTime StartTime = 0;
  std::string ProductVersion;
};

class OPCError : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string Text;
  std::string ID;
};

class OPCQuality : public TRemotable {
 public:
  VARO_PUBLISHED();
  qualityBits QualityField = qualityBits::good;
  std::string LimitField;
  // A uint8_t, so vendor values range from 0 to 255.
  uint8_t VendorField = 0;
};

class ItemValue : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string DiagnosticInfo;
  // Variant is the only member here whose type varies from item to item.
  Variant Value;
  // Quality starts null. Because the member is a unique_ptr, ItemValue can be moved but not
  // copied, as can every class that holds one.
  std::unique_ptr<OPCQuality> Quality;
  std::string ItemPath;
  std::string ItemName;
  std::string ClientItemHandle;
  TDateTime Timestamp = 0;
  std::string ResultID;
  std::string ValueTypeQualifier;
  std::string ReqType;
  // MaxAge is a plain int32_t, not a TDateTime.
  int32_t MaxAge = 0;
};

class ReplyItemList : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string Reserved;
  std::vector<std::unique_ptr<ItemValue>> Items;
};

class ReadRequestItemList : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ItemPath;
  std::string ReqType;
  int32_t MaxAge = 0;
  std::vector<std::unique_ptr<ItemValue>> Items;
};

class WriteRequestItemList : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ItemPath;
  std::vector<std::unique_ptr<ItemValue>> Items;
};

class SubscribeRequestItem : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ItemPath;
  std::string ReqType;
  std::string ItemName;
  std::string ClientItemHandle;
  // Deadband is the only float member among the request fields.
  float Deadband = 0;
  int32_t RequestedSamplingRate = 0;
  bool EnableBuffering = false;
};

class SubscribeRequestItemList : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ItemPath;
  std::string ReqType;
  float Deadband = 0;
  int32_t RequestedSamplingRate = 0;
  bool EnableBuffering = false;
  std::vector<std::unique_ptr<SubscribeRequestItem>> Items;
};

class SubscribeItemValue : public TRemotable {
 public:
  VARO_PUBLISHED();
  // The member is spelled like the class. The type is qualified as xmlda::ItemValue because,
  // inside this class, an unqualified ItemValue used both as the member's type and as its name
  // would change meaning within the class scope.
  std::unique_ptr<xmlda::ItemValue> ItemValue;
  int32_t RevisedSamplingRate = 0;
};

class SubscribeReplyItemList : public TRemotable {
 public:
  VARO_PUBLISHED();
  int32_t RevisedSamplingRate = 0;
  std::vector<std::unique_ptr<SubscribeItemValue>> Items;
};

class SubscribePolledRefreshReplyItemList : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string SubscriptionHandle;
  std::vector<std::unique_ptr<ItemValue>> Items;
};

class ItemIdentifier : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ItemPath;
  std::string ItemName;
};

class ItemProperty : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string Name;
  Variant Value;
  std::string Description;
  std::string ItemPath;
  std::string ItemName;
  std::string ResultID;
};

class BrowseElement : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string Name;
  std::string ItemPath;
  std::string ItemName;
  bool IsItem = false;
  bool HasChildren = false;
  std::vector<std::unique_ptr<ItemProperty>> Properties;
};

class PropertyReplyList : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ItemPath;
  std::string ItemName;
  std::string ResultID;
  std::vector<std::unique_ptr<ItemProperty>> Properties;
};

class GetStatus : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string LocaleID;
  std::string ClientRequestHandle;
};

class Browse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string LocaleID;
  std::string ClientRequestHandle;
  std::string ItemPath;
  std::string ItemName;
  std::string ContinuationPoint;
  int32_t MaxElementsReturned = 0;
  browseFilter BrowseFilter = browseFilter::all;
  std::string ElementNameFilter;
  std::string VendorFilter;
  bool ReturnAllProperties = false;
  bool ReturnPropertyValues = false;
  bool ReturnErrorText = false;
  std::vector<std::string> PropertyNames;
};

class GetProperties : public TRemotable {
 public:
  VARO_PUBLISHED();
  // ItemIDs and PropertyNames are declared before the attributes, so they are published first.
  std::vector<std::unique_ptr<ItemIdentifier>> ItemIDs;
  std::vector<std::string> PropertyNames;
  std::string LocaleID;
  std::string ClientRequestHandle;
  std::string ItemPath;
  bool ReturnAllProperties = false;
  bool ReturnPropertyValues = false;
  bool ReturnErrorText = false;
};

class Read : public TRemotable {
 public:
  VARO_PUBLISHED();
  // Options starts null. The unique_ptr members make Read move-only.
  std::unique_ptr<RequestOptions> Options;
  std::vector<std::unique_ptr<ReadRequestItemList>> ItemList;
};

class Write : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<RequestOptions> Options;
  std::vector<std::unique_ptr<WriteRequestItemList>> ItemList;
  bool ReturnValuesOnReply = false;
};

class Subscribe : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<RequestOptions> Options;
  std::vector<std::unique_ptr<SubscribeRequestItemList>> ItemList;
  bool ReturnValuesOnReply = false;
  int32_t SubscriptionPingRate = 0;
};

class SubscriptionPolledRefresh : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<RequestOptions> Options;
  std::vector<std::string> ServerSubHandles;
  // HoldTime is a TDateTime, while WaitTime is a plain int32_t.
  TDateTime HoldTime = 0;
  int32_t WaitTime = 0;
  bool ReturnAllItems = false;
};

class SubscriptionCancel : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::string ServerSubHandle;
  std::string ClientRequestHandle;
};

class GetStatusResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> GetStatusResult;
  std::unique_ptr<ServerStatus> Status;
};

class BrowseResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> BrowseResult;
  std::vector<std::unique_ptr<BrowseElement>> Elements;
  std::vector<std::unique_ptr<OPCError>> Errors;
  std::string ContinuationPoint;
  bool MoreElements = false;
};

class GetPropertiesResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> GetPropertiesResult;
  std::vector<std::unique_ptr<PropertyReplyList>> PropertyLists;
  std::vector<std::unique_ptr<OPCError>> Errors;
};

class ReadResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> ReadResult;
  std::vector<std::unique_ptr<ReplyItemList>> RItemList;
  std::vector<std::unique_ptr<OPCError>> Errors;
};

class WriteResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> WriteResult;
  std::vector<std::unique_ptr<ReplyItemList>> RItemList;
  std::vector<std::unique_ptr<OPCError>> Errors;
};

class SubscribeResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> SubscribeResult;
  std::vector<std::unique_ptr<SubscribeReplyItemList>> RItemList;
  std::vector<std::unique_ptr<OPCError>> Errors;
  // This is the same handle string that SubscriptionCancel and SubscriptionPolledRefresh take.
  std::string ServerSubHandle;
};

class SubscriptionPolledRefreshResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  std::unique_ptr<ReplyBase> SubscriptionPolledRefreshResult;
  std::vector<std::string> InvalidServerSubHandles;
  std::vector<std::unique_ptr<SubscribePolledRefreshReplyItemList>> RItemList;
  std::vector<std::unique_ptr<OPCError>> Errors;
  // DataBufferOverflow defaults to false, like every bool member in this header.
  bool DataBufferOverflow = false;
};

class SubscriptionCancelResponse : public TRemotable {
 public:
  VARO_PUBLISHED();
  // This is the only response without a ReplyBase member; its single field is a string.
  std::string ClientRequestHandle;
};

}  // namespace varo::xmlda
