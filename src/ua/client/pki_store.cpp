// SPDX-License-Identifier: MPL-2.0
#include "ua/client/pki_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/strings.h"
#include "ua/security/der.h"
#include "ua/security/hash.h"
#include "ua/security/pem.h"
#include "ua/security/rsa.h"
#include "ua/security/x509.h"
#include "ua/transport/url.h"

namespace varo::ua {

namespace fs = std::filesystem;

namespace {

// kOwnName is the base file name of the own certificate (.der under own/certs) and of its key
// (.pem under own/private).
constexpr const char* kOwnName = "varo_ua_explorer";
constexpr const char* kApplicationName = "Varo UA Explorer";
// Larger files in a certificate folder are not certificates.
constexpr size_t kMaxCertificateFile = 1024 * 1024;
// An index file larger than kMaxIndexFile is read as an empty index.
constexpr size_t kMaxIndexFile = 1024 * 1024;

std::string ErrnoText() {
  return std::strerror(errno);
}

// The temporary file of a write in progress (or cut short): "<name>.tmp<pid>_<n>". Never read
// as a certificate; a certificate's own name may contain ".tmp" (its common name).
bool IsTemporaryName(const std::string& aName) {
  // The last ".tmp" is the one tested. Example: "a.der.tmp123_4" leaves rest "123_4", with digits
  // on both sides of '_', so it is a temporary name. "x.tmp.der" leaves ".der", which has no '_',
  // so it is not.
  const size_t at = aName.rfind(".tmp");
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(aName).substr(at + 4);
  const size_t sep = rest.find('_');
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return sep != std::string_view::npos && digits(rest.substr(0, sep)) && digits(rest.substr(sep + 1));
}

// Writes the file through a temporary one in the same folder: write, fsync, rename, fsync
// of the folder. A reader sees the old file or the whole new one, never a part.
void WriteFileAtomic(const std::string& aPath, ByteSpan aBytes, mode_t aMode) {
  static std::atomic<unsigned> counter{0};
  // The pid and the per-process counter keep concurrent writers from meeting on one name. O_EXCL
  // makes open fail instead of reusing a file that already exists.
  const std::string tmp = aPath + ".tmp" + IntToStr(::getpid()) + "_" + UIntToStr(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, aMode);
  if (fd < 0) throw EVaroError("cannot write " + aPath + ": " + ErrnoText());
  size_t done = 0;
  bool ok = true;
  // Short writes are resumed from done and EINTR is retried. A zero or failed write ends the loop
  // with ok false.
  while (ok && done < aBytes.size()) {
    const ssize_t n = ::write(fd, aBytes.data() + done, aBytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode; never widen it past what was asked.
  ok = ok && ::fchmod(fd, aMode) == 0 && ::fsync(fd) == 0;
  // errno is taken now, before close or unlink can overwrite it.
  const std::string err = ok ? std::string() : ErrnoText();
  if (::close(fd) != 0 && ok) ok = false;
  // On any failure the temporary file is removed and aPath keeps its old content. rename replaces
  // aPath in one step.
  if (!ok || ::rename(tmp.c_str(), aPath.c_str()) != 0) {
    const std::string why = err.empty() ? ErrnoText() : err;
    ::unlink(tmp.c_str());
    throw EVaroError("cannot write " + aPath + ": " + why);
  }
  // Syncing the folder makes the rename itself durable. A folder that cannot be opened is passed
  // over, because the new file is already in place.
  const std::string dir = fs::path(aPath).parent_path().string();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Makes the folder (and its parents); aMode is enforced on the folder itself.
void MakeFolder(const std::string& aPath, mode_t aMode) {
  std::error_code ec;
  // create_directories succeeds when the folder already exists. chmod then sets aMode on the last
  // component every time, also on an existing folder, but not on parents it made.
  fs::create_directories(aPath, ec);
  if (ec) throw EVaroError("cannot make the folder " + aPath + ": " + ec.message());
  if (::chmod(aPath.c_str(), aMode) != 0)
    throw EVaroError("cannot set the mode of " + aPath + ": " + ErrnoText());
}

// The whole file when it exists and holds at most aMax bytes; false otherwise.
bool ReadFileBounded(const std::string& aPath, size_t aMax, ByteArray& aBytes) {
  std::error_code ec;
  // The size is checked before reading so that large files are never loaded. The check after
  // reading catches a file that grew in between.
  if (!fs::is_regular_file(aPath, ec)) return false;
  const auto size = fs::file_size(aPath, ec);
  if (ec || size > aMax) return false;
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return false;
  aBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return aBytes.size() <= aMax;
}

// The leaf certificate of DER or PEM bytes.
ByteArray LeafOf(ByteSpan aBytes) {
  const ByteArray der = CertificateBytesToDer(aBytes);
  const ByteSpan leaf = LeafCertificate(der);
  // The leaf is copied out because it is a view into der, which ends with this function.
  return ByteArray(leaf.begin(), leaf.end());
}

std::string Sha1Hex(ByteSpan aLeaf) {
  return DerHex(Sha1(aLeaf));
}

// The value of the first CN of a one-line name "CN=..., O=...".
std::string CommonName(const TX509Certificate& aCert) {
  for (const TRDN& rdn : aCert.Certificate().fSubject.rdns) {
    if (rdn.fOid.ToString() == "2.5.4.3") return rdn.fValue.ToString();
  }
  return {};
}

// Leading zero bytes are skipped, then the significant bits of the top byte are counted. Example:
// 257 bytes 00 C3 ...: i is 1, bits = 8*(257-1-1) = 2040, and 0xC3 adds 8, giving 2048. All zeros
// give 0.
size_t ModulusBits(const ByteArray& aModulus) {
  size_t i = 0;
  while (i < aModulus.size() && aModulus[i] == 0) ++i;
  if (i == aModulus.size()) return 0;
  size_t bits = 8 * (aModulus.size() - i - 1);
  for (uint8_t top = aModulus[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

// True when the certificate's signature verifies with its own key (self-signed certificates
// with an RSA PKCS#1 v1.5 signature over SHA-1 or SHA-256; other forms give false).
bool SelfSignatureVerifies(ByteSpan aLeaf, const TX509Certificate& aCert) {
  try {
    const std::string alg = aCert.SignatureAlgorithm().algorithm.ToString();
    TRSAHashType hash;
    // These are the OIDs of sha256WithRSAEncryption and sha1WithRSAEncryption; any other algorithm
    // gives false.
    if (alg == "1.2.840.113549.1.1.11")
      hash = TRSAHashType::rsahfSHA256;
    else if (alg == "1.2.840.113549.1.1.5")
      hash = TRSAHashType::rsahfSHA1;
    else
      return false;
    // The outer SEQUENCE is opened, and the first item inside (the TBSCertificate) is read whole
    // so that its end is known. tbs then spans its raw bytes, header included, which is what the
    // signature covers.
    DERReader outer(aLeaf);
    DERReader body = outer.ReadHeader(0x30);
    const size_t start = body.Position();
    body.ReadItem(0x30);
    const ByteSpan tbs = aLeaf.subspan(start, body.Position() - start);
    const TRSAPublicKey pub = aCert.PublicKey();
    const TRsaPublicKey key(pub.n, pub.e);
    return RSAVerifyPKCS1v15(key, tbs, aCert.Signature().getValue(), hash);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Unknown, and any value not listed, give "Unknown".
std::string TrustStateName(TuaTrustState aState) {
  switch (aState) {
    case TuaTrustState::Trusted:
      return "Trusted";
    case TuaTrustState::Rejected:
      return "Rejected";
    case TuaTrustState::Changed:
      return "Changed";
    case TuaTrustState::OutOfDate:
      return "OutOfDate";
    case TuaTrustState::Unknown:
      break;
  }
  return "Unknown";
}

TuaCertificateSummary SummarizeCertificate(ByteSpan aCertificate, const std::string& aEndpointUrl,
                                           const std::string& aServerApplicationUri, TuaSecurePolicy aPolicy,
                                           TDateTime aNow) {
  // A leaf that cannot be loaded raises. The subject alternative names and the key are read under
  // their own try, so a failure there turns into a warning.
  const ByteArray leaf = LeafOf(aCertificate);
  TX509Certificate cert;
  cert.Load(leaf);
  TuaCertificateSummary s;
  s.Subject = cert.Certificate().Subject();
  s.Issuer = cert.Certificate().Issuer();
  s.NotBefore = cert.Certificate().NotBefore();
  s.NotAfter = cert.Certificate().NotAfter();
  s.Sha1 = Sha1Hex(leaf);
  s.Sha256 = DerHex(Sha256(leaf));
  try {
    const GeneralName names = cert.SubjectAltNames();
    // Only the first URI is taken as the application URI.
    s.ApplicationUri = names.uniformResourceIdentifier.empty() ? "" : names.uniformResourceIdentifier.front();
    s.DnsNames = names.dNSName;
    for (const ByteArray& ip : names.iPAddress) s.IpAddresses.push_back(IpAddressToString(ip));
  } catch (const std::exception&) {
    s.Warnings.push_back("The certificate's subject alternative names cannot be read.");
  }
  try {
    // KeyBits stays 0 for a key that is not RSA, and the key length and self-signature checks
    // below are then skipped.
    s.KeyBits = ModulusBits(cert.PublicKey().n);
  } catch (const std::exception&) {
    s.Warnings.push_back("The certificate's key is not an RSA key.");
  }
  s.SelfSigned = cert.isSelfIssued();

  // kNullDateTime stands for the current UTC time.
  const TDateTime now = aNow == kNullDateTime ? NowUtc() : aNow;
  if (now < s.NotBefore)
    s.Warnings.push_back("The certificate is not valid before " + DateTimeToString(s.NotBefore) + " UTC.");
  if (now > s.NotAfter)
    s.Warnings.push_back("The certificate expired on " + DateTimeToString(s.NotAfter) + " UTC.");

  std::string host;
  try {
    // An endpoint URL that cannot be parsed leaves host empty, and the host check is skipped.
    host = ParseUrl(aEndpointUrl).Host;
  } catch (const std::exception&) {
  }
  if (!host.empty()) {
    const auto same = [&](const std::string& n) { return SameText(n, host); };
    // The host is compared without regard to case with every DNS name and with the text of every
    // IP address.
    if (std::none_of(s.DnsNames.begin(), s.DnsNames.end(), same) &&
        std::none_of(s.IpAddresses.begin(), s.IpAddresses.end(), same))
      s.Warnings.push_back("The host name " + host +
                           " of the endpoint is not among the certificate's names.");
  }
  if (s.ApplicationUri.empty())
    s.Warnings.push_back("The certificate names no application URI.");
  else if (!aServerApplicationUri.empty() && s.ApplicationUri != aServerApplicationUri)
    s.Warnings.push_back("The certificate's application URI " + s.ApplicationUri +
                         " differs from the server's " + aServerApplicationUri + ".");

  // The key length is held to the policy's bounds only for a secured policy and a key whose length
  // is known.
  if (aPolicy != uaSPNone && aPolicy != uaSPNULL && s.KeyBits != 0) {
    const uaSecurityPolicyInfo& info = SecurityPolicyInfo(aPolicy);
    if (s.KeyBits < info.fMinAsymmetricKeyBits)
      s.Warnings.push_back(Format("The key of %zu bits is too short for %s (at least %u bits).", s.KeyBits,
                                  std::string(info.fName).c_str(), info.fMinAsymmetricKeyBits));
    else if (s.KeyBits > info.fMaxAsymmetricKeyBits)
      s.Warnings.push_back(Format("The key of %zu bits is too long for %s (at most %u bits).", s.KeyBits,
                                  std::string(info.fName).c_str(), info.fMaxAsymmetricKeyBits));
  }
  // Only a self-issued certificate whose RSA key was read has its signature checked.
  if (s.SelfSigned && s.KeyBits != 0 && !SelfSignatureVerifies(leaf, cert))
    s.Warnings.push_back("The certificate's self-signature does not verify.");
  return s;
}

// Only a Trusted summary can change. The validity bounds are inclusive, the warning goes first in
// the list, and true tells that the state was changed.
bool MarkOutOfDate(TuaCertificateSummary& aSummary, TDateTime aNow) {
  if (aSummary.State != TuaTrustState::Trusted) return false;
  const TDateTime now = aNow == kNullDateTime ? NowUtc() : aNow;
  if (now >= aSummary.NotBefore && now <= aSummary.NotAfter) return false;
  aSummary.State = TuaTrustState::OutOfDate;
  aSummary.Warnings.insert(aSummary.Warnings.begin(),
                           "The certificate was trusted, but it is not valid at this time.");
  return true;
}

// ---------------------------------------------------------------------------------------
// TuaPkiStore

TuaPkiStore::TuaPkiStore(std::string aRoot, TuaCertificateMaker aMaker)
    : fRoot(aRoot.empty() ? DefaultRoot() : std::move(aRoot)), fMaker(std::move(aMaker)) {
  // Without a maker, a self-signed certificate is made.
  if (!fMaker)
    fMaker = [](const TCertificateRequest& aRequest) { return MakeSelfSignedCertificate(aRequest); };
}

// XDG_CONFIG_HOME is used only when it is an absolute path. Otherwise HOME/.config is used, or
// ./.config when HOME is unset or empty. Example: HOME=/home/u gives
// /home/u/.config/varo-ua-explorer/pki.
std::string TuaPkiStore::DefaultRoot() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr && *home != '\0' ? home : ".") / ".config";
  }
  return (base / "varo-ua-explorer" / "pki").string();
}

std::string TuaPkiStore::HostName() {
  char name[256] = {};
  // One byte of the zeroed buffer is left unused, so the name stays terminated even when
  // gethostname cuts it. A failure or an empty name gives "localhost".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

TCertificateRequest TuaPkiStore::OwnCertificateRequest(const std::string& aHostName) {
  TCertificateRequest r;
  r.CommonName = kApplicationName;
  r.Organization = aHostName;
  r.DomainComponent = aHostName;
  // The application URI depends only on the host name, so certificates made again on the same host
  // name the same application.
  r.ApplicationUri = "urn:" + aHostName + ":Varo:UAExplorer";
  r.DnsNames = {aHostName};
  return r;
}

std::string TuaPkiStore::OwnCertificatePath() const {
  return (fs::path(fRoot) / "own" / "certs" / (std::string(kOwnName) + ".der")).string();
}

std::string TuaPkiStore::OwnPrivateKeyPath() const {
  return (fs::path(fRoot) / "own" / "private" / (std::string(kOwnName) + ".pem")).string();
}

std::string TuaPkiStore::TrustedFolder() const {
  return (fs::path(fRoot) / "trusted" / "certs").string();
}

std::string TuaPkiStore::RejectedFolder() const {
  return (fs::path(fRoot) / "rejected" / "certs").string();
}

std::string TuaPkiStore::IndexPath() const {
  return (fs::path(fRoot) / "trusted" / "endpoints.txt").string();
}

TuaOwnCertificate TuaPkiStore::OwnCertificate() {
  // fLock orders threads in this process; the flock on own/.lock below orders other processes.
  // Both are held until the pair is checked. own and own/private are 0700; own/certs is 0755.
  std::lock_guard l(fLock);
  const std::string certPath = OwnCertificatePath();
  const std::string keyPath = OwnPrivateKeyPath();
  const std::string ownDir = (fs::path(fRoot) / "own").string();
  MakeFolder(ownDir, 0700);
  MakeFolder(fs::path(certPath).parent_path().string(), 0755);
  MakeFolder(fs::path(keyPath).parent_path().string(), 0700);

  // Another process (the explorer and varo-ua share the folder) may be making it right now.
  const std::string lockPath = (fs::path(ownDir) / ".lock").string();
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) throw EVaroError("cannot open " + lockPath + ": " + ErrnoText());
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing drops the lock
  } unlock{lockFd};
  // flock is retried when a signal interrupts it; any other error raises.
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) throw EVaroError("cannot lock " + lockPath + ": " + ErrnoText());
  }

  TuaOwnCertificate own;
  own.CertificatePath = certPath;
  own.PrivateKeyPath = keyPath;
  std::error_code ec;
  // When either file is missing, a new pair is made, and the remaining file is overwritten as
  // well.
  bool make = !fs::exists(certPath, ec) || !fs::exists(keyPath, ec);
  if (!make) {
    if (!ReadFileBounded(certPath, kMaxCertificateFile, own.CertificateDer))
      throw EVaroError("cannot read the certificate " + certPath);
    if (!ReadFileBounded(keyPath, kMaxCertificateFile, own.PrivateKeyPem))
      throw EVaroError("cannot read the private key " + keyPath);
    // An expired certificate is refused by every server: a new one takes its place.
    try {
      TX509Certificate old;
      old.Load(own.CertificateDer);
      // A certificate that cannot be parsed leaves make false, so the pair is not replaced, and
      // the load below reports it.
      make = old.Certificate().NotAfter() < NowUtc();
    } catch (const std::exception&) {
      // Reported below with the check of the pair.
    }
  }
  if (make) {
    const TMadeCertificate made = fMaker(OwnCertificateRequest(HostName()));
    own.CertificateDer = made.CertificateDer;
    own.PrivateKeyPem.assign(made.PrivateKeyPem.begin(), made.PrivateKeyPem.end());
    // The key first: a certificate without its key is never left behind.
    WriteFileAtomic(keyPath, own.PrivateKeyPem, 0600);
    WriteFileAtomic(certPath, own.CertificateDer, 0644);
  }
  TX509Certificate cert;
  TRSAPrivateKey key;
  try {
    cert.Load(own.CertificateDer);
    key = LoadPrivateKeyPem(
        std::string_view(reinterpret_cast<const char*>(own.PrivateKeyPem.data()), own.PrivateKeyPem.size()));
  } catch (const std::exception& e) {
    throw EVaroError("the own certificate in " + ownDir + " is unusable: " + e.what());
  }
  // Key and certificate belong together when their RSA moduli are equal.
  if (cert.PublicKey().n != key.n)
    throw EVaroError("the private key " + keyPath + " does not belong to the certificate " + certPath);
  own.ApplicationUri = cert.ApplicationUri();
  return own;
}

// Only the protocol and host:port are kept, both in lower case, with the default TCP port filled
// in. URLs that differ only in path, case or an omitted default port share one key. A URL that
// cannot be parsed is trimmed, stripped of trailing slashes and lowered.
std::string TuaPkiStore::ServerKey(const std::string& aEndpointUrl) const {
  try {
    const uaUrl u = ParseUrl(aEndpointUrl);
    return ToLowerAscii(u.Protocol) + "://" + ToLowerAscii(HostPort(u.Host, u.PortOr(uaDefaultTcpPort)));
  } catch (const std::exception&) {
    std::string_view v = Trim(aEndpointUrl);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    return ToLowerAscii(v);
  }
}

std::vector<std::pair<std::string, std::string>> TuaPkiStore::ReadIndex() const {
  std::vector<std::pair<std::string, std::string>> index;
  ByteArray bytes;
  // A missing or oversized index reads as empty.
  if (!ReadFileBounded(IndexPath(), kMaxIndexFile, bytes)) return index;
  const std::string text(bytes.begin(), bytes.end());
  for (const std::string& line : Split(text, '\n')) {
    const size_t tab = line.find('\t');
    // Lines without a tab are skipped. Trimming the value drops a trailing "\r" or spaces.
    if (tab == std::string::npos) continue;
    index.emplace_back(line.substr(0, tab), std::string(Trim(std::string_view(line).substr(tab + 1))));
  }
  return index;
}

void TuaPkiStore::WriteIndex(const std::vector<std::pair<std::string, std::string>>& aIndex) const {
  std::string text;
  // Each entry is one line, "key<TAB>sha1".
  for (const auto& [server, sha1] : aIndex) text += server + "\t" + sha1 + "\n";
  WriteFileAtomic(IndexPath(), ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644);
}

std::vector<TuaPkiStore::TStoredCertificate> TuaPkiStore::ReadFolder(const std::string& aFolder) {
  std::vector<TStoredCertificate> out;
  std::error_code ec;
  // Iteration stops at the first error, so a missing folder gives an empty list. Unreadable,
  // oversized and non-certificate files are passed over.
  for (fs::directory_iterator it(aFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (IsTemporaryName(it->path().filename().string())) continue;
    ByteArray bytes;
    if (!ReadFileBounded(path, kMaxCertificateFile, bytes)) continue;
    try {
      ByteArray leaf = LeafOf(bytes);
      std::string sha1 = Sha1Hex(leaf);
      out.push_back({path, std::move(leaf), std::move(sha1)});
    } catch (const std::exception&) {
      // Not a certificate: ignored.
    }
  }
  // Sorting by path keeps the listing order the same from one call to the next.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

std::vector<TuaPkiStore::TStoredCertificate> TuaPkiStore::Trusted() const {
  std::lock_guard l(fLock);
  return ReadFolder(TrustedFolder());
}

std::vector<TuaPkiStore::TStoredCertificate> TuaPkiStore::Rejected() const {
  std::lock_guard l(fLock);
  return ReadFolder(RejectedFolder());
}

TuaTrustState TuaPkiStore::Check(ByteSpan aServerCertificate, const std::string& aEndpointUrl) const {
  std::string previous;
  return Check(aServerCertificate, aEndpointUrl, previous);
}

TuaTrustState TuaPkiStore::Check(ByteSpan aServerCertificate, const std::string& aEndpointUrl,
                                 std::string& aPreviousSha1) const {
  // aPreviousSha1 is cleared first, so it holds a value only when the result is Changed.
  aPreviousSha1.clear();
  const ByteArray leaf = LeafOf(aServerCertificate);
  const std::string sha1 = Sha1Hex(leaf);
  // Hashing is done before the lock; the folders and the index are read under it.
  std::lock_guard l(fLock);
  const std::vector<TStoredCertificate> trusted = ReadFolder(TrustedFolder());
  const auto isTrusted = [&](const std::string& aSha1) {
    return std::any_of(trusted.begin(), trusted.end(), [&](const auto& c) { return c.Sha1 == aSha1; });
  };
  const auto applicationUri = [](ByteSpan aDer) {
    try {
      TX509Certificate cert;
      cert.Load(aDer);
      return cert.ApplicationUri();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  const std::string uri = applicationUri(leaf);
  // The certificate last trusted at this URL, while it is still trusted.
  const std::string key = ServerKey(aEndpointUrl);
  const TStoredCertificate* pinned = nullptr;
  // The first index entry for this key whose certificate is still in the trusted folder becomes
  // the pin. Entries naming a removed certificate are passed over.
  for (const auto& entry : ReadIndex()) {
    if (entry.first != key) continue;
    const std::string& known = entry.second;
    const auto it =
        std::find_if(trusted.begin(), trusted.end(), [&](const auto& c) { return c.Sha1 == known; });
    if (it != trusted.end()) {
      pinned = &*it;
      break;
    }
  }
  if (isTrusted(sha1)) {
    // Trust is of the certificate wherever it is met, but a certificate trusted for one
    // server does not stand in for another: at a URL whose own certificate is of another
    // application, it is a changed certificate.
    if (pinned && pinned->Sha1 != sha1 && (uri.empty() || applicationUri(pinned->Der) != uri)) {
      aPreviousSha1 = pinned->Sha1;
      return TuaTrustState::Changed;
    }
    return TuaTrustState::Trusted;
  }
  // The trusted folder is checked first, so a certificate found in both folders counts as Trusted.
  for (const TStoredCertificate& c : ReadFolder(RejectedFolder())) {
    if (c.Sha1 == sha1) return TuaTrustState::Rejected;
  }
  // Another certificate trusted for this server: the one last trusted at its URL, or one that
  // names the same application URI.
  if (pinned) {
    aPreviousSha1 = pinned->Sha1;
    return TuaTrustState::Changed;
  }
  // Without a pin, any trusted certificate naming the same application URI makes this one a
  // changed certificate. Trusted certificates that cannot be parsed are passed over.
  if (!uri.empty()) {
    for (const TStoredCertificate& c : trusted) {
      try {
        TX509Certificate other;
        other.Load(c.Der);
        if (other.ApplicationUri() == uri) {
          aPreviousSha1 = c.Sha1;
          return TuaTrustState::Changed;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return TuaTrustState::Unknown;
}

// The common name is kept only in letters, digits, '-', '_', ' ' and '.', with other characters
// made '_', and cut at 64. A name that is empty after trimming, or that starts with '.', becomes
// "certificate". Example: CN "My/Server" gives "My_Server [<sha1>].der".
std::string TuaPkiStore::FileNameFor(ByteSpan aLeaf, const std::string& aSha1) {
  std::string name;
  try {
    TX509Certificate cert;
    cert.Load(aLeaf);
    for (char ch : CommonName(cert)) {
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '_' || ch == ' ' || ch == '.';
      name += plain ? ch : '_';
      if (name.size() >= 64) break;
    }
  } catch (const std::exception&) {
  }
  name = std::string(Trim(name));
  if (name.empty() || name[0] == '.') name = "certificate";
  return name + " [" + aSha1 + "].der";
}

// Every file in the folder whose leaf has this SHA-1 is removed, whatever its name. ENOENT is
// passed over for a file already gone.
void TuaPkiStore::RemoveFrom(const std::string& aFolder, const std::string& aSha1) {
  for (const TStoredCertificate& c : ReadFolder(aFolder)) {
    if (c.Sha1 != aSha1) continue;
    if (::unlink(c.Path.c_str()) != 0 && errno != ENOENT)
      throw EVaroError("cannot remove " + c.Path + ": " + ErrnoText());
  }
}

// After writing, the certificate is taken out of the rejected folder. Every index entry for the
// URL's key is replaced by one naming this certificate, so Check pins it from now on.
std::string TuaPkiStore::TrustAlways(ByteSpan aServerCertificate, const std::string& aEndpointUrl) {
  const ByteArray leaf = LeafOf(aServerCertificate);
  const std::string sha1 = Sha1Hex(leaf);
  std::lock_guard l(fLock);
  MakeFolder(TrustedFolder(), 0755);
  const std::string path = (fs::path(TrustedFolder()) / FileNameFor(leaf, sha1)).string();
  WriteFileAtomic(path, leaf, 0644);
  RemoveFrom(RejectedFolder(), sha1);
  if (!aEndpointUrl.empty()) {
    const std::string key = ServerKey(aEndpointUrl);
    auto index = ReadIndex();
    std::erase_if(index, [&](const auto& e) { return e.first == key; });
    index.emplace_back(key, sha1);
    WriteIndex(index);
  }
  return path;
}

// The index is left as it is; Check passes over entries whose certificate is no longer trusted.
std::string TuaPkiStore::Reject(ByteSpan aServerCertificate) {
  const ByteArray leaf = LeafOf(aServerCertificate);
  const std::string sha1 = Sha1Hex(leaf);
  std::lock_guard l(fLock);
  MakeFolder(RejectedFolder(), 0755);
  const std::string path = (fs::path(RejectedFolder()) / FileNameFor(leaf, sha1)).string();
  WriteFileAtomic(path, leaf, 0644);
  RemoveFrom(TrustedFolder(), sha1);
  return path;
}

// ---------------------------------------------------------------------------------------
// The client's hooks

namespace {

std::string NotTrustedText(const TuaCertificateSummary& aSummary) {
  std::string text;
  switch (aSummary.State) {
    case TuaTrustState::Changed:
      text = "The server certificate changed since it was trusted: " + aSummary.Subject + " (SHA-1 " +
             aSummary.Sha1 + ", trusted before: " + aSummary.PreviousSha1 + ")";
      break;
    case TuaTrustState::Rejected:
      text = "The server certificate was rejected: " + aSummary.Subject + " (SHA-1 " + aSummary.Sha1 + ")";
      break;
    case TuaTrustState::OutOfDate:
      text = "The trusted server certificate is not valid at this time: " + aSummary.Subject + " (SHA-1 " +
             aSummary.Sha1 + ")";
      break;
    // The default covers Unknown and Trusted.
    default:
      text = "The server certificate is not trusted: " + aSummary.Subject + " (SHA-1 " + aSummary.Sha1 + ")";
      break;
  }
  return text;
}

}  // namespace

EuaCertificateNotTrusted::EuaCertificateNotTrusted(TuaCertificateSummary aSummary)
    : uaConnectionException(NotTrustedText(aSummary)), fSummary(std::move(aSummary)) {}

void AttachPkiStore(TVaroUAClient& aClient, std::shared_ptr<TuaPkiStore> aStore, TuaTrustAsk aAsk) {
  // The earlier OnGetCertificate handler runs first and wins when it returns true. A client that
  // already has a key and a certificate returns false with them untouched. Only then is the
  // store's own certificate handed over.
  TuaGetCertificateEvent before = aClient.OnGetCertificate;
  aClient.OnGetCertificate = [before, aStore](TVaroUAClient& aSender, ByteArray& aKey, ByteArray& aCert) {
    if (before && before(aSender, aKey, aCert)) return true;
    if (!aSender.PrivateKey().empty() && !aSender.PublicKey().empty()) return false;
    TuaOwnCertificate own = aStore->OwnCertificate();
    aKey = std::move(own.PrivateKeyPem);
    aCert = std::move(own.CertificateDer);
    return true;
  };
  aClient.OnTrustCertificate = [aStore, aAsk](TVaroUAClient& aSender, const ByteArray& aServerCertificate) {
    const TuaSecureMode mode = aSender.SecurityMode();
    const bool secret = aSender.TrustingKeyForSecret();
    // An unsecured connection skips the check, unless the password is to be encrypted with the
    // server's key.
    if (mode != uaSSign && mode != uaSSignAndEncrypt && !secret) return true;
    if (aServerCertificate.empty())
      throw uaConnectionException(
          secret ? "The server sent no certificate to encrypt the password with: " + aSender.Url()
                 : "The server sent no certificate for a secured endpoint: " + aSender.Url());
    std::string previous;
    const TuaTrustState state = aStore->Check(aServerCertificate, aSender.Url(), previous);
    // A trusted certificate is still held to its dates: a retired or leaked server key must not
    // stay good forever.
    const TDateTime now = NowUtc();
    std::shared_ptr<const uaEndpointDescription> ep = aSender.Endpoint();
    TuaCertificateSummary summary = SummarizeCertificate(aServerCertificate, aSender.Url(),
                                                         ep && ep->Server ? ep->Server->ApplicationUri : "",
                                                         aSender.SecurityPolicy(), now);
    summary.State = state;
    summary.PreviousSha1 = previous;
    if (secret)
      summary.Warnings.insert(
          summary.Warnings.begin(),
          "The connection has no security: the password will be encrypted with this certificate.");
    if (state == TuaTrustState::Changed)
      summary.Warnings.insert(
          summary.Warnings.begin(),
          "The certificate differs from the one trusted for this server before (SHA-1 " + previous + ").");
    // Only a trusted certificate within its dates is accepted without asking; one out of date is
    // asked about with the state OutOfDate.
    if (state == TuaTrustState::Trusted && !MarkOutOfDate(summary, now)) return true;
    // Without an ask callback, the answer is Cancel and the connection is refused.
    const TuaTrustAnswer answer = aAsk ? aAsk(summary) : TuaTrustAnswer::Cancel;
    switch (answer) {
      case TuaTrustAnswer::TrustAlways:
        aStore->TrustAlways(aServerCertificate, aSender.Url());
        return true;
      case TuaTrustAnswer::TrustOnce:
        return true;
      case TuaTrustAnswer::Reject:
        aStore->Reject(aServerCertificate);
        // Reject stores the refusal, then falls through to the throw below, as Cancel does.
        break;
      case TuaTrustAnswer::Cancel:
        break;
    }
    throw EuaCertificateNotTrusted(std::move(summary));
  };
}

}  // namespace varo::ua
