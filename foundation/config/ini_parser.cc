/*
 * Reads INI text into a default section and a list of named sections, with values that may run
 * over several indented lines. IniFile::read loads the file and parse hands its text to a
 * single-use IniReader, which checks the encoding, splits the text and feeds it line by line
 * through read_line. The values gather as lists of parts and are joined only after the last line.
 * Malformed setting lines are collected and reported together, while bad encoding, duplicates and
 * a setting before any header stop the reading at once.
 */
#include "foundation/config/ini_parser.h"

#include <fmt/format.h>

#include <deque>
#include <set>
#include <utility>

#include "foundation/config/text_file.h"
#include "foundation/utf8.h"

namespace bedrune {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Byte length of the whitespace character that starts at s[i], or 0. The
// text is valid UTF-8 (checked before the lines are read).
size_t space_at(std::string_view s, size_t i) {
  size_t next = i;
  const std::optional<char32_t> c = decode_utf8(s, next);
  return c && is_space(*c) ? next - i : 0;
}

// Byte length of the whitespace character that ends at s[end - 1], or 0.
size_t space_before(std::string_view s, size_t end) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, then requires the
  // character found there to end exactly at `end`. For the bytes C2 A0 with `end` 2, `start` moves
  // from 1 to 0 and the result is 2. `end` must be above 0.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return space_at(s, start) == end - start ? end - start : 0;
}

std::string_view lstrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

// The strip functions return views into their argument and copy nothing.
std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

// Number of whitespace characters (not bytes) at the start of `s`.
size_t indent_of(std::string_view s) {
  size_t chars = 0;
  // A tab counts as one character, and so does the three-byte U+3000, so indents compare by
  // characters and not by display width.
  for (size_t i = 0, n; i < s.size() && (n = space_at(s, i)) != 0; i += n) ++chars;
  return chars;
}

// A line of the file for an error message: quoted, control bytes escaped,
// long lines shortened.
std::string quote_line(std::string_view line) {
  // The limit counts bytes of the input before escaping, so the quoted text can be longer than
  // this.
  constexpr size_t kMax = 200;
  std::string out = "'";
  for (size_t i = 0; i < line.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  out += line.size() > kMax ? "'..." : "'";
  return out;
}

// The text is a view into the buffer given to run, which must stay alive while lines are in use.
struct Line {
  int number;
  std::string_view text;  // without its line end
};

// Splits at "\n", "\r\n" and "\r".
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  int number = 1;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back({number, text.substr(start)});
      break;
    }
    lines.push_back({number++, text.substr(start, end - start)});
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace

IniParseError::IniParseError(Reason reason, std::string filename, std::vector<int> lines,
                             const std::string& message, std::source_location where)
    : ValueError(message, nullptr, where),
      reason_(reason),
      filename_(std::move(filename)),
      lines_(std::move(lines)) {}

// Keys are folded both when stored and when looked up, and the two must stay alike or lookups
// miss. Only ASCII letters change; other bytes are kept.
std::string fold_key(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return folded;
}

// One pass over the lines of a file, with the reader's state.
class IniReader {
 public:
  IniReader(const std::string& filename, const std::string& default_section)
      : filename_(filename), file_(default_section) {}

  // Call it once per reader: it moves the result out. The encoding check must come first because
  // the whitespace helpers rely on valid UTF-8.
  IniFile run(std::string_view text) {
    check_encoding(text);
    for (const Line& line : split_lines(text)) read_line(line);
    if (!syntax_lines_.empty()) {
      std::string message = fmt::format("Source contains parsing errors: '{}'", filename_);
      std::vector<int> numbers;
      for (const Line& line : syntax_lines_) {
        message += fmt::format("\n\t[line {:2}]: {}", line.number, quote_line(line.text));
        numbers.push_back(line.number);
      }
      throw IniParseError(IniParseError::Reason::kSyntax, filename_, std::move(numbers), message);
    }
    // Values are joined while the sections still sit where they were read, because parts_ is keyed
    // by section address; moving a section first would lose its parts.
    finish(file_.defaults_);
    for (auto& section : sections_) {
      finish(section);
      file_.sections_.push_back(std::move(section));
    }
    return std::move(file_);
  }

 private:
  using Parts = std::map<std::string, std::vector<std::string>>;

  void check_encoding(std::string_view text) {
    const std::optional<size_t> bad = find_invalid_utf8(text);
    if (!bad) return;
    int line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < *bad; ++i) {
      // Counts line ends as split_lines does, with "\r\n" counted once, at its "\n". Reading
      // text[i + 1] stays in bounds because `i` is below the bad byte's position. The reported
      // column counts bytes from 1.
      if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) {
        ++line;
        line_start = i + 1;
      }
    }
    throw IniParseError(
        IniParseError::Reason::kEncoding, filename_, {line},
        fmt::format("'{}' is not valid UTF-8: byte 0x{:02x} at line {}, column {}", filename_,
                    static_cast<unsigned char>(text[*bad]), line, *bad - line_start + 1));
  }

  void read_line(const Line& line) {
    const std::string_view stripped = strip(line.text);
    // Only whole lines are comments: "k = a # b" keeps "a # b" as its value. An indented comment
    // within a value is dropped and the value goes on.
    const bool comment = !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';');
    if (stripped.empty() || comment) {
      // A blank line belongs to the value being read; a comment never does.
      if (!comment && section_ != nullptr && !key_.empty()) parts_[section_][key_].emplace_back();
      return;
    }
    const size_t indent = indent_of(line.text);
    // A line indented deeper than its setting continues the value, even if it looks like a header
    // or a setting: after "k = a", the line "  x = 1" adds "x = 1" to k. indent_ is left alone
    // here, so later lines are still measured against the setting itself.
    if (section_ != nullptr && !key_.empty() && indent > indent_) {
      parts_[section_][key_].emplace_back(stripped);
      return;
    }
    indent_ = indent;
    if (const auto header = section_header(stripped)) {
      open_section(std::string(*header), line);
    } else if (section_ == nullptr) {
      throw IniParseError(IniParseError::Reason::kMissingSectionHeader, filename_, {line.number},
                          fmt::format("File contains no section headers.\nfile: '{}', line: {}\n{}",
                                      filename_, line.number, quote_line(line.text)));
    } else {
      read_setting(stripped, line);
    }
  }

  // The name of a "[name]" line: between the first "[" and the last "]".
  static std::optional<std::string_view> section_header(std::string_view s) {
    if (s.empty() || s[0] != '[') return std::nullopt;
    // "[a]b]" names the section "a]b", and text after the last bracket is ignored. "[]" is no
    // header and is then read as a setting line. Spaces inside the brackets stay part of the name.
    const size_t close = s.rfind(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    return s.substr(1, close - 1);
  }

  void open_section(std::string name, const Line& line) {
    // Without a current key, an indented first setting under the header is read as a setting and
    // not as a continuation.
    key_.clear();
    // The default section may be opened repeatedly, each time adding to the same settings; any
    // other section may appear only once.
    if (name == file_.defaults_.name) {
      section_ = &file_.defaults_;
      return;
    }
    if (!added_sections_.insert(name).second) {
      throw IniParseError(IniParseError::Reason::kDuplicateSection, filename_, {line.number},
                          fmt::format("While reading from '{}' [line {:2}]: section '{}' already "
                                      "exists",
                                      filename_, line.number, name));
    }
    sections_.push_back(IniSection{std::move(name), {}, {}});
    section_ = &sections_.back();
  }

  void read_setting(std::string_view stripped, const Line& line) {
    // The first separator of either kind splits the line, so "a:b=c" is key "a" with value "b=c".
    const size_t separator = stripped.find_first_of("=:");
    if (separator == std::string_view::npos) {
      // Reading goes on after a line without a separator, so one error can list several of them.
      syntax_lines_.push_back(line);
      return;
    }
    std::string key = fold_key(rstrip(stripped.substr(0, separator)));
    if (key.empty()) syntax_lines_.push_back(line);
    // The key is already folded, so "Name" and "name" in one section are duplicates.
    if (!added_keys_.emplace(section_->name, key).second) {
      throw IniParseError(IniParseError::Reason::kDuplicateOption, filename_, {line.number},
                          fmt::format("While reading from '{}' [line {:2}]: option '{}' in "
                                      "section '{}' already exists",
                                      filename_, line.number, key, section_->name));
    }
    // This list keeps the order of the file, which the sorted map of parts does not.
    section_->keys.push_back(key);
    parts_[section_][key] = {std::string(strip(stripped.substr(separator + 1)))};
    key_ = std::move(key);
  }

  // Joins the parts of each value of `section` with "\n", dropping trailing blank lines.
  void finish(IniSection& section) {
    for (auto& [key, parts] : parts_[&section]) {
      std::string value;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) value += '\n';
        value += parts[i];
      }
      // Newlines count as whitespace here, so trailing blank lines vanish while inner ones stay. A
      // setting with nothing after its separator still has an empty first part: "k =" followed by
      // an indented "b" gives "\nb".
      section.values[key] = std::string(rstrip(value));
    }
  }

  // Held by reference, so the name must outlive the reader.
  const std::string& filename_;
  IniFile file_;
  std::deque<IniSection> sections_;  // stable addresses while reading
  IniSection* section_ = nullptr;    // the section being read
  std::string key_;                  // the key whose value continues; empty: none
  size_t indent_ = 0;                // indentation of the last header or setting line
  std::map<const IniSection*, Parts> parts_;
  std::set<std::string> added_sections_;
  std::set<std::pair<std::string, std::string>> added_keys_;
  std::vector<Line> syntax_lines_;
};

IniFile::IniFile(std::string default_section) { defaults_.name = std::move(default_section); }

IniFile IniFile::parse(std::string_view text, const std::string& filename,
                       const std::string& default_section) {
  return IniReader(filename, default_section).run(text);
}

IniFile IniFile::read(const std::string& filename, const std::string& default_section) {
  const std::optional<std::string> text = read_text_file(filename);
  if (!text) return IniFile(default_section);
  // Keys and values are copied into strings of their own, so the result does not depend on `text`
  // after the return.
  return parse(*text, filename, default_section);
}

// Section names must match exactly, and a key missing from a named section is not sought in the
// default one. The pointer refers to text inside this IniFile and is valid only while that text
// remains; an empty value gives a pointer to an empty string, not null.
const std::string* IniFile::find(const std::string& section, const std::string& key) const {
  const IniSection* hit = nullptr;
  if (section == defaults_.name) {
    hit = &defaults_;
  } else {
    for (const IniSection& s : sections_) {
      if (s.name == section) hit = &s;
    }
  }
  if (hit == nullptr) return nullptr;
  const auto it = hit->values.find(fold_key(key));
  return it == hit->values.end() ? nullptr : &it->second;
}

}  // namespace bedrune
