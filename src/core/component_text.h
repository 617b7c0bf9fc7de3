// SPDX-License-Identifier: MPL-2.0
// The component text format: the published properties of an object (published.h) as 7-bit
// ASCII text with CR LF line ends. It is the format of the clients' SaveToStream and of the
// explorer's data file.
//
//   object TOPCExplorerData            the word "object" and the class name
//     left = -99999                     integer
//     AutoConnect = False               Boolean: True or False; enumeration: the identifier
//     DeadBand = 2.500000000000000000   float: 16 significant digits, 18 after the point (so a
//                                       magnitude below 1e-8 keeps fewer digits than a float has,
//                                       and one below 5e-19 reads back as 0)
//     Caption = 'abc'#39'def'           string: quoted runs of codes 32..127 except the quote,
//                                       every other UTF-16 code as #decimal; '' when empty
//     Server.Params.Strings = (         string list: one string per line, ")" after the last
//       'ua-user='
//       'ua-pass=')
//     ServerList = <                    collection: "item" ... "end", ">" after the last end;
//       item                            an empty one is <>
//         Server.ServerName = 'x'       a property of a sub-object: dotted key
//       end>
//   end
//
// Lines are indented by two blanks per level. A string longer than 64 characters starts on
// the next line, one level deeper, and continues after every 64 characters with " +" at the
// end of the line. Only stored properties (TPublishedProperty::IsStored) are written.
//
// The reader accepts this syntax and nothing else. Leading and trailing blanks, blank lines,
// LF line ends and the case of names, identifiers and keywords are not significant, and a
// quoted run may hold '' for a quote. Any other deviation, a property path the class does not
// have, a value of the wrong kind or out of range, a read-only or not-stored property, or a
// property given twice for one object is refused with EComponentTextError naming the line.
// The reader is bounded: lines longer than kMaxLineLength, collections nested deeper than
// kMaxDepth and keys of more than kMaxDepth parts are refused; nothing is allocated in
// advance by a number read from the text. A collection is cleared before its items are read;
// items and values read before an error stay in the object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/published.h"
#include "platform/error.h"

namespace varo::core {

inline constexpr std::size_t kMaxLineLength = 4096;
inline constexpr int kMaxDepth = 32;
// Largest file LoadComponentFile reads.
inline constexpr std::uintmax_t kMaxComponentFileSize = 16u * 1024 * 1024;

// A text the reader refuses. what() is "Line <n>: <problem>".
class EComponentTextError : public EVaroError {
 public:
  EComponentTextError(int aLine, std::string aProblem);
  int Line() const { return fLine; }
  const std::string& Problem() const { return fProblem; }

 private:
  int fLine;
  std::string fProblem;
};

// The object as component text. Raises EVaroError for what the format cannot hold: a
// non-finite float, an enumeration ordinal without identifier, a stored variant property,
// collections nested deeper than kMaxDepth. Invalid UTF-8 in a string is written as U+FFFD.
std::string WriteComponentText(const TPublished& aObject);

// Reads component text into aObject; the text's class must be aObject's class or one of its
// base classes.
void ReadComponentText(std::string_view aText, TPublished& aObject);

// Writes the object to a file, replacing it atomically (WriteFileAtomically of
// platform/atomic_file.h: the old file survives any failure). aMode: the file's permission
// bits; without it a replaced file keeps its bits. Raises EVaroError naming the file on failure.
void SaveComponentFile(const std::filesystem::path& aFile, const TPublished& aObject,
                       std::optional<unsigned> aMode = std::nullopt);
// Reads a file written by SaveComponentFile. Raises EVaroError when the file cannot be read
// or is larger than kMaxComponentFileSize, EComponentTextError when its text is refused.
void LoadComponentFile(const std::filesystem::path& aFile, TPublished& aObject);

// The float text of the format (for example 0.500000000000000000); raises EVaroError for NaN
// and infinities.
std::string ComponentFloatText(double aValue);

}  // namespace varo::core
