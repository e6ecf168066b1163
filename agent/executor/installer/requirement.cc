/*
 * Turns a PEP 508 requirement text into its parts and writes them back in one normal form.
 * Requirement::parse drives a single Tokenizer from left to right: name, extras, then either a URL
 * or version specifiers, then an optional marker, with each helper consuming the tokens it
 * recognises. Grammar errors are thrown at once through syntax_error, while the URL, the single
 * specifiers and the marker's normal form are dealt with only after the whole text has been read.
 * Marker values differ in that their escapes are decoded during parsing. No state outlives a call.
 */
#include "agent/executor/installer/requirement.h"

#include <algorithm>
#include <array>
#include <set>

#include "agent/executor/installer/version_specifier.h"
#include "foundation/utf8.h"

namespace velto {

namespace {

// Word characters for the boundary tests. Bytes from 0x80 up count, so a UTF-8 sequence continues
// a word instead of ending it.
bool is_word(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c >= 0x80;
}

// Raised at the place where the text stopped making sense; the message
// shows the text with that place marked.
[[noreturn]] void syntax_error(std::string_view source, const std::string& message, size_t start,
                               size_t end) {
  // For "foo (>=1" with the span 4 to 8, the last line holds, after its indent, four spaces, four
  // tildes under "(>=1" and the caret just past the end. Start must not exceed end, or the
  // subtraction would wrap.
  std::string text = message + "\n    " + std::string(source) + "\n    ";
  text += std::string(start, ' ') + std::string(end - start, '~') + "^";
  throw InvalidRequirement(text);
}

// The tokens of the requirement grammar, each matched at a position of the
// source; a match is the length of the token.
class Tokenizer {
 public:
  enum Token {
    WS,
    IDENTIFIER,
    LEFT_BRACKET,
    RIGHT_BRACKET,
    LEFT_PARENTHESIS,
    RIGHT_PARENTHESIS,
    COMMA,
    SEMICOLON,
    AT,
    URL,
    SPECIFIER,
    QUOTED_STRING,
    OP,
    BOOLOP,
    IN,
    NOT,
    VARIABLE,
    END
  };

  // Keeps a view, so the source text must outlive the tokenizer and the views that take() and
  // expect() return.
  explicit Tokenizer(std::string_view source) : s_(source) {}

  size_t position() const { return pos_; }
  std::string_view source() const { return s_; }

  // The length of `token` at the current position, if it is there.
  std::optional<size_t> match(Token token) const {
    size_t p = pos_;
    // Gives -1 past the end, which equals no character, so the cases below can look ahead without
    // a length check; the cast keeps bytes from 0x80 up positive and distinct from it.
    auto ch = [&](size_t i) -> int {
      return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1;
    };
    auto single = [&](char c) -> std::optional<size_t> {
      return ch(p) == c ? std::optional<size_t>(1) : std::nullopt;
    };
    switch (token) {
      case WS: {
        size_t e = p;
        while (ch(e) == ' ' || ch(e) == '\t') ++e;
        return e > p ? std::optional<size_t>(e - p) : std::nullopt;
      }
      case IDENTIFIER: {
        if (!boundary(p) || !(ch(p) >= 0 && is_alnum(static_cast<unsigned char>(ch(p)))))
          return std::nullopt;
        // Greedy, then trimmed: "foo-" is first taken whole, then cut to "foo" since '-' is no
        // word character, while "foo_" stays whole. If no boundary is left, as with a non-ASCII
        // letter right after "foo", there is no match.
        size_t e = p + 1;
        while (ch(e) >= 0 && (is_alnum(static_cast<unsigned char>(ch(e))) || ch(e) == '.' ||
                              ch(e) == '_' || ch(e) == '-'))
          ++e;
        // The identifier must end at a word boundary: give back characters.
        while (e > p && !boundary(e)) --e;
        return e > p ? std::optional<size_t>(e - p) : std::nullopt;
      }
      case LEFT_BRACKET:
        return single('[');
      case RIGHT_BRACKET:
        return single(']');
      case LEFT_PARENTHESIS:
        return single('(');
      case RIGHT_PARENTHESIS:
        return single(')');
      case COMMA:
        return single(',');
      case SEMICOLON:
        return single(';');
      case AT:
        return single('@');
      case URL: {
        // Runs to the next blank, so a ';' directly after a URL belongs to the URL; a marker needs
        // white space before it.
        size_t e = p;
        while (e < s_.size() && s_[e] != ' ' && s_[e] != '\t') ++e;
        return e > p ? std::optional<size_t>(e - p) : std::nullopt;
      }
      case SPECIFIER: {
        auto e = match_specifier(s_, p);
        return e ? std::optional<size_t>(*e - p) : std::nullopt;
      }
      case QUOTED_STRING: {
        if (ch(p) != '\'' && ch(p) != '"') return std::nullopt;
        // The first quote of the same kind closes the string, even after a backslash; a quote
        // character written inside must be of the other kind.
        size_t close = s_.find(s_[p], p + 1);
        return close == std::string_view::npos ? std::nullopt
                                               : std::optional<size_t>(close + 1 - p);
      }
      case OP: {
        // Longer operators come before their prefixes; with "<" ahead of "<=", the text "<=" would
        // match as "<" and leave "=" behind.
        for (std::string_view op : {"===", "==", "~=", "!=", "<=", ">=", "<", ">"})
          if (s_.substr(p).starts_with(op)) return op.size();
        return std::nullopt;
      }
      case BOOLOP:
        return word(p, {"or", "and"});
      case IN:
        return word(p, {"in"});
      case NOT:
        return word(p, {"not"});
      case VARIABLE:
        return word(
            p, {"python_version", "python_full_version", "os.name", "os_name", "sys.platform",
                "sys_platform", "platform_release", "platform_system", "platform.version",
                "platform_version", "platform.machine", "platform_machine",
                "platform.python_implementation", "platform_python_implementation",
                "python_implementation", "implementation_name", "implementation_version", "extra"});
      case END:
        // Like a regular expression's "$": the end, or a last line end.
        if (p == s_.size() || (p + 1 == s_.size() && s_[p] == '\n')) return 0;
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool check(Token token) const { return match(token).has_value(); }

  // Reads `token` when it is next; the text read, or nullopt.
  std::optional<std::string_view> take(Token token) {
    auto n = match(token);
    if (!n) return std::nullopt;
    auto text = s_.substr(pos_, *n);
    pos_ += *n;
    return text;
  }
  void consume(Token token) { take(token); }

  std::string_view expect(Token token, std::string_view expected) {
    auto text = take(token);
    if (!text) error("Expected " + std::string(expected));
    return *text;
  }

  [[noreturn]] void error(const std::string& message, std::optional<size_t> span_start = {}) const {
    size_t start = span_start.value_or(pos_);
    syntax_error(s_, message, std::min(start, pos_), pos_);
  }

 private:
  static bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  bool boundary(size_t p) const {
    bool before = p > 0 && is_word(static_cast<unsigned char>(s_[p - 1]));
    bool after = p < s_.size() && is_word(static_cast<unsigned char>(s_[p]));
    // True where exactly one side is a word character; beyond either end of the source counts as
    // non-word.
    return before != after;
  }
  // One of `words`, standing between word boundaries.
  std::optional<size_t> word(size_t p, std::initializer_list<std::string_view> words) const {
    // Testing both ends keeps "in" from matching at the start of "install" and "os_name" at the
    // start of "os_names".
    if (!boundary(p)) return std::nullopt;
    for (auto w : words)
      if (s_.substr(p).starts_with(w) && boundary(p + w.size())) return w.size();
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

using T = Tokenizer;

// ---- Markers --------------------------------------------------------------

struct MarkerVar {
  bool variable;  // a marker variable (else a quoted value)
  std::string text;
  std::string serialize() const { return variable ? text : "\"" + text + "\""; }
};

// One element of a flat expression in which operands (ITEM or LIST) and BOOLOPs alternate: two
// operators with three comparisons give five elements. No precedence is applied here; while
// parsing, only parentheses create a LIST.
struct MarkerElem {
  enum Kind { ITEM, LIST, BOOLOP } kind;
  std::array<MarkerVar, 2> vars{};  // ITEM: left and right
  std::string op;                   // ITEM: operator; BOOLOP: "and" or "or"
  std::vector<MarkerElem> list;     // LIST
};

// Appends a code point of a marker value; a surrogate or one beyond
// U+10FFFF is no character.
void append_char(std::string& out, char32_t cp, std::string_view source) {
  // Surrogate halves are rejected even in pairs, because each escape is decoded alone.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    syntax_error(source, "Invalid character escape in marker value", 0, 0);
  bedrune::append_utf8(out, cp);
}

// The value of a quoted marker value, read as a Python string literal.
std::string python_string_value(std::string_view quoted, std::string_view source) {
  auto bad = [&](const char* what) -> void {
    syntax_error(source, std::string("Invalid marker value ") + std::string(quoted) + ": " + what,
                 0, 0);
  };
  // The token has both its quotes, so its length is at least 2 and the subtraction cannot wrap.
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\n' || c == '\r') bad("line end in a string");
    if (c == '\0') bad("null character");
    if (c != '\\') {
      out += c;
      continue;
    }
    // A body can end in a backslash, since the tokenizer closes the string at the quote after it.
    if (++i == body.size()) bad("unterminated string");
    char e = body[i];
    // Reads exactly `digits` digits after the escape letter and leaves i on the last one, so the
    // loop's ++i moves past it; "\x41" gives 4 * 16 + 1 = 65, "A". Eight digits fill char32_t
    // without overflow.
    auto hex = [&](size_t digits) {
      char32_t cp = 0;
      for (size_t k = 1; k <= digits; ++k) {
        if (i + k >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[i + k])))
          bad("truncated escape");
        char h = body[i + k];
        cp = cp * 16 +
             static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                       ? h - '0'
                                       : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
      }
      i += digits;
      append_char(out, cp, source);
    };
    switch (e) {
      // A backslash before a line end joins the lines: neither character reaches the value.
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        hex(2);
        break;
      case 'u':
        hex(4);
        break;
      case 'U':
        hex(8);
        break;
      case 'N':
        bad("named escapes are not supported");
        break;
      default:
        if (e >= '0' && e <= '7') {
          char32_t cp = 0;
          size_t k = 0;
          // Takes up to three octal digits, the first being e itself: "\101" gives 1 * 64 + 0 * 8
          // + 1 = 65, "A". Hence i moves on by k - 1, not k.
          while (k < 3 && i + k < body.size() && body[i + k] >= '0' && body[i + k] <= '7')
            cp = cp * 8 + static_cast<char32_t>(body[i + k++] - '0');
          i += k - 1;
          append_char(out, cp, source);
        } else {
          out += '\\';  // an unknown escape stays as written
          out += e;
        }
    }
  }
  return out;
}

MarkerVar parse_marker_var(T& t) {
  if (auto v = t.take(T::VARIABLE)) {
    std::string name(*v);
    // Dotted spellings become the underscore ones, so "os.name" and "os_name" give the same text;
    // python_implementation is a separate alias and is renamed after that.
    std::replace(name.begin(), name.end(), '.', '_');
    if (name == "python_implementation") name = "platform_python_implementation";
    return {true, name};
  }
  if (auto q = t.take(T::QUOTED_STRING)) return {false, python_string_value(*q, t.source())};
  t.error("Expected a marker variable or quoted string");
}

std::string parse_marker_op(T& t) {
  if (t.take(T::IN)) return "in";
  if (t.take(T::NOT)) {
    t.expect(T::WS, "whitespace after 'not'");
    t.expect(T::IN, "'in' after 'not'");
    return "not in";
  }
  if (auto op = t.take(T::OP)) return std::string(*op);
  t.error("Expected marker operator, one of <=, <, !=, ==, >=, >, ~=, ===, in, not in");
}

std::vector<MarkerElem> parse_marker(T& t, int depth = 0);

MarkerElem parse_marker_atom(T& t, int depth) {
  t.consume(T::WS);
  MarkerElem atom;
  if (t.check(T::LEFT_PARENTHESIS)) {
    size_t open = t.position();
    // Depth counts the parentheses already open, so MAX_MARKER_DEPTH levels pass and the next "("
    // is refused. This bounds the recursion here and in format_marker for any input.
    if (depth == MAX_MARKER_DEPTH) {
      t.error("Parentheses nested deeper than " + std::to_string(MAX_MARKER_DEPTH) + " levels",
              open);
    }
    t.consume(T::LEFT_PARENTHESIS);
    t.consume(T::WS);
    atom.kind = MarkerElem::LIST;
    atom.list = parse_marker(t, depth + 1);
    t.consume(T::WS);
    if (!t.take(T::RIGHT_PARENTHESIS)) t.error("Expected closing RIGHT_PARENTHESIS", open);
  } else {
    atom.kind = MarkerElem::ITEM;
    t.consume(T::WS);
    atom.vars[0] = parse_marker_var(t);
    t.consume(T::WS);
    atom.op = parse_marker_op(t);
    t.consume(T::WS);
    atom.vars[1] = parse_marker_var(t);
    t.consume(T::WS);
  }
  t.consume(T::WS);
  return atom;
}

std::vector<MarkerElem> parse_marker(T& t, int depth) {
  std::vector<MarkerElem> expression{parse_marker_atom(t, depth)};
  // An atom must follow each "and" or "or", so a dangling operator is an error, and the result is
  // never empty.
  while (auto op = t.take(T::BOOLOP)) {
    MarkerElem boolop{MarkerElem::BOOLOP, {}, std::string(*op), {}};
    expression.push_back(std::move(boolop));
    expression.push_back(parse_marker_atom(t, depth));
  }
  return expression;
}

std::string format_marker(const MarkerElem& m, bool first = true) {
  switch (m.kind) {
    case MarkerElem::ITEM:
      return m.vars[0].serialize() + " " + m.op + " " + m.vars[1].serialize();
    case MarkerElem::BOOLOP:
      return m.op;
    case MarkerElem::LIST:
      break;
  }
  // A list of one item or one list stands for that element, unbracketed.
  if (m.list.size() == 1 && m.list[0].kind != MarkerElem::BOOLOP) return format_marker(m.list[0]);
  std::string inner;
  for (const auto& e : m.list) {
    if (!inner.empty()) inner += " ";
    inner += format_marker(e, false);
  }
  return first ? inner : "(" + inner + ")";
}

// The normal text of a parsed marker; an "extra" compared in the first item
// has its value in PEP 503 normal form.
std::string normal_marker(std::vector<MarkerElem> markers) {
  // There is always a first element, as parse_marker starts with an atom. With extra == 'Foo_Bar'
  // the value becomes "foo-bar"; it may stand on either side of the operator.
  MarkerElem& head = markers[0];
  if (head.kind == MarkerElem::ITEM) {
    if (head.vars[0].variable && head.vars[0].text == "extra") {
      head.vars[1] = {false, canonicalize_name(head.vars[1].text)};
    } else if (head.vars[1].variable && head.vars[1].text == "extra") {
      head.vars[0] = {false, canonicalize_name(head.vars[0].text)};
    }
  }
  MarkerElem top{MarkerElem::LIST, {}, {}, std::move(markers)};
  return format_marker(top);
}

// ---- Requirement ----------------------------------------------------------

std::vector<MarkerElem> parse_requirement_marker(T& t, size_t span_start,
                                                 const std::string& after) {
  // By now the text should have ended, so anything but ';' is an error; the span starts where the
  // URL or specifier began, to show what was read before it.
  if (!t.take(T::SEMICOLON)) t.error("Expected end or semicolon (after " + after + ")", span_start);
  auto marker = parse_marker(t);
  t.consume(T::WS);
  return marker;
}

std::vector<std::string> parse_extras(T& t) {
  std::vector<std::string> extras;
  if (!t.check(T::LEFT_BRACKET)) return extras;
  size_t open = t.position();
  t.consume(T::LEFT_BRACKET);
  t.consume(T::WS);
  if (auto first = t.take(T::IDENTIFIER)) {
    extras.emplace_back(*first);
    for (;;) {
      t.consume(T::WS);
      // Tested before the comma so that "[a b]" reports a missing comma, not a missing bracket.
      if (t.check(T::IDENTIFIER)) t.error("Expected comma between extra names");
      if (!t.take(T::COMMA)) break;
      t.consume(T::WS);
      extras.emplace_back(t.expect(T::IDENTIFIER, "extra name after comma"));
    }
  }
  t.consume(T::WS);
  if (!t.take(T::RIGHT_BRACKET)) t.error("Expected closing RIGHT_BRACKET", open);
  return extras;
}

// The specifier texts and commas as written, without the white space
// between them.
std::string parse_specifier(T& t) {
  std::optional<size_t> open;
  if (t.check(T::LEFT_PARENTHESIS)) {
    open = t.position();
    t.consume(T::LEFT_PARENTHESIS);
  }
  t.consume(T::WS);
  std::string specifiers;
  // A comma may end the list: ">=1," leaves the loop on the next pass and specifier_set skips the
  // empty piece. A second specifier without a comma before it stays unread, which fails
  // afterwards.
  while (auto spec = t.take(T::SPECIFIER)) {
    specifiers += *spec;
    t.consume(T::WS);
    auto comma = t.take(T::COMMA);
    if (!comma) break;
    specifiers += *comma;
    t.consume(T::WS);
  }
  t.consume(T::WS);
  if (open && !t.take(T::RIGHT_PARENTHESIS)) t.error("Expected closing RIGHT_PARENTHESIS", *open);
  return specifiers;
}

bool is_space(char c) {
  auto u = static_cast<unsigned char>(c);
  // The ASCII characters that Python's str.strip() removes, including the separators 0x1c to 0x1f.
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The specifiers of a comma-separated list: each one checked on its own,
// written as operator and version, sorted, equal ones dropped (the first
// written is kept).
std::vector<std::string> specifier_set(std::string_view text, std::string_view source) {
  std::vector<std::string> kept;
  std::set<std::pair<std::string, std::string>> seen;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma, `comma` is npos and the length is huge, which substr cuts to the
    // rest of the text.
    std::string_view piece = strip(text.substr(start, comma - start));
    if (!piece.empty()) {
      auto clause = parse_single_specifier(piece);
      if (!clause) syntax_error(source, "Invalid specifier: '" + std::string(piece) + "'", 0, 0);
      // The canonical version serves only for comparing: "==1.0,==1.0.0" keeps "==1.0" as written.
      // For ~= the flag is false because its number of release parts matters: ~=1.0 allows 1.5,
      // ~=1.0.0 does not.
      std::string canonical =
          canonical_version(clause->version, clause->op != "~=").value_or(clause->version);
      if (seen.insert({clause->op, canonical}).second) kept.push_back(clause->op + clause->version);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Sorted as text, so the written order does not matter; this is not version order, as ">=10"
  // comes before ">=9".
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Python's urllib.parse view of a URL: what a requirement's URL must satisfy.
bool valid_url(std::string_view url) {
  std::string_view rest = url;
  // urlsplit drops leading control characters and spaces, and every tab and line end.
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  std::string cleaned;
  for (char c : rest)
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  std::string_view u = cleaned;

  std::string scheme;
  // A scheme needs a letter first and only letters, digits, '+', '-' or '.' up to the colon;
  // otherwise it stays empty and the URL is refused.
  size_t colon = u.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(u[0]))) {
    bool ok = std::all_of(u.begin(), u.begin() + colon, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (ok) {
      for (char c : u.substr(0, colon))
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      u.remove_prefix(colon + 1);
    }
  }
  std::string_view netloc;
  if (u.starts_with("//")) {
    // For "//host/a?b" the authority is "host" and u becomes "/a?b"; without a '/', '?' or '#' the
    // authority takes all the rest.
    size_t end = u.find_first_of("/?#", 2);
    netloc = u.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    u.remove_prefix(2 + netloc.size());
    bool open = netloc.find('[') != std::string_view::npos;
    bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return false;  // "Invalid IPv6 URL"
  }
  // Other schemes must have an authority too, so "https:pkg" fails.
  if (scheme != "file") return !scheme.empty() && !netloc.empty();

  // A file URL must come back unchanged from splitting and joining again.
  std::string_view path = u, query, fragment;
  // The fragment is cut first, since a '?' after '#' belongs to it.
  if (size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string joined = "file://" + std::string(netloc);
  if (!path.empty() && path.front() != '/') joined += "/";
  joined += path;
  if (!query.empty()) joined += "?" + std::string(query);
  if (!fragment.empty()) joined += "#" + std::string(fragment);
  return joined == url;
}

}  // namespace

std::string canonicalize_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    // A run of separators becomes one '-': "Foo._-Bar" gives "foo-bar".
    if (c == '-' || c == '_' || c == '.') {
      while (i < name.size() && (name[i] == '-' || name[i] == '_' || name[i] == '.')) ++i;
      out += '-';
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++i;
  }
  return out;
}

Requirement Requirement::parse(std::string_view text) {
  T t(text);
  Requirement req;
  t.consume(T::WS);
  req.name = t.expect(T::IDENTIFIER, "package name at the start of dependency specifier");
  t.consume(T::WS);
  auto extras = parse_extras(t);
  t.consume(T::WS);

  std::string specifiers;
  std::optional<std::vector<MarkerElem>> marker;
  if (t.take(T::AT)) {
    t.consume(T::WS);
    size_t url_start = t.position();
    req.url = std::string(t.expect(T::URL, "URL after @"));
    // Only the end or white space can follow a URL; trailing blanks without a marker are allowed.
    if (!t.check(T::END)) {
      t.expect(T::WS, "whitespace after URL");
      if (!t.check(T::END)) marker = parse_requirement_marker(t, url_start, "URL and whitespace");
    }
  } else {
    size_t specifier_start = t.position();
    specifiers = parse_specifier(t);
    t.consume(T::WS);
    if (!t.check(T::END)) {
      marker = parse_requirement_marker(
          t, specifier_start,
          specifiers.empty() ? "name and no valid version specifier" : "version specifier");
    }
  }
  t.expect(T::END, "end of dependency specifier");

  if (req.url && !valid_url(*req.url)) throw InvalidRequirement("Invalid URL: " + *req.url);
  // The set sorts the extras and drops equal ones; they are compared as written, so "A" and "a"
  // are both kept.
  std::set<std::string> distinct(extras.begin(), extras.end());
  req.extras.assign(distinct.begin(), distinct.end());
  // With a URL the specifier text is empty, which gives an empty list.
  req.specifiers = specifier_set(specifiers, text);
  if (marker) req.marker = normal_marker(std::move(*marker));
  return req;
}

std::string Requirement::specifier() const {
  std::string joined;
  for (const auto& s : specifiers) joined += (joined.empty() ? "" : ",") + s;
  return joined;
}

std::string Requirement::str() const {
  std::string text = name;
  if (!extras.empty()) {
    text += "[";
    for (size_t i = 0; i < extras.size(); ++i) text += (i ? "," : "") + extras[i];
    text += "]";
  }
  text += specifier();
  if (url) {
    text += "@ " + *url;
    // This space keeps the ';' out of the URL when the text is parsed again, because a URL token
    // ends only at a blank or the end.
    if (marker) text += " ";
  }
  if (marker) text += "; " + *marker;
  return text;
}

}  // namespace velto
