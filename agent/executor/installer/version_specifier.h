// PEP 440 version specifiers ("~=1.2", "==1.0.*", ">=2.0rc1", "===foo") as
// the requirement parser reads them. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The end of the version specifier that starts at text[pos] (an operator,
// optional white space and a version the operator allows), or nullopt when
// none starts there. The longest such specifier is taken; letters in
// versions may be of either case.
std::optional<size_t> match_specifier(std::string_view text, size_t pos);

struct VersionSpecifier {
  std::string op;       // "~=", "==", "!=", "<=", ">=", "<", ">" or "==="
  std::string version;  // as written, without surrounding white space
};

// `text` (white space around it allowed) read as one whole specifier, or
// nullopt when it is not one.
std::optional<VersionSpecifier> parse_single_specifier(std::string_view text);

// The PEP 440 normal form of `version` ("1.0RC1" -> "1.0rc1", "v01.2-1" ->
// "1.2.post1"), with trailing ".0" release parts dropped when
// `strip_trailing_zero`; nullopt when `version` is not a PEP 440 version.
std::optional<std::string> canonical_version(std::string_view version, bool strip_trailing_zero);

}  // namespace velto
