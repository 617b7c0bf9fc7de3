// SPDX-License-Identifier: MPL-2.0
// The connection of the server commands of varo-ua: a TVaroUAClient set up from the global
// options, and the names the commands print.
#pragma once

#include <memory>
#include <string>

#include "commands.h"
#include "ua/client/pki_store.h"
#include "ua/client/ua_client.h"

namespace varo::tool {

// A connected client for the URL: security mode and policy, user, client key and
// certificate, security library, proxy and time-outs from the options. The PKI store of the
// options gives the client certificate when --cert/--key are not given and decides on the
// server certificate of a secured connect (see TrustQuestion). A session-less client
// stops after the unsecured secure channel (for GetEndpoints and FindServers). Raises the
// client's own error when the connect fails; UsageError for a bad option value.
std::unique_ptr<ua::TVaroUAClient> ConnectClient(const Args& aArgs, const std::string& aUrl,
                                                 bool aSessionLess);

// The security mode and policy named on the command line ("None", "Sign", "Basic256Sha256",
// ... in any letter case); UsageError for another name.
ua::TuaSecureMode ModeFromName(const std::string& aName);
ua::TuaSecurePolicy PolicyFromName(const std::string& aName);

// UsageError for --cert without --key (or the other way), --user-cert without --user-key,
// and --user with --user-cert.
void CheckIdentityOptions(const Args& aArgs);

// The PKI store of --pki, or of the user's default folder.
std::shared_ptr<ua::TuaPkiStore> PkiStore(const Args& aArgs);
// The answer of the tool to an untrusted server certificate at aUrl: trust once with
// --accept-server-cert (a warning on stderr for a changed certificate); otherwise raise EVaroError naming the
// certificate, its SHA-1 thumbprint and the ways to trust it ("varo-ua trust URL", --accept-server-cert).
ua::TuaTrustAsk TrustQuestion(const Args& aArgs, const std::string& aUrl);

// The password of --password: "-" reads it from the terminal without echo, or from the first
// line of standard input when that is not a terminal; any other text is the password.
std::string ResolvePassword(const std::string& aOption);

// Disconnects, swallowing errors: the command's result is already known.
void CloseClient(ua::TVaroUAClient& aClient) noexcept;

// "None", "Sign", "SignAndEncrypt"; the number for other values.
std::string SecurityModeName(int32_t aMode);
// "Object", "Variable", "Method", "ObjectType", "VariableType", "ReferenceType", "DataType",
// "View"; the number for other values.
std::string NodeClassName(int32_t aNodeClass);

}  // namespace varo::tool
