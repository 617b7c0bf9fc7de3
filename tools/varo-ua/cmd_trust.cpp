// SPDX-License-Identifier: MPL-2.0
// varo-ua trust URL: asks the server for its endpoints over an unsecured channel and stores
// the certificate of its secured endpoints in trusted/certs of the PKI folder.
// Line per certificate: SHA-1 thumbprint, subject, application URI, what the store knew of it
// before (Trusted, Rejected, Changed, Unknown), separated by tabs. Warnings about the
// certificate go to stderr, one "varo-ua: warning: " line each. Subject, URI and warnings
// carry texts of the certificate: they are escaped as EscapedText does.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "da_session.h"
#include "output_text.h"
#include "platform/strings.h"
#include "ua/security/x509.h"
#include "ua_session.h"

namespace {

int Trust(varo::tool::Args& a) {
  if (a.positional.size() != 1) throw varo::tool::UsageError{"trust needs URL"};
  const std::string url = a.positional[0];
  varo::tool::RefuseXmlDaUrl("trust", url);
  // The certificate comes from GetEndpoints on an unsecured channel: that is what is asked.
  varo::tool::Args plain = a;
  plain.mode = "None";
  plain.policy = "None";
  auto client = varo::tool::ConnectClient(plain, url, true);
  varo::ua::uaGetEndpoints call(client.get());
  call.Request->EndpointUrl = url;
  call.Run();
  varo::tool::CloseClient(*client);
  if (!call.Response) throw varo::EVaroError("UA Error GetEndpoints: no response");

  auto store = varo::tool::PkiStore(a);
  std::vector<std::string> done;
  for (const auto& e : call.Response->Endpoints) {
    if (!e || e->ServerCertificate.empty()) continue;
    const int32_t mode = e->SecurityMode ? e->SecurityMode->Value : 0;
    if (mode != varo::ua::uaSSign && mode != varo::ua::uaSSignAndEncrypt) continue;
    const varo::ua::TuaCertificateSummary s = varo::ua::SummarizeCertificate(
        e->ServerCertificate, url, e->Server ? e->Server->ApplicationUri : std::string());
    if (std::find(done.begin(), done.end(), s.Sha1) != done.end()) continue;
    done.push_back(s.Sha1);
    const varo::ua::TuaTrustState before = store->Check(e->ServerCertificate, url);
    store->TrustAlways(e->ServerCertificate, url);
    for (const std::string& w : s.Warnings)
      std::fprintf(stderr, "varo-ua: warning: %s\n", varo::tool::EscapedText(w).c_str());
    std::printf("%s\t%s\t%s\t%s\n", s.Sha1.c_str(), varo::tool::EscapedText(s.Subject).c_str(),
                varo::tool::EscapedText(s.ApplicationUri).c_str(), varo::ua::TrustStateName(before).c_str());
  }
  if (done.empty())
    throw varo::EVaroError("the server offers no secured endpoint with a certificate: " + url);
  return 0;
}

varo::tool::VaroCommand cmd{"trust", "trust URL",
                            "stores the server's certificate in the trusted folder of the PKI folder "
                            "(one line per certificate: SHA-1, subject, application URI, state before)",
                            Trust};

}  // namespace
