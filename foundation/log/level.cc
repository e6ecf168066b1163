/*
 * Translates between level numbers and names through one process-wide pair of maps behind a mutex.
 * Lookups that miss fall back to a generated name in one direction and to decimal parsing in the
 * other.
 */
#include "foundation/log/level.h"

#include <charconv>
#include <map>
#include <mutex>

#include "foundation/errors.h"

namespace bedrune::log {
namespace {

struct LevelNames {
  std::mutex mu;
  std::map<int, std::string> by_level{{NOTSET, "NOTSET"}, {DEBUG, "DEBUG"},
                                      {INFO, "INFO"},     {WARNING, "WARNING"},
                                      {ERROR, "ERROR"},   {CRITICAL, "CRITICAL"}};
  // WARN and FATAL start out only in this direction, so level_name(30) gives "WARNING", not
  // "WARN".
  std::map<std::string, int> by_name{{"NOTSET", NOTSET},  {"DEBUG", DEBUG},      {"INFO", INFO},
                                     {"WARN", WARNING},   {"WARNING", WARNING},  {"ERROR", ERROR},
                                     {"FATAL", CRITICAL}, {"CRITICAL", CRITICAL}};
};

LevelNames& names() {
  static LevelNames* table = new LevelNames;  // outlives static destructors that log
  return *table;
}

}  // namespace

std::string level_name(int level) {
  LevelNames& table = names();
  std::lock_guard lock(table.mu);
  auto it = table.by_level.find(level);
  return it != table.by_level.end() ? it->second : "Level " + std::to_string(level);
}

int level_from_name(const std::string& name) {
  {
    LevelNames& table = names();
    std::lock_guard lock(table.mu);
    auto it = table.by_name.find(name);
    if (it != table.by_name.end()) return it->second;
  }
  // Digits are tried only after the names, and the whole text must parse: "15" gives 15, while
  // "15x" stops before the end and throws, as does a number too large for int.
  int level = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, level);
  if (name.empty() || ec != std::errc() || ptr != end) {
    throw ValueError("Unknown level: '" + name + "'");
  }
  return level;
}

void addLevelName(int level, const std::string& name) {
  LevelNames& table = names();
  std::lock_guard lock(table.mu);
  table.by_level[level] = name;
  // The earlier name stays in this map: after addLevelName(20, "NOTE"), both "INFO" and "NOTE"
  // resolve to 20.
  table.by_name[name] = level;
}

}  // namespace bedrune::log
