// The check that an op's package is installed in the extension folder in a
// version its requirement allows, made before any interpreter starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto_ops_runner {

struct PackageVerdict {
  // 0: installed and allowed; EXIT_PACKAGE_NOT_FOUND (42) for a requirement
  // that is not PEP 508 or a package that is not installed in the folder;
  // EXIT_VERSION_CONFLICT (55) for an installed version the requirement does
  // not allow (or that is not a PEP 440 version).
  int code = 0;
  // Why, for the runner's output; empty when the code is 0.
  std::string message;
};

// The verdict on the "package" of an OpSpec in its wire form, for the
// extension folder `install_path`; nullopt when the text is not an OpSpec
// this check can read (the interpreter's side then reports it). The
// distribution is looked up by its PEP 503 name in the folder alone.
// IOError when the folder or a metadata file exists but cannot be read.
std::optional<PackageVerdict> check_op_package(std::string_view op_spec_text,
                                               const std::string& install_path);

}  // namespace velto_ops_runner
