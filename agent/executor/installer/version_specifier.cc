/*
 * Scans version text by position and rewrites it in normal form. Scanner's piece methods take a
 * position and return where the piece ends, so a version is read by chaining them in grammar
 * order; an optional piece that is absent returns the position it was given. Given a Parts, they
 * also record what they read. match_specifier() and parse_single_specifier() need only the ends
 * and pass null, while canonical_version() rebuilds the text from the recorded parts.
 */
#include "agent/executor/installer/version_specifier.h"

#include <vector>

namespace velto {

namespace {

// Takes an int because Scanner::at() gives -1 past the end. Python counts 0x1c to 0x1f as white
// space too.
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
bool is_alnum(int c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z'); }

// The parts of a version, filled while scanning it.
struct Parts {
  std::string epoch;
  std::vector<std::string> release;
  std::optional<std::pair<std::string, std::string>> pre;  // letters, number
  std::optional<std::string> post, dev;                    // number
  std::optional<std::string> local;
};

// Scans the pieces of the version grammar, each a greedy, optional group as
// in the PEP 440 regular expressions; each returns where the piece ends.
class Scanner {
 public:
  Scanner(std::string_view s, Parts* parts) : s_(s), parts_(parts) {}

  // The -1 past the end fails every character class, so the scanning loops need no length check.
  // The cast stops bytes from 0x80 up from turning negative and looking like the end.
  int at(size_t p) const { return p < s_.size() ? static_cast<unsigned char>(s_[p]) : -1; }
  size_t spaces(size_t p) const {
    while (is_space(at(p))) ++p;
    return p;
  }
  size_t digits(size_t p) const {
    while (is_digit(at(p))) ++p;
    return p;
  }
  size_t sep(size_t p) const { return at(p) == '-' || at(p) == '_' || at(p) == '.' ? p + 1 : p; }
  // The first of `words` at p, ignoring case.
  std::optional<std::string_view> word(size_t p,
                                       std::initializer_list<std::string_view> words) const {
    // The first fit wins, so callers must list a word before its own beginnings: "alpha" before
    // "a", "preview" before "pre".
    for (auto w : words) {
      bool hit = p + w.size() <= s_.size();
      for (size_t i = 0; hit && i < w.size(); ++i) hit = lower(at(p + i)) == w[i];
      if (hit) return w;
    }
    return std::nullopt;
  }
  std::string text(size_t from, size_t to) const { return std::string(s_.substr(from, to - from)); }

  size_t epoch(size_t p) {
    size_t e = digits(p);
    // Digits without a "!" after them are the start of the release, so nothing is taken.
    if (e == p || at(e) != '!') return p;
    if (parts_) parts_->epoch = text(p, e);
    return e + 1;
  }
  std::optional<size_t> release(size_t p, int min_parts) {
    if (!is_digit(at(p))) return std::nullopt;
    std::vector<std::string> numbers;
    size_t e = digits(p);
    numbers.push_back(text(p, e));
    // A dot is taken only with a digit after it, which leaves ".*" or ".dev1" to be read next.
    while (at(e) == '.' && is_digit(at(e + 1))) {
      size_t next = digits(e + 1);
      numbers.push_back(text(e + 1, next));
      e = next;
    }
    if (static_cast<int>(numbers.size()) < min_parts) return std::nullopt;
    if (parts_) parts_->release = numbers;
    return e;
  }
  size_t pre(size_t p) {
    size_t q = sep(p);
    auto w = word(q, {"alpha", "beta", "preview", "pre", "a", "b", "c", "rc"});
    // Returning p rather than q gives the separator back: in "1.0.dev1" the dot belongs to dev().
    if (!w) return p;
    size_t n = sep(q + w->size());
    size_t e = digits(n);
    // The number may be empty, as in "1.0a"; canonical_version() writes it as 0.
    if (parts_) parts_->pre = {std::string(*w), text(n, e)};
    return e;
  }
  size_t post(size_t p) {
    // "1.0-1" is the short spelling of "1.0.post1"; the digit must follow the "-" directly.
    if (at(p) == '-' && is_digit(at(p + 1))) {
      size_t e = digits(p + 1);
      if (parts_) parts_->post = text(p + 1, e);
      return e;
    }
    size_t q = sep(p);
    // pre() has to run before this, or "r" would take the first letter of "rc1".
    auto w = word(q, {"post", "rev", "r"});
    if (!w) return p;
    size_t n = sep(q + w->size());
    size_t e = digits(n);
    if (parts_) parts_->post = text(n, e);
    return e;
  }
  size_t dev(size_t p) {
    size_t q = sep(p);
    if (!word(q, {"dev"})) return p;
    size_t n = sep(q + 3);
    size_t e = digits(n);
    if (parts_) parts_->dev = text(n, e);
    return e;
  }
  size_t local(size_t p) {
    if (at(p) != '+' || !is_alnum(at(p + 1))) return p;
    size_t e = p + 1;
    while (is_alnum(at(e))) ++e;
    // A separator needs a letter or digit after it, so "+ab." ends before its last dot.
    while ((at(e) == '-' || at(e) == '_' || at(e) == '.') && is_alnum(at(e + 1))) {
      ++e;
      while (is_alnum(at(e))) ++e;
    }
    if (parts_) parts_->local = text(p + 1, e);
    return e;
  }

  // The version that operator `op` allows, starting at p (white space first).
  std::optional<size_t> version_after(std::string_view op, size_t p) {
    size_t q = spaces(p);
    // "===" takes whatever stands before white space, ";" or ")", even nothing, so its text need
    // not be a version.
    if (op == "===") {
      while (at(q) >= 0 && !is_space(at(q)) && at(q) != ';' && at(q) != ')') ++q;
      return q;
    }
    if (lower(at(q)) == 'v') ++q;
    q = epoch(q);
    // "~=" needs two release parts because the last is dropped to form its prefix; "~=1" is
    // refused.
    auto r = release(q, op == "~=" ? 2 : 1);
    if (!r) return std::nullopt;
    q = *r;
    bool equality = op == "==" || op == "!=";
    if (equality && at(q) == '.' && at(q + 1) == '*') return q + 2;
    q = dev(post(pre(q)));
    // The other operators leave a local part unread, so parse_single_specifier() rejects ">=1.0+x"
    // for its leftover text.
    if (equality) q = local(q);
    return q;
  }

  // A whole version of the PEP 440 grammar (local part included).
  std::optional<size_t> full_version(size_t p) {
    size_t q = p;
    if (lower(at(q)) == 'v') ++q;
    q = epoch(q);
    auto r = release(q, 1);
    if (!r) return std::nullopt;
    return local(dev(post(pre(*r))));
  }

 private:
  std::string_view s_;
  Parts* parts_;
};

constexpr std::string_view OPERATORS[] = {"~=", "==", "!=", "<=", ">=", "<", ">", "==="};

// "007" gives "7"; an empty or all-zero number gives "0".
std::string strip_zeros(const std::string& number) {
  size_t i = number.find_first_not_of('0');
  return i == std::string::npos ? "0" : number.substr(i);
}

}  // namespace

std::optional<size_t> match_specifier(std::string_view text, size_t pos) {
  Scanner scan(text, nullptr);
  // Operators are tried in this order, a failing version falling back to the
  // next operator that fits ("===" after "==").
  for (auto op : OPERATORS) {
    // pos may equal the text's length but not exceed it, or substr throws.
    if (!text.substr(pos).starts_with(op)) continue;
    if (auto end = scan.version_after(op, pos + op.size())) return end;
  }
  return std::nullopt;
}

std::optional<VersionSpecifier> parse_single_specifier(std::string_view text) {
  Scanner scan(text, nullptr);
  size_t start = scan.spaces(0);
  for (auto op : OPERATORS) {
    if (!text.substr(start).starts_with(op)) continue;
    auto end = scan.version_after(op, start + op.size());
    if (!end || scan.spaces(*end) != text.size()) continue;
    size_t version_start = scan.spaces(start + op.size());
    return VersionSpecifier{std::string(op),
                            std::string(text.substr(version_start, *end - version_start))};
  }
  return std::nullopt;
}

// For example "1!2.0-BETA_03.dev+Ubuntu-007" becomes "1!2.0b3.dev0+ubuntu.7". An epoch of zero is
// left out.
std::optional<std::string> canonical_version(std::string_view version, bool strip_trailing_zero) {
  Parts parts;
  Scanner scan(version, &parts);
  size_t start = scan.spaces(0);
  auto end = scan.full_version(start);
  if (!end || scan.spaces(*end) != version.size()) return std::nullopt;

  std::string out;
  if (!parts.epoch.empty() && strip_zeros(parts.epoch) != "0")
    out += strip_zeros(parts.epoch) + "!";
  // When zeros are stripped, "1.0.0" ends as "1", while "1.10" keeps its zero because the dot must
  // match too.
  std::string release;
  for (const auto& n : parts.release) release += (release.empty() ? "" : ".") + strip_zeros(n);
  while (strip_trailing_zero && release.ends_with(".0")) release.resize(release.size() - 2);
  out += release;
  if (parts.pre) {
    std::string letters;
    for (char c : parts.pre->first) letters += static_cast<char>(lower(c));
    if (letters == "alpha") letters = "a";
    if (letters == "beta") letters = "b";
    if (letters == "c" || letters == "pre" || letters == "preview") letters = "rc";
    out += letters + strip_zeros(parts.pre->second.empty() ? "0" : parts.pre->second);
  }
  if (parts.post) out += ".post" + strip_zeros(parts.post->empty() ? "0" : *parts.post);
  if (parts.dev) out += ".dev" + strip_zeros(parts.dev->empty() ? "0" : *parts.dev);
  if (parts.local) {
    out += "+";
    std::string segment;
    bool first = true;
    auto flush = [&] {
      // Only a segment made of digits alone loses its zeros: "007" becomes "7" and "0a" stays.
      bool numeric =
          !segment.empty() && segment.find_first_not_of("0123456789") == std::string::npos;
      out += (first ? "" : ".") + (numeric ? strip_zeros(segment) : segment);
      first = false;
      segment.clear();
    };
    for (char c : *parts.local) {
      if (c == '-' || c == '_' || c == '.') {
        flush();
      } else {
        segment += static_cast<char>(lower(c));
      }
    }
    // No separator follows the last segment, so it is written here.
    flush();
  }
  return out;
}

}  // namespace velto
