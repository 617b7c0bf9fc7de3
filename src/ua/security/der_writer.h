// SPDX-License-Identifier: MPL-2.0
// ASN.1 DER writer: each function returns one complete element (tag, length, content), so that
// structures are built inside out by nesting calls. Lengths use the shortest form; integers
// the shortest two's-complement form; a SET OF is sorted as DER requires.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/datetime.h"

namespace varo::ua {

// Tag bytes of the context-specific classes (number 0..30).
inline constexpr uint8_t DerContextTag(unsigned number, bool constructed) {
  return static_cast<uint8_t>(0x80 | (constructed ? 0x20 : 0x00) | (number & 0x1F));
}

// The element with this tag byte around the content.
ByteArray DerElement(uint8_t tag, ByteSpan content);
// The elements concatenated into a SEQUENCE / a SET OF (sorted by their encodings).
ByteArray DerSequence(std::initializer_list<ByteSpan> items);
ByteArray DerSequence(const std::vector<ByteArray>& items);
ByteArray DerSet(std::vector<ByteArray> items);

ByteArray DerBoolean(bool value);
ByteArray DerNull();
ByteArray DerInteger(int64_t value);
// A non-negative integer from its big-endian magnitude (leading zeros dropped, a sign byte added
// when the top bit is set; an empty magnitude is zero).
ByteArray DerUnsignedInteger(ByteSpan magnitude);
// Dotted form "1.2.840.113549.1.1.11"; malformed text raises EuaSecurityError.
ByteArray DerOid(std::string_view dotted);
// A string type (UTF8String, PrintableString, IA5String...) with the text's bytes as content.
ByteArray DerString(uint8_t tag, std::string_view text);
// A BIT STRING of whole bytes, or with `unusedBits` (0..7) low bits of the last byte unused.
ByteArray DerBitString(ByteSpan bytes, uint8_t unusedBits = 0);
// A BIT STRING of named bits (bit 0 is the most significant bit of the first byte), trailing
// zero bits dropped as DER requires.
ByteArray DerNamedBits(std::initializer_list<unsigned> bits);
ByteArray DerOctetString(ByteSpan bytes);
// UTCTime "YYMMDDhhmmssZ" (years 1950..2049) and GeneralizedTime "YYYYMMDDhhmmssZ"; the
// milliseconds are dropped. DerTime picks the form RFC 5280 prescribes for the year.
ByteArray DerUtcTime(TDateTime utc);
ByteArray DerGeneralizedTime(TDateTime utc);
ByteArray DerTime(TDateTime utc);
// [number] EXPLICIT: the element wrapped in a constructed context tag.
ByteArray DerExplicit(unsigned number, ByteSpan element);
// [number] IMPLICIT: the element's tag replaced by the context tag (constructed when the
// element was).
ByteArray DerImplicit(unsigned number, ByteSpan element);

}  // namespace varo::ua
