// SPDX-License-Identifier: MPL-2.0
// A class tree shaped like the explorer's data file (servers with groups with items, a
// sub-object per server, option lines), with the write rules of that file. Used by the
// component text tests and the component text fuzz target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/published.h"

namespace varo::core::sample {

// Nine value kinds. The random tree test casts Pick(9) to this type, so it relies on there being
// exactly nine enumerators.
enum class TSampleType { vtEMPTY, vtNULL, vtI2, vtI4, vtR4, vtR8, vtCY, vtDATE, vtBSTR };
// The names are listed in declaration order, one per enumerator. The writer prints them as
// identifiers (vtR8 in the sample text), and the reader matches them without regard to case.
inline const TEnumType& PublishedEnumType(TSampleType) {
  static const TEnumType t{"TSampleType",
                           {"vtEMPTY", "vtNULL", "vtI2", "vtI4", "vtR4", "vtR8", "vtCY", "vtDATE", "vtBSTR"}};
  return t;
}

// The random tree casts Pick(3) to this type, so all three protocols occur there.
enum class TSampleProtocol { coXML, coCOM, coUA };
inline const TEnumType& PublishedEnumType(TSampleProtocol) {
  static const TEnumType t{"TSampleProtocol", {"coXML", "coCOM", "coUA"}};
  return t;
}

// An item of a group. Its Value can be read but not given, so the sample text has no Value line
// and a 'Value =' line is refused as read only.
class TSampleItem : public TPublished {
 public:
  VARO_PUBLISHED();
  std::string ItemID, AccessPath;
  bool IsActive = true;
  TSampleType RequestDatatype = TSampleType::vtEMPTY;
  std::string Value = "unknown value";  // read only
  const std::string& CurrentValue() const { return Value; }
};

inline const TPublishedClass& TSampleItem::StaticClass() {
  // None of these fields has a Default, so each is written even at its start value, as AccessPath
  // = '' in the sample shows.
  static const TPublishedClass cls = TPublishedClass::Describe<TSampleItem>("TSampleItem", [](auto& d) {
    using C = TSampleItem;
    d.Field("ItemID", &C::ItemID);
    d.Field("AccessPath", &C::AccessPath);
    d.Field("IsActive", &C::IsActive);
    d.Field("RequestDatatype", &C::RequestDatatype);
    // This property is registered with a getter only, so the reader has no setter to call for it.
    d.Property("Value", &C::CurrentValue);
  });
  return cls;
}

// Written as dotted DefaultItem.* lines inside its group rather than as a nested block of its own.
class TSampleDefaultItem : public TPublished {
 public:
  VARO_PUBLISHED();
  bool IsActive = true;
  std::string AccessPath;
  TSampleType RequestDataType = TSampleType::vtEMPTY;
};

inline const TPublishedClass& TSampleDefaultItem::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TSampleDefaultItem>("TSampleDefaultItem", [](auto& d) {
        using C = TSampleDefaultItem;
        // IsActive and AccessPath have defaults and appear only when changed. RequestDataType has
        // none and is written every time, as DefaultItem.RequestDataType = vtEMPTY in the first
        // sample group.
        d.Field("IsActive", &C::IsActive).Default(true);
        d.Field("AccessPath", &C::AccessPath).Default("");
        d.Field("RequestDataType", &C::RequestDataType);
      });
  return cls;
}

class TSampleDefaultGroup : public TPublished {
 public:
  VARO_PUBLISHED();
  bool IsActive = true;
  int32_t UpdateRate = 1000;
  float DeadBand = 0;
  int32_t LocaleId = 0, TimeBias = 0;
};

inline const TPublishedClass& TSampleDefaultGroup::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TSampleDefaultGroup>("TSampleDefaultGroup", [](auto& d) {
        using C = TSampleDefaultGroup;
        d.Field("IsActive", &C::IsActive);
        d.Field("UpdateRate", &C::UpdateRate);
        // Only DeadBand has a default here. A server's OPCGroupDefault therefore writes IsActive,
        // UpdateRate, LocaleId and TimeBias every time, and DeadBand only when non-zero.
        d.Field("DeadBand", &C::DeadBand).Default(0.0f);
        d.Field("LocaleId", &C::LocaleId);
        d.Field("TimeBias", &C::TimeBias);
      });
  return cls;
}

class TSampleGroup : public TPublished {
 public:
  VARO_PUBLISHED();
  std::string Name;
  bool IsActive = true;
  int32_t UpdateRate = 1000;
  float DeadBand = 0;
  int32_t LocaleId = 0, TimeBias = 0;
  TSampleDefaultItem DefaultItem;
  TOwnedCollection<TSampleItem> OPCItems;
  int32_t XMLHoldtime = 0, XMLWaittime = 0;
  int64_t Tag = 0;
};

inline const TPublishedClass& TSampleGroup::StaticClass() {
  // Lines are written in this registration order, and the sample text for both groups follows it,
  // so reordering these calls changes the expected text.
  static const TPublishedClass cls = TPublishedClass::Describe<TSampleGroup>("TSampleGroup", [](auto& d) {
    using C = TSampleGroup;
    // Name defaults to empty, so the sample's second group, which has no name, has no Name line.
    d.Field("Name", &C::Name).Default("");
    d.Field("IsActive", &C::IsActive);
    d.Field("UpdateRate", &C::UpdateRate);
    d.Field("DeadBand", &C::DeadBand).Default(0.0f);
    d.Field("LocaleId", &C::LocaleId);
    d.Field("TimeBias", &C::TimeBias);
    d.Field("DefaultItem", &C::DefaultItem);
    // A collection is written between '<' and '>' with one item ... end block per entry, and as
    // '<>' when it is empty.
    d.Field("OPCItems", &C::OPCItems);
    d.Field("XMLHoldtime", &C::XMLHoldtime);
    d.Field("XMLWaittime", &C::XMLWaittime);
    d.Field("Tag", &C::Tag);
    // Events are registered but do not appear in the written text. The reader refuses a line that
    // assigns one, as the Server.OnConnect bad case shows.
    d.Event("OnDatachange");
  });
  return cls;
}

// The protocol-neutral client part: properties with setters, events.
class TSampleClient : public TPublished {
 public:
  VARO_PUBLISHED();
  // ServerName and Active go through a getter and a setter, so the reader sets them through
  // SetServerName and SetActive rather than by field.
  const std::string& ServerName() const { return fServerName; }
  void SetServerName(const std::string& aValue) { fServerName = aValue; }
  bool Active() const { return fActive; }
  void SetActive(bool aValue) { fActive = aValue; }
  // The version is the toolkit's; its setter ignores what it is given.
  const std::string& Version() const { return fVersion; }
  void SetVersion(const std::string&) {}
  std::string ClientName, ComputerName;
  int32_t KeepAlive = 0, LogLevel = 0;

 private:
  std::string fServerName;
  bool fActive = false;
  // This value differs from the Default("") given below, so Version = '5.27' is written for every
  // server, and a read Version line leaves it unchanged.
  std::string fVersion = "5.27";
};

inline const TPublishedClass& TSampleClient::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TSampleClient>("TSampleClient", [](auto& d) {
    using C = TSampleClient;
    // The properties of this base class are written first, before those that derived classes add,
    // as the order of the Server.* lines in the sample shows.
    d.Property("ServerName", &C::ServerName, &C::SetServerName).Default("");
    d.Property("Active", &C::Active, &C::SetActive);
    d.Field("ClientName", &C::ClientName).Default("");
    d.Field("KeepAlive", &C::KeepAlive);
    d.Field("ComputerName", &C::ComputerName).Default("");
    d.Property("Version", &C::Version, &C::SetVersion).Default("");
    d.Field("LogLevel", &C::LogLevel);
    d.Event("OnServerShutdown");
    d.Event("OnConnect");
    d.Event("OnDisconnect");
    d.Event("OnTimeout");
    d.Event("OnLog");
  });
  return cls;
}

class TSampleDAClient : public TSampleClient {
 public:
  VARO_PUBLISHED();
  // Protocol starts as coUA and has no default, so it is written for every server.
  TSampleProtocol Protocol = TSampleProtocol::coUA;
  std::vector<std::string> Params;
  TOwnedCollection<TSampleGroup> OPCGroups;
  TSampleDefaultGroup OPCGroupDefault;
  int32_t ConnectDelay = 0;
};

inline const TPublishedClass& TSampleDAClient::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TSampleDAClient, TSampleClient>("TSampleDAClient", [](auto& d) {
        using C = TSampleDAClient;
        d.Field("Protocol", &C::Protocol);
        // Params is empty by default, so it appears only when it has lines. It is written as
        // Params.Strings = ( ... ) with one quoted string per line.
        d.Field("Params", &C::Params).Default({});
        d.Field("OPCGroups", &C::OPCGroups);
        d.Field("OPCGroupDefault", &C::OPCGroupDefault);
        d.Field("ConnectDelay", &C::ConnectDelay);
        d.Event("OnDatachange");
        d.Event("OnWriteComplete");
      });
  return cls;
}

class TSampleServer : public TSampleDAClient {
 public:
  VARO_PUBLISHED();
  // All four fields default to empty, so a server writes only those that are set. Password goes
  // through the same character-code escaping as any string ('p'#233's' in the sample).
  std::string Caption, Proxy, User, Password;
};

inline const TPublishedClass& TSampleServer::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TSampleServer, TSampleDAClient>("TSampleServer", [](auto& d) {
        using C = TSampleServer;
        d.Field("Caption", &C::Caption).Default("");
        d.Field("Proxy", &C::Proxy).Default("");
        d.Field("User", &C::User).Default("");
        d.Field("Password", &C::Password).Default("");
      });
  return cls;
}

// A collection entry that owns one server as a sub-object.
class TSampleServerItem : public TPublished {
 public:
  VARO_PUBLISHED();
  // Every server in the list starts with its group defaults inactive. The sample text therefore
  // shows Server.OPCGroupDefault.IsActive = False for both servers, and a freshly read item holds
  // that value before any line sets it.
  TSampleServerItem() { fServer->OPCGroupDefault.IsActive = false; }
  TSampleServer& Server() const { return *fServer; }

 private:
  // The server is created with the item, before the constructor body runs, which is why that body
  // can set a field through it.
  std::unique_ptr<TSampleServer> fServer = std::make_unique<TSampleServer>();
};

inline const TPublishedClass& TSampleServerItem::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TSampleServerItem>("TSampleServerItem", [](auto& d) {
        // The server is exposed as an object property, so its fields are written with a 'Server.'
        // prefix inside each item rather than as a block of their own.
        d.Object(
            "Server", [](auto& c) -> auto& { return c.Server(); });
      });
  return cls;
}

class TSampleData : public TPublished {
 public:
  VARO_PUBLISHED();
  // left and top start at -99999 and have no Default, so all four of these fields are written
  // whatever their value.
  int32_t left = -99999, top = -99999, width = 0, height = 0;
  bool AutoConnect = false;
  // The root collection: each entry writes one item ... end block holding its server's lines.
  TOwnedCollection<TSampleServerItem> ServerList;
  std::string StyleFile;
};

inline const TPublishedClass& TSampleData::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TSampleData>("TSampleData", [](auto& d) {
    using C = TSampleData;
    d.Field("left", &C::left);
    d.Field("top", &C::top);
    d.Field("width", &C::width);
    d.Field("height", &C::height);
    d.Field("AutoConnect", &C::AutoConnect);
    d.Field("ServerList", &C::ServerList);
    d.Field("StyleFile", &C::StyleFile).Default("");
  });
  return cls;
}

}  // namespace varo::core::sample
