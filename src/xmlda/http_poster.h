// SPDX-License-Identifier: MPL-2.0
// The HTTP poster of the XML-DA link: one POST of a SOAP request document per exchange,
// answered by the response document, over libcurl.
//
// A poster keeps its target URL, proxy, credentials and user agent, and an HTTP client (a
// curl handle with its connections) while it is active. Changing the URL, proxy, user name or
// password deactivates it, so the next request builds a fresh client.
//
// Every request has a total time-out (the request time-out given to the poster, else the
// process-wide SOAP time-out), besides the connection time-out, so a server that accepts and
// never answers cannot hang a call. A response body above kMaxResponseBytes fails the request.
// A transfer can be ended from another thread through a cancel flag, which the transfer looks
// at every few tens of milliseconds.
//
// A poster is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "platform/error.h"

namespace varo::xmlda {

// Largest response body the poster reads.
inline constexpr size_t kMaxResponseBytes = 64u * 1024u * 1024u;
// The user agent when none is set (the poster appends "(NetHttp)").
inline constexpr std::string_view kDefaultAgent = "Varo XML DA Client";

// Process-wide time-out of SOAP calls in ms, 15000 from program start: the connection time-out
// of every HTTP client and the total time-out of requests that bring none of their own.
int32_t SOAPTimeout();
void SetSOAPTimeout(int32_t ms);

// A failed HTTP exchange.
class EVaroHTTPError : public EVaroError {
 public:
  enum class Kind {
    Transport,    // connection refused, reset, name not resolved, TLS failure...
    Status,       // the server answered with status 400 or more
    TimedOut,     // the connection or the whole request took longer than allowed
    Aborted,      // the cancel flag was raised
    Certificate,  // the server certificate was not trusted and not accepted
    TooLarge,     // the response body exceeded kMaxResponseBytes
  };
  EVaroHTTPError(Kind kind, long status, const std::string& message)
      : EVaroError(message), fKind(kind), fStatus(status) {}
  Kind kind() const { return fKind; }
  // The HTTP status for Kind::Status, else 0.
  long Status() const { return fStatus; }

 private:
  Kind fKind;
  long fStatus;
};

// The answer about an untrusted server certificate. An accepted answer may name the public
// key that was judged, as TLS clients pin one (ua::PublicKeyPin: "sha256//" and the base64
// SHA-256 of the certificate's SubjectPublicKeyInfo); the poster then talks only to a server
// that shows that key. Without a pin, any certificate is taken while the answer holds.
struct TVaroCertificateAnswer {
  TVaroCertificateAnswer(bool accepted = false, std::string pinnedKey = {})  // NOLINT: from bool
      : Accepted(accepted), PinnedKey(std::move(pinnedKey)) {}
  bool Accepted;
  std::string PinnedKey;
};

// What the poster asks about: the request's URL and the proxy the request goes through, which
// a second look at the certificate (FetchServerCertificate) has to take as well. It reads as
// the URL, so a handler that takes the URL text alone still serves.
struct TVaroCertificateQuestion {
  std::string Url;
  std::string Proxy;
  operator const std::string&() const { return Url; }  // NOLINT(google-explicit-constructor)
};

// Decides about an untrusted server certificate. A plain bool answer accepts without a pin.
using TVaroOnAcceptDlgEvent =
    std::function<TVaroCertificateAnswer(const TVaroCertificateQuestion& serverInfo)>;

// The first certificate (DER) the server at an https URL shows, taken from a TLS handshake
// without verifying it and without sending a request; nullopt when there is none to be had.
// Through the proxy when one is given.
std::optional<ByteArray> FetchServerCertificate(const std::string& url, const std::string& proxy = {},
                                                int32_t timeoutMs = 0);

class THTTPPost {
 public:
  THTTPPost() = default;
  virtual ~THTTPPost() = default;
  THTTPPost(const THTTPPost&) = delete;
  THTTPPost& operator=(const THTTPPost&) = delete;

  bool Active() const { return fActive; }
  // Activating makes the HTTP client, deactivating frees it.
  void SetActive(bool active);

  const std::string& URL() const { return fURL; }
  void SetURL(const std::string& url);
  const std::string& UserName() const { return fUserName; }
  void SetUserName(const std::string& user);
  const std::string& Password() const { return fPassword; }
  void SetPassword(const std::string& password);
  // Proxy URL, for example "http://user:pass@proxy:3128"; empty for none. A missing port is 80.
  const std::string& Proxy() const { return fProxy; }
  void SetProxy(const std::string& proxy);
  // The user agent; an empty text stands for kDefaultAgent.
  std::string Agent() const { return fAgent.empty() ? std::string(kDefaultAgent) : fAgent; }
  void SetAgent(const std::string& agent) { fAgent = agent; }
  // Accept an untrusted server certificate when no OnAcceptDlg decides (default true).
  bool AcceptUnsafe() const { return fAcceptUnsafe; }
  void SetAcceptUnsafe(bool accept) { fAcceptUnsafe = accept; }
  // Total time-out of the next requests in ms; 0 or less: the SOAP time-out.
  int32_t TCPTimeout() const { return fTCPTimeout; }
  void SetTCPTimeout(int32_t ms) { fTCPTimeout = ms; }
  // A flag owned by the caller that ends a transfer in progress when it becomes true; it must
  // outlive the poster's requests. Null for none.
  void SetCancelFlag(const std::atomic<bool>* flag) { fCancel = flag; }

  // Posts the request with the SOAP action and stores the response body. Raises
  // EVaroHTTPError.
  virtual void PostData(const std::string& soapAction, std::string_view request, std::string& response) = 0;

 protected:
  // Called with the new state when Active changes.
  virtual void DoActivate(bool active) = 0;

  bool fActive = false;
  std::string fProxy;
  std::string fURL;
  std::string fSoapAction;
  std::string fUserName;
  std::string fPassword;
  std::string fAgent;
  int32_t fTCPTimeout = 0;
  bool fAcceptUnsafe = true;
  const std::atomic<bool>* fCancel = nullptr;
};

// The poster on libcurl.
class THTTPNetPoster : public THTTPPost {
 public:
  THTTPNetPoster();
  ~THTTPNetPoster() override;

  // When assigned it decides about untrusted server certificates instead of AcceptUnsafe. It
  // is asked when the server's certificate fails verification, and again when a pinned
  // answer meets another key (the server's key changed, or another host answers in its
  // place); at most once per request. An accepted answer holds until the poster is
  // deactivated.
  void SetOnAcceptDlg(TVaroOnAcceptDlgEvent event) { fOnAcceptDlg = std::move(event); }

  void PostData(const std::string& soapAction, std::string_view request, std::string& response) override;

  // How many HTTP clients this poster has made so far.
  uint32_t ClientsMade() const { return fClientsMade; }

 protected:
  void DoActivate(bool active) override;

 private:
  struct Client;
  // One transfer; returns the curl result code.
  int perform(std::string_view request, std::string& response, long& status, std::string& reason,
              std::string& error);

  TVaroOnAcceptDlgEvent fOnAcceptDlg;
  std::unique_ptr<Client> fClient;
  uint32_t fClientsMade = 0;
};

// A poster by name ("net", any other name and the empty name select THTTPNetPoster) with the
// given target, credentials and request time-out, and the default agent.
std::unique_ptr<THTTPPost> CreateHTTPPoster(const std::string& name, const std::string& url,
                                            const std::string& proxy, const std::string& user,
                                            const std::string& password, int32_t timeoutMs);

// The exchange with a kept poster: sets the request time-out and posts; on any failure the
// poster is deactivated (the next request starts with a fresh client) and the failure raised
// again. Without a poster it raises EVaroError "first define Http Poster".
void PostWithPoster(THTTPPost* poster, const std::string& soapAction, int32_t timeoutMs,
                    std::string_view request, std::string& response);

}  // namespace varo::xmlda
