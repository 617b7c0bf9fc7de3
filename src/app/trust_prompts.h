// SPDX-License-Identifier: GPL-3.0-or-later
// The questions about server certificates. An XML-DA server over HTTPS whose certificate the
// system does not trust is checked against the explorer's trust list (the PKI folder the
// OPC UA connections use): a trusted certificate connects silently; an unknown, changed or
// once rejected one is shown to the user in the trust dialog, who trusts it always, once,
// or rejects it.
#pragma once

#include <memory>
#include <string>

#include "xmlda/http_poster.h"

namespace varo::ua {
class TuaPkiStore;
}

namespace varo::app {

// The trust list the XML-DA questions use: the one InstallServerTrust installed last (it is
// installed on first use when none was).
std::shared_ptr<ua::TuaPkiStore> PkiStore();
void UseTrustStore(std::shared_ptr<ua::TuaPkiStore> aStore);

// Decides about the untrusted certificate of the XML-DA server at aUrl, reached through the
// proxy aProxy when not empty (any thread; the question is asked on the GUI thread while the
// caller waits). An accepted answer is pinned to the public key of the certificate that was
// judged.
xmlda::TVaroCertificateAnswer AskAcceptXmlDaCertificate(const std::string& aUrl,
                                                        const std::string& aProxy = {});

// Makes every XML-DA connection decide through AskAcceptXmlDaCertificate.
void InstallCertificatePrompts();
// Forgets the certificates trusted once in this run.
void ForgetCertificateAnswers();

}  // namespace varo::app
