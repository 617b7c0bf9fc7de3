// SPDX-License-Identifier: MPL-2.0
// Application instance certificates made here: an RSA key from the OS random source and a
// self-signed X.509 v3 certificate over it, signed with SHA-256.
#pragma once

#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/datetime.h"
#include "ua/security/rsa_keygen.h"

namespace varo::ua {

struct TCertificateRequest {
  std::string CommonName;             // subject and issuer CN
  std::string Organization;           // O (left out when empty)
  std::string DomainComponent;        // DC (left out when empty)
  std::string ApplicationUri;         // subjectAltName URI
  std::vector<std::string> DnsNames;  // subjectAltName DNS entries
  int ValidDays = 5 * 365 + 1;        // from now
  int KeyBits = 2048;
};

struct TMadeCertificate {
  varo::ByteArray CertificateDer;
  std::string PrivateKeyPem;  // PKCS#1 or PKCS#8 PEM, readable by the PEM reader
};

// Raises EVaroError when the random source fails or the request is unusable.
TMadeCertificate MakeSelfSignedCertificate(const TCertificateRequest& aRequest);
// The same over a key already made, valid from aNotBefore (taken to the whole second).
TMadeCertificate MakeSelfSignedCertificate(const TCertificateRequest& aRequest, const TRsaKeyMaterial& aKey,
                                           TDateTime aNotBefore);

}  // namespace varo::ua
