// SPDX-License-Identifier: MPL-2.0
#include "ua/security/pem.h"

#include "platform/base64.h"

namespace varo::ua {

namespace {

// Reads and writes PEM text and picks certificates and RSA private keys out of it. SplitLines
// breaks the text into lines with their offsets. ParsePem finds each BEGIN and END pair with
// MarkerLabel, collects optional headers and decodes the body with Base64DecodeStrict, reporting
// errors at offsets into the whole text. The loaders then select blocks by label: the first
// key-like block decides for a private key, while every CERTIFICATE block is concatenated.
// Encrypted blocks are recognized by label or header and are never Base64-decoded.
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Only these four characters count as white space, both for trimming marker lines and inside
// Base64 bodies.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the text with its start position; the line break is not included.
struct Line {
  std::string_view text;
  size_t pos;
};

// Every line is returned, empty ones included: a text ending in a newline yields a final empty
// line, and an empty text yields one empty line. A CR before the LF is dropped, so CRLF files read
// the same.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back({l, start});
    if (nl == text.size()) break;
    start = nl + 1;
  }
  return lines;
}

// The label of a "-----BEGIN x-----" / "-----END x-----" line, or false.
bool MarkerLabel(std::string_view line, std::string_view marker, std::string& label) {
  // Surrounding white space is ignored; for "-----BEGIN CERTIFICATE-----" the label is
  // CERTIFICATE, and the size test lets an empty label through, as in "-----BEGIN -----".
  line = TrimSpace(line);
  if (line.size() < marker.size() + kDashes.size() || line.substr(0, marker.size()) != marker ||
      line.substr(line.size() - kDashes.size()) != kDashes) {
    return false;
  }
  label = std::string(line.substr(marker.size(), line.size() - marker.size() - kDashes.size()));
  return true;
}

[[noreturn]] void EncryptedKey(size_t pos) {
  // All refusals of encrypted keys share this message.
  ASN1Exception("encrypted private keys are not supported (the key must be stored without a password)", pos);
}

}  // namespace

bool TPemBlock::IsEncrypted() const {
  // Apart from the label, only Proc-Type headers are looked at, and any value containing ENCRYPTED
  // counts.
  if (label == "ENCRYPTED PRIVATE KEY") return true;
  for (const auto& [name, value] : headers) {
    if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

ByteArray Base64DecodeStrict(std::string_view text, size_t basePos) {
  ByteArray out;
  // Room for three bytes per four characters plus one partial quantum.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;     // characters in the current quantum
  int padding = 0;  // '=' seen
  size_t lastPos = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsSpace(c)) continue;
    lastPos = i;
    if (c == '=') {
      // A pad may only follow at least two data characters of the quantum, so "=" or "x=" at the
      // start of a quantum raises.
      if (have < 2) ASN1Exception("invalid Base64 padding", basePos + i);
      ++padding;
      ++have;
      if (have == 4) {
        // "xx==" or "xxx=": the unused bits must be zero.
        if (padding == 2) {
          // Traced: "QQ==" gives acc 16 * 64 + 16 = 1040, whose low four bits are zero, and 1040
          // >> 4 = 65 is the single output byte.
          if (acc & 0x0F) ASN1Exception("invalid Base64 padding", basePos + i);
          out.push_back(static_cast<uint8_t>(acc >> 4));
        } else {
          if (acc & 0x03) ASN1Exception("invalid Base64 padding", basePos + i);
          out.push_back(static_cast<uint8_t>(acc >> 10));
          out.push_back(static_cast<uint8_t>(acc >> 2));
        }
        have = 0;
        acc = 0;
      }
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) ASN1Exception("invalid Base64 character", basePos + i);
    // padding is never reset, so any data character after a padded quantum raises, even in a later
    // quantum.
    if (padding) ASN1Exception("Base64 data after padding", basePos + i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      have = 0;
      acc = 0;
    }
  }
  // A partial quantum at the end means missing characters or padding; an empty or all-space text
  // decodes to no bytes.
  if (have != 0) ASN1Exception("truncated Base64 data", basePos + lastPos);
  return out;
}

std::vector<TPemBlock> ParsePem(std::string_view text) {
  const std::vector<Line> lines = SplitLines(text);
  std::vector<TPemBlock> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    TPemBlock block;
    // Lines outside BEGIN and END pairs are skipped.
    if (!MarkerLabel(lines[i].text, kBegin, block.label)) continue;
    const size_t beginPos = lines[i].pos;
    size_t j = i + 1;
    // Optional header lines, ended by an empty line.
    if (j < lines.size() && lines[j].text.find(':') != std::string_view::npos) {
      while (j < lines.size() && !TrimSpace(lines[j].text).empty()) {
        std::string_view h = lines[j].text;
        if (h.substr(0, kEnd.size()) == kEnd) break;
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos) ASN1Exception("invalid PEM header line", lines[j].pos);
        block.headers.emplace_back(std::string(TrimSpace(h.substr(0, colon))),
                                   std::string(TrimSpace(h.substr(colon + 1))));
        ++j;
      }
    }
    // The body starts at line j, which may be the blank separator line; the decoder skips its
    // white space.
    const size_t bodyStart = j < lines.size() ? lines[j].pos : text.size();
    std::string endLabel;
    while (j < lines.size() && !MarkerLabel(lines[j].text, kEnd, endLabel)) {
      // A second BEGIN before any END means the first block was never closed.
      if (MarkerLabel(lines[j].text, kBegin, endLabel)) ASN1Exception("PEM block without END line", beginPos);
      ++j;
    }
    if (j >= lines.size()) ASN1Exception("PEM block without END line", beginPos);
    if (endLabel != block.label) ASN1Exception("PEM END label does not match BEGIN label", lines[j].pos);
    const size_t bodyEnd = lines[j].pos;
    if (block.IsEncrypted()) {
      // The label and headers are kept, so callers can still see the block and refuse it.
      block.data.clear();  // encrypted bodies are never decoded
    } else {
      block.data = Base64DecodeStrict(text.substr(bodyStart, bodyEnd - bodyStart), bodyStart);
    }
    blocks.push_back(std::move(block));
    // Scanning continues after the END line, so blocks never overlap.
    i = j;
  }
  // Text without any block is an error, not an empty result.
  if (blocks.empty()) ASN1Exception("no PEM data", 0);
  return blocks;
}

std::string EncodePem(std::string_view label, ByteSpan der) {
  std::string body = Base64Encode(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  std::string out;
  // Capacity for the body, a newline per 64 characters, both marker lines and their newlines.
  out.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  // append(body, i, 64) stops at the end of body, so the last line may be shorter; an empty der
  // gives only the two marker lines.
  for (size_t i = 0; i < body.size(); i += 64) out.append(body, i, 64).push_back('\n');
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

TRSAPrivateKey LoadPrivateKeyPem(std::string_view text) {
  // Blocks are tried in order and the first key-like label decides; others, such as CERTIFICATE,
  // are passed over.
  for (const TPemBlock& b : ParsePem(text)) {
    if (b.label == "ENCRYPTED PRIVATE KEY") EncryptedKey(0);
    if (b.label == "RSA PRIVATE KEY") {
      // A PKCS#1 block marked by its Proc-Type header was left undecoded by ParsePem, so it is
      // refused here.
      if (b.IsEncrypted()) EncryptedKey(0);
      return TRSAPrivateKey::LoadPkcs1(b.data);
    }
    if (b.label == "PRIVATE KEY") return TRSAPrivateKey::LoadPkcs8(b.data);
    if (b.label == "EC PRIVATE KEY") ASN1Exception("no RSA private key: EC", 0);
    if (b.label == "DSA PRIVATE KEY") ASN1Exception("no RSA private key: DSA", 0);
  }
  ASN1Exception("no private key in the PEM data", 0);
}

TRSAPrivateKey LoadPrivateKey(ByteSpan bytes, TFileFormat format) {
  // Any format other than DER is read as PEM text.
  if (format == TFileFormat::DER) return TRSAPrivateKey::LoadDer(bytes);
  return LoadPrivateKeyPem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ByteArray LoadCertificatePem(std::string_view text) {
  ByteArray der;
  for (const TPemBlock& b : ParsePem(text)) {
    // Certificates are appended in the order they appear; blocks with other labels add nothing.
    if (b.label == "CERTIFICATE") der.insert(der.end(), b.data.begin(), b.data.end());
  }
  if (der.empty()) ASN1Exception("no certificate in the PEM data", 0);
  return der;
}

ByteArray TTools::LoadPEM(ByteSpan bytes) {
  // ParsePem raises on text with no block, so front() always exists; only the first block is
  // checked and returned.
  std::vector<TPemBlock> blocks = ParsePem(bytes);
  if (blocks.front().IsEncrypted()) EncryptedKey(0);
  return std::move(blocks.front().data);
}

ByteArray CertificateBytesToDer(ByteSpan bytes) {
  // A first byte equal to the SEQUENCE tag is taken as DER; anything else, empty input included,
  // is read as PEM and so raises when it holds no certificate.
  if (!bytes.empty() && bytes[0] == kDerSequence) return ByteArray(bytes.begin(), bytes.end());
  return LoadCertificatePem(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace varo::ua
