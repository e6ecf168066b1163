// Symbols findable by dotted name: the counterpart of importing a module and
// taking a symbol from it. A symbol is any copyable value (a function
// pointer, a factory std::function, a class's constructor wrapper) registered
// under a module name and its own name; its dotted name is module + "." +
// name, e.g. "bedrune.log.handlers.SysLogHandler".
//
// Symbols exist once their owner has registered them: a component registers
// its symbols from code that runs before they are looked up (for example the
// first call into the component), since static registration objects in a
// static library are not linked when nothing refers to them.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"

namespace bedrune {

namespace func_registry_detail {
void add(std::string module, std::string name, std::any symbol);
// The symbol named `func_str`; ImportError/AttributeError as for str_to_func.
std::any find(std::string_view func_str);
// The dotted name of the first registered symbol for which `matches` is true.
std::optional<std::string> name_of(const std::function<bool(const std::any&)>& matches);
}  // namespace func_registry_detail

// Makes `symbol` findable as module + "." + name, replacing an earlier
// symbol of that name. ValueError when module or name is empty or name
// contains ".".
template <typename T>
void register_func(std::string module, std::string name, T symbol) {
  func_registry_detail::add(std::move(module), std::move(name), std::any(std::move(symbol)));
}

// The symbol that the dotted name denotes: the text is split at its last
// "."; the part before names a module, the part after a symbol in it.
// ValueError when the text has no "."; ImportError when no symbol is
// registered under that module; AttributeError when the module has no such
// symbol; TypeError when the symbol is not a T.
template <typename T>
T str_to_func(std::string_view func_str) {
  std::any symbol = func_registry_detail::find(func_str);
  if (const T* hit = std::any_cast<T>(&symbol)) return *hit;
  throw TypeError("Symbol " + std::string(func_str) + " is not of the requested type");
}

// The dotted name under which `func` was registered (module, ".", name), so
// that str_to_func<T>(func_to_str(f)) == f. ValueError when `func` is not
// registered. T must be equality-comparable (function pointers are).
template <typename T>
std::string func_to_str(const T& func) {
  auto name = func_registry_detail::name_of([&func](const std::any& symbol) {
    const T* candidate = std::any_cast<T>(&symbol);
    return candidate != nullptr && *candidate == func;
  });
  if (!name) throw ValueError("Function is not registered under a dotted name");
  return *name;
}

}  // namespace bedrune
