// SPDX-License-Identifier: MPL-2.0
// URL parsing for endpoints and proxies, proxy selection by scheme, and base64.
#include <gtest/gtest.h>

#include "ua/transport/proxy.h"
#include "ua/transport/url.h"

namespace varo::ua {
namespace {

struct UrlCase {
  const char* url;
  const char* host;
  const char* port;
  const char* path;
  bool ipv6;
};

TEST(TcpUrl, ParsesOpcTcpUrls) {
  const UrlCase cases[] = {
      {"opc.tcp://h:4840", "h", "4840", "", false},
      {"opc.tcp://server.example:48010/UA/Demo", "server.example", "48010", "/UA/Demo", false},
      {"OPC.TCP://Host", "Host", "", "", false},
      {"opc.tcp://10.0.0.7/", "10.0.0.7", "", "/", false},
      {"opc.tcp://[::1]:4841/x", "::1", "4841", "/x", true},
      {"opc.tcp://[fe80::1%25eth0]", "fe80::1%eth0", "", "", true},
      {"opc.tcp://h:1", "h", "1", "", false},
      {"opc.tcp://h:65535?q", "h", "65535", "?q", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const uaUrl u = ParseOpcTcpUrl(c.url);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.IPv6Literal, c.ipv6);
  }
}

TEST(TcpUrl, DefaultPortIs4840) {
  EXPECT_EQ(ParseOpcTcpUrl("opc.tcp://h/path").PortOr(uaDefaultTcpPort), 4840);
  EXPECT_EQ(ParseOpcTcpUrl("opc.tcp://h:4843").PortOr(uaDefaultTcpPort), 4843);
}

TEST(TcpUrl, RejectsMalformedUrls) {
  const char* bad[] = {
      "",                         // nothing
      "h:4840",                   // no scheme
      "://h:4840",                // empty scheme
      "http://h:4840",            // not opc.tcp
      "opc.tcp://",               // no host
      "opc.tcp://:4840",          // no host
      "opc.tcp://h:",             // empty port
      "opc.tcp://h:0",            // port 0
      "opc.tcp://h:65536",        // port too large
      "opc.tcp://h:99999999999",  // port overflow
      "opc.tcp://h:48a0",         // not a number
      "opc.tcp://h:-1",           // negative
      "opc.tcp://[::1",           // unterminated literal
      "opc.tcp://[]:4840",        // empty literal
      "opc.tcp://[::1]x",         // garbage after literal
      "opc.tcp://[zz::1]",        // not hex
      "opc.tcp://h st:4840",      // space
      "opc.tcp://h\r\n:4840",     // control characters
      "opc.tcp://ho$t:4840",      // bad host character
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    EXPECT_THROW(ParseOpcTcpUrl(url), EuaUrlError);
  }
  EXPECT_THROW(ParseOpcTcpUrl("opc.tcp://" + std::string(uaMaxUrlLength, 'a')), EuaUrlError);
}

TEST(TcpUrl, ErrorsNameTheProblem) {
  try {
    ParseOpcTcpUrl("opc.tcp://h:70000");
    FAIL();
  } catch (const EuaUrlError& e) {
    EXPECT_STREQ(e.what(), "Invalid port number: '70000'");
  }
}

TEST(TcpUrl, UserInfoIsPercentDecoded) {
  const uaUrl u = ParseUrl("http://us%40er:p%3Ass@proxy:3128");
  EXPECT_EQ(u.Username, "us@er");
  EXPECT_EQ(u.Password, "p:ss");
  EXPECT_EQ(u.Host, "proxy");
  EXPECT_THROW(ParseUrl("http://u:%4@proxy"), EuaUrlError);
  EXPECT_THROW(ParseUrl("http://u:%@proxy"), EuaUrlError);
}

TEST(TcpUrl, HostPortBracketsIPv6) {
  EXPECT_EQ(HostPort("h", 80), "h:80");
  EXPECT_EQ(HostPort("::1", 4840), "[::1]:4840");
  // For messages and the system: the zone as the system writes it.
  EXPECT_EQ(HostPort("fe80::1%eth0", 4840), "[fe80::1%eth0]:4840");
}

// A host taken from one URL and put into another (the client does so with the endpoint URL
// a server returns) must parse again to the same host and port.
TEST(TcpUrl, UrlHostPortRoundTrips) {
  struct Case {
    const char* url;
    const char* rebuilt;
  };
  const Case cases[] = {
      {"opc.tcp://[fe80::1%25eth0]", "opc.tcp://[fe80::1%25eth0]"},
      {"opc.tcp://[fe80::1%25eth0]:4840/UA/Server", "opc.tcp://[fe80::1%25eth0]:4840/UA/Server"},
      {"opc.tcp://[::1%25lo]:48010", "opc.tcp://[::1%25lo]:48010"},
      {"opc.tcp://[::1]:4841/x", "opc.tcp://[::1]:4841/x"},
      {"opc.tcp://[::1]", "opc.tcp://[::1]"},
      {"opc.tcp://server.example:48010/UA/Demo", "opc.tcp://server.example:48010/UA/Demo"},
      {"opc.tcp://Host", "opc.tcp://Host"},
      {"opc.tcp://h:04840", "opc.tcp://h:4840"},  // the port as a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const uaUrl u = ParseOpcTcpUrl(c.url);
    const std::string rebuilt = "opc.tcp://" + UrlHostPort(u) + u.Path;
    EXPECT_EQ(rebuilt, c.rebuilt);
    uaUrl again;
    ASSERT_NO_THROW(again = ParseOpcTcpUrl(rebuilt));
    EXPECT_EQ(again.Host, u.Host);
    EXPECT_EQ(again.PortOr(uaDefaultTcpPort), u.PortOr(uaDefaultTcpPort));
    EXPECT_EQ(again.HasPort(), u.HasPort());
    EXPECT_EQ(again.IPv6Literal, u.IPv6Literal);
    EXPECT_EQ(again.Path, u.Path);
  }
}

struct ProxyCase {
  const char* url;
  TuaProxyKind kind;
  const char* host;
  uint16_t port;
  const char* user;
  const char* password;
};

TEST(TcpProxySettings, SchemeChoosesTheProxy) {
  const ProxyCase cases[] = {
      {"", TuaProxyKind::None, "", 0, "", ""},
      {"   ", TuaProxyKind::None, "", 0, "", ""},
      {"http://proxy", TuaProxyKind::HttpConnect, "proxy", 80, "", ""},
      {"HTTP://proxy:3128", TuaProxyKind::HttpConnect, "proxy", 3128, "", ""},
      {"urn://proxy:8080", TuaProxyKind::HttpConnect, "proxy", 8080, "", ""},
      {"urn:bob:pw@proxy:8080", TuaProxyKind::HttpConnect, "proxy", 8080, "bob", "pw"},  // the screen's form
      {"http://bob:pw@proxy:8080/", TuaProxyKind::HttpConnect, "proxy", 8080, "bob", "pw"},
      {"socks4://10.1.1.1:1080", TuaProxyKind::Socks4, "10.1.1.1", 1080, "", ""},
      {"SOCKS4://s:9050", TuaProxyKind::Socks4, "s", 9050, "", ""},
      {"ftp://proxy:21", TuaProxyKind::None, "", 0, "", ""},
      {"socks5://proxy:1080", TuaProxyKind::None, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const uaProxySettings s = ParseProxy(c.url);
    EXPECT_EQ(s.Kind, c.kind);
    EXPECT_EQ(s.Host, c.host);
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.Username, c.user);
    EXPECT_EQ(s.Password, c.password);
  }
}

TEST(TcpProxySettings, RejectsBadProxyUrls) {
  EXPECT_THROW(ParseProxy("socks4://proxy"), EuaUrlError);  // port required
  EXPECT_THROW(ParseProxy("http://:8080"), EuaUrlError);
  EXPECT_THROW(ParseProxy("http://proxy:0"), EuaUrlError);
  EXPECT_THROW(ParseProxy("proxy:8080"), EuaUrlError);  // no scheme
}

// What the connect logs and the proxy errors show of a proxy URL: never its password.
TEST(TcpProxySettings, ThePasswordIsNeverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://bob:secret@proxy:8080/", "http://bob:***@proxy:8080/"},
      {"urn:bob:secret@proxy:8080", "urn:bob:***@proxy:8080"},
      {"http://bob:se@cret@proxy:8080", "http://bob:***@proxy:8080"},
      {"http://bob@proxy:8080", "http://bob@proxy:8080"},
      {"http://proxy:8080", "http://proxy:8080"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ProxyForDisplay(url), shown) << url;
  // Nor do the errors of proxy URLs that cannot be used, whatever is wrong with them.
  for (const char* url :
       {"socks4://bob:secret@proxy", "http://bob:50%secret@proxy:8080", "http://bob:my secret@proxy:8080",
        "http://bob:secret@proxy:", "http://bob:secret@:8080", "http://bob:se/cret@proxy:8080",
        "socks4://bob:secret@proxy:99999"}) {
    try {
      ParseProxy(url);
      ADD_FAILURE() << url << ": no exception";
    } catch (const EuaUrlError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(TcpProxySettings, Base64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"user:s3cret", "dXNlcjpzM2NyZXQ="},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

}  // namespace
}  // namespace varo::ua
