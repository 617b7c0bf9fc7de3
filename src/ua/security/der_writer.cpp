// SPDX-License-Identifier: MPL-2.0
#include "ua/security/der_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "ua/security/security_error.h"

namespace varo::ua {

namespace {

// Encodes ASN.1 values in DER as complete tag-length-content elements. DerElement is where a tag
// and length are put in front of content; most typed writers build their content bytes and pass
// them to it. DerSequence and DerSet concatenate finished elements, while DerExplicit wraps one
// and DerImplicit retags one. Lengths below 128 take one byte; longer ones take 0x80 plus the
// count of big-endian length bytes, followed by those bytes, e.g. 300 becomes 82 01 2C. Malformed
// input raises EuaSecurityError.
void AppendLength(ByteArray& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t buf[sizeof(size_t)];
  size_t count = 0;
  // Collects the length's bytes least significant first; the loop below writes them back in
  // reverse, big-endian.
  for (size_t v = length; v; v >>= 8) buf[count++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count) out.push_back(buf[--count]);
}

// Seven bits per byte, the high bit set on every byte but the last: 840 becomes 86 48 and 113549
// becomes 86 F7 0D.
void AppendBase128(ByteArray& out, uint64_t value) {
  // Ten groups of seven bits cover all 64 bits of the value.
  uint8_t buf[10];
  size_t count = 0;
  // do/while so that zero still yields one byte, 00.
  do {
    buf[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value);
  while (count > 1) out.push_back(static_cast<uint8_t>(buf[--count] | 0x80));
  out.push_back(buf[0]);
}

ByteArray Concat(std::initializer_list<ByteSpan> items) {
  ByteArray out;
  for (ByteSpan item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

ByteArray FormatTime(uint8_t tag, TDateTime utc, bool fourDigitYear) {
  const DateTimeParts p = DecodeDateTime(utc);
  char text[24];
  // The two-digit form keeps year % 100, so 2049 gives 49 and 1950 gives 50.
  int len = fourDigitYear ? std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", p.year, p.month,
                                          p.day, p.hour, p.minute, p.second)
                          : std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", p.year % 100,
                                          p.month, p.day, p.hour, p.minute, p.second);
  return DerString(tag, std::string_view(text, static_cast<size_t>(len)));
}

}  // namespace

ByteArray DerElement(uint8_t tag, ByteSpan content) {
  ByteArray out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

ByteArray DerSequence(std::initializer_list<ByteSpan> items) {
  return DerElement(0x30, Concat(items));
}

ByteArray DerSequence(const std::vector<ByteArray>& items) {
  ByteArray content;
  for (const ByteArray& item : items) content.insert(content.end(), item.begin(), item.end());
  return DerElement(0x30, content);
}

ByteArray DerSet(std::vector<ByteArray> items) {
  // Shorter encodings compare as if padded with zeros at the end (X.690 11.6).
  std::sort(items.begin(), items.end(), [](const ByteArray& a, const ByteArray& b) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
      if (x != y) return x < y;
    }
    // Encodings equal after zero padding compare as not less either way, which keeps a strict weak
    // ordering for std::sort.
    return false;
  });
  ByteArray content;
  for (const ByteArray& item : items) content.insert(content.end(), item.begin(), item.end());
  return DerElement(0x31, content);
}

ByteArray DerBoolean(bool value) {
  // DER requires TRUE to be encoded as FF.
  const uint8_t content = value ? 0xFF : 0x00;
  return DerElement(0x01, ByteSpan(&content, 1));
}

ByteArray DerNull() {
  return DerElement(0x05, {});
}

ByteArray DerInteger(int64_t value) {
  uint8_t buf[8];
  // Big-endian two's complement in eight bytes; converting to unsigned first makes the shift well
  // defined for negative values.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  // Drop leading bytes that only repeat the sign of the next one.
  size_t start = 0;
  // Stops before the last byte, so zero stays a single 00. Traced: 128 keeps 00 80, 127 becomes
  // 7F, -1 becomes FF, -129 keeps FF 7F.
  while (start < 7 && ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
                       (buf[start] == 0xFF && (buf[start + 1] & 0x80)))) {
    ++start;
  }
  return DerElement(0x02, ByteSpan(buf + start, 8 - start));
}

ByteArray DerUnsignedInteger(ByteSpan magnitude) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  ByteArray content;
  content.reserve(magnitude.size() - start + 1);
  // A 00 byte is added when nothing remains (an empty or all-zero magnitude gives 02 01 00) or
  // when the first kept byte has its top bit set, e.g. 80 gives 02 02 00 80, so the value never
  // reads as negative.
  if (start == magnitude.size() || (magnitude[start] & 0x80)) content.push_back(0x00);
  content.insert(content.end(), magnitude.begin() + static_cast<ptrdiff_t>(start), magnitude.end());
  return DerElement(0x02, content);
}

ByteArray DerOid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // Splits at each dot; after the last arc dot equals the size and pos moves past it, ending the
  // loop. An empty text, an empty arc as in "1..2" or "1.2.", a sign, any non-digit or an arc
  // beyond 64 bits fails the checks below.
  while (pos <= dotted.size()) {
    const size_t dot = std::min(dotted.find('.', pos), dotted.size());
    uint64_t arc = 0;
    const char* first = dotted.data() + pos;
    const char* last = dotted.data() + dot;
    const auto [ptr, ec] = std::from_chars(first, last, arc);
    if (first == last || ec != std::errc() || ptr != last)
      throw EuaSecurityError("Invalid object identifier \"" + std::string(dotted) + "\"");
    arcs.push_back(arc);
    pos = dot + 1;
  }
  // The first two arcs share one value, 40 * first + second: the first must be 0, 1 or 2, the
  // second at most 39 under 0 or 1, and the last bound keeps the sum from overflowing. For example
  // 1.2 gives 42 and 2.5 gives 85.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80)
    throw EuaSecurityError("Invalid object identifier \"" + std::string(dotted) + "\"");
  ByteArray content;
  AppendBase128(content, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
  return DerElement(0x06, content);
}

ByteArray DerString(uint8_t tag, std::string_view text) {
  // The text's bytes go in as they are, with no check against the chosen string type.
  return DerElement(tag, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

ByteArray DerBitString(ByteSpan bytes, uint8_t unusedBits) {
  // Unused bits need at least one content byte to sit in.
  if (unusedBits > 7 || (bytes.empty() && unusedBits)) throw EuaSecurityError("Invalid bit string");
  ByteArray content;
  content.reserve(bytes.size() + 1);
  content.push_back(unusedBits);
  content.insert(content.end(), bytes.begin(), bytes.end());
  // The unused low bits of the last byte are forced to zero, as DER requires.
  if (!bytes.empty()) content.back() &= static_cast<uint8_t>(0xFF << unusedBits);
  return DerElement(0x03, content);
}

ByteArray DerNamedBits(std::initializer_list<unsigned> bits) {
  ByteArray bytes;
  for (unsigned bit : bits) {
    // Grows the array far enough to hold the bit: bit 9, for example, sets 0x40 in the second
    // byte.
    if (bytes.size() <= bit / 8) bytes.resize(bit / 8 + 1, 0);
    bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  // After trailing zero bytes are dropped, counts the zero low bits of the last byte: bits 0 to 3
  // give F0 with 4 unused, encoded 03 02 04 F0, and no bits give 03 01 00.
  uint8_t unused = 0;
  if (!bytes.empty()) {
    while (!(bytes.back() & (1u << unused))) ++unused;
  }
  return DerBitString(bytes, unused);
}

ByteArray DerOctetString(ByteSpan bytes) {
  return DerElement(0x04, bytes);
}

ByteArray DerUtcTime(TDateTime utc) {
  const int year = DecodeDateTime(utc).year;
  // Raises rather than wrapping the year; DerTime picks the form itself and so never reaches this.
  if (year < 1950 || year > 2049) throw EuaSecurityError("Date outside the UTCTime range");
  return FormatTime(0x17, utc, false);
}

ByteArray DerGeneralizedTime(TDateTime utc) {
  return FormatTime(0x18, utc, true);
}

ByteArray DerTime(TDateTime utc) {
  const int year = DecodeDateTime(utc).year;
  // UTCTime for 1950 to 2049, GeneralizedTime for any other year.
  return year >= 1950 && year <= 2049 ? DerUtcTime(utc) : DerGeneralizedTime(utc);
}

ByteArray DerExplicit(unsigned number, ByteSpan element) {
  // Always constructed, since the content is a complete element.
  return DerElement(DerContextTag(number, true), element);
}

ByteArray DerImplicit(unsigned number, ByteSpan element) {
  if (element.empty()) throw EuaSecurityError("Invalid implicit element");
  ByteArray out(element.begin(), element.end());
  // Only the first byte is replaced, so the element must have a one-byte tag; the constructed bit
  // is kept, e.g. a SEQUENCE (30) under [1] becomes A1 and an INTEGER (02) under [2] becomes 82.
  out[0] = DerContextTag(number, (element[0] & 0x20) != 0);
  return out;
}

}  // namespace varo::ua
