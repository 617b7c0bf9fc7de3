// SPDX-License-Identifier: MPL-2.0
#include "xmlda/soap_call.h"

namespace varo::xmlda {

void TVaroSOAPData::Assign(const TVaroSOAPData& other) {
  URL = other.URL;
  Proxy = other.Proxy;
  User = other.User;
  Pass = other.Pass;
  NameSpace = other.NameSpace;
  Agent = other.Agent;
  PosterName = other.PosterName;
  Selfsigned = other.Selfsigned;
  Handle = other.Handle;
  Options = other.Options;
  Cancel = other.Cancel;
  OnAcceptDlg = other.OnAcceptDlg;
  Accepted = other.Accepted;
}

// Selfsigned == 1 makes the poster accept an untrusted server certificate and any other value
// refuses one. An empty Agent leaves the poster's own agent text in place.
std::unique_ptr<THTTPPost> TVaroSOAPData::MakePoster(int32_t timeoutMs) const {
  std::unique_ptr<THTTPPost> poster = CreateHTTPPoster(PosterName, URL, Proxy, User, Pass, timeoutMs);
  poster->SetAcceptUnsafe(Selfsigned == 1);
  if (!Agent.empty()) poster->SetAgent(Agent);
  // Only a THTTPNetPoster can take the certificate callback. Other poster kinds that
  // CreateHTTPPoster returns keep just the Selfsigned decision.
  if (OnAcceptDlg) {
    if (auto* net = dynamic_cast<THTTPNetPoster*>(poster.get())) {
      net->SetOnAcceptDlg(
          [decide = OnAcceptDlg, accepted = Accepted](const TVaroCertificateQuestion& aServer) {
            TVaroCertificateAnswer answer = decide(aServer);
            if (accepted) accepted->Store(answer);  // the latest answer holds
            return answer;
          });
    }
  }
  return poster;
}

// This is a function-local static, so it is built once on first use and every caller gets the same
// mutex.
std::mutex& SOAPParseLock() {
  static std::mutex lock;
  return lock;
}

// An empty ItemPath is turned into the single character '"'. With checkZero the base writer writes
// that value as empty, so the attribute is still written rather than left out.
void TVaroClientSoapWriter::WriteString(pugi::xml_node node, const std::string& name,
                                        const std::string& value, bool attribute, bool checkZero) {
  if (name == "ItemPath" && value.empty()) {
    TVaroSOAPWriter::WriteString(node, name, "\"", attribute, checkZero);
  } else {
    TVaroSOAPWriter::WriteString(node, name, value, attribute, checkZero);
  }
}

void TVaroClientSoapWriter::WriteEnum(pugi::xml_node node, const core::TPublishedProperty& property,
                                      const core::TEnumType& type, int value, bool attribute) {
  // Enumerations of this type are dropped from every request this writer makes.
  if (type.name == "qualityBits") return;
  TVaroSOAPWriter::WriteEnum(node, property, type, value, attribute);
}

// The order of steps matters. MakeSOAPMethod starts the document, names the method element after
// the request's class and sets the SOAP action. WriteObject with an empty node then fills that
// method element. Variants that are empty are not written.
std::string WriteRequestDocument(const TRemotable& request, const std::string& ns, std::string* soapAction) {
  TVaroClientSoapWriter writer;
  writer.MakeSOAPMethod(request.Class().Name(), ns);
  writer.SetWriteEmptyVar(false);
  writer.WriteObject("", {}, request);
  if (soapAction != nullptr) *soapAction = writer.SoapAction();
  return writer.MethodToStream();
}

// Only the parse inside ReadMethod runs under SOAPParseLock. Filling the response object runs
// after the lock is released, on this call's own reader and document.
void ReadResponseDocument(std::string_view document, TRemotable& response) {
  TVaroSOAPReader reader;
  std::string method;
  std::string ns;
  pugi::xml_node body;
  {
    std::lock_guard<std::mutex> lock(SOAPParseLock());
    body = reader.ReadMethod(document, method, ns);
  }
  reader.ReadObject(body, response);
}

namespace {

// All calls share this body: write the request, post it, then read the reply into a new Response.
// The response object is created only after the post succeeds.
template <class Response>
std::unique_ptr<Response> ExecuteCall(TVaroSOAPData& data, const TRemotable& request, int flags,
                                      int32_t timeoutMs) {
  std::string action;
  const std::string body = WriteRequestDocument(request, data.NameSpace, &action);
  std::string reply;
  // Only the transport is inside the try. Errors from writing the request or reading the reply
  // leave this function unchanged and never reach Handle.
  try {
    // A kept poster is used through PostWithPoster. Without one, a temporary poster is built for
    // this call and is given the record's cancel flag; the kept poster is not given it here.
    if (data.Poster) {
      PostWithPoster(data.Poster.get(), action, timeoutMs, body, reply);
    } else {
      std::unique_ptr<THTTPPost> poster = data.MakePoster(timeoutMs);
      poster->SetCancelFlag(data.Cancel);
      poster->PostData(action, body, reply);
    }
  } catch (const std::exception& e) {
    const auto* http = dynamic_cast<const EVaroHTTPError*>(&e);
    // A transfer ended through the cancel flag does not tell Handle, but it still raises
    // EVaroSOAPConnect.
    const bool cancelled = http != nullptr && http->kind() == EVaroHTTPError::Kind::Aborted;
    if ((flags & kNoShutdownNotify) == 0 && data.Handle && !cancelled) data.Handle();
    throw EVaroSOAPConnect(e.what());
  }
  auto response = std::make_unique<Response>();
  ReadResponseDocument(reply, *response);
  return response;
}

}  // namespace

std::unique_ptr<GetStatusResponse> CallGetStatus(TVaroSOAPData& data, const GetStatus& request, int flags) {
  return ExecuteCall<GetStatusResponse>(data, request, flags, SOAPTimeout());
}

std::unique_ptr<BrowseResponse> CallBrowse(TVaroSOAPData& data, const Browse& request) {
  return ExecuteCall<BrowseResponse>(data, request, 0, SOAPTimeout());
}

std::unique_ptr<GetPropertiesResponse> CallGetProperties(TVaroSOAPData& data, const GetProperties& request) {
  return ExecuteCall<GetPropertiesResponse>(data, request, 0, SOAPTimeout());
}

std::unique_ptr<ReadResponse> CallRead(TVaroSOAPData& data, const Read& request) {
  return ExecuteCall<ReadResponse>(data, request, 0, SOAPTimeout());
}

std::unique_ptr<WriteResponse> CallWrite(TVaroSOAPData& data, const Write& request) {
  return ExecuteCall<WriteResponse>(data, request, 0, SOAPTimeout());
}

std::unique_ptr<SubscribeResponse> CallSubscribe(TVaroSOAPData& data, const Subscribe& request) {
  return ExecuteCall<SubscribeResponse>(data, request, 0, SOAPTimeout());
}

std::unique_ptr<SubscriptionPolledRefreshResponse> CallSubscriptionPolledRefresh(
    TVaroSOAPData& data, const SubscriptionPolledRefresh& request, int32_t timeoutMs) {
  // This is the only call that passes its time-out through from the caller; the others use
  // SOAPTimeout().
  return ExecuteCall<SubscriptionPolledRefreshResponse>(data, request, 0, timeoutMs);
}

std::unique_ptr<SubscriptionCancelResponse> CallSubscriptionCancel(TVaroSOAPData& data,
                                                                   const SubscriptionCancel& request) {
  return ExecuteCall<SubscriptionCancelResponse>(data, request, 0, SOAPTimeout());
}

}  // namespace varo::xmlda
