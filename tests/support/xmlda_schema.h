// SPDX-License-Identifier: MPL-2.0
// The schema of XML-DA messages: the types section of the published OPC XML-DA 1.0 WSDL, saved
// as an XML Schema file once per test binary, and validation against it with xmllint. The WSDL
// is read at test time from the shared folder next to the source tree
// (../shared/xmlda/OpcXmlDa1.00.wsdl; VARO_SHARED_DIR names another one).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace varo::test {

std::filesystem::path XmlDaWsdlPath();

class XmlDaSchema {
 public:
  // Made on first use.
  static XmlDaSchema& Instance();
  // Empty when the schema file is ready, else why it is not.
  const std::string& Problem() const { return fProblem; }
  // The XML Schema file (exists when Problem() is empty).
  std::filesystem::path SchemaFile() const { return fDir.Path("schema.xsd"); }
  // A file in the same private folder, removed at exit.
  std::filesystem::path TempFile(const std::string& name) const { return fDir.Path(name); }

  // Validates the single element of the SOAP body of a document, with the namespace
  // declarations it inherits; success or xmllint's report with the element.
  ::testing::AssertionResult ValidateBody(const std::string& document);

 private:
  XmlDaSchema();

  TempDir fDir{"varo-xmlda-schema"};
  std::string fProblem;
  int fCount = 0;
};

}  // namespace varo::test
