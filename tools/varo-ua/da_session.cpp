// SPDX-License-Identifier: MPL-2.0
#include "da_session.h"

#include <mutex>

#include "core/link_registry.h"
#include "output_text.h"
#include "platform/error.h"
#include "platform/strings.h"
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
    // UA: the UA link registers here, after XML-DA.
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
  // The client's detection knows "http://" only; an https server is XML-DA as well.
  if (IsXmlDaUrl(aUrl)) fClient->SetProtocol(core::coXML);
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

std::string LocalDateTimeText(TDateTime aLocal) {
  return aLocal == 0 ? std::string() : DateTimeText(LocalToUtc(aLocal));
}

std::string DaValueText(const Variant& aValue) {
  if (aValue.isArray()) {
    std::string out = "[";
    const auto& elements = aValue.elements();
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += " | ";
      out += DaValueText(elements[i]);
    }
    return out + "]";
  }
  if (aValue.elementType() == VT_DATE) return LocalDateTimeText(aValue.toDate());
  if (aValue.isEmptyOrNull()) return {};
  return core::VariantToDisplayStr(aValue);
}

std::string DaStatusText(const core::TVaroItem& aItem) {
  return aItem.LastError != 0 ? aItem.GetLastErrorStr() : aItem.QualityAsString();
}

}  // namespace varo::tool
