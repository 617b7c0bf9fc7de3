// SPDX-License-Identifier: MPL-2.0
// TuaPkiStore: the folder of the client's own application instance certificate and of the
// server certificates the user trusted or rejected.
//
//   <root>/own/certs/varo_ua_explorer.der       own certificate (DER)
//   <root>/own/private/varo_ua_explorer.pem     its private key (PEM; file 0600, folder 0700)
//   <root>/trusted/certs/<CN> [<SHA-1>].der      server certificates trusted always
//   <root>/trusted/endpoints.txt                 "<server URL>\t<SHA-1>" of the last trust
//                                                decision per server, to see a changed one
//   <root>/rejected/certs/<CN> [<SHA-1>].der     server certificates rejected
//
// Every file is written atomically (temporary file, fsync, rename). Any certificate file a
// user copies into trusted/certs (DER or PEM, any name) is trusted too. A store object may be
// used from several threads; processes that share a folder take a lock file while they make
// the own certificate.
//
// AttachPkiStore wires a TVaroUAClient to a store: the own certificate when the client has
// no other, and the trust decision on the server certificate of a secured connect. The
// explorer and varo-ua both use it; a "trust once" is the caller's and leaves the store alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/datetime.h"
#include "ua/client/ua_client.h"
#include "ua/security/cert_maker.h"
#include "ua/security/policy.h"

namespace varo::ua {

// What the store knows of a server certificate.
enum class TuaTrustState {
  Trusted,   // in trusted/certs
  Rejected,  // in rejected/certs (and not trusted)
  Changed,   // unknown, but another certificate was trusted for this server before
  Unknown,   // never seen
  // Trusted, but now is outside its validity dates. Not returned by TuaPkiStore::Check: set
  // by the callers that compare the dates (MarkOutOfDate).
  OutOfDate,
};
// "Trusted", "Rejected", "Changed", "Unknown", "OutOfDate".
std::string TrustStateName(TuaTrustState aState);

// What the user sees of a server certificate before the trust decision.
struct TuaCertificateSummary {
  std::string Subject;  // one line, "CN=..., O=..."
  std::string Issuer;
  std::string ApplicationUri;  // first subjectAltName URI, "" without one
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;
  TDateTime NotBefore = 0;  // UTC
  TDateTime NotAfter = 0;
  std::string Sha1;    // thumbprint, upper-case hex without separators
  std::string Sha256;  // the same over SHA-256
  size_t KeyBits = 0;  // RSA modulus size, 0 when the key is not RSA
  bool SelfSigned = false;
  // One sentence each: expired or not yet valid, host name or application URI not matching
  // the endpoint, key size outside the policy's range, a self-signature that does not verify.
  std::vector<std::string> Warnings;
  // Set by TuaPkiStore::Check: the state and, for Changed, the SHA-1 of the certificate
  // trusted before.
  TuaTrustState State = TuaTrustState::Unknown;
  std::string PreviousSha1;
};

// The summary of a certificate (the leaf of a chain) as seen at aEndpointUrl, whose
// endpoint description names aServerApplicationUri ("" when not known) and policy aPolicy
// (uaSPNone / uaSPNULL: no key-size check). aNow is the time of the validity check
// (kNullDateTime: now). Raises EuaSecurityError for bytes that are no certificate.
TuaCertificateSummary SummarizeCertificate(ByteSpan aCertificate, const std::string& aEndpointUrl,
                                           const std::string& aServerApplicationUri = {},
                                           TuaSecurePolicy aPolicy = uaSPNone,
                                           TDateTime aNow = kNullDateTime);

// For a Trusted summary whose certificate is not valid at aNow (kNullDateTime: now): the
// state OutOfDate and a first warning saying that it was trusted but is not valid now.
// Returns whether it did so; other summaries are left as they are.
bool MarkOutOfDate(TuaCertificateSummary& aSummary, TDateTime aNow = kNullDateTime);

// The own application instance certificate.
struct TuaOwnCertificate {
  ByteArray CertificateDer;
  ByteArray PrivateKeyPem;
  std::string ApplicationUri;
  std::string CertificatePath;
  std::string PrivateKeyPath;
};

// Makes a key and a self-signed certificate; MakeSelfSignedCertificate unless replaced.
using TuaCertificateMaker = std::function<TMadeCertificate(const TCertificateRequest&)>;

class TuaPkiStore {
 public:
  // The store rooted at aRoot; an empty root is DefaultRoot(). Nothing is made on disk yet.
  explicit TuaPkiStore(std::string aRoot = {}, TuaCertificateMaker aMaker = nullptr);

  // "$XDG_CONFIG_HOME/varo-ua-explorer/pki", or "~/.config/varo-ua-explorer/pki".
  static std::string DefaultRoot();
  // The host name of this machine ("localhost" when it has none).
  static std::string HostName();
  // The request of the own certificate: CN "Varo UA Explorer", O and DC the host name,
  // application URI "urn:<host>:Varo:UAExplorer", DNS name the host name.
  static TCertificateRequest OwnCertificateRequest(const std::string& aHostName);

  const std::string& Root() const { return fRoot; }
  std::string OwnCertificatePath() const;
  std::string OwnPrivateKeyPath() const;
  std::string TrustedFolder() const;   // <root>/trusted/certs
  std::string RejectedFolder() const;  // <root>/rejected/certs

  // The own certificate and key, made on first use, when one of the two files is missing and
  // when the certificate has expired. Raises EVaroError when the files cannot be read or written, and when
  // the key does not belong to the certificate (the files are then left as they are).
  TuaOwnCertificate OwnCertificate();

  // What the store knows of the server certificate (the leaf of a chain) met at aEndpointUrl.
  TuaTrustState Check(ByteSpan aServerCertificate, const std::string& aEndpointUrl) const;
  // Check, with the SHA-1 of the certificate trusted before for a Changed one.
  TuaTrustState Check(ByteSpan aServerCertificate, const std::string& aEndpointUrl,
                      std::string& aPreviousSha1) const;
  // Stores the certificate in trusted/certs, removes it from rejected/certs and remembers it
  // as the certificate of aEndpointUrl ("" remembers nothing). Returns the file written.
  std::string TrustAlways(ByteSpan aServerCertificate, const std::string& aEndpointUrl);
  // Stores the certificate in rejected/certs and removes it from trusted/certs.
  std::string Reject(ByteSpan aServerCertificate);
  // The certificates of a folder that parse, with their files.
  struct TStoredCertificate {
    std::string Path;
    ByteArray Der;
    std::string Sha1;
  };
  std::vector<TStoredCertificate> Trusted() const;
  std::vector<TStoredCertificate> Rejected() const;

 private:
  std::string ServerKey(const std::string& aEndpointUrl) const;
  std::string IndexPath() const;
  std::vector<std::pair<std::string, std::string>> ReadIndex() const;
  void WriteIndex(const std::vector<std::pair<std::string, std::string>>& aIndex) const;
  static std::vector<TStoredCertificate> ReadFolder(const std::string& aFolder);
  static void RemoveFrom(const std::string& aFolder, const std::string& aSha1);
  static std::string FileNameFor(ByteSpan aLeaf, const std::string& aSha1);

  std::string fRoot;
  TuaCertificateMaker fMaker;
  mutable std::mutex fLock;
};

// The answer to an untrusted server certificate.
enum class TuaTrustAnswer {
  Reject,       // stored in rejected/certs; the connect fails
  Cancel,       // nothing stored; the connect fails
  TrustOnce,    // this connect only
  TrustAlways,  // stored in trusted/certs
};

// Asked, on the thread that runs the connect, for a certificate that is not trusted
// (State Unknown, Changed or Rejected in the summary) or that is trusted but out of its
// validity dates (OutOfDate). It may raise to fail the connect with
// its own message.
using TuaTrustAsk = std::function<TuaTrustAnswer(const TuaCertificateSummary& aSummary)>;

// The failure of a connect whose server certificate was not trusted: "The server certificate
// is not trusted: <subject> (SHA-1 <thumbprint>)"; for a Changed one "The server certificate
// changed since it was trusted: ...", for a Rejected one "The server certificate was
// rejected: ...", for an OutOfDate one "The trusted server certificate is not valid at this
// time: ...".
class EuaCertificateNotTrusted : public uaConnectionException {
 public:
  explicit EuaCertificateNotTrusted(TuaCertificateSummary aSummary);
  const TuaCertificateSummary& Summary() const { return fSummary; }

 private:
  TuaCertificateSummary fSummary;
};

// Wires the client to the store:
//  - OnGetCertificate: what the handler set before gives (key files of the caller), else the
//    client's PrivateKey/PublicKey properties, else the store's own certificate (made on
//    first use); so the ApplicationUri of CreateSession is the certificate's;
//  - OnTrustCertificate: a trusted certificate within its validity dates connects silently;
//    any other is summarised and handed to aAsk (no aAsk: Cancel). TrustAlways on an
//    OutOfDate one keeps it trusted, and the next connect asks again. Reject and Cancel fail the connect with
//    EuaCertificateNotTrusted naming the SHA-1 thumbprint.
// The store must outlive the client's connects; the handlers hold it shared.
void AttachPkiStore(TVaroUAClient& aClient, std::shared_ptr<TuaPkiStore> aStore, TuaTrustAsk aAsk);

}  // namespace varo::ua
