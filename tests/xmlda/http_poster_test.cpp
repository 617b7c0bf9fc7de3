// SPDX-License-Identifier: MPL-2.0
// The HTTP poster against the XML-DA demo server (http, https, Basic authentication, stall
// mode), tinyproxy with credentials, and a local fake for oversized responses, which no real
// server of ours produces.
#include "xmlda/http_poster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/strings.h"
#include "support/proxy_processes.h"
#include "support/xmlda_demo_server.h"
#include "ua/security/x509.h"

namespace varo::xmlda {
namespace {

using test::XmlDaDemoServer;
using test::XmlDaDemoServerOptions;
using Kind = EVaroHTTPError::Kind;

constexpr const char* kNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";

std::string Envelope(const std::string& body) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"
         "<soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

const std::string kGetStatus = Envelope(std::string("<GetStatus xmlns=\"") + kNs + "\"/>");
const std::string kGetStatusAction = std::string(kNs) + "GetStatus";

// Posts GetStatus; the error kind, or nullopt when it succeeded (the body then is a GetStatus
// reply).
std::optional<Kind> PostStatus(THTTPPost& poster, std::string* message = nullptr) {
  std::string response;
  try {
    poster.PostData(kGetStatusAction, kGetStatus, response);
  } catch (const EVaroHTTPError& e) {
    if (message != nullptr) *message = e.what();
    return e.kind();
  }
  EXPECT_NE(response.find("GetStatusResponse"), std::string::npos) << response;
  return std::nullopt;
}

std::unique_ptr<THTTPNetPoster> MakePoster(const std::string& url) {
  auto poster = std::make_unique<THTTPNetPoster>();
  poster->SetURL(url);
  return poster;
}

// Starts a private demo server, failing the test when it cannot.
#define START_SERVER(server)                                                            \
  if (::varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set"; \
  ASSERT_TRUE(::varo::test::EnsureDemoServer(server))

// The last "REQUEST" line of the server log.
std::string LastRequestLine(const XmlDaDemoServer& server) {
  const std::string log = server.LogTail();
  const size_t at = log.rfind("REQUEST ");
  if (at == std::string::npos) return {};
  const size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(HttpPoster, SendsTheSoapHeadersAndBasicAuthorization) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.logRequests = true});
  START_SERVER(server);
  struct Case {
    std::string user, password;
    const char* authorization;  // expected header, nullptr: none
  };
  const Case cases[] = {
      {"", "ignored", nullptr},
      {"demo", "", "Basic ZGVtbzo="},  // "demo:"
      {"\xC3\xBC"
       "ser",
       "pw", "Basic w7xzZXI6cHc="},  // UTF-8 name
  };
  for (const Case& c : cases) {
    auto poster = MakePoster(server.Url());
    poster->SetUserName(c.user);
    poster->SetPassword(c.password);
    ASSERT_EQ(PostStatus(*poster), std::nullopt);
    const std::string line = LastRequestLine(server);
    SCOPED_TRACE(line);
    EXPECT_NE(line.find("\"soapaction\":\"\\\"" + kGetStatusAction + "\\\"\""), std::string::npos);
    EXPECT_NE(line.find("\"content-type\":\"text/xml\""), std::string::npos);
    EXPECT_NE(line.find("\"accept\":\"*.*\""), std::string::npos);
    EXPECT_NE(line.find("\"user-agent\":\"Varo XML DA Client(NetHttp)\""), std::string::npos);
    EXPECT_EQ(line.find("\"expect\""), std::string::npos);
    if (c.authorization == nullptr) {
      EXPECT_EQ(line.find("\"authorization\""), std::string::npos);
    } else {
      EXPECT_NE(line.find(std::string("\"authorization\":\"") + c.authorization + "\""), std::string::npos);
    }
  }
}

TEST(HttpPoster, BasicAuthenticationIsRequiredAndAccepted) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.user = "demo", .password = "s3cret"});
  START_SERVER(server);
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  };
  for (const Case& c : {Case{"", "", false}, Case{"demo", "wrong", false}, Case{"demo", "s3cret", true}}) {
    auto poster = MakePoster(server.Url());
    poster->SetUserName(c.user);
    poster->SetPassword(c.password);
    std::string message;
    const auto kind = PostStatus(*poster, &message);
    if (c.ok) {
      EXPECT_EQ(kind, std::nullopt) << message;
    } else {
      EXPECT_EQ(kind, Kind::Status) << c.user << ":" << c.password;
      EXPECT_TRUE(StartsWith(
          message, "401: Unauthorized - URL:" + server.Url() + " - SOAPAction: " + kGetStatusAction))
          << message;
    }
  }
}

TEST(HttpPoster, HttpsCertificateDecision) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.https = true});
  START_SERVER(server);
  ASSERT_TRUE(StartsWith(server.Url(), "https://"));

  // AcceptUnsafe alone decides when no dialog is assigned.
  {
    auto poster = MakePoster(server.Url());
    poster->SetAcceptUnsafe(false);
    std::string message;
    EXPECT_EQ(PostStatus(*poster, &message), Kind::Certificate);
    EXPECT_NE(message.find(server.Url()), std::string::npos) << message;
  }
  {
    auto poster = MakePoster(server.Url());
    EXPECT_TRUE(poster->AcceptUnsafe());  // the default
    EXPECT_EQ(PostStatus(*poster), std::nullopt);
  }
  // An assigned dialog overrides AcceptUnsafe, gets the URL and is asked once per client.
  for (const bool answer : {false, true}) {
    auto poster = MakePoster(server.Url());
    poster->SetAcceptUnsafe(!answer);
    std::vector<std::string> asked;
    poster->SetOnAcceptDlg([&](const std::string& info) {
      asked.push_back(info);
      return answer;
    });
    const auto first = PostStatus(*poster);
    const auto second = PostStatus(*poster);
    if (answer) {
      EXPECT_EQ(first, std::nullopt);
      EXPECT_EQ(second, std::nullopt);
      EXPECT_EQ(asked, std::vector<std::string>{server.Url()});
    } else {
      EXPECT_EQ(first, Kind::Certificate);
      EXPECT_EQ(second, Kind::Certificate);
      EXPECT_EQ(asked.size(), 2u);
    }
  }
}

// An accepted certificate holds for its key only. When another key answers at the same
// address (here the server comes back with a new certificate; in the field, a host that took
// its place), the poster asks again before it sends anything, and a refusal fails the request.
TEST(HttpPoster, AnAcceptedCertificateHoldsForItsKeyOnly) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.https = true});
  START_SERVER(server);
  auto poster = MakePoster(server.Url());
  poster->SetAcceptUnsafe(false);
  int asked = 0;
  bool accept = true;
  poster->SetOnAcceptDlg([&](const std::string& url) -> TVaroCertificateAnswer {
    ++asked;
    const std::optional<ByteArray> der = FetchServerCertificate(url);
    if (!der || !accept) return false;
    return {true, ua::PublicKeyPin(*der)};
  });
  EXPECT_EQ(PostStatus(*poster), std::nullopt);
  EXPECT_EQ(PostStatus(*poster), std::nullopt);
  EXPECT_EQ(asked, 1);

  server.RestartOnSamePort(true);
  accept = false;
  std::string message;
  EXPECT_EQ(PostStatus(*poster, &message), Kind::Certificate);
  EXPECT_EQ(asked, 2);
  EXPECT_NE(message.find("not accepted"), std::string::npos) << message;
  // Accepted in its turn, the new key is the one held from now on.
  accept = true;
  EXPECT_EQ(PostStatus(*poster), std::nullopt);
  EXPECT_EQ(PostStatus(*poster), std::nullopt);
  EXPECT_EQ(asked, 3);
}

// A pin that is not the server's fails the request even though the answer accepted.
TEST(HttpPoster, AnAnswerPinnedToAnotherKeyIsRefused) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.https = true});
  START_SERVER(server);
  auto poster = MakePoster(server.Url());
  int asked = 0;
  poster->SetOnAcceptDlg([&](const std::string&) -> TVaroCertificateAnswer {
    ++asked;
    return {true, "sha256//" + std::string(43, 'A') + "="};
  });
  EXPECT_EQ(PostStatus(*poster), Kind::Certificate);
  EXPECT_EQ(asked, 1);  // once per request, not again for the pin's refusal
}

TEST(HttpPoster, SoapFaultWithStatus500IsAStatusError) {
  auto& server = XmlDaDemoServer::Shared();
  START_SERVER(server);
  auto poster = MakePoster(server.Url());
  std::string response;
  // A well-formed call that the server answers with a fault: the subscription is unknown.
  const std::string action = std::string(kNs) + "SubscriptionCancel";
  try {
    poster->PostData(
        action, Envelope(std::string("<SubscriptionCancel xmlns=\"") + kNs + "\" ServerSubHandle=\"none\"/>"),
        response);
    FAIL() << "no error";
  } catch (const EVaroHTTPError& e) {
    EXPECT_EQ(e.kind(), Kind::Status);
    EXPECT_EQ(e.Status(), 500);
    EXPECT_STREQ(e.what(),
                 ("500: Internal Server Error - URL:" + server.Url() + " - SOAPAction: " + action).c_str());
  }
}

TEST(HttpPoster, ChangedTargetOrCredentialsMakeANewClient) {
  auto& server = XmlDaDemoServer::Shared();
  START_SERVER(server);
  XmlDaDemoServer second;
  START_SERVER(second);

  auto poster = MakePoster(server.Url());
  ASSERT_EQ(PostStatus(*poster), std::nullopt);
  ASSERT_EQ(PostStatus(*poster), std::nullopt);
  EXPECT_TRUE(poster->Active());
  EXPECT_EQ(poster->ClientsMade(), 1u);  // kept between requests

  poster->SetURL(server.Url());  // the same value changes nothing
  EXPECT_TRUE(poster->Active());

  using Setter = void (THTTPPost::*)(const std::string&);
  const std::pair<Setter, std::string> changes[] = {
      {&THTTPPost::SetURL, second.Url()},
      {&THTTPPost::SetUserName, "someone"},
      {&THTTPPost::SetPassword, "secret"},
      {&THTTPPost::SetProxy, ""},  // unchanged: still active
  };
  uint32_t made = poster->ClientsMade();
  for (const auto& [setter, value] : changes) {
    const bool changes = value != "";
    (poster.get()->*setter)(value);
    EXPECT_EQ(poster->Active(), !changes) << value;
    ASSERT_EQ(PostStatus(*poster), std::nullopt);
    if (changes) ++made;
    EXPECT_EQ(poster->ClientsMade(), made) << value;
  }
  // The requests after the URL change reached the second server.
  second.Stop();
  EXPECT_EQ(PostStatus(*poster), Kind::Transport);
}

TEST(HttpPoster, KeptPosterExchangeDeactivatesAfterAFailure) {
  std::string response;
  EXPECT_THROW(PostWithPoster(nullptr, "a", 0, "x", response), EVaroError);

  XmlDaDemoServer server;
  START_SERVER(server);
  auto poster = MakePoster(server.Url());
  PostWithPoster(poster.get(), kGetStatusAction, 5000, kGetStatus, response);
  EXPECT_TRUE(poster->Active());
  EXPECT_EQ(poster->TCPTimeout(), 5000);
  server.Stop();
  EXPECT_THROW(PostWithPoster(poster.get(), kGetStatusAction, 5000, kGetStatus, response), EVaroHTTPError);
  EXPECT_FALSE(poster->Active());
}

TEST(HttpPoster, ProxyWithCredentials) {
  REQUIRE_BINARY(bin, "tinyproxy");
  auto& server = XmlDaDemoServer::Shared();
  START_SERVER(server);
  test::TinyProxy proxy(*bin, "BasicAuth proxyuser pr0xy\n");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  // Also in the form the add-server screen proposes, "urn:user:password@host:port".
  const std::string url = proxy.Url("proxyuser:pr0xy@");
  ASSERT_TRUE(StartsWith(url, "http://")) << url;
  for (const std::string& proxyUrl : {url, "urn:" + url.substr(7)}) {
    auto poster = MakePoster(server.Url());
    poster->SetProxy(proxyUrl);
    EXPECT_EQ(PostStatus(*poster), std::nullopt) << proxyUrl << "\n" << proxy.Log();
    EXPECT_NE(proxy.Log().find(server.Url()), std::string::npos) << proxy.Log();
  }
  for (const std::string& userInfo : {std::string(), std::string("proxyuser:wrong@")}) {
    auto poster = MakePoster(server.Url());
    poster->SetProxy(proxy.Url(userInfo));
    // tinyproxy answers 407 and closes without reading the request body, so the client sees
    // either the status or the reset that follows it.
    std::string message;
    const auto kind = PostStatus(*poster, &message);
    ASSERT_NE(kind, std::nullopt) << userInfo;
    if (kind == Kind::Status) {
      EXPECT_TRUE(StartsWith(message, "407: ")) << message;
    } else {
      EXPECT_EQ(kind, Kind::Transport) << message;
    }
  }
}

// The error of a proxy URL that cannot be used does not show the password in it.
TEST(HttpPoster, AnUnusableProxyUrlKeepsItsPassword) {
  auto poster = MakePoster("http://127.0.0.1:1/");
  for (const char* proxyUrl : {"http://bob:my secret@proxy:8080", "http://bob:secret@proxy:99999"}) {
    poster->SetProxy(proxyUrl);
    std::string message;
    EXPECT_EQ(PostStatus(*poster, &message), Kind::Transport) << proxyUrl;
    EXPECT_NE(message.find("invalid proxy URL"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

// The certificate question of a request that goes through a proxy names that proxy, and the
// second look at the certificate goes through it as well: a server reachable only through
// its proxy can still be judged and trusted.
TEST(HttpPoster, TheCertificateQuestionNamesTheProxy) {
  REQUIRE_BINARY(bin, "tinyproxy");
  XmlDaDemoServer server(XmlDaDemoServerOptions{.https = true});
  START_SERVER(server);
  test::TinyProxy proxy(*bin, "");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  auto poster = MakePoster(server.Url());
  poster->SetAcceptUnsafe(false);
  poster->SetProxy(proxy.Url());
  std::vector<std::string> proxies;
  poster->SetOnAcceptDlg([&](const TVaroCertificateQuestion& q) -> TVaroCertificateAnswer {
    proxies.push_back(q.Proxy);
    const std::optional<ByteArray> der = FetchServerCertificate(q.Url, q.Proxy);
    if (!der) return false;
    return {true, ua::PublicKeyPin(*der)};
  });
  EXPECT_EQ(PostStatus(*poster), std::nullopt) << proxy.Log();
  EXPECT_EQ(proxies, std::vector<std::string>{proxy.Url()});
  // The request, the second look and the request again: each a tunnel through the proxy.
  size_t tunnels = 0;
  for (size_t at = 0; (at = proxy.Log().find("CONNECT", at)) != std::string::npos; ++at) ++tunnels;
  EXPECT_GE(tunnels, 3u) << proxy.Log();
}

TEST(HttpPoster, StalledServerTimesOutAfterTheRequestTimeout) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.stall = true});
  START_SERVER(server);
  auto poster = MakePoster(server.Url());
  poster->SetTCPTimeout(800);
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  EXPECT_EQ(PostStatus(*poster, &message), Kind::TimedOut) << message;
  // Not before the time-out (curl's timers are exact to a few ms).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  EXPECT_NE(message.find(server.Url()), std::string::npos) << message;
}

TEST(HttpPoster, CancelFlagEndsAHeldRequest) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.stall = true, .logRequests = true});
  START_SERVER(server);
  auto poster = MakePoster(server.Url());
  poster->SetTCPTimeout(120000);
  std::atomic<bool> cancel{false};
  poster->SetCancelFlag(&cancel);
  auto result = std::async(std::launch::async, [&] { return PostStatus(*poster); });
  // Cancel once the server holds the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LastRequestLine(server).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(LastRequestLine(server).empty());
  cancel = true;
  // Far below the request time-out: the flag, not the time-out, ended it.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), Kind::Aborted);
}

// Answers every connection with a body larger than the poster reads, with or without a
// Content-Length.
class OversizedServer {
 public:
  explicit OversizedServer(bool withLength) : fWithLength(withLength) {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fListen, 4) != 0 || ::getsockname(fListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    fPort = ntohs(addr.sin_port);
    fThread = std::thread([this] { Run(); });
  }
  ~OversizedServer() {
    fStop = true;
    fThread.join();
    ::close(fListen);
  }
  std::string Url() const { return "http://127.0.0.1:" + IntToStr(fPort) + "/big"; }

 private:
  void Run() {
    while (!fStop) {
      pollfd p{fListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }
  // Reads the request head and its Content-Length bytes of body.
  static void ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        const std::string lower = ToLowerAscii(in.substr(0, end));
        const size_t at = lower.find("content-length:");
        need =
            end + 4 +
            (at == std::string::npos ? 0
                                     : StrToInt(Trim(lower.substr(at + 15, lower.find('\r', at) - at - 15))));
      }
    }
  }
  void Serve(int fd) {
    ReadRequest(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
    const size_t total = kMaxResponseBytes + 1024 * 1024;
    head += fWithLength ? "Content-Length: " + UIntToStr(total) + "\r\n\r\n" : "Connection: close\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string chunk(64 * 1024, 'x');
    for (size_t sent = 0; sent < total && !fStop;) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up
      sent += static_cast<size_t>(n);
    }
  }

  bool fWithLength;
  int fListen = -1;
  uint16_t fPort = 0;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

TEST(HttpPoster, ResponseAboveTheCapFails) {
  for (const bool withLength : {true, false}) {
    OversizedServer server(withLength);
    auto poster = MakePoster(server.Url());
    std::string response;
    try {
      poster->PostData(kGetStatusAction, kGetStatus, response);
      ADD_FAILURE() << "no error, with length " << withLength;
    } catch (const EVaroHTTPError& e) {
      EXPECT_EQ(e.kind(), Kind::TooLarge) << e.what();
    }
    EXPECT_TRUE(response.empty());
  }
}

}  // namespace
}  // namespace varo::xmlda
