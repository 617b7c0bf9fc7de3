// SPDX-License-Identifier: GPL-3.0-or-later
// The questions about server certificates: an XML-DA server over HTTPS whose certificate is
// not trusted is accepted only when the user says so.
#pragma once

#include <string>

namespace varo::app {

// Asks whether to accept the untrusted certificate of the XML-DA server at aUrl (any
// thread). An accepted certificate holds for the rest of the run for that URL; after No
// the next connect asks again.
bool AskAcceptXmlDaCertificate(const std::string& aUrl);

// Makes every XML-DA connection ask (AskAcceptXmlDaCertificate).
void InstallCertificatePrompts();
// Forgets the answers given so far (the tests start clean).
void ForgetCertificateAnswers();

}  // namespace varo::app
