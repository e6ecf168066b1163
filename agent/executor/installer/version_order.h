// PEP 440 versions in their order, and whether a version satisfies version
// specifiers, with the answers of the Python packaging tools (packaging 23's
// Version and SpecifierSet.contains with pre-releases allowed):
//
//   specifiers_contain({">=1.0", "!=1.5"}, "1.5.0")  == false
//   specifiers_contain({"~=2.2"}, "2.9rc1")          == true
//   specifiers_contain({"==1.*"}, "not a version")   == false
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// A parsed PEP 440 version. Numbers are digit strings without leading zeros.
struct Version {
  std::string epoch = "0";
  std::vector<std::string> release;
  std::optional<std::pair<std::string, std::string>> pre;  // "a", "b" or "rc"; number
  std::optional<std::string> post, dev;
  std::vector<std::string> local;  // lower case; numeric segments without leading zeros

  // `text` as a version (PEP 440 spellings such as "v1.0-RC1" allowed), or
  // nullopt when it is not one.
  static std::optional<Version> parse(std::string_view text);

  bool is_prerelease() const { return pre || dev; }
  bool is_postrelease() const { return post.has_value(); }
  // The same version without its local part.
  Version public_version() const;
  // Epoch and release only.
  Version base_version() const;
  // The normal text form ("1.0rc1.post2+ubuntu.1").
  std::string str() const;

  // -1, 0 or 1 as this version orders before, with or after `other`.
  int compare(const Version& other) const;
  bool operator==(const Version& o) const { return compare(o) == 0; }
  bool operator<(const Version& o) const { return compare(o) < 0; }
};

// Whether `version` satisfies the specifier `op` `spec` (an operator of
// "~=", "==", "!=", "<=", ">=", "<", ">", "===" and the version as written,
// possibly ending in ".*"). Pre-releases are allowed.
bool specifier_contains(std::string_view op, std::string_view spec, const Version& version);

// Whether the version text satisfies every specifier ("<operator><version>"
// each, as Requirement::specifiers holds them); true for none. false when
// `version` is not a PEP 440 version or a specifier cannot be read.
bool specifiers_contain(const std::vector<std::string>& specifiers, std::string_view version);

}  // namespace velto
