// SPDX-License-Identifier: MPL-2.0
#include "ua/transport/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/strings.h"
#include "ua/transport/url.h"

namespace varo::ua {

namespace {

// Lets a unique_ptr hand the getaddrinfo result back to freeaddrinfo when it leaves scope.
struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Reads the answer's header byte by byte so that no byte of the tunnel is consumed.
std::string readHttpHeader(TuaSocket& aSocket, int64_t aDeadlineMs) {
  std::string header;
  // The loop is bounded by uaMaxProxyHeaderBytes (16384) single-byte reads, so a proxy that never
  // sends a blank line gets the exception below instead of an ever-growing string.
  while (header.size() < uaMaxProxyHeaderBytes) {
    uint8_t c = 0;
    aSocket.ReceiveExact(&c, 1, aDeadlineMs);
    header.push_back(static_cast<char>(c));
    // The check runs after every byte so reading stops exactly at the blank line; both CRLF and
    // bare LF line ends are accepted.
    if (varo::EndsWith(header, "\r\n\r\n") || varo::EndsWith(header, "\n\n")) return header;
  }
  throw EuaProxyError(
      varo::Format("HTTP proxy answer header is longer than %zu bytes", uaMaxProxyHeaderBytes));
}

// Returns the IPv4 address of aHost in network byte order: dotted text is converted directly, and
// anything else is resolved for AF_INET only.
uint32_t ipv4Of(const std::string& aHost) {
  in_addr a{};
  if (inet_pton(AF_INET, aHost.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(aHost.c_str(), nullptr, &hints, &raw) != 0 || !raw)
    throw EuaProxyError("SOCKS4 needs an IPv4 address for " + aHost);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  // With AF_INET hints every entry holds a sockaddr_in, so the cast holds; only the first address
  // is used.
  return reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
}

// Only refusal codes reach this, because Socks4Handshake calls it only when the reply code is not
// 90.
const char* socks4ReplyText(uint8_t aCode) {
  switch (aCode) {
    case 91:
      return "request rejected or failed";
    case 92:
      return "request rejected, the proxy could not reach the client's identd";
    case 93:
      return "request rejected, identd reported a different user id";
    default:
      return "unknown reply";
  }
}

}  // namespace

uaProxySettings ParseProxy(std::string_view aProxyUrl) {
  uaProxySettings s;
  const std::string_view trimmed = varo::Trim(aProxyUrl);
  // An empty or all-blank URL yields the default settings, meaning no proxy.
  if (trimmed.empty()) return s;
  const std::string text = varo::NormalizedProxyUrl(trimmed);
  uaUrl u;
  uint16_t port = 0;
  try {
    u = ParseUrl(text);
    if (varo::SameText(u.Protocol, "http") || varo::SameText(u.Protocol, "urn"))
      port = u.PortOr(80);
    else if (varo::SameText(u.Protocol, "socks4") && u.HasPort())
      port = u.PortOr(0);
  } catch (const EuaUrlError&) {
    // The parser's messages quote the URL, and this one may hold the proxy's password.
    throw EuaUrlError("Invalid proxy URL: " + ProxyForDisplay(trimmed));
  }
  if (varo::SameText(u.Protocol, "http") || varo::SameText(u.Protocol, "urn")) {
    s.Kind = TuaProxyKind::HttpConnect;
  } else if (varo::SameText(u.Protocol, "socks4")) {
    if (!u.HasPort()) throw EuaUrlError("SOCKS4 proxy URL has no port: " + ProxyForDisplay(trimmed));
    s.Kind = TuaProxyKind::Socks4;
  } else {
    // Any other scheme means no proxy and is returned before the host check, so such a URL need
    // not have a host.
    return s;
  }
  s.Port = port;
  if (u.Host.empty()) throw EuaUrlError("Proxy URL has no host: " + ProxyForDisplay(trimmed));
  s.Host = u.Host;
  s.Username = u.Username;
  s.Password = u.Password;
  return s;
}

int HttpConnectHandshake(TuaSocket& aSocket, const std::string& aHost, uint16_t aPort,
                         const std::string& aAuthorization, int64_t aDeadlineMs, bool aReturn407) {
  const std::string target = HostPort(aHost, aPort);
  // HTTP/1.0 CONNECT naming the target both in the request line and in the Host header.
  std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
  // aAuthorization must already be the Base64 of "user:password"; an empty one sends no header.
  if (!aAuthorization.empty()) request += "Proxy-Authorization: Basic " + aAuthorization + "\r\n";
  request += "\r\n";
  const int64_t left = aDeadlineMs - TuaSocket::NowMs();
  if (left <= 0) throw EuaProxyError("HTTP proxy handshake timed out");
  aSocket.Send(varo::ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
               static_cast<int>(left));

  std::string header;
  try {
    // EuaProxyError derives from EuaSocketError, so it must be caught first; otherwise a too-long
    // header would be wrapped a second time.
    header = readHttpHeader(aSocket, aDeadlineMs);
  } catch (const EuaProxyError&) {
    throw;
  } catch (const EuaSocketError& e) {
    throw EuaProxyError(std::string("HTTP proxy handshake failed: ") + e.what());
  }
  // Without a line end (npos), the whole header is taken as the status line.
  const size_t eol = header.find_first_of("\r\n");
  const std::string statusLine = header.substr(0, eol);
  // "HTTP/1.x NNN reason"
  int status = 0;
  // For "HTTP/1.1 407 Proxy Authentication Required" index 8 is the space and substr(9, 3) is
  // "407"; the size check makes sure three characters exist there.
  if (varo::StartsWith(statusLine, "HTTP/") && statusLine.size() >= 12 && statusLine[8] == ' ') {
    const auto code = varo::TryStrToInt64(std::string_view(statusLine).substr(9, 3));
    if (code && *code >= 100 && *code <= 999) status = static_cast<int>(*code);
  }
  if (status == 0)
    throw EuaProxyError("HTTP proxy sent no valid status line: " + varo::SanitizeUtf8(statusLine));
  // Only 200 opens the tunnel; 407 is handed back only when the caller asked for it, so OpenTcp
  // can retry with credentials.
  if (status == 200) return status;
  if (status == 407 && aReturn407) return status;
  // The status line comes from the network, so it is sanitized before it becomes the message.
  throw EuaProxyError(varo::SanitizeUtf8(statusLine));
}

void Socks4Handshake(TuaSocket& aSocket, const std::string& aHost, uint16_t aPort, int64_t aDeadlineMs) {
  // SOCKS4 carries no host names, so the client resolves the target itself.
  const uint32_t ip = ipv4Of(aHost);  // network order
  uint8_t req[9];
  req[0] = 4;  // version
  req[1] = 1;  // CONNECT
  // The port goes out big-endian: 4840 (0x12E8) becomes 0x12, 0xE8.
  req[2] = static_cast<uint8_t>(aPort >> 8);
  req[3] = static_cast<uint8_t>(aPort & 0xFF);
  std::memcpy(req + 4, &ip, 4);
  // The zero ends an empty user id, making the request 9 bytes.
  req[8] = 0;  // empty user id
  const int64_t left = aDeadlineMs - TuaSocket::NowMs();
  if (left <= 0) throw EuaProxyError("SOCKS4 handshake timed out");
  uint8_t reply[8] = {};
  try {
    aSocket.Send(varo::ByteSpan(req, sizeof req), static_cast<int>(left));
    aSocket.ReceiveExact(reply, sizeof reply, aDeadlineMs);
  } catch (const EuaSocketError& e) {
    throw EuaProxyError(std::string("SOCKS4 handshake failed: ") + e.what());
  }
  // The reply's version byte is expected to be 0; 4 is tolerated as well.
  if (reply[0] != 0 && reply[0] != 4)
    throw EuaProxyError(varo::Format("SOCKS4 proxy sent an invalid reply (version %u)", reply[0]));
  // 90 is "request granted"; any other code is a refusal.
  if (reply[1] != 90)
    throw EuaProxyError(varo::Format("SOCKS4 proxy refused the connection to %s (%u: %s)",
                                     HostPort(aHost, aPort).c_str(), reply[1], socks4ReplyText(reply[1])));
}

TuaSocket OpenTcp(const uaProxySettings& aProxy, const std::string& aHost, uint16_t aPort, int aTimeoutMs) {
  // A generous bound for the handshake when the caller sets no limit.
  const int64_t deadline = TuaSocket::NowMs() + (aTimeoutMs > 0 ? aTimeoutMs : 60000);
  // Gives each Connect the time left until the shared deadline, and throws once it has passed.
  auto remaining = [&]() {
    const int64_t left = deadline - TuaSocket::NowMs();
    if (left <= 0) throw EuaSocketError("Connect timed out");
    return static_cast<int>(left);
  };
  TuaSocket s;
  switch (aProxy.Kind) {
    case TuaProxyKind::None:
      // A direct connection passes aTimeoutMs unchanged, so 0 keeps meaning no limit here rather
      // than the 60-second bound.
      s.Connect(aHost, aPort, aTimeoutMs);
      break;
    case TuaProxyKind::HttpConnect: {
      s.Connect(aProxy.Host, aProxy.Port, remaining());
      // A first 407 is accepted only when there are credentials to retry with; without them the
      // 407 raises EuaProxyError.
      const bool haveCredentials = !aProxy.Username.empty() || !aProxy.Password.empty();
      const int status = HttpConnectHandshake(s, aHost, aPort, "", deadline, haveCredentials);
      if (status == 407) {
        // Retry with credentials on a fresh proxy connection: the proxy may close the first
        // one, and a fresh one needs no reading of the refusal's body.
        s.Release();
        s.Connect(aProxy.Host, aProxy.Port, remaining());
        // The second attempt passes false, so a second 407 raises instead of looping.
        HttpConnectHandshake(s, aHost, aPort, Base64Encode(aProxy.Username + ":" + aProxy.Password), deadline,
                             false);
      }
      break;
    }
    case TuaProxyKind::Socks4:
      s.Connect(aProxy.Host, aProxy.Port, remaining());
      Socks4Handshake(s, aHost, aPort, deadline);
      break;
  }
  return s;
}

}  // namespace varo::ua
