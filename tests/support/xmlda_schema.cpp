// SPDX-License-Identifier: MPL-2.0
#include "support/xmlda_schema.h"

#include <cstdlib>
#include <sstream>

#include <pugixml.hpp>

#include "support/test_support.h"

namespace varo::test {

namespace {

std::string_view LocalPart(std::string_view name) {
  const size_t colon = name.find(':');
  // "soap:Body" gives "Body"; a name without a colon comes back whole.
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::filesystem::path XmlDaWsdlPath() {
  const char* shared = std::getenv("VARO_SHARED_DIR");
  // A set, non-empty VARO_SHARED_DIR wins; otherwise the shared folder beside the source tree is
  // used.
  const std::filesystem::path dir = shared != nullptr && *shared != '\0'
                                        ? std::filesystem::path(shared)
                                        : std::filesystem::path(VARO_SOURCE_DIR) / ".." / "shared";
  return dir / "xmlda" / "OpcXmlDa1.00.wsdl";
}

XmlDaSchema& XmlDaSchema::Instance() {
  static XmlDaSchema schema;
  return schema;
}

XmlDaSchema::XmlDaSchema() {
  const std::filesystem::path wsdl = XmlDaWsdlPath();
  pugi::xml_document doc;
  if (!doc.load_file(wsdl.c_str())) {
    fProblem = "cannot read the OPC XML-DA WSDL at " + wsdl.string() +
               " (the shared folder beside the source tree, or VARO_SHARED_DIR)";
    return;
  }
  pugi::xml_node definitions = doc.document_element();
  // The first child of types is taken as the schema element.
  pugi::xml_node schema = definitions.child("types").first_child();
  if (!schema) {
    fProblem = "no schema in the types section of " + wsdl.string();
    return;
  }
  pugi::xml_document out;
  pugi::xml_node copy = out.append_copy(schema);
  for (pugi::xml_attribute a = definitions.first_attribute(); a; a = a.next_attribute()) {
    const std::string name = a.name();
    // The schema copy gets the prefix declarations of the WSDL root it would otherwise lose, so
    // its prefixed names still resolve when xmllint reads it alone; a prefix the schema declares
    // itself keeps its own value.
    if (name.rfind("xmlns:", 0) == 0 && !copy.attribute(a.name())) {
      copy.append_attribute(a.name()).set_value(a.value());
    }
  }
  // The schema file is written even when xmllint turns out to be missing; fProblem then still
  // blocks every validation.
  out.save_file(SchemaFile().c_str());
  try {
    // RunShell raises when the command exits non-zero, which here means xmllint could not run.
    RunShell("xmllint --version >/dev/null 2>&1");
  } catch (const std::exception&) {
    fProblem = "xmllint is missing: install libxml2-utils (scripts/deps)";
  }
}

::testing::AssertionResult XmlDaSchema::ValidateBody(const std::string& document) {
  if (!fProblem.empty()) return ::testing::AssertionFailure() << fProblem;
  pugi::xml_document doc;
  if (!doc.load_string(document.c_str())) return ::testing::AssertionFailure() << "not XML: " << document;
  pugi::xml_node body;
  for (pugi::xml_node c = doc.document_element().first_child(); c; c = c.next_sibling()) {
    // The last child of the envelope whose local name is Body is used; without one, body stays
    // empty, its first_child is empty too, and the check below reports it.
    if (LocalPart(c.name()) == "Body") body = c;
  }
  pugi::xml_node element = body.first_child();
  if (!element) return ::testing::AssertionFailure() << "no body element: " << document;
  // The element alone, with the namespace declarations it inherits.
  pugi::xml_document part;
  pugi::xml_node copy = part.append_copy(element);
  // Nearer ancestors come first and a declaration already present is not overwritten, so the
  // innermost one wins, as in the message.
  for (pugi::xml_node n = element.parent(); n && n.type() == pugi::node_element; n = n.parent()) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string name = a.name();
      if ((name == "xmlns" || name.rfind("xmlns:", 0) == 0) && !copy.attribute(a.name())) {
        copy.append_attribute(a.name()).set_value(a.value());
      }
    }
  }
  // Each message goes to its own numbered file, message-1.xml, message-2.xml and so on, kept in
  // fDir.
  const std::string file = fDir.Path("message-" + std::to_string(++fCount) + ".xml").string();
  part.save_file(file.c_str(), "", pugi::format_raw);
  // The trailing echo makes the shell exit with 0 whatever xmllint returns, so RunShell does not
  // raise and xmllint's report, sent to stdout by 2>&1, reaches the failure message; "rc=0" marks
  // success.
  const std::string out = RunShell("xmllint --noout --schema " + ShellQuote(SchemaFile().string()) + " " +
                                   ShellQuote(file) + " 2>&1; echo \"rc=$?\"");
  if (out.find("rc=0") != std::string::npos) return ::testing::AssertionSuccess();
  std::ostringstream text;
  part.save(text, "", pugi::format_raw);
  return ::testing::AssertionFailure() << out << "\n" << text.str();
}

}  // namespace varo::test
