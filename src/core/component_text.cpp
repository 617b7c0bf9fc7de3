// SPDX-License-Identifier: MPL-2.0
#include "core/component_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/strings.h"

namespace varo::core {

namespace {

// Every line written ends with CR LF. The reader drops a trailing CR from each line, so text with
// CR LF or with bare LF endings reads back the same.
constexpr std::string_view kEol = "\r\n";
// The count is in UTF-16 units, not bytes. A string of 130 units gives three parts of 64, 64 and 2
// units. A surrogate pair may fall across two parts; the reader collects all units before
// decoding, so the pair still joins.
constexpr std::size_t kRunLength = 64;  // characters of a string per line

// ---------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

std::u16string Utf8ToUtf16(std::string_view aText) {
  // The decoder below reads lead and continuation bytes without checking them. It therefore runs
  // only on text that IsValidUtf8 accepts or that SanitizeUtf8 returns.
  const std::string clean = IsValidUtf8(aText) ? std::string(aText) : SanitizeUtf8(aText);
  std::u16string out;
  // Each UTF-8 sequence of 1 to 4 bytes gives 1 or 2 UTF-16 units, so the byte count is an upper
  // bound for the result.
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    const auto b = static_cast<unsigned char>(clean[i]);
    char32_t cp;
    std::size_t n;
    // The lead byte fixes the sequence length and gives its payload bits; the continuation bytes
    // supply the rest.
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    // Each continuation byte adds its low six bits. For example, C3 A9 gives 0x03 from the lead
    // byte, then (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    i += n;
    // Code points above the BMP become a surrogate pair. U+1F600 gives 0xF600 after the
    // subtraction, so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 =
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Encodes one code point in 1 to 4 bytes, for example 0xE9 as C3 A9. The reader calls it only
// after it has combined surrogate pairs and refused lone surrogates.
void AppendUtf8(std::string& aOut, char32_t aCp) {
  if (aCp < 0x80) {
    aOut.push_back(static_cast<char>(aCp));
  } else if (aCp < 0x800) {
    aOut.push_back(static_cast<char>(0xC0 | (aCp >> 6)));
    aOut.push_back(static_cast<char>(0x80 | (aCp & 0x3F)));
  } else if (aCp < 0x10000) {
    aOut.push_back(static_cast<char>(0xE0 | (aCp >> 12)));
    aOut.push_back(static_cast<char>(0x80 | ((aCp >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCp & 0x3F)));
  } else {
    aOut.push_back(static_cast<char>(0xF0 | (aCp >> 18)));
    aOut.push_back(static_cast<char>(0x80 | ((aCp >> 12) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | ((aCp >> 6) & 0x3F)));
    aOut.push_back(static_cast<char>(0x80 | (aCp & 0x3F)));
  }
}

// ---------------------------------------------------------------------------------------
// Writer

// Quoted runs and #codes for a part of a string (not empty).
std::string EncodeRuns(std::u16string_view aUnits) {
  // Units 32 to 127 other than the apostrophe go inside quoted runs. Every other unit, including
  // the apostrophe, becomes '#' and its decimal code. For example, "It's" is written as
  // 'It'#39's'.
  std::string out;
  bool quoted = false;
  for (char16_t c : aUnits) {
    if (c >= 32 && c <= 127 && c != u'\'') {
      if (!quoted) out.push_back('\'');
      quoted = true;
      out.push_back(static_cast<char>(c));
    } else {
      if (quoted) out.push_back('\'');
      quoted = false;
      out.push_back('#');
      out += UIntToStr(c);
    }
  }
  if (quoted) out.push_back('\'');
  return out;
}

// The lines of a string: one part when it fits on the property line, else parts of 64
// characters each.
std::vector<std::string> StringParts(std::string_view aText) {
  const std::u16string units = Utf8ToUtf16(aText);
  // An empty string is written as '' so that the reader still finds a run. Runs accepts a quoted
  // run with no characters in it.
  if (units.empty()) return {"''"};
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < units.size(); at += kRunLength) {
    parts.push_back(EncodeRuns(std::u16string_view(units).substr(at, kRunLength)));
  }
  return parts;
}

class TWriter {
 public:
  // The output has the form "object <class name>", then the property lines indented one level,
  // then "end". Moving fOut out leaves the writer empty, so each TWriter serves a single Run.
  std::string Run(const TPublished& aObject) {
    fOut += "object ";
    fOut += aObject.Class().Name();
    fOut += kEol;
    Properties(aObject, "", 1, 1);
    fOut += "end";
    fOut += kEol;
    return std::move(fOut);
  }

 private:
  void Line(int aDepth, std::string_view aText) {
    // Indentation is two blanks per depth level. The reader ignores it, because it trims the
    // blanks at both ends of every line.
    fOut.append(static_cast<std::size_t>(aDepth) * 2, ' ');
    fOut += aText;
    fOut += kEol;
  }

  // A string value: on the key line when short, else from the next line one level deeper.
  // aSuffix (")" of a string list) follows the last part.
  void StringLines(int aDepth, const std::string& aLead, std::string_view aText, std::string_view aSuffix) {
    const std::vector<std::string> parts = StringParts(aText);
    // A short string goes on the key line, for example Caption = 'Hello'. A string list passes an
    // empty lead, so each of its strings starts on a line of its own.
    if (parts.size() == 1 && !aLead.empty()) {
      Line(aDepth, aLead + parts[0] + std::string(aSuffix));
      return;
    }
    int depth = aDepth;
    // The key line ends in "= "; the reader trims that trailing blank. It then finds an empty
    // value and takes the string from the following lines.
    if (!aLead.empty()) {
      Line(aDepth, aLead);
      ++depth;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Every part except the last ends with " +", which tells the reader to continue on the next
      // line. The suffix follows only the final part.
      Line(depth, parts[i] + (i + 1 < parts.size() ? " +" : std::string(aSuffix)));
    }
  }

  // aDepth: indentation of the lines; aLevel: 1 for the root object, one more per collection.
  void Properties(const TPublished& aObject, const std::string& aPrefix, int aDepth, int aLevel) {
    // Properties are written in the order the class lists them. A property whose IsStored is false
    // for this object writes no line at all.
    for (const TPublishedProperty* p : aObject.Class().Properties()) {
      if (!p->IsStored(aObject)) continue;
      // aPrefix is non-empty only inside a sub-object. The sub-object's properties then get dotted
      // keys such as "Font.Size" on the owner's own level.
      const std::string key = aPrefix + p->Name();
      const std::string lead = key + " = ";
      switch (p->Kind()) {
        case TPropertyKind::Integer:
          Line(aDepth, lead + IntToStr(p->As<TIntegerAccess>()->get(aObject)));
          break;
        case TPropertyKind::Boolean:
          Line(aDepth, lead + (p->As<TBooleanAccess>()->get(aObject) ? "True" : "False"));
          break;
        case TPropertyKind::Float: {
          const double v = p->As<TFloatAccess>()->get(aObject);
          // A non-finite value is refused here, because ComponentFloatText and the reader's number
          // syntax have no form for it.
          if (!std::isfinite(v))
            throw EVaroError("Cannot write the value of " + key + ": not a finite number");
          Line(aDepth, lead + ComponentFloatText(v));
          break;
        }
        case TPropertyKind::String:
          StringLines(aDepth, lead, p->As<TStringAccess>()->get(aObject), "");
          break;
        case TPropertyKind::Enumeration: {
          const TEnumAccess& a = *p->As<TEnumAccess>();
          const int ordinal = a.get(aObject);
          // The ordinal must index the type's identifier list. Any other value raises, since there
          // would be no name to write.
          if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= a.type->identifiers.size()) {
            throw EVaroError("Cannot write the value of " + key + ": ordinal " + IntToStr(ordinal) + " of " +
                             a.type->name + " has no identifier");
          }
          Line(aDepth, lead + a.type->identifiers[static_cast<std::size_t>(ordinal)]);
          break;
        }
        case TPropertyKind::StringList: {
          const std::vector<std::string> lines = p->As<TStringListAccess>()->get(aObject);
          if (lines.empty()) {
            // An empty list is written as "()" on the key line; this is the only form the reader
            // accepts for an empty list.
            Line(aDepth, key + ".Strings = ()");
            break;
          }
          Line(aDepth, key + ".Strings = (");
          for (std::size_t i = 0; i < lines.size(); ++i) {
            // Each string goes one level deeper than the key. The ")" that closes the list follows
            // the last part of the last string.
            StringLines(aDepth + 1, "", lines[i], i + 1 < lines.size() ? "" : ")");
          }
          break;
        }
        case TPropertyKind::SubObject:
          // A null sub-object contributes nothing. A present one keeps the same depth and level,
          // because it is flattened into dotted keys rather than nested.
          if (const TPublished* sub = p->As<TSubObjectAccess>()->get(aObject)) {
            Properties(*sub, key + ".", aDepth, aLevel);
          }
          break;
        case TPropertyKind::Collection: {
          const TCollectionAccess& a = *p->As<TCollectionAccess>();
          const std::size_t n = a.count(aObject);
          if (n == 0) {
            // An empty collection is written as "<>" on the key line, with no item blocks.
            Line(aDepth, lead + "<>");
            break;
          }
          // aLevel counts collection nesting from 1 at the root. The reader applies the same
          // kMaxDepth limit to its own depth, so any text written here passes the reader's depth
          // check.
          if (aLevel + 1 > kMaxDepth) {
            throw EVaroError("Cannot write " + key + ": collections nested deeper than " +
                             IntToStr(kMaxDepth) + " levels");
          }
          Line(aDepth, lead + "<");
          for (std::size_t i = 0; i < n; ++i) {
            Line(aDepth + 1, "item");
            Properties(a.item(aObject, i), "", aDepth + 2, aLevel + 1);
            // The last item closes with "end>", which also closes the collection. The reader's
            // Body returns true on it.
            Line(aDepth + 1, i + 1 < n ? "end" : "end>");
          }
          break;
        }
        case TPropertyKind::Variant:
          // Variant properties raise in both directions; event properties are skipped silently.
          throw EVaroError("Cannot write " + key + ": variant values have no component text form");
        case TPropertyKind::Event:
          break;
      }
    }
  }

  std::string fOut;
};

// ---------------------------------------------------------------------------------------
// Reader

bool IsIdentStart(char c) {
  // Identifiers are ASCII only: a letter or underscore first, then letters, digits or underscores.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

// Quotes a piece of the input for a message, shortened.
std::string Shown(std::string_view s) {
  // Input longer than 40 characters is cut to its first 40, followed by "...", so that messages
  // stay short.
  constexpr std::size_t kMax = 40;
  if (s.size() > kMax) return "'" + std::string(s.substr(0, kMax)) + "...'";
  return "'" + std::string(s) + "'";
}

// A text split into lines with their numbers; blank lines are skipped, blanks at both ends
// removed. Every line is checked for its length and its characters.
class TLines {
 public:
  // Only a view is kept, so the text must outlive the TLines. ReadComponentText keeps its argument
  // alive for the whole read.
  explicit TLines(std::string_view aText) : fText(aText) {}

  // The next non-blank line, or false at the end of the text.
  bool Next(std::string_view& aLine) {
    while (fPos < fText.size()) {
      // Every raw line is counted, blank ones included, so the number in an error matches the line
      // in the file.
      ++fNumber;
      const std::size_t lf = fText.find('\n', fPos);
      std::string_view raw =
          fText.substr(fPos, lf == std::string_view::npos ? std::string_view::npos : lf - fPos);
      fPos = lf == std::string_view::npos ? fText.size() : lf + 1;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      // The length and character checks run before trimming, so leading indentation counts towards
      // kMaxLineLength.
      if (raw.size() > kMaxLineLength) {
        Fail("line longer than " + IntToStr(static_cast<int64_t>(kMaxLineLength)) + " characters");
      }
      for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        // Only bytes 32 to 127 may appear on a line. A tab (code 9) or any UTF-8 byte fails, which
        // is why the writer encodes non-ASCII text as #codes.
        if (u >= 128) Fail("character code " + IntToStr(u) + " is not 7-bit ASCII");
        if (u < 32) Fail("control character (code " + IntToStr(u) + ")");
      }
      // Only blanks are trimmed; other characters below 32 were already refused above.
      std::size_t b = 0, e = raw.size();
      while (b < e && raw[b] == ' ') ++b;
      while (e > b && raw[e - 1] == ' ') --e;
      if (b == e) continue;
      aLine = raw.substr(b, e - b);
      return true;
    }
    return false;
  }

  std::string_view Expect(std::string_view aWhat) {
    std::string_view line;
    if (!Next(line)) Fail("unexpected end of text, " + std::string(aWhat) + " expected");
    return line;
  }

  [[noreturn]] void Fail(std::string aProblem) const {
    throw EComponentTextError(fNumber > 0 ? fNumber : 1, std::move(aProblem));
  }
  int Number() const { return fNumber; }

 private:
  std::string_view fText;
  std::size_t fPos = 0;
  int fNumber = 0;
};

// Ends the loading of the objects of one body: the sub-objects touched (last first), then
// the object itself. Finish() ends them as complete (an exception from an EndLoad propagates);
// objects not ended when the scope closes are ended as incomplete.
class TLoadScope {
 public:
  // Each object gets exactly one EndLoad: complete from Finish, or incomplete from the destructor.
  // Objects end in reverse order, so sub-objects end before their owner.
  explicit TLoadScope(TPublished& aObject) : fObjects{&aObject} { aObject.BeginLoad(); }
  ~TLoadScope() {
    while (!fObjects.empty()) {
      TPublished* o = fObjects.back();
      fObjects.pop_back();
      // The destructor runs while a read error unwinds the stack. Letting a second exception out
      // of it would terminate the program.
      try {
        o->EndLoad(false);
      } catch (...) {
        // The read already failed; the object only leaves its loading state.
      }
    }
  }
  TLoadScope(const TLoadScope&) = delete;
  TLoadScope& operator=(const TLoadScope&) = delete;

  // Several keys such as Font.Size and Font.Name reach the same sub-object. The search makes sure
  // BeginLoad runs only once for it.
  void Touch(TPublished& aSub) {
    for (TPublished* o : fObjects) {
      if (o == &aSub) return;
    }
    aSub.BeginLoad();
    fObjects.push_back(&aSub);
  }
  void Finish() {
    // Each object is popped before its EndLoad runs. If one EndLoad raises, that object is not
    // ended a second time, and the destructor ends the rest as incomplete.
    while (!fObjects.empty()) {
      TPublished* o = fObjects.back();
      fObjects.pop_back();
      o->EndLoad(true);
    }
  }

 private:
  std::vector<TPublished*> fObjects;  // the object first, then the sub-objects in the order touched
};

class TReader {
 public:
  explicit TReader(std::string_view aText) : fLines(aText) {}

  void Run(TPublished& aObject) {
    const std::string_view header = fLines.Expect("'object' and the class name");
    // The header is split at its first blank, and "object" is matched without regard to case, for
    // example "OBJECT TFoo".
    const std::size_t blank = header.find(' ');
    if (blank == std::string_view::npos || !SameText(header.substr(0, blank), "object")) {
      fLines.Fail("'object' and the class name expected, found " + Shown(header));
    }
    const std::string_view name = TrimLeft(header.substr(blank + 1));
    if (!IsIdentifier(name)) fLines.Fail("class name expected, found " + Shown(name));
    bool known = false;
    // The name may be the object's class or any of its bases, compared without case. Text written
    // for a base class therefore loads into a derived object.
    for (const TPublishedClass* c = &aObject.Class(); c; c = c->Base())
      known = known || SameText(c->Name(), name);
    if (!known) fLines.Fail("class " + aObject.Class().Name() + " expected, found " + Shown(name));

    // Loading begins only after the header has been accepted, so a bad header leaves the object
    // outside its loading state.
    TLoadScope scope(aObject);
    // The root body must close with "end". An "end>" here has no collection to close.
    if (Body(aObject, scope, 1)) fLines.Fail("'end>' outside a collection");
    std::string_view extra;
    // Any non-blank line after the final "end" fails the read.
    if (fLines.Next(extra)) fLines.Fail("text after the final 'end': " + Shown(extra));
    // Finish runs only after the whole text has been accepted; on any earlier failure the scope
    // ends the objects as incomplete.
    scope.Finish();
  }

 private:
  // Reads property lines up to "end" (false) or, in a collection item, "end>" (true).
  bool Body(TPublished& aObject, TLoadScope& aScope, int aDepth) {
    // Each body, whether the root or one collection item, has its own list. A key may therefore
    // appear once per item, and "Font.Size" and "font.size" count as the same key.
    std::vector<std::string> seen;  // keys read for this object, lower case
    for (;;) {
      const std::string_view line = fLines.Expect("'end'");
      if (SameText(line, "end")) return false;
      if (SameText(line, "end>")) return true;
      PropertyLine(aObject, aScope, aDepth, line, seen);
    }
  }

  void PropertyLine(TPublished& aObject, TLoadScope& aScope, int aDepth, std::string_view aLine,
                    std::vector<std::string>& aSeen) {
    // The split is at the first '=', so a string value such as 'a=b' keeps its own '='.
    const std::size_t eq = aLine.find('=');
    if (eq == std::string_view::npos) fLines.Fail("property line or 'end' expected, found " + Shown(aLine));
    const std::string_view key = TrimRight(aLine.substr(0, eq));
    const std::string_view value = TrimLeft(aLine.substr(eq + 1));

    // The key: identifiers joined by dots.
    std::vector<std::string_view> parts;
    // An empty part, as in "Font..Size" or a trailing dot, fails the identifier check.
    for (std::size_t at = 0;;) {
      const std::size_t dot = key.find('.', at);
      const std::string_view part =
          key.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
      if (!IsIdentifier(part)) fLines.Fail("invalid property name " + Shown(key));
      if (parts.size() == static_cast<std::size_t>(kMaxDepth)) {
        fLines.Fail("property name with more than " + IntToStr(kMaxDepth) + " parts");
      }
      parts.push_back(part);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    const std::string lowered = ToLowerAscii(key);
    for (const std::string& s : aSeen) {
      if (s == lowered) fLines.Fail("property " + std::string(key) + " given twice");
    }
    aSeen.push_back(lowered);

    // Walk the sub-objects; a string list takes the last part "Strings".
    TPublished* target = &aObject;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const TPublishedProperty* p = target->Class().Find(parts[i]);
      // The parts are views into key, so pointer arithmetic gives the prefix up to the current
      // part. For "Font.Color.R" at the second part this is "Font.Color".
      const std::string path(
          key.substr(0, static_cast<std::size_t>(parts[i].data() + parts[i].size() - key.data())));
      if (!p) fLines.Fail("unknown property " + path + " (class " + target->Class().Name() + ")");
      if (p->Kind() == TPropertyKind::Event) fLines.Fail("property " + path + " is an event");
      // Here only the declaration is checked. A property the writer skips for this object, because
      // its IsStored is false, is still accepted when it is given.
      if (!p->DeclaredStored()) fLines.Fail("property " + path + " is not stored");
      if (p->ReadOnly()) fLines.Fail("property " + path + " is read only");
      const bool last = i + 1 == parts.size();
      if (p->Kind() == TPropertyKind::StringList) {
        // A string list must be the last part but one, followed by "Strings", as in
        // "Lines.Strings".
        if (i + 2 != parts.size() || !SameText(parts[i + 1], "Strings")) {
          fLines.Fail("string list " + path + " must be given as " + path + ".Strings");
        }
        StringList(*target, *p, path, value);
        return;
      }
      if (p->Kind() == TPropertyKind::SubObject) {
        if (last) fLines.Fail("property " + path + " is an object; its properties take dotted names");
        TPublished* obtained = nullptr;
        // obtain runs through Set, so its errors name the line. Set either runs the call or
        // raises, so obtained is set once Set returns.
        Set(path, value, [&] { obtained = &p->As<TSubObjectAccess>()->obtain(*target); });
        TPublished& sub = *obtained;
        // The sub-object enters its loading state before any of its own properties are set.
        aScope.Touch(sub);
        target = &sub;
        continue;
      }
      if (!last) fLines.Fail("property " + path + " has no sub-properties");
      Value(*target, *p, path, value, aDepth);
    }
  }

  void Value(TPublished& aObject, const TPublishedProperty& aProp, const std::string& aPath,
             std::string_view aValue, int aDepth) {
    const auto expected = [&](std::string_view aWhat) {
      fLines.Fail(std::string(aWhat) + " expected for " + aPath + ", found " + Shown(aValue));
    };
    switch (aProp.Kind()) {
      case TPropertyKind::Integer: {
        // The syntax is checked first and the range second. "+1" is refused as not an integer,
        // while "99999999999999999999" passes the syntax and fails as out of range.
        if (!IsInteger(aValue)) expected("integer");
        const std::optional<int64_t> v = TryStrToInt64(aValue);
        if (!v) OutOfRange(aPath, aValue);
        Set(aPath, aValue, [&] { aProp.As<TIntegerAccess>()->set(aObject, *v); });
        break;
      }
      case TPropertyKind::Boolean: {
        bool v = false;
        // True and False are matched without regard to case.
        if (SameText(aValue, "True")) {
          v = true;
        } else if (!SameText(aValue, "False")) {
          expected("True or False");
        }
        Set(aPath, aValue, [&] { aProp.As<TBooleanAccess>()->set(aObject, v); });
        break;
      }
      case TPropertyKind::Float: {
        // IsFloat takes no exponent and needs digits on both sides of any point, so "1.", ".5" and
        // "1e3" fail. ComponentFloatText never writes an exponent.
        if (!IsFloat(aValue)) expected("number");
        const std::optional<double> v = TryStrToFloat(aValue);
        if (!v || !std::isfinite(*v)) OutOfRange(aPath, aValue);
        Set(aPath, aValue, [&] { aProp.As<TFloatAccess>()->set(aObject, *v); });
        break;
      }
      case TPropertyKind::String: {
        // An empty value means the string starts on the next line, which is the writer's layout
        // for long strings.
        if (!aValue.empty() && aValue[0] != '\'' && aValue[0] != '#') expected("string");
        std::string v = StringValue(aValue, false);
        Set(aPath, aValue, [&] { aProp.As<TStringAccess>()->set(aObject, std::move(v)); });
        break;
      }
      case TPropertyKind::Enumeration: {
        const TEnumAccess& a = *aProp.As<TEnumAccess>();
        if (!IsIdentifier(aValue)) expected("identifier of " + a.type->name);
        // A negative result from OrdinalOf means the identifier is not part of the type.
        const int ordinal = a.type->OrdinalOf(aValue);
        if (ordinal < 0)
          fLines.Fail("unknown identifier " + Shown(aValue) + " of " + a.type->name + " for " + aPath);
        Set(aPath, aValue, [&] { a.set(aObject, ordinal); });
        break;
      }
      case TPropertyKind::Collection:
        Collection(aObject, *aProp.As<TCollectionAccess>(), aPath, aValue, aDepth);
        break;
      case TPropertyKind::Variant:
        // Fail never returns, so this case does not fall through into the cases below.
        fLines.Fail("property " + aPath + " holds a variant, which has no text form");
      case TPropertyKind::StringList:
      case TPropertyKind::SubObject:
      case TPropertyKind::Event:
        break;  // handled by the caller
    }
  }

  // An optional '-' is allowed, then at least one digit. "-" alone fails, while "-0" passes.
  static bool IsInteger(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s) {
      if (!IsDigit(c)) return false;
    }
    return true;
  }

  // For "-1.25" the text before the point, "-1", is checked as an integer and "25" must be all
  // digits.
  static bool IsFloat(std::string_view s) {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos) return IsInteger(s);
    const std::string_view frac = s.substr(dot + 1);
    if (!IsInteger(s.substr(0, dot)) || frac.empty()) return false;
    for (char c : frac) {
      if (!IsDigit(c)) return false;
    }
    return true;
  }

  [[noreturn]] void OutOfRange(const std::string& aPath, std::string_view aValue) {
    fLines.Fail("value " + Shown(aValue) + " out of range for " + aPath);
  }

  // Runs a setter (or makes an item or sub-object); a refusal names the line and the property.
  template <class F>
  void Set(const std::string& aPath, std::string_view aValue, F aSetter) {
    // A range refusal becomes the out-of-range message. An error that already names its line
    // passes through unchanged, and other std::exception errors get the property path in front of
    // their text.
    try {
      aSetter();
    } catch (const EPropertyRangeError&) {
      OutOfRange(aPath, aValue);
    } catch (const EComponentTextError&) {
      throw;
    } catch (const std::exception& e) {
      fLines.Fail(aPath + ": " + e.what());
    }
  }

  // Parses the quoted runs and #codes of one line into aUnits. Returns what follows them
  // (blanks removed): empty, "+" or ")".
  std::string_view Runs(std::string_view aText, std::u16string& aUnits) {
    std::size_t i = 0;
    bool any = false;
    while (i < aText.size()) {
      const char c = aText[i];
      if (c == '\'') {
        ++i;
        for (;;) {
          if (i >= aText.size()) fLines.Fail("unterminated string");
          if (aText[i] == '\'') {
            // Inside quotes, two apostrophes stand for one. A single apostrophe ends the run.
            if (i + 1 < aText.size() && aText[i + 1] == '\'') {
              aUnits.push_back(u'\'');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // TLines has already refused bytes of 128 and above, so each byte here is an ASCII code
          // unit.
          aUnits.push_back(static_cast<char16_t>(static_cast<unsigned char>(aText[i])));
          ++i;
        }
        any = true;
      } else if (c == '#') {
        ++i;
        const std::size_t start = i;
        while (i < aText.size() && IsDigit(aText[i]) && i - start < 6) ++i;
        if (i == start) fLines.Fail("character code expected after '#'");
        unsigned code = 0;
        std::from_chars(aText.data() + start, aText.data() + i, code);
        if (i - start > 5 || code > 0xFFFF) fLines.Fail("character code out of range after '#'");
        aUnits.push_back(static_cast<char16_t>(code));
        any = true;
      } else {
        break;
      }
    }
    // A line must begin with at least one run, so "abc" fails here.
    if (!any) fLines.Fail("string expected, found " + Shown(aText));
    const std::string_view rest = TrimLeft(aText.substr(i));
    // Blanks may separate the last run from "+" or ")", as in "'a' +".
    if (!rest.empty() && rest != "+" && rest != ")")
      fLines.Fail("unexpected " + Shown(rest) + " after a string");
    return rest;
  }

  // A string starting with aFirst (empty: it starts on the next line) and continued over the
  // lines that follow a trailing "+". In a string list the string may end with ")"; *aClosed
  // tells whether it did.
  std::string StringValue(std::string_view aFirst, bool aInList, bool* aClosed = nullptr) {
    std::u16string units;
    std::string_view text = aFirst.empty() ? fLines.Expect("string") : aFirst;
    for (;;) {
      const std::string_view rest = Runs(text, units);
      // Units accumulate across the continued lines before decoding, so a surrogate pair that was
      // split between two parts joins here.
      if (rest == "+") {
        text = fLines.Expect("string after '+'");
        continue;
      }
      if (rest == ")") {
        // ")" is allowed only in a string list, and there it ends the list. StringList always
        // passes aClosed, so the pointer is set whenever aInList is true.
        if (!aInList) fLines.Fail("unexpected ')' after a string");
        *aClosed = true;
      }
      break;
    }
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char16_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        // A valid pair is combined into one code point. D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A lone surrogate is refused, so the string returned always holds whole code points.
        fLines.Fail("unpaired surrogate #" + IntToStr(c) + " in a string");
      } else {
        AppendUtf8(out, c);
      }
    }
    return out;
  }

  void StringList(TPublished& aObject, const TPublishedProperty& aProp, const std::string& aPath,
                  std::string_view aValue) {
    std::vector<std::string> lines;
    // "()" gives an empty list. Otherwise "(" must end the key line, and each string follows on
    // its own lines until one ends with ")".
    if (aValue != "()") {
      if (aValue != "(") fLines.Fail("'(' expected for " + aPath + ", found " + Shown(aValue));
      bool closed = false;
      while (!closed) {
        const std::string_view first = fLines.Expect("string or ')'");
        // Expect returns only non-blank lines, so first[0] exists.
        if (first[0] != '\'' && first[0] != '#')
          fLines.Fail("string expected in " + aPath + ", found " + Shown(first));
        lines.push_back(StringValue(first, true, &closed));
      }
    }
    // The whole list is built first and then set in a single call, which replaces the previous
    // contents.
    Set(aPath, aValue, [&] { aProp.As<TStringListAccess>()->set(aObject, std::move(lines)); });
  }

  void Collection(TPublished& aObject, const TCollectionAccess& aAccess, const std::string& aPath,
                  std::string_view aValue, int aDepth) {
    if (aValue != "<" && aValue != "<>")
      fLines.Fail("'<' expected for " + aPath + ", found " + Shown(aValue));
    // The collection is cleared even for "<>", so after the read it holds exactly the items the
    // text lists.
    Set(aPath, aValue, [&] { aAccess.clear(aObject); });
    if (aValue == "<>") return;
    // aDepth is 1 for the root body and grows by one per collection, which matches the writer's
    // aLevel.
    if (aDepth + 1 > kMaxDepth)
      fLines.Fail("collections nested deeper than " + IntToStr(kMaxDepth) + " levels");
    for (;;) {
      const std::string_view line = fLines.Expect("'item'");
      if (!SameText(line, "item")) fLines.Fail("'item' expected in " + aPath + ", found " + Shown(line));
      TPublished* added = nullptr;
      Set(aPath, aValue, [&] { added = &aAccess.add(aObject); });
      TPublished& item = *added;
      // Each item has its own scope. It ends, complete, after its body and before the next item is
      // added.
      TLoadScope scope(item);
      // Body returns true on "end>", which marks the last item; "end" means another "item"
      // follows.
      const bool last = Body(item, scope, aDepth + 1);
      scope.Finish();
      if (last) return;
    }
  }

  TLines fLines;
};

}  // namespace

EComponentTextError::EComponentTextError(int aLine, std::string aProblem)
    : EVaroError("Line " + IntToStr(aLine) + ": " + aProblem), fLine(aLine), fProblem(std::move(aProblem)) {}

// The result is fixed notation with 18 decimals, rounded from the 16 significant digits of the
// value. For 0.1 the digits are 1000000000000000 and the exponent is -1, giving
// "0.100000000000000000".
std::string ComponentFloatText(double aValue) {
  if (!std::isfinite(aValue)) throw EVaroError("A float that is not finite has no component text form");
  // 16 significant digits first: d.ddddddddddddddde[+-]x
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::scientific, 15);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign is removed here and added back at the end, so the steps between work on the magnitude
  // only.
  const bool negative = sci[0] == '-';
  const std::string_view body = negative ? sci.substr(1) : sci;
  const std::size_t e = body.find('e');
  std::string digits;
  digits += body[0];
  // The leading digit and the 15 after the point form the 16 significant digits, with no point
  // among them.
  digits += body.substr(2, e - 2);
  int exponent = 0;
  // from_chars does not accept a leading '+', so that sign is skipped before the exponent is
  // parsed.
  std::from_chars(body.data() + e + (body[e + 1] == '+' ? 2 : 1), body.data() + body.size(), exponent);
  // Next to the largest double the 16 digits can round beyond it; such a value is cut
  // towards zero instead, so that the text reads back.
  double check = 0;
  // This text is the rounded 16-digit value written as an integer times a power of ten. It lets
  // the code check that the value still fits in a double.
  const std::string sciText = digits + "e" + IntToStr(exponent - 15);
  if (std::from_chars(sciText.data(), sciText.data() + sciText.size(), check).ec ==
          std::errc::result_out_of_range ||
      !std::isfinite(check)) {
    // The digit string is lowered by one in its last place. For the largest double,
    // 1.7976931348623157e308 rounds to 1.797693134862316e308, which overflows, so it becomes
    // 1.797693134862315e308.
    std::size_t i = digits.size();
    while (digits[--i] == '0') digits[i] = '9';
    --digits[i];
  }

  // Digits before the point and 19 after it (the last one for rounding).
  constexpr int kDecimals = 18;
  std::string whole, frac;
  // With exponent e, whole gets e + 1 digits, padded with zeros past the 16th. For 1e20, whole is
  // a 1 followed by 20 zeros.
  if (exponent >= 0) {
    for (int i = 0; i <= exponent; ++i)
      whole += i < static_cast<int>(digits.size()) ? digits[static_cast<std::size_t>(i)] : '0';
    if (exponent + 1 < static_cast<int>(digits.size()))
      frac = digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    // A negative exponent puts -e - 1 zeros before the digits. For 1.5e-3 this gives "00" and then
    // 15 followed by zeros, so the result is 0.0015 padded to 18 decimals.
    whole = "0";
    frac = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // The fraction is cut or padded to 19 digits, and the 19th decides the rounding. Magnitudes
  // below 5e-19 therefore come out as all zeros.
  frac.resize(kDecimals + 1, '0');
  const bool roundUp = frac.back() >= '5';
  frac.pop_back();
  std::string fixed = whole + frac;
  // A carry runs left through any 9s. If every digit is 9, it lengthens the whole part by a
  // leading 1.
  if (roundUp) {
    int i = static_cast<int>(fixed.size()) - 1;
    while (i >= 0 && fixed[static_cast<std::size_t>(i)] == '9') fixed[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      fixed.insert(fixed.begin(), '1');
    } else {
      ++fixed[static_cast<std::size_t>(i)];
    }
  }
  // The point goes 18 digits from the end of the fixed digits.
  std::string out = fixed.substr(0, fixed.size() - kDecimals) + "." + fixed.substr(fixed.size() - kDecimals);
  // The minus sign is added only when some digit is non-zero, so -0.0 and tiny negative values are
  // written without a sign.
  if (negative && out.find_first_not_of("0.") != std::string::npos) out.insert(out.begin(), '-');
  return out;
}

std::string WriteComponentText(const TPublished& aObject) {
  // A new writer is used for each call; its Run hands over the text it built.
  return TWriter().Run(aObject);
}

void ReadComponentText(std::string_view aText, TPublished& aObject) {
  // A failure raises EComponentTextError with a line number. Properties set before the failure are
  // not restored by any step here, and the loaded objects end as incomplete.
  TReader(aText).Run(aObject);
}

void SaveComponentFile(const std::filesystem::path& aFile, const TPublished& aObject,
                       std::optional<unsigned> aMode) {
  // The whole text is built before WriteFileAtomically is called, so a value that cannot be
  // written raises before any file operation starts.
  WriteFileAtomically(aFile, WriteComponentText(aObject), aMode);
}

void LoadComponentFile(const std::filesystem::path& aFile, TPublished& aObject) {
  // Binary mode keeps any CR characters; TLines removes them.
  std::ifstream in(aFile, std::ios::binary);
  // errno is read right after the failed open to give the reason.
  if (!in) throw EVaroError("Cannot open file " + aFile.string() + ": " + std::strerror(errno));
  std::string text;
  char chunk[65536];
  // The last, partial chunk sets the fail state, but gcount is then above zero, so its bytes are
  // still appended.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // The limit is checked before each append, so the text never grows past kMaxComponentFileSize
    // bytes.
    if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxComponentFileSize) {
      throw EVaroError("File " + aFile.string() + " is larger than " + IntToStr(kMaxComponentFileSize) +
                       " bytes");
    }
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // End of file also leaves the stream false; only bad() means that a read really failed.
  if (in.bad()) throw EVaroError("Cannot read file " + aFile.string());
  ReadComponentText(text, aObject);
}

}  // namespace varo::core
