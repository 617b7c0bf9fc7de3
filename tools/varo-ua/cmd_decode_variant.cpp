// SPDX-License-Identifier: MPL-2.0
// varo-ua decode-variant HEX: decodes hex text (spaces allowed) as one variant and prints it.
#include <cstdio>
#include <string>

#include "commands.h"
#include "output_text.h"
#include "platform/strings.h"
#include "ua/encoding/binary_codec.h"

namespace {

int DecodeVariant(varo::tool::Args& a) {
  if (a.positional.empty()) throw varo::tool::UsageError{"decode-variant needs HEX"};
  std::string hex;
  for (const std::string& part : a.positional) {
    for (char c : part) {
      // Every byte at or below a space is dropped, so spaces, tabs and line breaks anywhere are
      // ignored and the hex may be split over several arguments.
      if (static_cast<unsigned char>(c) > ' ') hex += c;
    }
  }
  // Digits must pair into bytes, so five digits fail here, before any decoding.
  if (hex.size() % 2 != 0) throw varo::EConvertError("odd number of hex digits");
  varo::ByteArray bytes = varo::HexToBytes(hex);
  varo::ua::TuaBinaryDecoder dec{varo::ByteSpan(bytes)};
  std::unique_ptr<varo::ua::uaVariant> v;
  dec.Read(v, "Value");
  // The variant must use up every byte; trailing bytes after it fail the command.
  if (!dec.AtEnd()) {
    throw varo::ua::EuaDecodeError(varo::Format("%zu trailing bytes after the variant", dec.Remaining()));
  }
  // A variant the decoder left null prints as an empty line.
  std::printf("%s\n", v ? varo::tool::ValueText(*v).c_str() : "");
  return 0;
}

varo::tool::VaroCommand cmd{"decode-variant", "decode-variant HEX", "decodes a binary variant and prints it",
                            DecodeVariant};

}  // namespace
