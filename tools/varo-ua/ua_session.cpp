// SPDX-License-Identifier: MPL-2.0
#include "ua_session.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "output_text.h"
#include "platform/strings.h"

namespace varo::tool {

// Compared with SameText, so any letter case matches.
ua::TuaSecureMode ModeFromName(const std::string& aName) {
  if (SameText(aName, "None")) return ua::uaSNone;
  if (SameText(aName, "Sign")) return ua::uaSSign;
  if (SameText(aName, "SignAndEncrypt")) return ua::uaSSignAndEncrypt;
  throw UsageError{"unknown security mode " + aName};
}

ua::TuaSecurePolicy PolicyFromName(const std::string& aName) {
  // The order matters only for the search; names compare without regard to case.
  static const std::pair<const char*, ua::TuaSecurePolicy> kPolicies[] = {
      {"None", ua::uaSPNone},
      {"Basic128Rsa15", ua::uaSPBasic128Rsa15},
      {"Basic256", ua::uaSPBasic256},
      {"Basic256Sha256", ua::uaSPBasic256Sha256},
      {"Aes128_Sha256_RsaOaep", ua::uaSPAes128_Sha256_RsaOaep},
      {"Aes256_Sha256_RsaPss", ua::uaSPAes256_Sha256_RsaPss},
  };
  for (const auto& [name, policy] : kPolicies) {
    if (SameText(aName, name)) return policy;
  }
  throw UsageError{"unknown security policy " + aName};
}

namespace {

// Reads the whole file as raw bytes; a path that cannot be opened raises EVaroError.
ByteArray ReadFileBytes(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) throw EVaroError("cannot open " + aPath);
  return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void CheckIdentityOptions(const Args& aArgs) {
  // Compares emptiness, so it is an error when exactly one of the pair is given.
  if (aArgs.certFile.empty() != aArgs.keyFile.empty()) throw UsageError{"--cert and --key go together"};
  if (aArgs.userCert.empty() != aArgs.userKey.empty())
    throw UsageError{"--user-cert and --user-key go together"};
  if (!aArgs.userCert.empty() && !aArgs.user.empty())
    throw UsageError{"--user and --user-cert exclude each other"};
}

std::shared_ptr<ua::TuaPkiStore> PkiStore(const Args& aArgs) {
  return std::make_shared<ua::TuaPkiStore>(aArgs.pki);
}

ua::TuaTrustAsk TrustQuestion(const Args& aArgs, const std::string& aUrl) {
  // Only the flag and the URL are captured by value, so the callback does not refer to aArgs after
  // this call returns.
  const bool accept = aArgs.acceptServerCert;
  return [accept, aUrl](const ua::TuaCertificateSummary& aSummary) {
    if (accept) {
      // Accepted as asked, but a changed or out-of-date certificate is never taken without a word.
      if (aSummary.State == ua::TuaTrustState::Changed || aSummary.State == ua::TuaTrustState::OutOfDate)
        std::fprintf(stderr, "varo-ua: warning: %s; accepted for this run\n",
                     EscapedText(ua::EuaCertificateNotTrusted(aSummary).what()).c_str());
      return ua::TuaTrustAnswer::TrustOnce;
    }
    // Without the flag the connect is stopped by throwing from the callback; the message lists the
    // summary's warnings, one per indented line.
    std::string text = ua::EuaCertificateNotTrusted(aSummary).what();
    for (const std::string& w : aSummary.Warnings) text += "\n  " + w;
    // Trusting an out-of-date certificate again would not stop the question.
    if (aSummary.State == ua::TuaTrustState::OutOfDate)
      text +=
          "\nAsk the server's administrator for a valid certificate, or add --accept-server-cert "
          "to accept it for this run.";
    else
      text += "\nRun \"varo-ua trust " + aUrl +
              "\" to trust it always, or add --accept-server-cert to trust it for this run.";
    throw EVaroError(text);
    return ua::TuaTrustAnswer::Cancel;
  };
}

std::string ResolvePassword(const std::string& aOption) {
  if (aOption != "-") return aOption;
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios old{};
    // If the terminal settings cannot be read, the line is still read, with echo left on.
    const bool saved = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (saved) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // ECHONL keeps the newline visible after typing while the typed characters stay hidden.
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, line);
    if (saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  } else {
    std::getline(std::cin, line);
  }
  // Drops a trailing carriage return, so a password piped from a file with CRLF line ends stays
  // the same.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::unique_ptr<ua::TVaroUAClient> ConnectClient(const Args& aArgs, const std::string& aUrl,
                                                 bool aSessionLess) {
  // All options are set before SetActive(true) connects; CheckIdentityOptions runs before any key
  // file is read, so a half-given pair fails as UsageError, not as a missing file.
  auto client = std::make_unique<ua::TVaroUAClient>();
  client->SetUrl(aUrl);
  client->SetSessionLess(aSessionLess);
  client->SetSecurityMode(ModeFromName(aArgs.mode));
  client->SetSecurityPolicy(PolicyFromName(aArgs.policy));
  client->SetSecurityLib(aArgs.openssl ? ua::uaSOpenSSL : ua::uaSNative);
  client->SetProxy(aArgs.proxy);
  client->SetTimeout(aArgs.timeoutMs);
  // The same time-out serves for the connect and for requests.
  client->SetTimeoutConnect(aArgs.timeoutMs);
  CheckIdentityOptions(aArgs);
  if (!aArgs.user.empty()) client->UserLogin().SetUser(aArgs.user, aArgs.password);
  if (!aArgs.userCert.empty()) client->UserLogin().SetCertificate(aArgs.userCert, aArgs.userKey, "");
  if (!aArgs.certFile.empty()) {
    // Read only with --cert; CheckIdentityOptions has already ensured that --key is given too.
    client->SetPublicKey(ReadFileBytes(aArgs.certFile));
    client->SetPrivateKey(ReadFileBytes(aArgs.keyFile));
  }
  // Attached before SetActive, so the store and the trust answer are in place when the connect
  // checks the server certificate.
  ua::AttachPkiStore(*client, PkiStore(aArgs), TrustQuestion(aArgs, aUrl));
  client->SetActive(true);
  // Checked after SetActive, so a client that comes back inactive without an exception is reported
  // too.
  if (!client->Active()) throw EVaroError("not connected to " + aUrl);
  return client;
}

void CloseClient(ua::TVaroUAClient& aClient) noexcept {
  try {
    // Any exception from disconnecting is dropped.
    aClient.SetActive(false);
  } catch (...) {
  }
}

std::string SecurityModeName(int32_t aMode) {
  switch (aMode) {
    case ua::uaSNone:
      return "None";
    case ua::uaSSign:
      return "Sign";
    case ua::uaSSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return IntToStr(aMode);
  }
}

// Node class values are single bits, 1 through 128; any other value, a combination included,
// prints as its number.
std::string NodeClassName(int32_t aNodeClass) {
  switch (aNodeClass) {
    case 1:
      return "Object";
    case 2:
      return "Variable";
    case 4:
      return "Method";
    case 8:
      return "ObjectType";
    case 16:
      return "VariableType";
    case 32:
      return "ReferenceType";
    case 64:
      return "DataType";
    case 128:
      return "View";
    default:
      return IntToStr(aNodeClass);
  }
}

}  // namespace varo::tool
