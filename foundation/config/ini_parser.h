// Reader of the INI dialect of the configuration file.
//
// The dialect:
//  - "[name]" opens a section; the name is everything between the first "["
//    and the last "]" of the (stripped) line, case-sensitive, spaces kept.
//  - "key = value" or "key: value": the first "=" or ":" separates key and
//    value; both are stripped of whitespace; keys are folded to lower case.
//  - Lines whose first non-blank character is "#" or ";" are comments; there
//    are no trailing comments.
//  - A line indented deeper than the line of its key continues the value; the
//    parts (each stripped) are joined with "\n", blank lines inside a value
//    are kept, blank lines at its end dropped. Comment lines inside a value
//    are skipped.
//  - A line before the first section header, a key line without separator or
//    with an empty key, a key repeated within a section, and a repeated
//    section make the file invalid. The default section may be opened any
//    number of times; its settings are merged, each key still only once.
//  - Values are literal: no interpolation of "%" or "$".
//  - Lines end at "\n", "\r\n" or "\r". The text must be valid UTF-8.
//    Whitespace is what the Unicode database calls whitespace (also the
//    ASCII separators 0x1c-0x1f, NBSP and the like); indentation is counted in
//    characters. Case folding of keys covers the ASCII letters only; other
//    letters are kept as written.
//
// Which error wins when a file has several faults: a line before the first
// section header, a repeated section and a repeated key stop the reading at
// that line; lines that are not settings are collected and reported together
// once the whole file has been read, unless one of the former stops it first.
//
// Thread safety: an IniFile is immutable after reading; share it freely.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"

namespace bedrune {

// The file is not valid in the dialect. what() names the file and each
// offending line with its text.
class IniParseError : public ValueError {
 public:
  enum class Reason {
    kMissingSectionHeader,  // a setting or other text before the first section header
    kDuplicateSection,      // a section other than the default one opened twice
    kDuplicateOption,       // a key repeated within a section
    kSyntax,                // lines that are neither header, setting nor comment
    kEncoding,              // the text is not valid UTF-8
  };

  IniParseError(Reason reason, std::string filename, std::vector<int> lines,
                const std::string& message,
                std::source_location where = std::source_location::current());

  const char* kind() const noexcept override { return "IniParseError"; }
  Reason reason() const noexcept { return reason_; }
  const std::string& filename() const noexcept { return filename_; }
  // The offending line numbers (1-based), ascending; one for every reason
  // but kSyntax, which lists each bad line.
  const std::vector<int>& lines() const noexcept { return lines_; }

 private:
  Reason reason_;
  std::string filename_;
  std::vector<int> lines_;
};

struct IniSection {
  std::string name;
  // Keys (folded) in the order of their first appearance.
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
};

class IniFile {
 public:
  // An empty file: no sections, an empty default section.
  explicit IniFile(std::string default_section);

  // Parses `text`; `filename` is only used in error messages.
  // IniParseError when the text is not valid in the dialect.
  static IniFile parse(std::string_view text, const std::string& filename,
                       const std::string& default_section);

  // Reads and parses the file. A file that does not exist or cannot be
  // opened (also a directory) gives an empty IniFile; a failure while reading
  // an opened file is an IOError; invalid content an IniParseError.
  static IniFile read(const std::string& filename, const std::string& default_section);

  // The value of `key` (folded here) in `section`, or nullptr. `section` may
  // be the default section's name. The pointer lives as long as this object.
  const std::string* find(const std::string& section, const std::string& key) const;

  const IniSection& default_section() const { return defaults_; }
  // The other sections in file order.
  const std::vector<IniSection>& sections() const { return sections_; }

 private:
  friend class IniReader;
  IniSection defaults_;
  std::vector<IniSection> sections_;
};

// Folds a key as the reader does (ASCII lower case).
std::string fold_key(std::string_view key);

}  // namespace bedrune
