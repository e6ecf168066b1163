/*
 * Decides from installed metadata whether an op's package may be used: the spec is parsed, its
 * package text becomes a requirement, the installed version is looked up by name, and that version
 * is held against the specifiers. The first of the last three steps to fail sets the code and
 * message.
 */
#include "package_check.h"

#include <nlohmann/json.hpp>

#include "agent/executor/installer/dist_info.h"
#include "agent/executor/installer/requirement.h"
#include "agent/executor/installer/version_order.h"
#include "agent/scripts/ipc.h"

namespace velto_ops_runner {

namespace {

// The OpSpec fields the runner relies on have the kinds of the wire form.
bool is_op_spec(const nlohmann::json& spec) {
  if (!spec.is_object()) return false;
  // The contains test must come first, since operator[] on a const json object with a missing key
  // is undefined.
  for (const char* key : {"package", "module", "class", "method"})
    if (!spec.contains(key) || !spec[key].is_string()) return false;
  return spec.contains("args") && spec["args"].is_array() && spec.contains("kwargs") &&
         spec["kwargs"].is_object();
}

}  // namespace

std::optional<PackageVerdict> check_op_package(std::string_view op_spec_text,
                                               const std::string& install_path) {
  // With exceptions turned off by the last argument, malformed JSON yields a discarded value
  // instead of a throw.
  nlohmann::json spec = nlohmann::json::parse(op_spec_text, nullptr, false);
  if (spec.is_discarded() || !is_op_spec(spec)) return std::nullopt;
  const std::string text = spec["package"].get<std::string>();

  velto::Requirement requirement;
  try {
    requirement = velto::Requirement::parse(text);
  } catch (const velto::InvalidRequirement& e) {
    return PackageVerdict{velto::ipc::EXIT_PACKAGE_NOT_FOUND,
                          "Invalid package requirement '" + text + "': " + e.what()};
  }
  auto version = velto::find_installed_version(requirement.name, {install_path});
  if (!version) {
    return PackageVerdict{velto::ipc::EXIT_PACKAGE_NOT_FOUND,
                          "Package " + requirement.name + " is not installed in " + install_path};
  }
  // With "demo>=2" required and 1.5 installed, the verdict is 55 and the message names both.
  if (!velto::specifiers_contain(requirement.specifiers, *version)) {
    return PackageVerdict{velto::ipc::EXIT_VERSION_CONFLICT,
                          "Installed " + requirement.name + " " + *version + " in " +
                              install_path + " does not satisfy " + requirement.str()};
  }
  return PackageVerdict{};
}

}  // namespace velto_ops_runner
