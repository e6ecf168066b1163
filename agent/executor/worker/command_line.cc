#include "agent/executor/worker/command_line.h"

#include <CLI/CLI.hpp>
#include <ostream>

namespace velto {

ParsedWorkerArgs parse_worker_args(const std::string& prog, const std::vector<std::string>& args,
                                   std::ostream& out, std::ostream& err) {
  CLI::App app("Process worker queue of jobs", prog);
  app.allow_extras();
  WorkerArgs parsed;
  app.add_option("--worker_id", parsed.worker_id,
                 "This worker's unique identifier; default: worker-1")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check([](const std::string& id) { return id.empty() ? "must not be empty" : ""; });
  app.add_flag("--stop-when-empty", parsed.stop_when_empty,
               "Stop as soon as the work queue and the delay queue are empty");

  std::vector<const char*> argv{prog.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << CLI::Formatter().make_usage(&app, prog) << prog << ": error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }
  return {parsed, 0};
}

}  // namespace velto
