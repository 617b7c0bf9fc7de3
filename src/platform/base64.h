// SPDX-License-Identifier: MPL-2.0
// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varo {

// Encodes bytes; with lineLength > 0 a carriage return and line feed follow every lineLength
// output characters (not after the last).
std::string Base64Encode(std::string_view bytes, size_t lineLength = 0);
// Decodes leniently: every character outside the alphabet, "=" included, is skipped, and
// trailing bits that do not make a whole byte are dropped. Never fails.
std::string Base64DecodeLenient(std::string_view text);
// The 6-bit value of one character of the alphabet; -1 for any other character ("=" too).
int Base64Value(char c);

}  // namespace varo
