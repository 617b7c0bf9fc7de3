// SPDX-License-Identifier: MPL-2.0
// The explorer's memory: the main window's placement and the configured servers, each a
// complete data-access client with its groups and items, kept in one data file in the
// component text format (core/component_text.h):
//
//   object TOPCExplorerData
//     left = -99999
//     top = -99999
//     width = 0
//     height = 0
//     AutoConnect = False
//     ServerList = <
//       item
//         Server.ServerName = 'opc.tcp://127.0.0.1:4840'
//         Server.Active = False
//         ...
//         Server.Caption = 'Varo demo server (local)'
//       end>
//   end
//
// The file holds passwords (the "ua-pass=" and "xml-pass=" option lines, Password), so it is
// readable and writable by its owner only (0600), and every save replaces it atomically.
//
// Loading never connects: an Active stored as True is ignored. A load that fails leaves the
// servers read before the error in the list; the first save over that file afterwards keeps
// the old file as "<file>.bak" first, and says so once.
//
// No Qt here. Everything runs on the main thread; servers are clients of the toolkit core,
// so MainThread() must be installed and the protocol links registered before the first
// server is made (also by LoadFromFile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/published.h"
#include "core/varo_da.h"

namespace varo::app {

// The data file's name in the user's documents folder.
inline constexpr char kDataFileName[] = "Varo_UA.dat";
// Suffix of the copy kept of a file that failed to load.
inline constexpr char kBackupSuffix[] = ".bak";
// The file's permission bits.
inline constexpr unsigned kDataFileMode = 0600;

// The default servers of a first start.
inline constexpr char kDemoServerCaption[] = "Varo demo server (local)";
inline constexpr char kDefaultDemoServerUrl[] = "opc.tcp://127.0.0.1:4840";
inline constexpr char kPublicServerCaption[] = "Public OPC UA Server";
inline constexpr char kPublicServerUrl[] = "opc.tcp://opcuademo.sterfive.com:26543";
inline constexpr char kXmlDaServerCaption[] = "Varo XML-DA demo server (local)";
inline constexpr char kDefaultXmlDaServerUrl[] = "http://127.0.0.1:8085/xmlda";

// A configured server: a data-access client with the entry's own settings. Published after
// those of TVaroDAClient: Caption, Proxy, User, Password (each written when not empty).
// A new server speaks coUA.
class TOPCDAServer : public core::TVaroDAClient {
 public:
  VARO_PUBLISHED();
  TOPCDAServer();
  ~TOPCDAServer() override;

  std::string Caption;   // name in the server list
  std::string Proxy;     // handed to the link as the option "proxy" (ApplyProxyOption)
  std::string User;      // stored only
  std::string Password;  // stored only, in clear text

 protected:
  // A loaded server stays inactive.
  bool ActivatesOnLoad() const override { return false; }
};

// One entry of the server list; owns its server. Published: Server (a sub-object, so its
// properties are stored in the entry as "Server.<name>"). A new entry's server makes its
// groups inactive by default (OPCGroupDefault.IsActive false).
class TServerItem : public core::TPublished {
 public:
  VARO_PUBLISHED();
  TServerItem();
  TOPCDAServer& Server() { return *fServer; }
  const TOPCDAServer& Server() const { return *fServer; }

 private:
  std::unique_ptr<TOPCDAServer> fServer;
};

class TOPCServerList : public core::TOwnedCollection<TServerItem> {
 public:
  // Appends a new entry (inherited): TServerItem& Add(); Count(); Clear().
  // The entry at aIndex; EArgumentOutOfRange when there is none.
  TServerItem& GetItem(std::size_t aIndex);
  const TServerItem& GetItem(std::size_t aIndex) const;
  // Deletes the entry (its server disconnects as it goes); false when it is not in the list.
  bool DeleteServer(const TServerItem& aItem) { return Delete(aItem); }
  // The index of the entry holding aServer, or -1.
  int IndexOf(const TOPCDAServer& aServer) const;
};

class TOPCExplorerData : public core::TPublished {
 public:
  VARO_PUBLISHED();
  // top at or below this: no window position was ever saved.
  static constexpr int32_t kNoPosition = -99999;

  // Published, in this order: left, top, width, height, AutoConnect, ServerList, StyleFile
  // (written when not empty).
  int32_t left = kNoPosition;
  int32_t top = kNoPosition;
  int32_t width = 0;
  int32_t height = 0;
  bool AutoConnect = false;  // stored only
  std::string StyleFile;     // stored only
  TOPCServerList& ServerList() { return fServerList; }
  const TOPCServerList& ServerList() const { return fServerList; }

  // Whether a window position was saved (top above kNoPosition).
  bool HasWindowPosition() const { return top > kNoPosition; }

  // Reads the file into this object: the published properties take their initial values,
  // the server entries are replaced by the file's, and every server stays inactive. Raises
  // EVaroError when the file cannot be read and EComponentTextError (naming the line and
  // the problem) when its text is refused; the entries read before the error stay, and the
  // next SaveToFile over this file keeps it as "<file>.bak" first.
  void LoadFromFile(const std::filesystem::path& aFile);

  // Writes this object to the file, replacing it atomically with mode 0600 (also when the
  // old file had wider rights); on failure the old file is unchanged and EVaroError says why.
  // When the last LoadFromFile of this file failed, the old file is first copied to
  // "<file>.bak" (mode 0600); the copy's path is returned then, once: the caller tells the
  // user. Otherwise returns nothing.
  std::optional<std::filesystem::path> SaveToFile(const std::filesystem::path& aFile);

  // Whether a SaveToFile over aFile would keep the old file as "<file>.bak" first.
  bool KeepsBackupBeforeSaving(const std::filesystem::path& aFile) const;

  // For every server: deactivate it when active, then make every group inactive. Never
  // fails: the error of one server is ignored and the next one is handled.
  void CloseAll() noexcept;
  // True when any server is active.
  bool IsOneServerConnected() const;

 private:
  TOPCServerList fServerList;
  std::optional<std::filesystem::path> fFailedLoad;  // the file whose last load failed
};

// The server's Proxy as its option line, before every connect. Not empty: the option
// "proxy" as SetParam names it for the server's protocol ("ua-proxy=<Proxy>" or
// "xml-proxy=<Proxy>"). Empty: no proxy option is left, so the next connect goes direct:
// the "ua-proxy=" and "xml-proxy=" lines lose their values (the form of a new server's
// default lines) and a bare "proxy=" line is removed. A proxy line of the other protocol
// is emptied as well, so a stale proxy never comes back when the protocol changes. An
// inactive server's protocol is detected from its name first, as a connect does; call it
// before connecting.
void ApplyProxyOption(TOPCDAServer& aServer);

// The three servers of a first start, appended in this order (the first is the one the
// main window selects): the local Varo demo server at aDemoUrl, a public OPC UA sample
// server, and the local XML-DA demo server at aXmlDaUrl.
void AddDefaultServers(TOPCExplorerData& aData, const std::string& aDemoUrl = kDefaultDemoServerUrl,
                       const std::string& aXmlDaUrl = kDefaultXmlDaServerUrl);

}  // namespace varo::app
