// SPDX-License-Identifier: MPL-2.0
#include "app/server_data.h"

#include <system_error>

#include "core/component_text.h"
#include "platform/atomic_file.h"

namespace varo::app {

using core::TPublishedClass;

// ---------------------------------------------------------------------------------------
// TOPCDAServer

TOPCDAServer::TOPCDAServer() {
  SetProtocol(core::coUA);
}

TOPCDAServer::~TOPCDAServer() {
  Teardown();
}

const TPublishedClass& TOPCDAServer::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TOPCDAServer, core::TVaroDAClient>("TOPCDAServer", [](auto& d) {
        using C = TOPCDAServer;
        d.Field("Caption", &C::Caption).Default("");
        d.Field("Proxy", &C::Proxy).Default("");
        d.Field("User", &C::User).Default("");
        d.Field("Password", &C::Password).Default("");
      });
  return cls;
}

// ---------------------------------------------------------------------------------------
// TServerItem and TOPCServerList

TServerItem::TServerItem() : fServer(std::make_unique<TOPCDAServer>()) {
  fServer->OPCGroupDefault().IsActive = false;
}

const TPublishedClass& TServerItem::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TServerItem>("TServerItem", [](auto& d) {
    d.Object(
        "Server", [](auto& c) -> auto& { return c.Server(); });
  });
  return cls;
}

TServerItem& TOPCServerList::GetItem(std::size_t aIndex) {
  if (aIndex >= Count()) core::RaiseOutOfRange(aIndex, Count());
  return (*this)[aIndex];
}

const TServerItem& TOPCServerList::GetItem(std::size_t aIndex) const {
  if (aIndex >= Count()) core::RaiseOutOfRange(aIndex, Count());
  return (*this)[aIndex];
}

int TOPCServerList::IndexOf(const TOPCDAServer& aServer) const {
  int index = 0;
  for (const auto& entry : *this) {
    if (&entry->Server() == &aServer) return index;
    ++index;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// TOPCExplorerData

namespace {

// Whether two paths name the same file (existing or not).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

const TPublishedClass& TOPCExplorerData::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TOPCExplorerData>("TOPCExplorerData", [](auto& d) {
        using C = TOPCExplorerData;
        d.Field("left", &C::left);
        d.Field("top", &C::top);
        d.Field("width", &C::width);
        d.Field("height", &C::height);
        d.Field("AutoConnect", &C::AutoConnect);
        d.Collection(
            "ServerList", [](auto& c) -> auto& { return c.ServerList(); });
        d.Field("StyleFile", &C::StyleFile).Default("");
      });
  return cls;
}

void TOPCExplorerData::LoadFromFile(const std::filesystem::path& aFile) {
  left = kNoPosition;
  top = kNoPosition;
  width = 0;
  height = 0;
  AutoConnect = false;
  StyleFile.clear();
  fServerList.Clear();
  try {
    core::LoadComponentFile(aFile, *this);
  } catch (...) {
    fFailedLoad = aFile;
    throw;
  }
  if (fFailedLoad && SameFile(*fFailedLoad, aFile)) fFailedLoad.reset();
}

bool TOPCExplorerData::KeepsBackupBeforeSaving(const std::filesystem::path& aFile) const {
  if (!fFailedLoad || !SameFile(*fFailedLoad, aFile)) return false;
  std::error_code ec;
  return std::filesystem::exists(aFile, ec);
}

std::optional<std::filesystem::path> TOPCExplorerData::SaveToFile(const std::filesystem::path& aFile) {
  // The text first: what cannot be written leaves every file as it is.
  const std::string text = core::WriteComponentText(*this);
  std::optional<std::filesystem::path> backup;
  if (KeepsBackupBeforeSaving(aFile)) {
    std::filesystem::path copy = aFile;
    copy += kBackupSuffix;
    try {
      CopyFileAtomically(aFile, copy, kDataFileMode);
    } catch (const EVaroError&) {
      // A file that cannot be read (its rights) can still be moved aside whole. Without
      // that it would block every save of the session.
      std::error_code ec;
      std::filesystem::rename(aFile, copy, ec);
      if (ec) throw;
      std::filesystem::permissions(copy, std::filesystem::perms(kDataFileMode), ec);  // it holds passwords
    }
    backup = std::move(copy);
    // The backup is made once: should the write below fail after its rename (a folder that
    // cannot be flushed), the next save must not copy the new content over it.
    fFailedLoad.reset();
  }
  WriteFileAtomically(aFile, text, kDataFileMode);
  if (fFailedLoad && SameFile(*fFailedLoad, aFile)) fFailedLoad.reset();
  return backup;
}

void TOPCExplorerData::CloseAll() noexcept {
  for (const auto& entry : fServerList) {
    TOPCDAServer& server = entry->Server();
    try {
      if (server.Active()) server.SetActive(false);
    } catch (...) {
      // A failing disconnect still leaves the server inactive; the next one is handled.
    }
    try {
      for (const auto& group : server.OPCGroups()) {
        try {
          group->SetIsActive(false);
        } catch (...) {
        }
      }
    } catch (...) {
    }
  }
}

bool TOPCExplorerData::IsOneServerConnected() const {
  for (const auto& entry : fServerList) {
    if (entry->Server().Active()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Helpers of the main window

void ApplyProxyOption(TOPCDAServer& aServer) {
  if (!aServer.Active()) aServer.DetectProtocol();  // a change would reconnect an active one
  core::TVaroStrings params;
  for (const std::string& line : aServer.Params()) {
    const std::string key = line.substr(0, line.find('='));
    if (key == "proxy") continue;
    params.push_back(key == "ua-proxy" || key == "xml-proxy" ? key + "=" : line);
  }
  aServer.SetParams(params);
  aServer.SetParam("proxy", aServer.Proxy);  // nothing for an empty proxy
}

void AddDefaultServers(TOPCExplorerData& aData, const std::string& aDemoUrl, const std::string& aXmlDaUrl) {
  const auto add = [&](const char* aCaption, const std::string& aUrl) {
    TOPCDAServer& server = aData.ServerList().Add().Server();
    server.Caption = aCaption;
    server.SetServerName(aUrl);
    server.DetectProtocol();
  };
  add(kDemoServerCaption, aDemoUrl);
  add(kPublicServerCaption, kPublicServerUrl);
  add(kXmlDaServerCaption, aXmlDaUrl);
}

}  // namespace varo::app
