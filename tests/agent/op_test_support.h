// Helpers of the op execution tests: settings from a map, captured log
// records, and small shell scripts that stand in for the op runner and the
// package installer.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/executor/config.h"
#include "foundation/log/logger.h"
#include "support/test_support.h"

namespace op_testing {

using bedrune::Json;

// Settings from a map; a key it lacks gives the caller's default. Records the
// defaults that callers passed.
class MapConfig : public bedrune::Config {
 public:
  explicit MapConfig(Json values, std::shared_ptr<std::map<std::string, Json>> defaults_seen = {})
      : values_(std::move(values)), defaults_seen_(std::move(defaults_seen)) {}
  Json get(const std::string& key, const Json& dflt = nullptr) const override {
    if (defaults_seen_) (*defaults_seen_)[key] = dflt;
    if (values_.contains(key)) return values_[key];
    if (!dflt.is_null()) return dflt;
    return velto::CONFIG_DEFAULTS().contains(key) ? velto::CONFIG_DEFAULTS()[key] : Json();
  }

 private:
  Json values_;
  std::shared_ptr<std::map<std::string, Json>> defaults_seen_;
};

// Makes CONFIG() answer from `values` while it lives.
class ScopedConfig {
 public:
  explicit ScopedConfig(Json values, std::shared_ptr<std::map<std::string, Json>> seen = {}) {
    velto::set_config(std::make_unique<MapConfig>(std::move(values), std::move(seen)));
  }
  ~ScopedConfig() { velto::set_config(nullptr); }
};

struct Logged {
  int level;
  std::string name;
  std::string message;
  std::exception_ptr exc;
};

// Collects every record of the process while it lives.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) {
    auto& root = bedrune::log::rootLogger();
    old_level_ = root.level();
    root.setLevel(bedrune::log::DEBUG);
    root.addHandler(handler_);
  }
  ~LogCapture() {
    auto& root = bedrune::log::rootLogger();
    root.removeHandler(handler_);
    root.setLevel(old_level_);
  }
  const std::vector<Logged>& records() const { return handler_->records; }
  // The messages logged at `level` (on logger `name` when given), in order.
  std::vector<std::string> at(int level, const std::string& name = "") const {
    std::vector<std::string> out;
    for (const auto& r : handler_->records)
      if (r.level == level && (name.empty() || r.name == name)) out.push_back(r.message);
    return out;
  }

 private:
  struct Handler : bedrune::log::Handler {
    std::vector<Logged> records;
    void emit(const bedrune::log::LogRecord& r) override {
      records.push_back({r.levelno, r.name, r.message, r.exc});
    }
  };
  std::shared_ptr<Handler> handler_;
  int old_level_ = 0;
};

// Removes the process's environment variables that start with `prefix`
// while it lives (pip reads PIP_* variables before its configuration file).
class ScopedEnvWithout {
 public:
  explicit ScopedEnvWithout(const std::string& prefix) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (entry.starts_with(prefix) && eq != std::string::npos)
        saved_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : saved_) unsetenv(name.c_str());
  }
  ~ScopedEnvWithout() {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// The lines of a file (without their line ends); none when it is missing.
inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  if (access(path.c_str(), F_OK) != 0) return out;
  std::string text = testing_support::read_file(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// Writes an executable shell script with `body` and returns its path.
inline std::string write_script(const std::string& path, const std::string& body) {
  testing_support::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace op_testing
