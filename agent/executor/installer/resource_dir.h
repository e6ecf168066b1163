// Where the worker's resources are: share/velto beside the executable's
// directory (<bin>/../share/velto), as the build and install trees lay it
// out. The packaged executable's resources (the packaged-versions file, the
// op script) are read from there.
#pragma once

#include <string>

namespace velto {

// The resource directory, normalised. IOError when the running executable
// cannot be found.
std::string resource_dir();

}  // namespace velto
