// SPDX-License-Identifier: MPL-2.0
#include "support/test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varo::test {

std::string SourcePath(std::string_view relative) {
  // With relative "a/b" the result is VARO_SOURCE_DIR followed by "/a/b"; nothing checks that the
  // file exists.
  return std::string(VARO_SOURCE_DIR) + "/" + std::string(relative);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<long> ThreadSleeps(std::string_view aName) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::optional<long> found;
  // Each entry of /proc/self/task is one thread of this process, its comm file holding the
  // thread's name; when the folder cannot be listed, ec is set, the loop does not run and nothing
  // is returned.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != aName) continue;
    // A second thread with the name makes the answer ambiguous, so nothing is returned.
    if (found) return std::nullopt;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      // The count follows the key, e.g. "voluntary_ctxt_switches:\t42" gives 42; stol skips the
      // leading white space.
      if (line.rfind(kKey, 0) == 0) found = std::stol(line.substr(kKey.size()));
    }
    // A matching thread whose status lacks that line also gives nothing.
    if (!found) return std::nullopt;
  }
  return found;
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ByteArray Hex(std::string_view hex) {
  ByteArray out;
  int hi = -1;
  for (char c : hex) {
    // White space is skipped anywhere, even between the two digits of one byte.
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    int d = HexDigit(c);
    if (d < 0) throw std::runtime_error("bad hex digit in test data");
    if (hi < 0) {
      hi = d;
    } else {
      // Example: digits 8 then 6 give hi 8, d 6 and the byte 0x86.
      out.push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::runtime_error("odd number of hex digits in test data");
  return out;
}

std::string ToHex(ByteSpan bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    // High nibble first: {0x86, 0x02} gives "86 02".
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

std::vector<GoldenCase> LoadGoldenCases(std::string_view relative) {
  const std::string text = ReadTextFile(SourcePath(relative));
  std::vector<GoldenCase> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // A CRLF line loses its CR; a last line without a newline ends at the text's end, and pos then
    // passes size, ending the loop.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) throw std::runtime_error("bad fixture line: " + line);
    // The name is everything before the first space and the rest is hex, so "ack 86 02" gives name
    // "ack" and bytes 86 02.
    out.push_back({line.substr(0, sp), Hex(line.substr(sp + 1))});
  }
  return out;
}

}  // namespace varo::test
