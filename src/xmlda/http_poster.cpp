// SPDX-License-Identifier: MPL-2.0
#include "xmlda/http_poster.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/base64.h"
#include "platform/strings.h"

namespace varo::xmlda {

namespace {

std::atomic<int32_t> gSOAPTimeout{15000};

// Longest wait inside one transfer before the cancel flag is looked at again.
constexpr int kCancelCheckMs = 50;
constexpr int32_t kDefaultConnectTimeoutMs = 10000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw EVaroError("libcurl could not be initialised");
  });
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw EVaroError("out of memory building HTTP headers");
    list = next;
  }
};

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // The part, empty when absent.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(h, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string s(text);
    curl_free(text);
    return s;
  }
};

struct ProxySettings {
  std::string host;  // with the scheme, as curl takes it ("http://host")
  long port = 80;
  std::string user;
  std::string password;
};

ProxySettings ParseProxyUrl(const std::string& proxy) {
  CurlUrl url;
  if (url.h == nullptr) throw EVaroError("out of memory parsing the proxy URL");
  const std::string text = varo::NormalizedProxyUrl(proxy);
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    throw EVaroHTTPError(EVaroHTTPError::Kind::Transport, 0,
                         "invalid proxy URL: " + varo::ProxyForDisplay(varo::Trim(proxy)));
  }
  ProxySettings s;
  // The proxy speaks HTTP unless the URL names another kind curl knows ("urn" is HTTP).
  std::string scheme = varo::ToLowerAscii(url.Get(CURLUPART_SCHEME));
  if (scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
      scheme != "socks5h")
    scheme = "http";
  s.host = scheme + "://" + url.Get(CURLUPART_HOST);
  const auto port = varo::TryStrToInt64(url.Get(CURLUPART_PORT));
  s.port = port && *port > 0 && *port <= 65535 ? static_cast<long>(*port) : 80;
  s.user = url.Get(CURLUPART_USER, CURLU_URLDECODE);
  s.password = url.Get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  return s;
}

}  // namespace

int32_t SOAPTimeout() {
  return gSOAPTimeout.load(std::memory_order_relaxed);
}

void SetSOAPTimeout(int32_t ms) {
  gSOAPTimeout.store(ms, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// THTTPPost

void THTTPPost::SetActive(bool active) {
  if (active == fActive) return;
  DoActivate(active);
  fActive = active;
}

void THTTPPost::SetURL(const std::string& url) {
  if (url == fURL) return;
  SetActive(false);
  fURL = url;
}

void THTTPPost::SetUserName(const std::string& user) {
  if (user == fUserName) return;
  SetActive(false);
  fUserName = user;
}

void THTTPPost::SetPassword(const std::string& password) {
  if (password == fPassword) return;
  SetActive(false);
  fPassword = password;
}

void THTTPPost::SetProxy(const std::string& proxy) {
  if (proxy == fProxy) return;
  SetActive(false);
  fProxy = proxy;
}

// ---------------------------------------------------------------------------------------------
// THTTPNetPoster

struct THTTPNetPoster::Client {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool insecure = false;  // an untrusted certificate was accepted for this client
  std::string pinnedKey;  // ... and only a server with this key is taken (empty: any)

  Client() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
      cleanup();
      throw EVaroError("libcurl could not make an HTTP client");
    }
  }
  ~Client() { cleanup(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void cleanup() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
  }
};

namespace {

void UseProxy(CURL* h, const std::string& aProxy) {
  if (aProxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // also ignores proxy environment variables
    return;
  }
  const ProxySettings proxy = ParseProxyUrl(aProxy);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.host.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYPORT, proxy.port);
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  if (!proxy.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
}

// The DER bytes of the first PEM block of a text ("-----BEGIN CERTIFICATE-----" ...).
std::optional<ByteArray> PemToDer(std::string_view aText) {
  const size_t begin = aText.find("-----BEGIN");
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t bodyStart = aText.find('\n', begin);
  const size_t end = aText.find("-----END", begin);
  if (bodyStart == std::string_view::npos || end == std::string_view::npos || end < bodyStart)
    return std::nullopt;
  const std::string bytes = varo::Base64DecodeLenient(aText.substr(bodyStart, end - bodyStart));
  if (bytes.empty()) return std::nullopt;
  return ByteArray(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<ByteArray> FetchServerCertificate(const std::string& url, const std::string& proxy,
                                                int32_t timeoutMs) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::nullopt;
  const long timeout = timeoutMs > 0 ? timeoutMs : SOAPTimeout();
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);  // the handshake only; nothing is sent
  curl_easy_setopt(h.get(), CURLOPT_CERTINFO, 1L);
  // Only to look at the certificate.
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout > 0 ? timeout : kDefaultConnectTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout > 0 ? timeout : kDefaultConnectTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  try {
    UseProxy(h.get(), proxy);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (curl_easy_perform(h.get()) != CURLE_OK) return std::nullopt;
  struct curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs <= 0)
    return std::nullopt;
  for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
    const std::string_view text(field->data);
    if (varo::StartsWith(text, "Cert:")) return PemToDer(text.substr(5));
  }
  return std::nullopt;
}

THTTPNetPoster::THTTPNetPoster() {
  GlobalInit();
}

THTTPNetPoster::~THTTPNetPoster() {
  SetActive(false);
}

void THTTPNetPoster::DoActivate(bool active) {
  if (!active) {
    fClient.reset();
    return;
  }
  auto client = std::make_unique<Client>();
  CURL* h = client->easy;
  const int32_t soapTimeout = SOAPTimeout();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, (Agent() + "(NetHttp)").c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(soapTimeout > 0 ? soapTimeout : kDefaultConnectTimeoutMs));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Only web protocols; a URL such as file:// or a redirect elsewhere is refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  UseProxy(h, fProxy);
  fClient = std::move(client);
  ++fClientsMade;
}

namespace {

struct Transfer {
  std::string* response = nullptr;
  bool tooLarge = false;
  long status = 0;
  std::string reason;
  const std::atomic<bool>* cancel = nullptr;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response->size() + n > kMaxResponseBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response->append(data, n);
  return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (varo::StartsWith(line, "HTTP/")) {
    line = varo::TrimRight(line);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    t->reason = sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
  }
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel != nullptr && t->cancel->load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace

int THTTPNetPoster::perform(std::string_view request, std::string& response, long& status,
                            std::string& reason, std::string& error) {
  CURL* h = fClient->easy;
  CURLM* multi = fClient->multi;
  response.clear();
  Transfer t;
  t.response = &response;
  t.cancel = fCancel;
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  CurlSlist headers;
  headers.Add("Accept: *.*");
  headers.Add("Content-Type: text/xml");
  headers.Add("SOAPAction: \"" + fSoapAction + "\"");
  if (!fUserName.empty())
    headers.Add("Authorization: Basic " + varo::Base64Encode(fUserName + ":" + fPassword));
  headers.Add("Expect:");  // no 100-continue round trip

  const int32_t timeout = fTCPTimeout > 0 ? fTCPTimeout : SOAPTimeout();
  curl_easy_setopt(h, CURLOPT_URL, fURL.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout > 0 ? timeout : kDefaultConnectTimeoutMs));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, fClient->insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, fClient->insecure ? 0L : 2L);
  // Checked on every handshake, whatever the two above say.
  curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY,
                   fClient->pinnedKey.empty() ? nullptr : fClient->pinnedKey.c_str());

  // The multi interface with a short poll, so that the cancel flag is seen promptly even while
  // the server holds the request.
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) throw EVaroError("libcurl could not start the request");
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    if (fCancel != nullptr && fCancel->load(std::memory_order_acquire)) {
      cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kCancelCheckMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reason = t.reason;
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    error = "response larger than " + varo::UIntToStr(kMaxResponseBytes) + " bytes";
    response.clear();
    return CURLE_FILESIZE_EXCEEDED;
  }
  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) {
    error = "request cancelled";
    return CURLE_ABORTED_BY_CALLBACK;
  }
  if (result != CURLE_OK && error.empty())
    error = errorBuffer[0] != 0 ? errorBuffer : curl_easy_strerror(result);
  return result;
}

void THTTPNetPoster::PostData(const std::string& soapAction, std::string_view request,
                              std::string& response) {
  fSoapAction = soapAction;
  SetActive(true);
  long status = 0;
  std::string reason;
  std::string error;
  int rc = perform(request, response, status, reason, error);
  if ((rc == CURLE_PEER_FAILED_VERIFICATION && !fClient->insecure) || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    // An untrusted server certificate, or a key other than the one accepted: the handshake
    // failed before anything was sent, so the request may be repeated once the certificate
    // is accepted. The new answer replaces the old one.
    fClient->insecure = false;
    fClient->pinnedKey.clear();
    const TVaroCertificateAnswer answer = fOnAcceptDlg ? fOnAcceptDlg(TVaroCertificateQuestion{fURL, fProxy})
                                                       : TVaroCertificateAnswer(fAcceptUnsafe);
    if (!answer.Accepted) {
      throw EVaroHTTPError(EVaroHTTPError::Kind::Certificate, 0,
                           "server certificate not accepted - URL:" + fURL + " - " + error);
    }
    fClient->insecure = true;
    fClient->pinnedKey = answer.PinnedKey;
    error.clear();
    rc = perform(request, response, status, reason, error);
  }
  using Kind = EVaroHTTPError::Kind;
  if (rc != CURLE_OK) response.clear();
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      throw EVaroHTTPError(Kind::TimedOut, 0, error + " - URL:" + fURL + " - SOAPAction: " + fSoapAction);
    case CURLE_ABORTED_BY_CALLBACK:
      throw EVaroHTTPError(Kind::Aborted, 0, error + " - URL:" + fURL + " - SOAPAction: " + fSoapAction);
    case CURLE_FILESIZE_EXCEEDED:
      throw EVaroHTTPError(Kind::TooLarge, 0, error + " - URL:" + fURL + " - SOAPAction: " + fSoapAction);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      throw EVaroHTTPError(Kind::Certificate, 0, error + " - URL:" + fURL);
    default:
      throw EVaroHTTPError(Kind::Transport, 0, error + " - URL:" + fURL + " - SOAPAction: " + fSoapAction);
  }
  if (status >= 400) {
    response.clear();
    throw EVaroHTTPError(Kind::Status, status,
                         varo::Format("%ld: %s - URL:%s - SOAPAction: %s", status, reason.c_str(),
                                      fURL.c_str(), fSoapAction.c_str()));
  }
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<THTTPPost> CreateHTTPPoster(const std::string& name, const std::string& url,
                                            const std::string& proxy, const std::string& user,
                                            const std::string& password, int32_t timeoutMs) {
  (void)name;  // "net" and every other name select the libcurl poster
  std::unique_ptr<THTTPPost> poster = std::make_unique<THTTPNetPoster>();
  poster->SetUserName(user);
  poster->SetPassword(password);
  poster->SetURL(url);
  poster->SetProxy(proxy);
  poster->SetAgent(std::string(kDefaultAgent));
  poster->SetTCPTimeout(timeoutMs);
  return poster;
}

void PostWithPoster(THTTPPost* poster, const std::string& soapAction, int32_t timeoutMs,
                    std::string_view request, std::string& response) {
  if (poster == nullptr) throw EVaroError("first define Http Poster");
  poster->SetTCPTimeout(timeoutMs);
  try {
    poster->PostData(soapAction, request, response);
  } catch (...) {
    poster->SetActive(false);
    throw;
  }
}

}  // namespace varo::xmlda
