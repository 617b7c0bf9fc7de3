// SPDX-License-Identifier: MPL-2.0
#include "core/link_registry.h"

#include <mutex>
#include <vector>

namespace varo::core {

namespace {

// Appended to the not-registered messages: after CR LF in FindConnectionType, and after a blank in
// DefaultConnectionType.
constexpr const char* kLinkHint =
    "The program must register the links it uses at start-up (VaroXMLLink, VaroCOMLink, VaroUALink).";

// Function-local statics are built on their first call, so the lock and the list exist whenever a
// registration function runs, whatever the order of static initialization.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

// Entries are kept in registration order, with at most one per protocol, and the front one is the
// default. The list is read and changed only while RegistryLock is held.
std::vector<TIFRegisterClass>& Registry() {
  static std::vector<TIFRegisterClass> entries;
  return entries;
}

}  // namespace

// A value outside the three cases returns an empty name.
const char* LinkUnitName(tVaroConnectionType Type) {
  switch (Type) {
    case coXML:
      return "VaroXMLLink";
    case coCOM:
      return "VaroCOMLink";
    case coUA:
      return "VaroUALink";
  }
  return "";
}

bool RegisterConnectionType(TIFRegisterClass Entry) {
  std::lock_guard<std::mutex> g(RegistryLock());
  for (const auto& e : Registry())
    if (e.Connectiontype == Entry.Connectiontype) return false;
  Registry().push_back(std::move(Entry));
  return true;
}

// Removing the front entry makes the next one the default.
bool UnregisterConnectionType(tVaroConnectionType Type) {
  std::lock_guard<std::mutex> g(RegistryLock());
  auto& r = Registry();
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it->Connectiontype == Type) {
      r.erase(it);
      return true;
    }
  return false;
}

// The entry is copied under the lock, and the lock is released before throwing. Callers run the
// copy's functions without the lock, so a factory may call back into the registry without
// deadlocking on the non-recursive mutex.
std::unique_ptr<TIFRegisterClass> FindConnectionType(tVaroConnectionType Type, bool MustExist) {
  {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (const auto& e : Registry())
      if (e.Connectiontype == Type) return std::make_unique<TIFRegisterClass>(e);
  }
  if (MustExist) throw EOPCException(std::string("Connection not registered\r\n") + kLinkHint);
  return nullptr;
}

bool IsConnectionTypeRegistered(tVaroConnectionType Type) {
  return FindConnectionType(Type, false) != nullptr;
}

tVaroConnectionType DefaultConnectionType() {
  std::lock_guard<std::mutex> g(RegistryLock());
  if (Registry().empty()) throw EOPCException(std::string("No default connection registered ") + kLinkHint);
  return Registry().front().Connectiontype;
}

void GetServerNames(tVaroConnectionType Type, const std::string& ServerName, std::string& Caption,
                    std::string& ClsId) {
  const auto e = FindConnectionType(Type, true);
  // A registered entry with an empty function is skipped, and Caption and ClsId keep what the
  // caller passed.
  if (e->IFGetServerNames) e->IFGetServerNames(ServerName, Caption, ClsId);
}

std::shared_ptr<IVaroDAConnection> CreateOPCDAServer(TVaroComponent* Client, tVaroConnectionType Type,
                                                     bool Designing) {
  const auto e = FindConnectionType(Type, true);
  // An entry without this factory raises the same message as an unregistered protocol, but without
  // the hint.
  if (!e->IFCreatezUDUZAServer) throw EOPCException("Connection not registered");
  return e->IFCreatezUDUZAServer(Client, Designing);
}

std::shared_ptr<IVaroGroup> CreateOPCGroup(const std::shared_ptr<IVaroConnection>& Connection) {
  if (!Connection) throw EOPCException("Not connected to server");
  // The protocol comes from the connection itself, so the group is made by the link registered for
  // the connection's protocol.
  const auto e = FindConnectionType(Connection->Connectiontype(), true);
  if (!e->IFCreatedOPCGroup) throw EOPCException("Connection not registered");
  return e->IFCreatedOPCGroup(Connection);
}

std::shared_ptr<IVaroBrowser> CreateOPCBrowser(const std::shared_ptr<IVaroConnection>& Connection) {
  if (!Connection) throw EOPCException("Not connected to server");
  const auto e = FindConnectionType(Connection->Connectiontype(), true);
  if (!e->IFCreatedOPCBrowser) throw EOPCException("Connection not registered");
  return e->IFCreatedOPCBrowser(Connection);
}

std::shared_ptr<IVaroServerBrowser> CreateOPCServerBrowser(tVaroConnectionType Type) {
  const auto e = FindConnectionType(Type, true);
  if (!e->IFCreatedOPCServerBrowser) throw EOPCException("Connection not registered");
  return e->IFCreatedOPCServerBrowser();
}

}  // namespace varo::core
