// SPDX-License-Identifier: MPL-2.0
// The eight OPC XML-DA calls: each writes its request object into a SOAP envelope, posts it
// with the HTTP poster and reads the response element into a new response object.
//
// Calls run on the main thread and on polling threads at the same time; each call has its own
// writer, reader and documents. A connection record is used by one thread at a time (a
// polling thread works on its own copy).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "xmlda/http_poster.h"
#include "xmlda/opc_xmlda.h"
#include "xmlda/soap.h"

namespace varo::xmlda {

// Connection parameters of one server.
// The last answer about a connection's server certificate, shared by the posters of the
// connection and of its polling threads.
class TVaroSharedCertificateAnswer {
 public:
  void Store(TVaroCertificateAnswer answer) {
    std::lock_guard<std::mutex> g(fLock);
    fAnswer = std::move(answer);
  }
  TVaroCertificateAnswer Load() const {
    std::lock_guard<std::mutex> g(fLock);
    return fAnswer;
  }

 private:
  mutable std::mutex fLock;
  TVaroCertificateAnswer fAnswer;
};

struct TVaroSOAPData {
  std::string URL;
  std::string Proxy;
  std::string User;
  std::string Pass;
  std::string NameSpace = std::string(kXmlDaNamespace);
  std::string Agent;
  std::string PosterName;
  int32_t Selfsigned = 1;  // 1 accepts an untrusted server certificate
  // Told that an exchange failed (the connection posts its server-shutdown message); empty for
  // none.
  std::function<void()> Handle;
  // The poster kept for the connection, or none (each call then makes its own).
  std::unique_ptr<THTTPPost> Poster;
  int32_t Options = 0;
  // Ends the transfer of a call made without a kept poster when it becomes true; null: none.
  const std::atomic<bool>* Cancel = nullptr;
  // Decides about an untrusted certificate for posters made from this record, instead of
  // Selfsigned.
  TVaroOnAcceptDlgEvent OnAcceptDlg;
  // The last answer of OnAcceptDlg for a poster made from this record, with the key it
  // accepted (shared with the record's copies); null: not recorded.
  std::shared_ptr<TVaroSharedCertificateAnswer> Accepted;

  // Copies every field but the kept poster.
  void Assign(const TVaroSOAPData& other);
  // A poster made from the record (URL, proxy, credentials, poster name, certificate decision)
  // with the given request time-out.
  std::unique_ptr<THTTPPost> MakePoster(int32_t timeoutMs) const;
};

// Call flag: a failed exchange does not tell the record's Handle.
inline constexpr int kNoShutdownNotify = 1;

// Serialises the parsing of every response envelope.
std::mutex& SOAPParseLock();

// The request writer of the XML-DA calls: enumerations of type qualityBits are not written,
// and an empty ItemPath is written as an empty attribute.
class TVaroClientSoapWriter : public TVaroSOAPWriter {
 protected:
  void WriteString(pugi::xml_node node, const std::string& name, const std::string& value, bool attribute,
                   bool checkZero) override;
  void WriteEnum(pugi::xml_node node, const core::TPublishedProperty& property, const core::TEnumType& type,
                 int value, bool attribute) override;
};

// Writes the request document of a request object (what the calls post).
std::string WriteRequestDocument(const TRemotable& request, const std::string& ns,
                                 std::string* soapAction = nullptr);
// Reads a response document into the response object. Raises EVaroSOAPConvertError,
// EVaroSOAPFault and the conversion errors of the reader.
void ReadResponseDocument(std::string_view document, TRemotable& response);

// The calls. Transport failures raise EVaroSOAPConnect with the poster's message, after
// telling the record's Handle unless flags has kNoShutdownNotify or the transfer was
// cancelled; the reader's errors pass unchanged.
std::unique_ptr<GetStatusResponse> CallGetStatus(TVaroSOAPData& data, const GetStatus& request, int flags);
std::unique_ptr<BrowseResponse> CallBrowse(TVaroSOAPData& data, const Browse& request);
std::unique_ptr<GetPropertiesResponse> CallGetProperties(TVaroSOAPData& data, const GetProperties& request);
std::unique_ptr<ReadResponse> CallRead(TVaroSOAPData& data, const Read& request);
std::unique_ptr<WriteResponse> CallWrite(TVaroSOAPData& data, const Write& request);
std::unique_ptr<SubscribeResponse> CallSubscribe(TVaroSOAPData& data, const Subscribe& request);
// timeoutMs: the total time-out of the request; 0 or less: the SOAP time-out.
std::unique_ptr<SubscriptionPolledRefreshResponse> CallSubscriptionPolledRefresh(
    TVaroSOAPData& data, const SubscriptionPolledRefresh& request, int32_t timeoutMs);
std::unique_ptr<SubscriptionCancelResponse> CallSubscriptionCancel(TVaroSOAPData& data,
                                                                   const SubscriptionCancel& request);

}  // namespace varo::xmlda
