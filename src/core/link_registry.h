// SPDX-License-Identifier: MPL-2.0
// The protocol-link registry. Each link has a registration function that the program calls
// at start-up, in the order COM link, XML-DA link, UA link; the first registered protocol is
// the default of a new client. The registry is process-wide and thread-safe; its factories
// are called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/varo_intf.h"

namespace varo::core {

struct TIFRegisterClass {
  tVaroConnectionType Connectiontype = coUA;
  std::function<std::shared_ptr<IVaroServerBrowser>()> IFCreatedOPCServerBrowser;
  std::function<std::shared_ptr<IVaroGroup>(const std::shared_ptr<IVaroConnection>&)> IFCreatedOPCGroup;
  std::function<std::shared_ptr<IVaroBrowser>(const std::shared_ptr<IVaroConnection>&)> IFCreatedOPCBrowser;
  std::function<void(const std::string& ServerName, std::string& Caption, std::string& ClsId)>
      IFGetServerNames;
  std::function<std::shared_ptr<IVaroDAConnection>(TVaroComponent* Owner, bool Designing)>
      IFCreatezUDUZAServer;
};

// Appends the entry; false (and the registry unchanged) when its protocol is registered.
bool RegisterConnectionType(TIFRegisterClass Entry);
// Removes the entry of a protocol (program end, tests); false when there was none.
bool UnregisterConnectionType(tVaroConnectionType Type);
// The entry of the protocol (a copy); without one, null, or with MustExist EOPCException
// "Connection not registered" and the hint.
std::unique_ptr<TIFRegisterClass> FindConnectionType(tVaroConnectionType Type, bool MustExist);
bool IsConnectionTypeRegistered(tVaroConnectionType Type);
// The protocol of the first entry; EOPCException "No default connection registered" and the
// hint with an empty registry.
tVaroConnectionType DefaultConnectionType();
void GetServerNames(tVaroConnectionType Type, const std::string& ServerName, std::string& Caption,
                    std::string& ClsId);
std::shared_ptr<IVaroDAConnection> CreateOPCDAServer(TVaroComponent* Client, tVaroConnectionType Type,
                                                     bool Designing);
std::shared_ptr<IVaroGroup> CreateOPCGroup(const std::shared_ptr<IVaroConnection>& Connection);
std::shared_ptr<IVaroBrowser> CreateOPCBrowser(const std::shared_ptr<IVaroConnection>& Connection);
std::shared_ptr<IVaroServerBrowser> CreateOPCServerBrowser(tVaroConnectionType Type);

// The name of the link that serves a protocol, for the hints.
const char* LinkUnitName(tVaroConnectionType Type);

}  // namespace varo::core
