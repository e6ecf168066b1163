// PEP 508 requirements: "name[extras] specifiers ; marker" or
// "name[extras] @ url ; marker".
//
// parse() accepts exactly the texts that the reference implementation of the
// Python packaging tools accepts (packaging.requirements.Requirement of
// packaging 23) and str() gives the same normal text form:
//
//   Requirement::parse("Foo [b,a] (>= 1.0, !=1.5)").str() == "Foo[a,b]!=1.5,>=1.0"
//
// The normal form keeps the name as written; sorts the extras and drops
// repeated ones; sorts the version specifiers by their text and keeps only
// the first of specifiers that are equal (same operator, same version after
// PEP 440 normalisation); writes markers with single spaces, double-quoted
// values, "os_name" for "os.name" and the like, and no redundant parentheses.
//
// Marker values are decoded as Python string literals (escape sequences
// such as \n and \x41); the named escape \N{...} is rejected.
//
// Parentheses in a marker nest at most MAX_MARKER_DEPTH deep; a deeper text
// is not valid (packaging itself gives up, with RecursionError, a few
// hundred levels deep).
//
// All functions are stateless and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"

namespace velto {

inline constexpr int MAX_MARKER_DEPTH = 100;

// A text that is not a valid PEP 508 requirement.
BEDRUNE_DEFINE_ERROR(InvalidRequirement, bedrune::ValueError);

struct Requirement {
  std::string name;                     // as written
  std::vector<std::string> extras;      // sorted, distinct
  std::vector<std::string> specifiers;  // "<operator><version>" each, sorted, distinct
  std::optional<std::string> url;
  std::optional<std::string> marker;  // the marker expression in normal form

  // The requirement that `text` denotes. InvalidRequirement, with a message
  // that shows where the text went wrong, when it is not valid.
  static Requirement parse(std::string_view text);

  // The version specifiers joined with ",", "" when there are none.
  std::string specifier() const;
  // The normal text form.
  std::string str() const;
};

// The PEP 503 normal form of a project name: runs of "-", "_" and "." become
// one "-", ASCII letters lower case.
std::string canonicalize_name(std::string_view name);

}  // namespace velto
