// SPDX-License-Identifier: MPL-2.0
// The XML-DA response reader on arbitrary bytes: the envelope checks, the SOAP fault path and
// the reading of every response class. Any outcome but a crash, a leak or an allocation beyond
// what the input justifies is fine.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "xmlda/soap_call.h"

namespace {

template <class Response>
void ReadAs(std::string_view document) {
  Response response;
  try {
    varo::xmlda::ReadResponseDocument(document, response);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varo::xmlda;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  ReadAs<GetStatusResponse>(document);
  ReadAs<BrowseResponse>(document);
  ReadAs<GetPropertiesResponse>(document);
  ReadAs<ReadResponse>(document);
  ReadAs<WriteResponse>(document);
  ReadAs<SubscribeResponse>(document);
  ReadAs<SubscriptionPolledRefreshResponse>(document);
  ReadAs<SubscriptionCancelResponse>(document);
  return 0;
}
