/*
 * Keeps type-erased symbols in one process-wide two-level map guarded by a single mutex. add()
 * fills it, find() splits a dotted name to reach a symbol, and name_of() searches the other way,
 * from symbol to name.
 */
#include "foundation/func_registry.h"

#include <map>
#include <mutex>
#include <utility>

namespace bedrune::func_registry_detail {

namespace {

// module name -> symbol name -> symbol
using Modules = std::map<std::string, std::map<std::string, std::any, std::less<>>, std::less<>>;

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Created on first use, so registering works even during static initialization; callers must hold
// registry_mutex().
Modules& modules() {
  static Modules registry;
  return registry;
}

}  // namespace

void add(std::string module, std::string name, std::any symbol) {
  // A module may contain dots but a name may not, since find() splits at the last one: "a.b.c" is
  // "c" in module "a.b".
  if (module.empty() || name.empty() || name.find('.') != std::string::npos) {
    throw ValueError("Invalid symbol name: module '" + module + "', name '" + name + "'");
  }
  std::lock_guard lock(registry_mutex());
  modules()[std::move(module)][std::move(name)] = std::move(symbol);
}

std::any find(std::string_view func_str) {
  const size_t dot = func_str.rfind('.');
  if (dot == std::string_view::npos) {
    throw ValueError("Not a dotted name: '" + std::string(func_str) + "'");
  }
  const std::string_view module = func_str.substr(0, dot), name = func_str.substr(dot + 1);
  std::lock_guard lock(registry_mutex());
  const auto found_module = modules().find(module);
  if (found_module == modules().end()) {
    throw ImportError("No module named '" + std::string(module) + "'");
  }
  const auto found = found_module->second.find(name);
  if (found == found_module->second.end()) {
    throw AttributeError("module '" + std::string(module) + "' has no attribute '" +
                         std::string(name) + "'");
  }
  // Copied while the lock is held, so a later replacement does not affect the caller.
  return found->second;
}

// Runs matches under the lock, so it must not call back into the registry: the mutex is not
// recursive. "First" means sorted by module, then name.
std::optional<std::string> name_of(const std::function<bool(const std::any&)>& matches) {
  std::lock_guard lock(registry_mutex());
  for (const auto& [module, symbols] : modules()) {
    for (const auto& [name, symbol] : symbols) {
      if (matches(symbol)) return module + "." + name;
    }
  }
  return std::nullopt;
}

}  // namespace bedrune::func_registry_detail
