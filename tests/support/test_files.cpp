// SPDX-License-Identifier: MPL-2.0
#include "support/test_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "support/test_support.h"

namespace varo::test {

ByteArray ReadFileBytes(const std::filesystem::path& path) {
  // ReadTextFile opens in binary mode, so the bytes come back unchanged, line endings included.
  return ToBytes(ReadTextFile(path.string()));
}

void WriteFileBytes(const std::filesystem::path& path, ByteSpan bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "wb"), &fclose);
  // A file that cannot be opened or a write of fewer bytes raises; f closes the file on every
  // path.
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    throw std::runtime_error("cannot write " + path.string());
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Example: it's becomes 'it'\''s', which the shell reads back as it's.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string RunShell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  // The pointer is released so the pipe is closed once, here, where the command's exit status can
  // be checked.
  if (::pclose(pipe.release()) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
  // mkdtemp replaces the XXXXXX inside tmpl's own buffer, so tmpl then holds the folder actually
  // made.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // errno is saved before building the message, which could change it.
    const int error = errno;
    throw std::runtime_error("mkdtemp failed for " + tmpl + ": " + std::strerror(error));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Text(std::string_view name) const {
  return ReadTextFile(Path(name).string());
}

}  // namespace varo::test
