// SPDX-License-Identifier: MPL-2.0
#include "da_session.h"

#include <mutex>

#include "core/link_registry.h"
#include "output_text.h"
#include "platform/error.h"
#include "platform/strings.h"
#include "ua_session.h"
#include "ualink/ua_connection.h"
#include "xmlda/http_poster.h"
#include "xmlda/xmlda_connection.h"

namespace varo::tool {

bool IsXmlDaUrl(const std::string& aUrl) {
  const std::string lower = ToLowerAscii(aUrl);
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

void RefuseXmlDaUrl(const std::string& aCommand, const std::string& aUrl) {
  if (IsXmlDaUrl(aUrl)) {
    throw EVaroError(aCommand + " serves OPC UA servers only (opc.tcp://), not the XML-DA server " + aUrl);
  }
}

void RegisterLinks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // COM: no link on this platform.
    xmlda::RegisterXmlDaLink();
    ualink::RegisterUALink();
  });
}

DaSession::DaSession(const Args& aArgs, const std::string& aUrl)
    : fLoop(std::make_shared<core::TVaroEventLoop>()) {
  RegisterLinks();
  core::SetMainThread(fLoop);
  xmlda::SetSOAPTimeout(aArgs.timeoutMs);
  fClient = std::make_unique<core::TVaroDAClient>();
  fClient->SetClientName("varo-ua");
  fClient->SetServerName(aUrl);
  if (!IsXmlDaUrl(aUrl)) {
    // The UA link reads its settings from the "ua-" option lines; mode and policy go by number.
    fClient->SetParam("ua-securitymode", IntToStr(static_cast<int32_t>(ModeFromName(aArgs.mode))));
    fClient->SetParam("ua-securitypolicy", IntToStr(static_cast<int32_t>(PolicyFromName(aArgs.policy))));
    CheckIdentityOptions(aArgs);
    if (!aArgs.user.empty()) {
      fClient->SetParam("ua-usermode", "1");
      fClient->SetParam("ua-user", aArgs.user);
      fClient->SetParam("ua-pass", aArgs.password);
    } else if (!aArgs.userCert.empty()) {
      fClient->SetParam("ua-usermode", "2");
      fClient->SetParam("ua-user", aArgs.userCert);
      fClient->SetParam("ua-data", aArgs.userKey);
    }
    ualink::SetUALinkPki(PkiStore(aArgs), TrustQuestion(aArgs, aUrl));
    fClient->SetParam("ua-cert-file", aArgs.certFile);
    fClient->SetParam("ua-pkey-file", aArgs.keyFile);
    fClient->SetParam("ua-proxy", aArgs.proxy);
    fClient->SetParam("ua-timeout", IntToStr(aArgs.timeoutMs));
    fClient->SetParam("ua-timeoutconnect", IntToStr(aArgs.timeoutMs));
    return;
  }
  if (!aArgs.xmlUser.empty()) fClient->SetParam("xml-user", aArgs.xmlUser);
  if (!aArgs.xmlPass.empty()) fClient->SetParam("xml-pass", aArgs.xmlPass);
  if (!aArgs.proxy.empty()) fClient->SetParam("xml-proxy", aArgs.proxy);
  // A command-line tool cannot ask: an untrusted certificate is refused unless accepted up front.
  fClient->SetParam("xml-selfsigned", aArgs.acceptServerCert ? "1" : "0");
}

DaSession::~DaSession() {
  Close();
  fClient.reset();
  fLoop->ProcessPending();
  fLoop->Shutdown();
  core::SetMainThread(nullptr);
}

void DaSession::Connect() {
  fClient->SetActive(true);
  if (!fClient->Active()) throw EVaroError("Unable to connect to " + fClient->ServerName());
}

void DaSession::Close() noexcept {
  try {
    if (fClient) fClient->SetActive(false);
  } catch (const std::exception&) {
  }
}

std::string ServerDateTimeText(TDateTime aTime, core::tVaroConnectionType aProtocol) {
  if (aTime == 0 || aTime == kNullDateTime) return {};
  return DateTimeText(aProtocol == core::coUA ? aTime : LocalToUtc(aTime));
}

std::string DaValueText(const Variant& aValue, core::tVaroConnectionType aProtocol) {
  if (aValue.isArray()) {
    std::string out = "[";
    const auto& elements = aValue.elements();
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += " | ";
      out += DaValueText(elements[i], aProtocol);
    }
    return out + "]";
  }
  if (aValue.elementType() == VT_DATE) return ServerDateTimeText(aValue.toDate(), aProtocol);
  if (aValue.isEmptyOrNull()) return {};
  return core::VariantToDisplayStr(aValue);
}

std::string DaStatusText(const core::TVaroItem& aItem) {
  return EscapedText(core::VaroFailed(aItem.LastError) ? aItem.GetLastErrorStr() : aItem.QualityAsString());
}

}  // namespace varo::tool
