// SPDX-License-Identifier: MPL-2.0
// varo-ua: the command-line tool over the OPC UA stack.
//
// The command line is parsed by CLI11: one subcommand per entry of the command table, each
// with its own options and --help; the global options are accepted before and after the
// command. Parse errors keep the tool's own texts ("unknown option --x", "missing value for
// --mode", "unknown command x", "no command given"): the first stderr line, then the usage,
// exit status 1.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "output_text.h"
#include "platform/strings.h"
#include "ua_session.h"

#ifndef VARO_UA_VERSION
#define VARO_UA_VERSION "0.0.0"
#endif

namespace varo::tool {

std::vector<CommandInfo>& Commands() {
  static std::vector<CommandInfo> commands;
  return commands;
}

}  // namespace varo::tool

namespace {

using varo::tool::Args;
using varo::tool::CommandInfo;
using varo::tool::Commands;
using varo::tool::UsageError;

constexpr const char* kGlobalGroup = "Global options (before or after the command)";

std::string UsageText() {
  std::string out =
      "usage: varo-ua [--mode None|Sign|SignAndEncrypt]\n"
      "               [--policy None|Basic128Rsa15|Basic256|Basic256Sha256|"
      "Aes128_Sha256_RsaOaep|Aes256_Sha256_RsaPss]\n"
      "               [--user NAME --password PASS|-] [--user-cert FILE.der --user-key FILE.pem]\n"
      "               [--cert FILE.der --key FILE.pem] [--pki DIR] [--openssl]\n"
      "               [--xml-user NAME --xml-pass PASS] [--accept-server-cert]\n"
      "               [--proxy SPEC] [--timeout MS] COMMAND [ARGS...]\n"
      "       varo-ua --version\n"
      "       varo-ua COMMAND --help\n\ncommands:\n";
  char line[512];
  for (const CommandInfo& c : Commands()) {
    std::snprintf(line, sizeof line, "  %-36s %s\n", c.usage.c_str(), c.help.c_str());
    out += line;
  }
  out +=
      "\nThe global options may also follow the command. After \"--\" every argument is one of the\n"
      "command, also when it starts with \"-\".\n"
      "Fields of an output line are separated by tabs. Node ids are written ns=<n>;i=|s=|g=|b=...\n"
      "Date-times are ISO 8601 in UTC.\n"
      "Secured modes without --cert/--key use the application certificate of the PKI folder (--pki,\n"
      "default $XDG_CONFIG_HOME/varo-ua-explorer/pki), made on first use. A server certificate that\n"
      "is not in its trusted/certs fails the connect unless --accept-server-cert is given; \"trust\"\n"
      "stores it there.\n"
      "URL is opc.tcp://HOST:PORT[/PATH] for an OPC UA server. read, write, browse, status, props and\n"
      "monitor also serve OPC XML-DA servers: URL http://... or https://..., item ids instead of node\n"
      "ids (--xml-user, --xml-pass, --proxy, --timeout and --accept-server-cert apply; an untrusted\n"
      "https certificate is refused without --accept-server-cert).\n"
      "Exit status 0 on success; on failure the error text goes to stderr and the status is 1.\n";
  return out;
}

const CommandInfo* FindCommand(std::string_view aName) {
  for (const CommandInfo& c : Commands()) {
    if (c.name == aName) return &c;
  }
  return nullptr;
}

// The tool's usage for the whole tool; for a command its usage line, its own options and the
// global options.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* aApp, std::string, CLI::AppFormatMode aMode) const override {
    const CLI::App* root = aApp->get_parent();
    const CommandInfo* c = FindCommand(aApp->get_name());
    if (root == nullptr || c == nullptr) return UsageText();
    std::string out = "usage: varo-ua " + c->usage + " [OPTIONS]\n" + c->help + "\n";
    out += make_groups(aApp, aMode);
    out += make_group(kGlobalGroup, false,
                      root->get_options([](const CLI::Option* o) { return o->get_group() == kGlobalGroup; }));
    return out;
  }
};

// The tool's text for a parse error of CLI11.
std::string ParseErrorText(const CLI::ParseError& e) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
      what.find(" required ") != std::string::npos && what.find(" missing") != std::string::npos) {
    return "missing value for " + what.substr(0, what.find(": "));
  }
  constexpr std::string_view kNotConverted = "Could not convert: ";
  if (what.rfind(kNotConverted, 0) == 0 && what.find(" = ") != std::string::npos) {
    const size_t eq = what.find(" = ");
    return "invalid value for " + what.substr(kNotConverted.size(), eq - kNotConverted.size()) + ": " +
           what.substr(eq + 3);
  }
  return what;
}

void AddGlobalOptions(CLI::App& app, Args& args) {
  auto add = [&](const char* aName, std::string& aValue, const char* aType, const char* aHelp) {
    app.add_option(aName, aValue, aHelp)->type_name(aType)->group(kGlobalGroup);
  };
  add("--mode", args.mode, "MODE", "security mode: None, Sign or SignAndEncrypt (default None)");
  add("--policy", args.policy, "POLICY",
      "security policy: None, Basic128Rsa15, Basic256, Basic256Sha256, Aes128_Sha256_RsaOaep, "
      "Aes256_Sha256_RsaPss (default None)");
  add("--user", args.user, "NAME", "user name of the session (anonymous without it)");
  add("--password", args.password, "PASS",
      "password of --user; - reads it from the terminal without echo, or from stdin when that is not "
      "a terminal");
  add("--user-cert", args.userCert, "FILE.der", "X509 user identity of the session (DER), with --user-key");
  add("--user-key", args.userKey, "FILE.pem", "private key of --user-cert (PEM)");
  add("--pki", args.pki, "DIR",
      "PKI folder: own certificate, trusted and rejected server certificates (default "
      "$XDG_CONFIG_HOME/varo-ua-explorer/pki or ~/.config/varo-ua-explorer/pki)");
  add("--cert", args.certFile, "FILE.der", "client certificate (DER), with --key");
  add("--key", args.keyFile, "FILE.pem", "client private key (PEM, PKCS#8 or PKCS#1), with --cert");
  add("--proxy", args.proxy, "SPEC",
      "HTTP CONNECT or SOCKS4 proxy; for XML-DA the HTTP proxy URL (http://user:pass@host:port)");
  add("--xml-user", args.xmlUser, "NAME", "XML-DA: user name of HTTP Basic authentication");
  add("--xml-pass", args.xmlPass, "PASS", "XML-DA: password of --xml-user");
  app.add_flag("--accept-server-cert", args.acceptServerCert,
               "accept a server certificate that is not trusted for this run: an https certificate of "
               "XML-DA, the certificate of a secured OPC UA endpoint (refused without it)")
      ->group(kGlobalGroup);
  app.add_flag("--openssl", args.openssl, "use the OpenSSL provider for the cryptography")
      ->group(kGlobalGroup);
  app.add_option("--timeout", args.timeoutMs,
                 "time-out of connect and requests in ms (default 10000; XML-DA: of every request)")
      ->type_name("MS")
      ->group(kGlobalGroup);
}

int Run(int argc, char** argv) {
  // Everything after a lone "--" belongs to the command, even text that looks like an option
  // (a string value "-x").
  std::vector<std::string> tokens(argv + std::min(argc, 1), argv + argc);
  std::vector<std::string> literal;
  if (auto dash = std::find(tokens.begin(), tokens.end(), "--"); dash != tokens.end()) {
    literal.assign(dash + 1, tokens.end());
    tokens.erase(dash, tokens.end());
  }

  Args args;
  CLI::App app{"", "varo-ua"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version", std::string("varo-ua ") + VARO_UA_VERSION, "prints the version");
  AddGlobalOptions(app, args);
  // Options a command does not know go up to the tool: the global options after the command.
  app.fallthrough();
  app.require_subcommand(0, 1);
  for (const CommandInfo& c : Commands()) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    sub->add_option("args", args.positional)->type_name("");
    if (c.options) c.options(*sub);
  }
  // Set after the subcommands, which therefore do not inherit it: unknown options and an
  // unknown command end up in remaining() of the tool, which names them below.
  app.allow_extras();

  std::reverse(tokens.begin(), tokens.end());
  try {
    app.parse(tokens);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    throw UsageError{ParseErrorText(e)};
  }

  const std::vector<std::string> extra = app.remaining();
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  if (!extra.empty()) {
    const std::string& first = extra.front();
    if (first.size() > 1 && first[0] == '-') throw UsageError{"unknown option " + first};
    if (chosen.empty()) throw UsageError{"unknown command " + first};
    throw UsageError{"unexpected argument " + first};
  }
  if (chosen.empty()) {
    if (!literal.empty()) throw UsageError{"unknown command " + literal.front()};
    throw UsageError{"no command given"};
  }
  args.positional.insert(args.positional.end(), literal.begin(), literal.end());
  args.password = varo::tool::ResolvePassword(args.password);
  const CommandInfo* c = FindCommand(chosen.front()->get_name());
  if (c == nullptr) throw UsageError{"unknown command " + chosen.front()->get_name()};
  return c->run(args);
}

// An error text line by line, each escaped as EscapedText does: the text may carry what a
// server said (a fault string, a reason phrase, a certificate's subject), while the line
// breaks of the tool's own messages stay. CR LF, as SOAP faults join code and text, is one
// break.
std::string ErrorText(const std::string& aText) {
  const std::vector<std::string> lines = varo::Split(aText, '\n');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i + 1 < lines.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (i > 0) out += '\n';
    out += varo::tool::EscapedText(line);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "varo-ua: %s\n", e.text.c_str());
    std::fputs(UsageText().c_str(), stderr);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ErrorText(e.what()).c_str());
    return 1;
  }
}
