// SPDX-License-Identifier: MPL-2.0
#include "ua/security/cert_maker.h"

#include <algorithm>

#include "platform/random.h"
#include "ua/security/der_writer.h"
#include "ua/security/hash.h"
#include "ua/security/pem.h"
#include "ua/security/rsa.h"
#include "ua/security/security_error.h"

namespace varo::ua {

namespace {

// Builds a self-signed X.509 v3 certificate for an RSA key and returns it as DER, together with
// the key as PEM. CheckRequest validates the request first. Name and Extension then encode the
// distinguished name and the extensions with the DER writer. The to-be-signed structure is signed
// with PKCS#1 v1.5 over SHA-256 by the same key it certifies. One encoded name serves as both
// issuer and subject, and one SHA-1 key identifier serves as both subject and authority key
// identifier, so the certificate names itself as its issuer.
constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidCommonName = "2.5.4.3";
constexpr std::string_view kOidOrganization = "2.5.4.10";
constexpr std::string_view kOidDomainComponent = "0.9.2342.19200300.100.1.25";
constexpr std::string_view kOidBasicConstraints = "2.5.29.19";
constexpr std::string_view kOidKeyUsage = "2.5.29.15";
constexpr std::string_view kOidExtKeyUsage = "2.5.29.37";
constexpr std::string_view kOidSubjectAltName = "2.5.29.17";
constexpr std::string_view kOidSubjectKeyId = "2.5.29.14";
constexpr std::string_view kOidAuthorityKeyId = "2.5.29.35";
constexpr std::string_view kOidServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kOidClientAuth = "1.3.6.1.5.5.7.3.2";

// keyUsage bits.
constexpr unsigned kDigitalSignature = 0, kNonRepudiation = 1, kKeyEncipherment = 2, kDataEncipherment = 3;

// Every refusal of a request goes through here, so each message starts with the same prefix; it
// never returns.
[[noreturn]] void Unusable(const std::string& what) {
  throw EuaSecurityError("Certificate request: " + what);
}

bool IsAscii(std::string_view text) {
  // Accepts only printable ASCII, 0x20 through 0x7E, and an empty text passes, which is why
  // CheckRequest tests emptiness separately where a value is required. A byte of 0x80 or above
  // fails whether char is signed (negative, so not above 0x1F) or unsigned (not below 0x7F).
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x1F && c < 0x7F; });
}

// Organization is not checked at all, the domain component may be empty, and an empty DnsNames
// list is accepted.
void CheckRequest(const TCertificateRequest& r) {
  if (r.CommonName.empty()) Unusable("the common name is empty");
  if (r.ApplicationUri.empty() || !IsAscii(r.ApplicationUri))
    Unusable("the application URI is empty or not ASCII");
  if (!IsAscii(r.DomainComponent)) Unusable("the domain component is not ASCII");
  for (const std::string& dns : r.DnsNames) {
    if (dns.empty() || !IsAscii(dns)) Unusable("a DNS name is empty or not ASCII");
  }
  // The upper bound is 36600 days, and at that value the int64_t product in
  // MakeSelfSignedCertificate still fits.
  if (r.ValidDays < 1 || r.ValidDays > 100 * 366) Unusable("the validity is out of range");
  // For example 2048 and 3072 pass, 1000 fails the lower bound and 2050 fails the multiple-of-64
  // test.
  if (r.KeyBits < 1024 || r.KeyBits > static_cast<int>(kRsaMaxModulusBits) || r.KeyBits % 64)
    Unusable("unsupported key size");
}

// One relative distinguished name: a SET holding a single SEQUENCE of attribute type and string
// value, so each attribute gets its own RDN.
ByteArray Attribute(std::string_view oid, uint8_t stringTag, std::string_view value) {
  return DerSet({DerSequence({DerOid(oid), DerString(stringTag, value)})});
}

// The distinguished name, most significant part first: DC, O, CN.
ByteArray Name(const TCertificateRequest& r) {
  std::vector<ByteArray> rdns;
  // Tag 0x16 (IA5String) is used for the domain component and 0x0C (UTF8String) for organization
  // and common name.
  if (!r.DomainComponent.empty()) rdns.push_back(Attribute(kOidDomainComponent, 0x16, r.DomainComponent));
  if (!r.Organization.empty()) rdns.push_back(Attribute(kOidOrganization, 0x0C, r.Organization));
  rdns.push_back(Attribute(kOidCommonName, 0x0C, r.CommonName));
  return DerSequence(rdns);
}

// The critical BOOLEAN is written only when true, because DER leaves out a field equal to its
// DEFAULT FALSE.
ByteArray Extension(std::string_view oid, bool critical, ByteSpan value) {
  if (critical) return DerSequence({DerOid(oid), DerBoolean(true), DerOctetString(value)});
  return DerSequence({DerOid(oid), DerOctetString(value)});
}

// A positive serial number from 16 random bytes (a zero serial is drawn again).
ByteArray RandomSerial() {
  for (;;) {
    ByteArray serial = SecureRandomBytes(16);
    // Only an all-zero draw is rejected; DerUnsignedInteger later drops leading zero bytes and
    // prefixes 0x00 when the top bit is set, so the INTEGER has up to 17 content bytes.
    if (std::any_of(serial.begin(), serial.end(), [](uint8_t b) { return b != 0; })) return serial;
  }
}

// Cuts off the milliseconds, e.g. 1700000000123 ms becomes 1700000000000, so the computed validity
// end stays on a whole second like the encoded times.
TDateTime WholeSeconds(TDateTime t) {
  const int64_t ms = DateTimeToUnixMs(t);
  return UnixMsToDateTime(ms - ms % 1000);
}

}  // namespace

TMadeCertificate MakeSelfSignedCertificate(const TCertificateRequest& aRequest) {
  // Checked here, before GenerateRsaKey, so an unusable request fails before the costly key
  // generation; the other overload checks it again.
  CheckRequest(aRequest);
  const TRsaKeyMaterial key = GenerateRsaKey(static_cast<size_t>(aRequest.KeyBits));
  return MakeSelfSignedCertificate(aRequest, key, NowUtc());
}

TMadeCertificate MakeSelfSignedCertificate(const TCertificateRequest& aRequest, const TRsaKeyMaterial& aKey,
                                           TDateTime aNotBefore) {
  CheckRequest(aRequest);
  const ByteArray sigAlg = DerSequence({DerOid(kOidSha256WithRsa), DerNull()});
  const ByteArray name = Name(aRequest);
  // The same encoded INTEGER is used in the TBS certificate and, retagged, inside the authority
  // key identifier.
  const ByteArray serial = DerUnsignedInteger(RandomSerial());
  const TDateTime notBefore = WholeSeconds(aNotBefore);
  // int64_t keeps the product from overflowing int: the default 1826 days is 157766400000 ms.
  const TDateTime notAfter =
      UnixMsToDateTime(DateTimeToUnixMs(notBefore) + int64_t{aRequest.ValidDays} * 86400000);

  const ByteArray publicKey = EncodeRsaPublicKey(aKey);
  const ByteArray spki =
      DerSequence({DerSequence({DerOid(kOidRsaEncryption), DerNull()}), DerBitString(publicKey)});
  // The key identifier is the SHA-1 of the subjectPublicKey bits (RFC 5280 4.2.1.2, method 1).
  const ByteArray keyId = Sha1(publicKey);

  std::vector<ByteArray> altNames;
  // DerImplicit retags the IA5String as [6] for the URI and each DNS name as [2]; the URI always
  // comes first.
  altNames.push_back(DerImplicit(6, DerString(0x16, aRequest.ApplicationUri)));
  for (const std::string& dns : aRequest.DnsNames) altNames.push_back(DerImplicit(2, DerString(0x16, dns)));

  // Basic constraints (an empty SEQUENCE, so cA takes its default false) and key usage are marked
  // critical; extended key usage lists both server and client authentication.
  const ByteArray extensions = DerSequence({
      Extension(kOidBasicConstraints, true, DerSequence(std::vector<ByteArray>{})),
      Extension(kOidKeyUsage, true,
                DerNamedBits({kDigitalSignature, kNonRepudiation, kKeyEncipherment, kDataEncipherment})),
      Extension(kOidExtKeyUsage, false, DerSequence({DerOid(kOidServerAuth), DerOid(kOidClientAuth)})),
      Extension(kOidSubjectAltName, false, DerSequence(altNames)),
      Extension(kOidSubjectKeyId, false, DerOctetString(keyId)),
      // keyIdentifier, and the issuer's name and serial number (the certificate's own).
      Extension(kOidAuthorityKeyId, false,
                DerSequence({DerImplicit(0, DerOctetString(keyId)),
                             DerImplicit(1, DerSequence({DerExplicit(4, name)})), DerImplicit(2, serial)})),
  });

  // Fields in the order X.509 fixes: version [0] INTEGER 2 meaning v3, serial, signature
  // algorithm, issuer, validity, subject, public key info, and extensions under [3].
  const ByteArray tbs = DerSequence({DerExplicit(0, DerInteger(2)), serial, sigAlg, name,
                                     DerSequence({DerTime(notBefore), DerTime(notAfter)}), name, spki,
                                     DerExplicit(3, extensions)});

  // The signer is rebuilt from the CRT components of aKey, so signing uses exactly the key being
  // certified.
  const TRsaPrivateKey signer =
      TRsaPrivateKey::FromCrt(aKey.n.ToBytes(), aKey.e.ToBytes(), aKey.d.ToBytes(), aKey.p.ToBytes(),
                              aKey.q.ToBytes(), aKey.dp.ToBytes(), aKey.dq.ToBytes(), aKey.qinv.ToBytes());
  // The signature covers the complete DER bytes of tbs, tag and length included.
  const ByteArray signature = RSASignPKCS1v15(signer, tbs, TRSAHashType::rsahfSHA256);

  TMadeCertificate made;
  // The outer algorithm identifier reuses the very bytes inside tbs, as X.509 requires the two to
  // match.
  made.CertificateDer = DerSequence({tbs, sigAlg, DerBitString(signature)});
  // This label is the one LoadPrivateKeyPem hands to TRSAPrivateKey::LoadPkcs1.
  made.PrivateKeyPem = EncodePem("RSA PRIVATE KEY", EncodeRsaPrivateKey(aKey));
  return made;
}

}  // namespace varo::ua
