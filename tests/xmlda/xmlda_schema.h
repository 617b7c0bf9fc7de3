// SPDX-License-Identifier: MPL-2.0
// Validation of XML-DA messages against the schema in the types section of the published
// OPC XML-DA 1.0 WSDL, with xmllint. The WSDL is read at test time from the shared folder next
// to the source tree (../shared/xmlda/OpcXmlDa1.00.wsdl; VARO_SHARED_DIR names another one).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "support/test_files.h"
#include "support/test_support.h"
#include "xmlda/soap.h"

namespace varo::xmlda::test {

using varo::test::RunShell;
using varo::test::ShellQuote;

inline std::filesystem::path WsdlPath() {
  const char* shared = std::getenv("VARO_SHARED_DIR");
  const std::filesystem::path dir = shared != nullptr && *shared != '\0'
                                        ? std::filesystem::path(shared)
                                        : std::filesystem::path(VARO_SOURCE_DIR) / ".." / "shared";
  return dir / "xmlda" / "OpcXmlDa1.00.wsdl";
}

// The schema file made from the WSDL, once per test binary.
class XmlDaSchema {
 public:
  static XmlDaSchema& Instance() {
    static XmlDaSchema schema;
    return schema;
  }
  // Empty when the schema is ready, else why not.
  const std::string& Problem() const { return fProblem; }

  // Validates the single element of the SOAP body of a document; success or xmllint's report.
  ::testing::AssertionResult ValidateBody(const std::string& document) {
    if (!fProblem.empty()) return ::testing::AssertionFailure() << fProblem;
    pugi::xml_document doc;
    if (!doc.load_string(document.c_str())) return ::testing::AssertionFailure() << "not XML: " << document;
    pugi::xml_node body;
    for (pugi::xml_node c = doc.document_element().first_child(); c; c = c.next_sibling()) {
      if (LocalName(c.name()) == "Body") body = c;
    }
    pugi::xml_node element = body.first_child();
    if (!element) return ::testing::AssertionFailure() << "no body element: " << document;
    // The element alone, with the namespace declarations it inherits.
    pugi::xml_document part;
    pugi::xml_node copy = part.append_copy(element);
    for (pugi::xml_node n = element.parent(); n && n.type() == pugi::node_element; n = n.parent()) {
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string name = a.name();
        if ((name == "xmlns" || name.rfind("xmlns:", 0) == 0) && !copy.attribute(a.name())) {
          copy.append_attribute(a.name()).set_value(a.value());
        }
      }
    }
    const std::string file = fDir.Path("message-" + std::to_string(++fCount) + ".xml").string();
    part.save_file(file.c_str(), "", pugi::format_raw);
    const std::string out = RunShell("xmllint --noout --schema " + fDir.Quoted("schema.xsd") + " " +
                                     ShellQuote(file) + " 2>&1; echo \"rc=$?\"");
    if (out.find("rc=0") != std::string::npos) return ::testing::AssertionSuccess();
    std::ostringstream text;
    part.save(text, "", pugi::format_raw);
    return ::testing::AssertionFailure() << out << "\n" << text.str();
  }

 private:
  XmlDaSchema() {
    const std::filesystem::path wsdl = WsdlPath();
    pugi::xml_document doc;
    if (!doc.load_file(wsdl.c_str())) {
      fProblem = "cannot read the OPC XML-DA WSDL at " + wsdl.string() +
                 " (the shared folder beside the source tree, or VARO_SHARED_DIR)";
      return;
    }
    pugi::xml_node definitions = doc.document_element();
    pugi::xml_node schema = definitions.child("types").first_child();
    pugi::xml_document out;
    pugi::xml_node copy = out.append_copy(schema);
    for (pugi::xml_attribute a = definitions.first_attribute(); a; a = a.next_attribute()) {
      const std::string name = a.name();
      if (name.rfind("xmlns:", 0) == 0 && !copy.attribute(a.name())) {
        copy.append_attribute(a.name()).set_value(a.value());
      }
    }
    out.save_file(fDir.Path("schema.xsd").c_str());
    try {
      RunShell("xmllint --version >/dev/null 2>&1");
    } catch (const std::exception&) {
      fProblem = "xmllint is missing: install libxml2-utils (scripts/deps)";
    }
  }

  varo::test::TempDir fDir{"varo-xmlda-schema"};
  std::string fProblem;
  int fCount = 0;
};

}  // namespace varo::xmlda::test
