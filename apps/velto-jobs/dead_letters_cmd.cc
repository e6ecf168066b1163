/*
 * Implements the commands that list, requeue and purge dead letters and the one that prints queue
 * figures. add_dead_commands() stores the subcommands in a DeadCommand, parsing the command line
 * marks the one that was used, chosen() tells whether it belongs to this group, and run() carries
 * it out. chosen() and run() dereference the stored pointers without a test, so registration has
 * to come first. Requeue and purge share one selection loop and differ only in the action passed
 * to it.
 */
#include "apps/velto-jobs/dead_letters_cmd.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/executor/config.h"
#include "agent/executor/worker/command_line.h"
#include "agent/settings/settings.h"
#include "agent/util/builders.h"
#include "agent/util/deadletter/dead_letters.h"
#include "agent/util/dqueue/database_delay_queue.h"
#include "agent/util/dqueue/entry_name.h"
#include "apps/velto-jobs/work_queue.h"
#include "foundation/errors.h"
#include "foundation/timeutils.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"

namespace velto_jobs {
namespace {

using bedrune::Json;

// The reason on one line.
std::string one_line(std::string text) {
  // Line breaks in a reason would split a letter over several output lines. Each character is
  // replaced singly, so "\r\n" becomes two spaces.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void list(velto::DeadLetters& letters) {
  for (const velto::DeadLetter& letter : letters.list()) {
    std::printf("%s  %s  %lld  item %s  %s\n", letter.job_id.value_or("-").c_str(),
                bedrune::iso8601_utc(letter.set_aside).c_str(),
                static_cast<long long>(letter.deliveries), letter.guid.c_str(),
                one_line(letter.reason).c_str());
  }
}

// Applies `act` to every dead letter that ID names (its guid or job id), or
// to all.
template <typename Act>
void each_named(velto::DeadLetters& letters, const DeadCommand& command, Act&& act) {
  int done = 0;
  for (const velto::DeadLetter& letter : letters.list()) {
    // A job id can match several letters, and the action is applied to each of them. A letter
    // without a job id can match by guid only, since an empty optional never equals a string.
    if (command.all || letter.guid == command.id || letter.job_id == command.id) {
      // Only actions that report success count, so a named letter whose action returns false is
      // treated like one that was not found.
      done += act(letter.guid) ? 1 : 0;
    }
  }
  // With --all an empty list is a normal outcome; a named ID that led to nothing is an error.
  if (done == 0 && !command.all) {
    throw bedrune::RuntimeError(fmt::sprintf("No dead letter %s", command.id));
  }
}

// Pending retries of every worker id: entry files of the file delay
// queues, or the rows of the database delay queue.
std::int64_t delayed(const std::string& queue_type) {
  if (queue_type == "PostgresQueue") {
    std::unique_ptr<velto::DelayQueue> delay =
        velto::builders::delayqueue(velto::CONFIG(), velto::DEFAULT_WORKER_ID);
    // If the builder returns some other kind of delay queue, control falls through to counting
    // files.
    if (auto* database = dynamic_cast<velto::DatabaseDelayQueue*>(delay.get())) {
      return database->count();
    }
  }
  std::int64_t count = 0;
  std::error_code ec;
  const std::string root = velto::join_path(velto::WORK_PATH(), "delayqueue");
  // With an error code passed in, a directory that cannot be opened yields an empty range instead
  // of an exception, so a missing root counts as 0.
  for (const auto& worker : std::filesystem::directory_iterator(root, ec)) {
    std::error_code inner;
    // A plain file among the worker directories fails to open here and adds nothing; the separate
    // error code keeps that apart from the outer walk.
    for (const auto& entry : std::filesystem::directory_iterator(worker.path(), inner)) {
      const velto::EntryName name = velto::parse_entry_name(entry.path().filename().string());
      // Files that were set aside or have unreadable names are not counted as pending retries.
      if (name.kind == velto::EntryName::Kind::kEntry) ++count;
    }
  }
  return count;
}

struct Held {
  std::int64_t held = 0;
  // Stays empty when no waiting item with a usable time was found, which the output shows as "-".
  std::optional<bedrune::Timestamp> oldest_waiting;
};

Held held_and_oldest(tessik::Queue& queue) {
  Held found;
  // Keeps the minimum: after times 50, 30 and 40 the result is 30.
  const auto older = [&](bedrune::Timestamp when) {
    if (!found.oldest_waiting || when < *found.oldest_waiting) found.oldest_waiting = when;
  };
  // The file queue is read from its directory, with modification times standing for the age of
  // waiting items; other queues are asked for their items.
  if (auto* files = dynamic_cast<tessik::PosixFilesystemQueue*>(&queue)) {
    found.held = static_cast<std::int64_t>(files->get_held_file_names().size());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(files->queue_path(), ec)) {
      if (!entry.path().filename().string().starts_with("queued-")) continue;
      struct stat st {};
      // A file can vanish between the listing and this call, for instance when a worker takes it,
      // so a failed stat skips the file.
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      // Seconds and nanoseconds are joined and cut to whole microseconds: 5 s and 1234567 ns give
      // 5001234 microseconds.
      older(bedrune::Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    }
  } else {
    for (const Json& item : queue.get_all_items()) {
      // An item without a status falls back to "" and is treated as waiting, not held.
      if (item.value("status", "") == "PROCESSING") {
        ++found.held;
      } else if (item.contains("modified")) {
        // A time that cannot be parsed is left out of the age, and the remaining items still
        // count.
        if (auto when = bedrune::parse_canonical_timestamp(item.value("modified", ""))) {
          older(*when);
        }
      }
    }
  }
  return found;
}

void stats() {
  std::unique_ptr<tessik::Queue> queue = work_queue();
  std::unique_ptr<velto::DeadLetters> letters = velto::dead_letters_for(*queue);
  // The figures are read one after another, not as one snapshot, so they need not add up while
  // workers are active.
  const Held held = held_and_oldest(*queue);
  const Json type = velto::CONFIG().get("queue.type");
  std::printf("waiting %lld\n", static_cast<long long>(queue->get_count()));
  std::printf("held %lld\n", static_cast<long long>(held.held));
  std::printf("delayed %lld\n",
              static_cast<long long>(delayed(type.is_string() ? type.get<std::string>() : "")));
  std::printf("dead %lld\n", static_cast<long long>(letters->count()));
  if (held.oldest_waiting) {
    // The difference is converted to seconds as a double, so an item from 2.34 seconds ago prints
    // as 2.3s.
    const std::chrono::duration<double> age = bedrune::utcnow() - *held.oldest_waiting;
    std::printf("oldest waiting %.1fs\n", age.count());
  } else {
    std::printf("oldest waiting -\n");
  }
}

}  // namespace

void add_dead_commands(CLI::App& app, DeadCommand& command) {
  CLI::App* dead = app.add_subcommand("dead", "Show, requeue or purge the dead letters");
  dead->require_subcommand(1);
  command.list = dead->add_subcommand("list", "Print the dead letters, oldest first");
  command.requeue = dead->add_subcommand("requeue", "Put dead letters back on the work queue");
  command.purge = dead->add_subcommand("purge", "Remove dead letters for good");
  // Both subcommands write to the same id and all fields. This is free of conflict because "dead"
  // accepts exactly one subcommand.
  for (CLI::App* sub : {command.requeue, command.purge}) {
    CLI::Option* id = sub->add_option("ID", command.id, "An item guid or a job id");
    CLI::Option* all = sub->add_flag("--all", command.all, "Every dead letter");
    id->excludes(all);
    // Exactly one of ID and --all must be given, so a bare "purge" is refused and each_named()
    // does not run with an empty selection.
    sub->require_option(1);
  }
  command.stats = app.add_subcommand(
      "stats", "Print the counts of waiting, held, delayed and dead items and the oldest age");
}

bool chosen(const DeadCommand& command) {
  return *command.list || *command.requeue || *command.purge || *command.stats;
}

void run(const DeadCommand& command) {
  // Handled first because stats() opens its own queue and dead letters.
  if (*command.stats) {
    stats();
    return;
  }
  std::unique_ptr<tessik::Queue> queue = work_queue();
  std::unique_ptr<velto::DeadLetters> letters = velto::dead_letters_for(*queue);
  if (*command.list) {
    list(*letters);
  } else if (*command.requeue) {
    each_named(*letters, command, [&](const std::string& guid) { return letters->requeue(guid); });
  } else {
    each_named(*letters, command, [&](const std::string& guid) { return letters->purge(guid); });
  }
}

}  // namespace velto_jobs
