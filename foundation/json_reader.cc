// loads(): a reader with the grammar, the decisions and the error messages
// of Python's json.loads (its C scanner), over UTF-8 text.
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <unordered_map>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"
#include "foundation/utf8.h"

namespace bedrune {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The four whitespace characters of JSON; others, such as a form feed, are not skipped and end in
// an error.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader over one text. Each value method takes pos by reference at the value's
// first byte and leaves it just past the last, without skipping trailing whitespace; that is left
// to the caller. Positions are byte offsets until fail() converts them. The text is not copied and
// must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json document() {
    // Checked once up front, so the string code can copy raw bytes without validating them again.
    if (const auto bad = find_invalid_utf8(s_)) fail("Invalid UTF-8 byte", *bad);
    if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    size_t pos = skip_whitespace(0);
    Json value = scan(pos, 0);
    pos = skip_whitespace(pos);
    if (pos != s_.size()) fail("Extra data", pos);
    // Values json.loads would keep but Json cannot hold fail only once the
    // whole text has been read, so that every error json.loads reports is
    // reported alike.
    if (deferred_) fail(deferred_->message, deferred_->pos);
    return value;
  }

 private:
  struct Deferred {
    const char* message;
    size_t pos;
  };

  // "<msg>: line L column C (char N)", L, C and N counted in code points.
  [[noreturn]] void fail(std::string_view message, size_t pos) const {
    size_t chars = 0, line = 1, line_start = 0;
    for (size_t i = 0; i < pos && i < s_.size(); ++i) {
      // Continuation bytes (10xxxxxx) belong to a character already counted.
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) == 0x80) continue;
      ++chars;
      if (s_[i] == '\n') ++line, line_start = chars;
    }
    throw ValueError(fmt::format("{}: line {} column {} (char {})", message, line,
                                 chars - line_start + 1, chars));
  }

  void defer(const char* message, size_t pos) {
    // Reading runs from left to right, so keeping the first one reports the earliest position.
    if (!deferred_) deferred_ = Deferred{message, pos};
  }

  size_t skip_whitespace(size_t pos) const {
    while (pos < s_.size() && is_whitespace(s_[pos])) ++pos;
    return pos;
  }

  bool at(size_t pos, char c) const { return pos < s_.size() && s_[pos] == c; }

  // The value starting at `pos`; `pos` is advanced past it.
  Json scan(size_t& pos, int depth) {
    if (pos >= s_.size()) fail("Expecting value", pos);
    const std::string_view rest = s_.substr(pos);
    switch (s_[pos]) {
      case '"':
        return string(pos);
      case '{':
        return object(pos, depth + 1);
      case '[':
        return array(pos, depth + 1);
    }
    static constexpr std::pair<std::string_view, double> kConstants[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()}};
    // Matches a prefix only: in "nullx" the value ends before the x, which the caller then reports
    // as extra data or a missing delimiter.
    if (rest.starts_with("null")) return pos += 4, Json(nullptr);
    if (rest.starts_with("true")) return pos += 4, Json(true);
    if (rest.starts_with("false")) return pos += 5, Json(false);
    // Must come before number(), which would take the "-" of "-Infinity" and fail for want of a
    // digit.
    for (const auto& [name, value] : kConstants) {
      if (rest.starts_with(name)) return pos += name.size(), Json(value);
    }
    // Takes everything else too: a character that starts no value gets its "Expecting value"
    // there.
    return number(pos);
  }

  // The outermost container has depth 1, so exactly MAX_JSON_DEPTH nested levels pass. Each level
  // costs a few stack frames, and this limit bounds the recursion.
  void check_depth(size_t pos, int depth) const {
    if (depth > MAX_JSON_DEPTH) {
      fail(fmt::format("Nesting deeper than {} levels", MAX_JSON_DEPTH), pos);
    }
  }

  Json object(size_t& pos, int depth) {
    check_depth(pos, depth);
    Json result = Json::object();
    std::unordered_map<std::string, size_t> index;
    pos = skip_whitespace(pos + 1);
    if (at(pos, '}')) return ++pos, result;
    while (true) {
      // Also reached after a comma, so a trailing comma as in {"a":1,} fails at the closing brace.
      if (!at(pos, '"')) fail("Expecting property name enclosed in double quotes", pos);
      std::string key = string(pos);
      pos = skip_whitespace(pos);
      if (!at(pos, ':')) fail("Expecting ':' delimiter", pos);
      pos = skip_whitespace(pos + 1);
      Json value = scan(pos, depth);
      set_member(result.get_ref<Json::object_t&>(), index, std::move(key), std::move(value));
      pos = skip_whitespace(pos);
      if (at(pos, '}')) return ++pos, result;
      if (!at(pos, ',')) fail("Expecting ',' delimiter", pos);
      pos = skip_whitespace(pos + 1);
    }
  }

  // A repeated name keeps its first position and takes the last value.
  // Names are looked up in `index` (name -> position) once the object has
  // grown past a few members, so that reading stays linear.
  static void set_member(Json::object_t& members, std::unordered_map<std::string, size_t>& index,
                         std::string key, Json value) {
    constexpr size_t kLinearSearchLimit = 16;
    // The 17th member is about to be added, so the first 16 are indexed now. If that name turns
    // out to be a repeat, the size stays 16 and this runs again, harmlessly, because emplace keeps
    // existing entries.
    if (members.size() == kLinearSearchLimit) {
      for (size_t i = 0; i < members.size(); ++i) index.emplace(members.begin()[i].first, i);
    }
    if (members.size() < kLinearSearchLimit) {
      for (auto& member : members) {
        if (member.first == key) return void(member.second = std::move(value));
      }
    } else if (const auto found = index.find(key); found != index.end()) {
      return void(members.begin()[found->second].second = std::move(value));
    } else {
      // Records the position the member is about to take, before key is moved from. Positions stay
      // valid because members are only appended.
      index.emplace(key, members.size());
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  Json array(size_t& pos, int depth) {
    check_depth(pos, depth);
    Json result = Json::array();
    pos = skip_whitespace(pos + 1);
    if (at(pos, ']')) return ++pos, result;
    while (true) {
      // A trailing comma brings scan() to the "]", which fails with "Expecting value".
      result.push_back(scan(pos, depth));
      pos = skip_whitespace(pos);
      if (at(pos, ']')) return ++pos, result;
      if (!at(pos, ',')) fail("Expecting ',' delimiter", pos);
      pos = skip_whitespace(pos + 1);
    }
  }

  // The code unit of the four hex digits at s_[pos], or -1.
  int hex4(size_t pos) const {
    int unit = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
      // Running off the end counts as a bad digit, so callers need no length check for memory
      // safety.
      const int digit = i < s_.size() ? hex_value(s_[i]) : -1;
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // The text whose opening quotation mark is at `pos`.
  std::string string(size_t& pos) {
    const size_t begin = pos;
    std::string out;
    size_t next = begin + 1;
    while (true) {
      const size_t chunk = next;
      // Bytes of multi-byte characters are 0x80 or above and so cannot be mistaken for a quotation
      // mark or backslash; whole runs are copied unchanged.
      while (next < s_.size() && s_[next] != '"' && s_[next] != '\\') {
        // The cast keeps bytes from 0x80 up from looking negative, and so below 0x20, where char
        // is signed.
        if (static_cast<unsigned char>(s_[next]) < 0x20) fail("Invalid control character at", next);
        ++next;
      }
      out.append(s_, chunk, next - chunk);
      if (next >= s_.size()) fail("Unterminated string starting at", begin);
      if (s_[next] == '"') break;
      const size_t backslash = next++;
      if (next >= s_.size()) fail("Unterminated string starting at", begin);
      const char escape = s_[next++];
      if (escape != 'u') {
        // Parallel tables: the character at an index in kFrom stands for the one at the same index
        // in kTo, so "n" at index 5 gives a newline.
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        const size_t which = kFrom.find(escape);
        if (which == std::string_view::npos) fail("Invalid \\escape", backslash);
        out += kTo[which];
        continue;
      }
      // A \u escape is reported at its "u". It needs a character after its
      // four digits, as in json.loads.
      if (next + 4 >= s_.size()) fail("Invalid \\uXXXX escape", next - 1);
      const int unit = hex4(next);
      if (unit < 0) fail("Invalid \\uXXXX escape", next - 1);
      next += 4;
      // A high surrogate joins with a low one right after it. If the next escape is valid but no
      // low surrogate, next is not advanced, so the loop reads that escape again on its own.
      if (unit >= 0xD800 && unit <= 0xDBFF && next + 6 < s_.size() && s_[next] == '\\' &&
          s_[next + 1] == 'u') {
        const int low = hex4(next + 2);
        if (low < 0) fail("Invalid \\uXXXX escape", next + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                               (static_cast<char32_t>(low) - 0xDC00));
          next += 6;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        // Nothing is appended for it; the incomplete text does no harm, since document() fails
        // before returning it.
        defer("Lone surrogate in \\uXXXX escape", backslash);
        continue;
      }
      append_utf8(out, static_cast<char32_t>(unit));
    }
    pos = next + 1;
    return out;
  }

  // Takes the longest valid number and leaves the rest to the caller: "01" reads as 0, and "1." or
  // "1e+" as 1, so the leftover characters cause the error.
  Json number(size_t& pos) {
    const size_t start = pos;
    size_t i = pos;
    if (at(i, '-')) ++i;
    if (at(i, '0')) {
      ++i;
    } else if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
      while (i < s_.size() && is_digit(s_[i])) ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (at(i, '.') && i + 1 < s_.size() && is_digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < s_.size() && is_digit(s_[i])) ++i;
    }
    if (at(i, 'e') || at(i, 'E')) {
      // Looks ahead with j and moves i only once a digit is found, so an "e" without an exponent
      // stays unread.
      size_t j = i + 1;
      if (at(j, '+') || at(j, '-')) ++j;
      if (j < s_.size() && is_digit(s_[j])) {
        while (j < s_.size() && is_digit(s_[j])) ++j;
        is_float = true;
        i = j;
      }
    }
    pos = i;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    if (is_float) return Json(to_double(first, last));
    int64_t integer = 0;
    // Signed is tried first, so unsigned is used just for values above the int64_t range, such as
    // 9223372036854775808.
    if (std::from_chars(first, last, integer).ec == std::errc()) return Json(integer);
    uint64_t unsigned_integer = 0;
    if (*first != '-' && std::from_chars(first, last, unsigned_integer).ec == std::errc()) {
      return Json(unsigned_integer);
    }
    // A placeholder null lets reading go on, so a later syntax error is still reported instead of
    // this one.
    defer("Integer out of the 64-bit range", start);
    return Json(nullptr);
  }

  // The nearest double; beyond its range infinity or zero, as float() does.
  static double to_double(const char* first, const char* last) {
    double value = 0;
    // On a range error from_chars does not say whether the value was too large or too small, so
    // the code below works it out from the digits.
    if (std::from_chars(first, last, value).ec == std::errc()) return value;
    const bool negative = *first == '-';
    const char* p = first + (negative ? 1 : 0);
    // The decimal exponent of the first significant digit tells overflow
    // from underflow.
    long magnitude = 0;
    while (p < last && is_digit(*p)) magnitude += (*p++ != '0' || magnitude > 0) ? 1 : 0;
    if (p < last && *p == '.') {
      // Leading zeros of the fraction lower the magnitude: 0.001 gives -2, while 123.4 keeps the 3
      // from its integer part.
      for (++p; p < last && is_digit(*p); ++p) {
        if (magnitude > 0) continue;
        if (*p != '0') break;
        --magnitude;
      }
      while (p < last && is_digit(*p)) ++p;
    }
    // Read as int, so that magnitude + exponent cannot overflow; an exponent
    // beyond int decides alone.
    int exponent = 0;
    if (p < last) {
      // p is at the "e", and number() made sure a digit or a signed digit follows. from_chars
      // takes a "-" but no "+", so the plus is skipped.
      const char* digits = p + 1 + (p[1] == '+' ? 1 : 0);
      if (std::from_chars(digits, last, exponent).ec != std::errc()) {
        exponent =
            *digits == '-' ? -std::numeric_limits<int>::max() : std::numeric_limits<int>::max();
      }
    }
    // 123e400 gives 3 + 400, so infinity; 0.001e-400 gives -2 - 400, so zero. The sign is kept,
    // also on zero.
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }

  std::string_view s_;
  std::optional<Deferred> deferred_;
};

}  // namespace

// Each call needs a fresh Reader, because a deferred error stays set.
Json loads(std::string_view text) { return Reader(text).document(); }

}  // namespace bedrune
