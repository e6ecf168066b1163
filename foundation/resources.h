// Where a program finds the resources installed beside it. The build tree
// mirrors the install tree, so <prefix>/bin/<program> reads its data from
// <prefix>/share/<package>/ in both.
#pragma once

#include <string>

namespace bedrune {

// The directory of the running executable. IOError when it cannot be found.
std::string executable_dir();

// The data directory of a dotted package name, normalised:
// <executable_dir()>/../share/<package with "." as "/">. IOError as above.
std::string share_dir(const std::string& package);

}  // namespace bedrune
