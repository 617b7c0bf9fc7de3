// SPDX-License-Identifier: GPL-3.0-or-later
// The questions about server certificates. An XML-DA server over HTTPS whose certificate the
// system does not trust is checked against the explorer's trust list (the PKI folder the
// OPC UA connections use): a trusted certificate connects silently, a rejected one fails,
// and an unknown or changed one is shown to the user, who trusts it always, once, or
// rejects it.
#pragma once

#include <memory>
#include <string>

namespace varo::ua {
class TuaPkiStore;
}

namespace varo::app {

// The explorer's PKI folder (TuaPkiStore's default root unless SetPkiRoot named another).
std::shared_ptr<ua::TuaPkiStore> PkiStore();
// Another PKI folder from now on (the tests keep theirs in a temporary folder).
void SetPkiRoot(const std::string& aRoot);

// Decides about the untrusted certificate of the XML-DA server at aUrl (any thread; the
// question is asked on the GUI thread while the caller waits).
bool AskAcceptXmlDaCertificate(const std::string& aUrl);

// Makes every XML-DA connection decide through AskAcceptXmlDaCertificate.
void InstallCertificatePrompts();
// Forgets the certificates trusted once in this run.
void ForgetCertificateAnswers();

}  // namespace varo::app
