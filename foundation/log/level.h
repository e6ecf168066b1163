// Log levels: the numbers of the standard levels and their names.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

namespace bedrune::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The name of a level: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL",
// "NOTSET", a name given to addLevelName, or "Level <n>".
std::string level_name(int level);

// The level of a name: a standard name (also "WARN" and "FATAL"), a name given
// to addLevelName, or a decimal number. ValueError "Unknown level: '<name>'" otherwise.
int level_from_name(const std::string& name);

// Gives `level` the name `name` in both directions, replacing an earlier name.
void addLevelName(int level, const std::string& name);

}  // namespace bedrune::log
