/*
 * Brings the settings of a .env file into the process environment. Loading finds the nearest file,
 * asks trusted_or_warn about it, parses the whole text and then sets the variables, in that order.
 * The parser makes one forward pass with a single cursor; its line counter goes up in one place,
 * where a line end is skipped. The start of the current statement is kept apart from the cursor,
 * for error messages.
 */
#include "agent/settings/dotenv.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "agent/settings/trusted_file.h"
#include "foundation/config/text_file.h"
#include "foundation/errors.h"

namespace velto {

namespace {

// Plain ranges instead of isalpha keep the result independent of the locale and refuse bytes
// outside ASCII.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// A cursor over the text that knows its line, for messages.
class DotenvParser {
 public:
  // Both the text and the file name are referred to, not copied, so they must outlive the parser.
  DotenvParser(std::string_view text, const std::string& filename)
      : text_(text), filename_(filename) {}

  // Each pass handles one blank line, comment or setting. A quoted value may move the cursor over
  // several lines, but read_setting returns at a line end or at the end of the text.
  std::vector<std::pair<std::string, std::string>> run() {
    std::vector<std::pair<std::string, std::string>> settings;
    for (;;) {
      skip_blanks();
      if (at_end()) break;
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      statement_line_ = line_;
      statement_start_ = pos_;
      if (peek() == '#') {
        skip_to_line_end();
        continue;
      }
      settings.push_back(read_setting());
      skip_line_end();
    }
    return settings;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Must not be called at the end of the text; callers test at_end() first.
  char peek() const { return text_[pos_]; }
  bool at_line_end() const { return !at_end() && (peek() == '\n' || peek() == '\r'); }
  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_end() && !at_line_end()) ++pos_;
  }
  void skip_line_end() {
    if (at_end()) return;
    // Steps over the first half of "\r\n", so that the pair counts as one line.
    if (peek() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  // Advances over one character of a quoted value, counting line ends.
  char take() {
    // Line ends inside quotes are normalised: "\r\n" and a lone "\r" both come out as "\n".
    const char c = text_[pos_];
    if (at_line_end()) {
      skip_line_end();
      return c == '\r' ? '\n' : c;
    }
    ++pos_;
    return c;
  }

  [[noreturn]] void fail(const std::string& problem) const {
    std::string_view statement = text_.substr(statement_start_);
    statement = statement.substr(0, statement.find_first_of("\r\n"));
    throw bedrune::ValueError(
        fmt::format("{}, line {}: {}: {:.200}", filename_, statement_line_, problem, statement));
  }

  std::pair<std::string, std::string> read_setting() {
    // The blank after the word is required, so export=1 sets a variable named export.
    if (text_.substr(pos_, 7) == "export " || text_.substr(pos_, 7) == "export\t") {
      pos_ += 7;
      skip_blanks();
    }
    const size_t name_start = pos_;
    if (!at_end() && is_name_start(peek())) {
      while (!at_end() && is_name_char(peek())) ++pos_;
    }
    std::string name(text_.substr(name_start, pos_ - name_start));
    if (name.empty()) fail("expected a variable name");
    skip_blanks();
    if (at_end() || peek() != '=') fail("expected '=' after " + name);
    ++pos_;
    skip_blanks();
    std::string value;
    if (!at_end() && (peek() == '\'' || peek() == '"')) {
      value = read_quoted();
      skip_blanks();
      // Unlike in an unquoted value, the "#" needs no blank before it here.
      if (!at_end() && peek() == '#') skip_to_line_end();
      if (!at_end() && !at_line_end()) fail("unexpected text after the closing quote");
    } else {
      value = read_unquoted();
    }
    // setenv takes C strings, so a NUL would silently cut the value short.
    if (value.find('\0') != std::string::npos) fail("a value holds a NUL character");
    return {std::move(name), std::move(value)};
  }

  std::string read_quoted() {
    const char quote = text_[pos_++];
    std::string value;
    while (!at_end() && peek() != quote) {
      char c = take();
      if (quote == '"' && c == '\\' && !at_end()) {
        const char next = peek();
        const char* escaped = nullptr;
        switch (next) {
          case '\\':
            escaped = "\\";
            break;
          case '"':
            escaped = "\"";
            break;
          case '$':
            escaped = "$";
            break;
          case 'n':
            escaped = "\n";
            break;
          case 't':
            escaped = "\t";
            break;
          case 'r':
            escaped = "\r";
            break;
        }
        if (escaped != nullptr) {
          ++pos_;
          c = *escaped;
        }
      }
      value += c;
    }
    if (at_end()) fail(fmt::format("no closing {} quote", quote));
    ++pos_;
    return value;
  }

  std::string read_unquoted() {
    const size_t start = pos_;
    skip_to_line_end();
    std::string_view value = text_.substr(start, pos_ - start);
    // A "#" counts as a comment after a blank: a#b #c is cut at the second "#" and then trimmed to
    // a#b.
    for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = value.substr(0, i);
        break;
      }
    }
    // With nothing but blanks, or nothing at all, after "=", the value is the empty string.
    const size_t end = value.find_last_not_of(" \t");
    return std::string(end == std::string_view::npos ? std::string_view()
                                                     : value.substr(0, end + 1));
  }

  std::string_view text_;
  const std::string& filename_;
  size_t pos_ = 0;
  int line_ = 1;
  int statement_line_ = 1;
  size_t statement_start_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text,
                                                              const std::string& filename) {
  return DotenvParser(text, filename).run();
}

std::optional<std::string> find_dotenv(const std::string& start_dir) {
  struct stat st {};
  // Checked up front, because the walk below would pass over a missing directory and carry on with
  // its ancestors.
  if (::stat(start_dir.c_str(), &st) != 0) {
    throw bedrune::os_error("Cannot search for a .env file from " + start_dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    throw bedrune::os_error("Cannot search for a .env file from " + start_dir, ENOTDIR);
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start_dir, ec).lexically_normal();
  if (ec) throw bedrune::os_error("Cannot search for a .env file from " + start_dir, ec.value());
  // A trailing slash leaves an empty last component; without this, the first step up from /a/b/
  // would give /a/b and search it twice.
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  for (;;) {
    const std::filesystem::path candidate = dir / ".env";
    // stat follows symbolic links, so a link to a regular file counts, while a directory named
    // .env is passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate.string();
    if (dir == dir.root_path() || !dir.has_parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<std::string> load_dotenv(const std::string& start_dir) {
  const std::optional<std::string> path = find_dotenv(start_dir);
  // When the nearest file is refused, the search does not go on to one further up.
  if (!path || !trusted_or_warn(".env file", *path)) return std::nullopt;
  int open_errno = 0;
  const std::optional<std::string> text = bedrune::read_text_file(*path, &open_errno);
  if (!text) throw bedrune::os_error("Cannot open " + *path, open_errno);
  // Parsing ends before the first setenv, so a syntax error leaves the environment unchanged.
  const auto settings = parse_dotenv(*text, *path);
  // Names set before this file was read keep their values; within the file
  // the last assignment of a name wins.
  std::set<std::string> preset;
  // Needs a pass of its own: if tested while setting, the A=1 of a file with A=1 and then A=2
  // would look preset and block the 2. A variable set to the empty string counts as preset too.
  for (const auto& [name, value] : settings) {
    if (std::getenv(name.c_str()) != nullptr) preset.insert(name);
  }
  for (const auto& [name, value] : settings) {
    if (preset.count(name) == 0 && ::setenv(name.c_str(), value.c_str(), 1) != 0) {
      throw bedrune::os_error("Cannot set " + name + " from " + *path, errno);
    }
  }
  return path;
}

}  // namespace velto
