// SPDX-License-Identifier: MPL-2.0
// Command table of the varo-ua tool. Each command lives in its own source file and registers
// itself with a static VaroCommand object:
//
//   static varo::tool::VaroCommand cmd{"nodeid", "nodeid TEXT", "parses and prints a node id",
//                                     [](varo::tool::Args& a) { ... return 0; }};
//
// A command with options of its own passes a fifth argument that adds them to its subcommand
// of the command line (see cmd_decode.cpp); main gives every command --help.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace varo::tool {

// Global options (before or after the command) and the command's own arguments.
struct Args {
  std::string mode = "None";
  std::string policy = "None";
  std::string user, password, certFile, keyFile, proxy;
  std::string userCert, userKey;  // X509 identity of the session (DER certificate, PEM key)
  std::string pki;                // PKI folder ("" is the user's default folder)
  std::string xmlUser, xmlPass;   // Basic authentication at an XML-DA server
  // Accept an untrusted server certificate for this run (https of XML-DA, opc.tcp secured).
  bool acceptServerCert = false;
  bool openssl = false;
  int timeoutMs = 10000;
  std::vector<std::string> positional;  // arguments after the command name, options removed
};

using CommandFn = std::function<int(Args&)>;
// Adds a command's own options to its subcommand. The values go to storage the command's
// source file owns; the tool runs one command per process.
using CommandOptionsFn = std::function<void(CLI::App&)>;

struct CommandInfo {
  std::string name;
  std::string usage;
  std::string help;
  CommandFn run;
  CommandOptionsFn options;  // null: no options of its own
};

std::vector<CommandInfo>& Commands();

struct VaroCommand {
  VaroCommand(std::string name, std::string usage, std::string help, CommandFn run,
              CommandOptionsFn options = nullptr) {
    Commands().push_back(
        {std::move(name), std::move(usage), std::move(help), std::move(run), std::move(options)});
  }
};

// Thrown by a command for a usage error; main prints the usage and exits with 1.
struct UsageError {
  std::string text;
};

}  // namespace varo::tool
