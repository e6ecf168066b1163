/*
 * Parses PEP 440 versions, orders them and tests them against specifiers. Version::parse() cuts up
 * the normal text from canonical_version(), so the rest can rely on lower case, one spelling per
 * suffix and numbers without leading zeros. compare() ranks the parts in turn and
 * specifier_contains() builds the ordering operators on it, while "===" compares text and prefix
 * matches compare split pieces. Numbers stay strings, so a long one cannot overflow.
 */
#include "agent/executor/installer/version_order.h"

#include "agent/executor/installer/version_specifier.h"

namespace velto {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Digit strings without leading zeros, compared as numbers.
int compare_number(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger: "10" beats "9", which plain text order
  // would get wrong.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

template <typename T>
int compare_values(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The release without its trailing zeros, as the order sees it.
std::vector<std::string> trimmed(std::vector<std::string> release) {
  while (!release.empty() && release.back() == "0") release.pop_back();
  return release;
}

// The pieces of the order after the release: each a rank (-1 below every
// value, 1 above every value, 0 for a value) and the value.
struct Slot {
  int rank;
  std::string letters, number;
};
int compare_slots(const Slot& a, const Slot& b) {
  // The values count only when both ranks are 0; two ranks of -1, or two of 1, are a tie.
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.rank != 0) return 0;
  if (int c = compare_values(a.letters, b.letters)) return c;
  return compare_number(a.number, b.number);
}

// A bare dev release goes below the pre-releases, so 1.0.dev1 < 1.0a1, while 1.0 and 1.0.post1 go
// above them. The letters need no table, since "a" < "b" < "rc" as text.
Slot pre_slot(const Version& v) {
  if (!v.pre && !v.post && v.dev) return {-1, {}, {}};
  if (!v.pre) return {1, {}, {}};
  return {0, v.pre->first, v.pre->second};
}
// A missing post sorts below even post0, but a missing dev sorts above every dev number: 1.0 <
// 1.0.post0, and 1.0a1.dev9 < 1.0a1.
Slot post_slot(const Version& v) { return v.post ? Slot{0, {}, *v.post} : Slot{-1, {}, {}}; }
Slot dev_slot(const Version& v) { return v.dev ? Slot{0, {}, *v.dev} : Slot{1, {}, {}}; }

// Local segments: numbers order above words; a shorter run of equal
// segments first.
int compare_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = is_digits(a[i]), nb = is_digits(b[i]);
    if (na != nb) return na ? 1 : -1;
    if (int c = na ? compare_number(a[i], b[i]) : compare_values(a[i], b[i])) return c;
  }
  return compare_values(a.size(), b.size());
}

// A version split at its dots, a pre-release suffix of a number ("5rc1")
// taken as a piece of its own.
std::vector<std::string> version_split(std::string_view version) {
  std::vector<std::string> out;
  for (const std::string& item : split(version, '.')) {
    size_t digits = item.find_first_not_of("0123456789");
    std::string_view rest = digits == std::string::npos ? "" : std::string_view(item).substr(digits);
    bool suffix = false;
    for (std::string_view letters : {"rc", "a", "b", "c"}) {
      // Digits must stand before the letters and only digits after them: "5rc1" gives "5" and
      // "rc1", while "post1" and "dev2" stay whole.
      if (digits > 0 && digits != std::string::npos && rest.starts_with(letters) &&
          is_digits(rest.substr(letters.size()))) {
        suffix = true;
        break;
      }
    }
    if (suffix) {
      out.push_back(item.substr(0, digits));
      out.emplace_back(rest);
    } else {
      out.push_back(item);
    }
  }
  return out;
}

bool is_suffix(const std::string& piece) {
  for (std::string_view s : {"dev", "a", "b", "rc", "post"})
    if (piece.starts_with(s)) return true;
  return false;
}

// "==" with a trailing ".*": the version, padded with zeros, starts with
// the pieces of the prefix; local parts do not count.
bool prefix_match(std::string_view prefix, const Version& version) {
  // Trailing zeros are kept, since "1.0.*" must not match 1.1.
  auto normal_prefix = canonical_version(prefix, false);
  if (!normal_prefix) return false;
  std::vector<std::string> spec = version_split(*normal_prefix);
  std::vector<std::string> have = version_split(version.public_version().str());
  auto release_length = [](const std::vector<std::string>& pieces) {
    size_t n = 0;
    while (n < pieces.size() && is_digits(pieces[n])) ++n;
    return n;
  };
  size_t have_release = release_length(have), spec_release = release_length(spec);
  // The zeros go in before any suffix: for "==1.0.*", 1rc1 becomes 1, 0, rc1, is cut to 1, 0 and
  // matches.
  if (have_release < spec_release)
    have.insert(have.begin() + static_cast<long>(have_release), spec_release - have_release, "0");
  if (have.size() > spec.size()) have.resize(spec.size());
  return have == spec;
}

bool equal(std::string_view spec, const Version& version) {
  if (spec.ends_with(".*")) return prefix_match(spec.substr(0, spec.size() - 2), version);
  auto wanted = Version::parse(spec);
  if (!wanted) return false;
  // A local part counts only when the specifier names one: "==1.0" accepts 1.0+ubuntu, but
  // "==1.0+ubuntu" refuses 1.0.
  return (wanted->local.empty() ? version.public_version() : version) == *wanted;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The local part is cut off first because it may hold dots and letters of its own, and dev before
// post because each tail takes everything after its mark. "1!2.0rc1.post3.dev4+ubuntu.5" gives
// local ubuntu, 5; epoch 1; dev 4; post 3; pre rc, 1; and release 2, 0.
std::optional<Version> Version::parse(std::string_view text) {
  auto normal = canonical_version(text, false);
  if (!normal) return std::nullopt;
  // The normal form: [E!]R(.R)*[{a|b|rc}N][.postN][.devN][+L(.L)*]
  Version v;
  std::string_view s = *normal;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.local = split(s.substr(plus + 1), '.');
    s = s.substr(0, plus);
  }
  if (size_t bang = s.find('!'); bang != std::string_view::npos) {
    v.epoch = std::string(s.substr(0, bang));
    s = s.substr(bang + 1);
  }
  auto take_tail = [&s](std::string_view mark) -> std::optional<std::string> {
    size_t at = s.rfind(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string number(s.substr(at + mark.size()));
    s = s.substr(0, at);
    return number;
  };
  v.dev = take_tail(".dev");
  v.post = take_tail(".post");
  size_t letters = s.find_first_of("abr");
  if (letters != std::string_view::npos) {
    std::string_view word = s.substr(letters, s[letters] == 'r' ? 2 : 1);
    v.pre = {std::string(word), std::string(s.substr(letters + word.size()))};
    s = s.substr(0, letters);
  }
  // Trailing zeros stay, so str() can write them back; compare() ignores them.
  v.release = split(s, '.');
  return v;
}

Version Version::public_version() const {
  Version v = *this;
  v.local.clear();
  return v;
}

Version Version::base_version() const {
  Version v;
  v.epoch = epoch;
  v.release = release;
  return v;
}

std::string Version::str() const {
  std::string out = epoch == "0" ? "" : epoch + "!";
  for (size_t i = 0; i < release.size(); ++i) out += (i ? "." : "") + release[i];
  if (pre) out += pre->first + pre->second;
  if (post) out += ".post" + *post;
  if (dev) out += ".dev" + *dev;
  for (size_t i = 0; i < local.size(); ++i) out += (i ? "." : "+") + local[i];
  return out;
}

// The first part that differs decides, which gives 1.0.dev1 < 1.0a1 < 1.0 < 1.0.post1.dev1 <
// 1.0.post1 < 1.0.post1+1.
int Version::compare(const Version& other) const {
  if (int c = compare_number(epoch, other.epoch)) return c;
  std::vector<std::string> a = trimmed(release), b = trimmed(other.release);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_number(a[i], b[i])) return c;
  // After trimming, the longer release ends in a part that is not zero, so it is the later one:
  // 1.0.1 comes after 1.0.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (int c = compare_slots(pre_slot(*this), pre_slot(other))) return c;
  if (int c = compare_slots(post_slot(*this), post_slot(other))) return c;
  if (int c = compare_slots(dev_slot(*this), dev_slot(other))) return c;
  if (local.empty() != other.local.empty()) return local.empty() ? -1 : 1;
  return compare_local(local, other.local);
}

bool specifier_contains(std::string_view op, std::string_view spec, const Version& version) {
  // This compares text, not order: "===1.0" refuses 1.0.0, which "==1.0" accepts. The version is
  // in normal form, but the specifier is only put in lower case.
  if (op == "===") return lower(version.str()) == lower(std::string(spec));
  if (op == "==") return equal(spec, version);
  if (op == "!=") return !equal(spec, version);
  if (op == "~=") {
    std::vector<std::string> pieces;
    for (const std::string& piece : version_split(spec)) {
      // Suffixes go before the last release part is dropped: "~=2.2rc1" means ">=2.2rc1" and
      // "==2.*", and "~=2.2.1" means ">=2.2.1" and "==2.2.*".
      if (is_suffix(piece)) break;
      pieces.push_back(piece);
    }
    if (pieces.empty()) return false;
    pieces.pop_back();
    std::string prefix;
    for (const std::string& piece : pieces) prefix += (prefix.empty() ? "" : ".") + piece;
    return specifier_contains(">=", spec, version) && prefix_match(prefix, version);
  }
  auto bound = Version::parse(spec);
  if (!bound) return false;
  // The version's local part is left out here, so "<=1.0" accepts 1.0+ubuntu.
  int order = version.public_version().compare(*bound);
  if (op == "<=") return order <= 0;
  if (op == ">=") return order >= 0;
  bool same_base = version.base_version() == bound->base_version();
  // "<2.0" refuses 2.0rc1 although it sorts earlier; "<2.0rc2" accepts it.
  if (op == "<")
    return version < *bound && !(version.is_prerelease() && !bound->is_prerelease() && same_base);
  if (op == ">") {
    if (!(*bound < version)) return false;
    // ">1.0" refuses 1.0.post1 here and 1.0+ubuntu on the next line, though both sort later;
    // ">1.0.post1" accepts 1.0.post2.
    if (version.is_postrelease() && !bound->is_postrelease() && same_base) return false;
    return version.local.empty() || !same_base;
  }
  return false;
}

bool specifiers_contain(const std::vector<std::string>& specifiers, std::string_view version) {
  auto parsed = Version::parse(version);
  if (!parsed) return false;
  for (const std::string& text : specifiers) {
    auto spec = parse_single_specifier(text);
    if (!spec || !specifier_contains(spec->op, spec->version, *parsed)) return false;
  }
  return true;
}

}  // namespace velto
