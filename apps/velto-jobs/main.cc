// velto-jobs: the operator's view of the worker's job store and queues, over
// the same settings as velto-ex.
//
//   velto-jobs submit --package REQ --class MODULE.CLASS --method NAME
//                     [--args JSON-LIST] [--kwargs JSON-MAP]
//       writes a new job record (status QUEUED) and queues {"job_id": id};
//       prints the id
//   velto-jobs show JOB_ID        prints the job record
//   velto-jobs list [--worker_id ID]
//       prints the waiting and held work-queue items and the pending retries
//       of the worker's file delay queue
//   velto-jobs db init
//       creates the tables of the configured database back ends (db_init.h)
//   velto-jobs dead list | requeue ID|--all | purge ID|--all, velto-jobs stats
//       the dead letters and the queues' counts (dead_letters_cmd.h)
//
// Exit status: 0 on success, 1 when the work fails (missing settings or
// directories, no such job), 2 for a usage error (also bad --args/--kwargs).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "agent/executor/config.h"
#include "agent/executor/job_store.h"
#include "agent/executor/worker/command_line.h"
#include "agent/settings/settings.h"
#include "agent/settings/startup_env.h"
#include "agent/util/builders.h"
#include "agent/util/dqueue/entry_name.h"
#include "agent/util/job_status.h"
#include "apps/velto-jobs/db_init.h"
#include "apps/velto-jobs/dead_letters_cmd.h"
#include "apps/velto-jobs/work_queue.h"
#include "foundation/errors.h"
#include "foundation/jsonutils.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"

namespace {

using bedrune::Json;

// A usage error found after the command line was parsed.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json json_option(const std::string& name, const std::string& text, bool want_list) {
  Json value;
  try {
    value = bedrune::loads(text);
  } catch (const bedrune::ValueError& e) {
    throw UsageError("--" + name + " is not valid JSON: " + e.what());
  }
  if (want_list ? !value.is_array() : !value.is_object()) {
    throw UsageError("--" + name + " must be a JSON " + (want_list ? "list" : "map"));
  }
  return value;
}

velto::JobStore job_store() {
  std::unique_ptr<tessik::Store> store = velto::builders::store(velto::CONFIG());
  if (!store) throw bedrune::RuntimeError("No store for the configured store.type");
  return velto::JobStore(std::move(store));
}

std::string job_id_of(const Json& item) {
  const Json& payload = item.value("item", Json::object());
  return payload.is_object() ? bedrune::dumps(payload.value("job_id", Json(nullptr))) : "?";
}

// The names of the held items of a file queue, oldest first.
std::vector<std::string> held_items(tessik::Queue& queue) {
  auto* files = dynamic_cast<tessik::PosixFilesystemQueue*>(&queue);
  return files == nullptr ? std::vector<std::string>{} : files->get_held_file_names();
}

void list(const std::string& worker_id) {
  std::unique_ptr<tessik::Queue> queue = velto_jobs::work_queue();
  for (const Json& item : queue->get_all_items()) {
    std::printf("waiting  %s  job %s\n", item.value("guid", "").c_str(), job_id_of(item).c_str());
  }
  for (const std::string& name : held_items(*queue)) {
    std::printf("held     %s\n", name.c_str());
  }
  const std::string dir =
      velto::join_path(velto::join_path(velto::WORK_PATH(), "delayqueue"), worker_id);
  std::vector<std::string> retries;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    retries.push_back(entry.path().filename().string());
  }
  std::sort(retries.begin(), retries.end());
  for (const std::string& name : retries) {
    const velto::EntryName entry = velto::parse_entry_name(name);
    if (entry.kind != velto::EntryName::Kind::kEntry) continue;
    std::printf("retry    job \"%s\"  after %ss  (worker %s)\n", entry.job_id.c_str(),
                velto::delay_text(entry.delay).c_str(), worker_id.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Submit, show and list the jobs of the velto-ex worker", "velto-jobs");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("velto-jobs ") + velto::VERSION);

  std::string package, op_class, method, args_text = "[]", kwargs_text = "{}";
  CLI::App* submit = app.add_subcommand("submit", "Create a job and queue it; prints its id");
  submit->add_option("--package", package, "Requirement of the op's package (PEP 508)")->required();
  submit->add_option("--class", op_class, "Dotted path of the op's class")->required();
  submit->add_option("--method", method, "Name of the op's method")->required();
  submit->add_option("--args", args_text, "Positional arguments, a JSON list");
  submit->add_option("--kwargs", kwargs_text, "Keyword arguments, a JSON map");

  std::string job_id;
  CLI::App* show = app.add_subcommand("show", "Print a job record");
  show->add_option("JOB_ID", job_id, "The job's id")->required();

  std::string worker_id = velto::DEFAULT_WORKER_ID;
  CLI::App* list_cmd =
      app.add_subcommand("list", "Print the queued and held items and the pending retries");
  list_cmd->add_option("--worker_id", worker_id, "Whose delay queue to list; default: worker-1");
  CLI::App* db_init_cmd = velto_jobs::add_db_init(app);
  velto_jobs::DeadCommand dead;
  velto_jobs::add_dead_commands(app, dead);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  try {
    velto::load_startup_env();
    velto::CONFIG();
    if (*submit) {
      // "id" first: add() fills it in place.
      Json job = {{"id", nullptr},
                  {"request",
                   {{"package", package},
                    {"class", op_class},
                    {"method", method},
                    {"args", json_option("args", args_text, true)},
                    {"kwargs", json_option("kwargs", kwargs_text, false)}}},
                  {"status", velto::JobStatus::QUEUED}};
      velto::JobStore jobs = job_store();
      std::unique_ptr<tessik::Queue> queue = velto_jobs::work_queue();
      const std::string id = jobs.add(job);
      queue->queue_item(Json{{"job_id", id}});
      std::printf("%s\n", id.c_str());
    } else if (*show) {
      std::printf("%s\n", job_store().get(job_id).dump(2).c_str());
    } else if (velto_jobs::chosen(dead)) {
      velto_jobs::run(dead);
    } else if (*db_init_cmd) {
      for (const std::string& line : velto_jobs::db_init(velto::CONFIG())) {
        std::printf("%s\n", line.c_str());
      }
    } else {
      list(worker_id);
    }
    return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "velto-jobs: error: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velto-jobs: %s: %s\n", bedrune::kind_of(e).c_str(), e.what());
    return 1;
  }
}
