/*
 * Checks worker ids and turns an argument vector into either arguments to run with or an exit
 * code. The id check is attached to the option itself, so a bad id takes the same path as any
 * other usage error.
 */
#include "agent/executor/worker/command_line.h"

#include <CLI/CLI.hpp>
#include <ostream>

namespace velto {

std::string worker_id_problem(const std::string& id) {
  if (id.empty()) return "must not be empty";
  if (id == "." || id == "..") return "must not be \".\" or \"..\"";
  for (const char c : id) {
    // Spelled-out ranges do not depend on the process locale, and they keep path separators out of
    // the directory name.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return "may hold only letters, digits, \".\", \"_\" and \"-\"";
  }
  return "";
}

ParsedWorkerArgs parse_worker_args(const std::string& prog, const std::vector<std::string>& args,
                                   std::ostream& out, std::ostream& err) {
  CLI::App app("Process worker queue of jobs", prog);
  app.allow_extras();
  WorkerArgs parsed;
  app.add_option("--worker_id", parsed.worker_id,
                 "This worker's unique identifier; default: worker-1")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(worker_id_problem);
  app.add_flag("--stop-when-empty", parsed.stop_when_empty,
               "Stop as soon as the work queue and the delay queue are empty");
  app.set_version_flag("--version", prog + " " + VERSION);

  // The parser expects the program name first. The pointers borrow from prog and args, which
  // outlive the parse.
  std::vector<const char*> argv{prog.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // CLI11 derives its help and version signals from ParseError, so their handlers must stand
  // before the general one, or they would exit with 2.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForVersion&) {
    out << prog << " " << VERSION << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << CLI::Formatter().make_usage(&app, prog) << prog << ": error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }
  parsed.ignored = app.remaining();
  return {parsed, 0};
}

}  // namespace velto
