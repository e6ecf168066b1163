/*
 * Holds delayed job ids until they are due and replays them from their files at construction. The
 * map entries_ decides what is pending; the heap queue_ only orders it and may hold stale pairs,
 * while next_ready_time_ caches the time of the first live pair. Enqueueing writes the file and
 * then adds to memory; a pass from ready() alternates between due(), which picks an id, and
 * commit(), which removes it. Whatever changes entries_ must leave the heap's top and
 * next_ready_time_ in step with it, because due() trusts them without looking at the map.
 */
#include "agent/util/dqueue/file_delay_queue.h"

#include <fmt/printf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "agent/settings/settings.h"
#include "foundation/errors.h"
#include "foundation/fileutils/atomic_write.h"
#include "foundation/fileutils/remove.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/float_text.h"
#include "foundation/log/logger.h"

namespace velto {
namespace {

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("velto.util.dqueue.file_delay_queue");
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds left of `delay` for the entry file at `path`, counted from its
// modification time; the whole delay when the time cannot be read.
double remaining_delay(const std::string& path, double delay) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return delay;
  // Wall time is used because the file's modification time is wall time. Written at 1000 with a
  // delay of 30, an entry has 20 seconds left at 1010 and -20 at 1050, which makes it due at once.
  const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
  return written + delay - wall_seconds();
}

}  // namespace

double FileDelayQueue::monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FileDelayQueue::FileDelayQueue(std::string worker_id)
    : FileDelayQueue(std::move(worker_id), WORK_PATH()) {}

// The path is built from the member worker_id_, since the parameter has been moved from by then;
// this relies on worker_id_ being declared before persistence_path_.
FileDelayQueue::FileDelayQueue(std::string worker_id, const std::string& work_path, Clock clock)
    : worker_id_(std::move(worker_id)),
      clock_(std::move(clock)),
      next_ready_time_(INFINITY),
      persistence_path_(join_path(join_path(work_path, "delayqueue"), worker_id_)) {
  std::error_code ec;
  std::filesystem::create_directories(*persistence_path_, ec);
  if (ec) {
    logger().log_exc(
        bedrune::log::ERROR,
        std::make_exception_ptr(bedrune::os_error(*persistence_path_, ec.value())),
        "Failed to create persistence path in DelayQueue, running without persistence");
    // An empty path is the sign for memory-only operation: the other methods test it before they
    // touch a file, and names() must not be called without it.
    persistence_path_.reset();
    return;
  }
  for (const std::string& name : names()) {
    const EntryName entry = parse_entry_name(name);
    if (entry.kind == EntryName::Kind::kEntry) {
      load_file(name, entry);
    } else if (entry.kind == EntryName::Kind::kUnreadable) {
      // The new name no longer starts with "requeue_", so later scans class it as kOther and
      // neither load it, rename it again nor remove it in clear_queue().
      const std::string aside = UNREADABLE_ENTRY_PREFIX + name;
      const std::string from = *persistence_path_ + "/" + name;
      const std::string to = *persistence_path_ + "/" + aside;
      if (bedrune::file_syscalls().rename(from.c_str(), to.c_str()) == 0) {
        logger().error("Delay queue entry %s names no job id and delay; set aside as %s", from, to);
      } else {
        logger().log_exc(bedrune::log::ERROR,
                         std::make_exception_ptr(bedrune::os_error(from, errno)),
                         "Delay queue entry %s names no job id and delay; it could not be set "
                         "aside and is ignored",
                         from);
      }
    }
  }
}

void FileDelayQueue::load_file(const std::string& name, const EntryName& entry) {
  const std::string path = *persistence_path_ + "/" + name;
  // The wall-clock remainder is added to the queue's own clock, since a monotonic reading from an
  // earlier run could not be compared with this one.
  Pending pending{clock_() + remaining_delay(path, entry.delay), name};
  const auto known = entries_.find(entry.job_id);
  if (known == entries_.end()) {
    add(entry.job_id, std::move(pending));
    return;
  }
  // One entry per job id: the one due first stays.
  std::string extra = name;
  // After the swap, extra names the file of the entry that loses. With a known entry due at 12 and
  // this one at 7, the older file goes and add() replaces the map entry; the pair for 12 stays in
  // the heap as stale. On a tie the entry loaded earlier stays.
  if (pending.ready_time < known->second.ready_time) {
    std::swap(extra, known->second.file);
    add(entry.job_id, std::move(pending));
  }
  logger().warning("Job id %s queued multiple times; removing the entry file %s", entry.job_id,
                   extra);
  bedrune::rm_file(*persistence_path_ + "/" + extra);
}

void FileDelayQueue::enqueue(const std::string& job_id, double delay) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (job_id.empty() || job_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw bedrune::ValueError(fmt::sprintf("Not a delay queue job id: %s", job_id));
  }
  if (!std::isfinite(delay)) {
    throw bedrune::ValueError(fmt::sprintf("Not a finite delay: %s", bedrune::float_text(delay)));
  }
  if (entries_.contains(job_id)) {
    logger().warning("Job id %s already waits in the delay queue; keeping its entry", job_id);
    return;
  }
  const std::string name = entry_name(job_id, delay);
  // Written before add(), so an exception here leaves the map and the heap as they were.
  write_entry_file(name);
  add(job_id, Pending{clock_() + delay, name});
}

void FileDelayQueue::add(const std::string& job_id, Pending pending) {
  // Both the heap pair and the map entry must be in place before the update, which would otherwise
  // discard the new pair as stale. The pair is built first because the next line moves pending
  // away.
  queue_.put({pending.ready_time, job_id});
  entries_.insert_or_assign(job_id, std::move(pending));
  update_next_ready_time();
}

void FileDelayQueue::update_next_ready_time() {
  while (!queue_.empty()) {
    const auto& [ready_time, job_id] = queue_.peek();
    const auto entry = entries_.find(job_id);
    // A pair is live only if its job id is still in the map with the same ready time. This drops
    // pairs of committed entries as well as those of entries replaced by an earlier one.
    if (entry != entries_.end() && entry->second.ready_time == ready_time) {
      next_ready_time_ = ready_time;
      return;
    }
    queue_.get();
  }
  next_ready_time_ = INFINITY;
}

void FileDelayQueue::write_entry_file(const std::string& name) {
  if (!persistence_path_) return;
  bedrune::atomically_write_file(*persistence_path_ + "/" + name, "1");
}

class FileDelayQueue::Pass : public ReadyJobs {
 public:
  explicit Pass(FileDelayQueue& queue) : queue_(queue) {}

  std::optional<std::string> next() override {
    if (handed_out_) {
      // Asking for another id confirms the previous one. If commit() throws, handed_out_ stays
      // set, so another call tries the same removal again before moving on.
      queue_.commit(*handed_out_);
      handed_out_.reset();
    }
    // Fixing the moment bounds the pass: entries that become due while it runs wait for a later
    // one.
    if (!moment_) moment_ = queue_.clock_();
    handed_out_ = queue_.due(*moment_);
    return handed_out_;
  }

 private:
  FileDelayQueue& queue_;
  std::optional<double> moment_;
  std::optional<std::string> handed_out_;
};

std::unique_ptr<ReadyJobs> FileDelayQueue::ready() { return std::make_unique<Pass>(*this); }

std::optional<std::string> FileDelayQueue::due(double moment) {
  // With no entries next_ready_time_ is INFINITY, so this returns before peek() could throw Empty.
  if (moment < next_ready_time_) return std::nullopt;
  return queue_.peek().second;
}

void FileDelayQueue::commit(const std::string& job_id) {
  const auto entry = entries_.find(job_id);
  if (entry == entries_.end()) return;
  if (persistence_path_) {
    const std::string path = *persistence_path_ + "/" + entry->second.file;
    if (bedrune::file_syscalls().unlink(path.c_str()) != 0) {
      // A file that is already gone does not block removal, and the entry is still dropped from
      // memory. Any other failure throws before the erase, so the entry stays pending.
      if (errno != ENOENT) throw bedrune::os_error(path, errno);
      logger().error("Job id %s was not found at all in the persistence queue", job_id);
    }
  }
  entries_.erase(entry);
  update_next_ready_time();
}

void FileDelayQueue::load_job(const std::string& job_id) {
  if (!persistence_path_ || entries_.contains(job_id)) return;
  for (const std::string& name : names()) {
    const EntryName entry = parse_entry_name(name);
    if (entry.kind == EntryName::Kind::kEntry && entry.job_id == job_id) {
      load_file(name, entry);
      return;
    }
  }
  logger().error("Job id %s was not found at all in the persistence queue", job_id);
}

bool FileDelayQueue::clear_queue() {
  if (persistence_path_) {
    for (const std::string& name : names()) {
      // Entry files with unreadable names go too, while files of other kinds stay. Memory is
      // cleared only after this loop, so an exception from a removal leaves the entries in place.
      if (parse_entry_name(name).kind != EntryName::Kind::kOther) {
        bedrune::rm_file(*persistence_path_ + "/" + name);
      }
    }
  }
  entries_.clear();
  queue_.clear();
  next_ready_time_ = INFINITY;
  return entries_.empty();
}

std::vector<std::string> FileDelayQueue::names() const {
  std::vector<std::string> names;
  std::error_code ec;
  // The whole listing is collected before it is returned, so callers can rename and remove files
  // without disturbing an open iterator. A failed increment ends the loop and is reported after
  // it.
  for (std::filesystem::directory_iterator it(*persistence_path_, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw bedrune::os_error(*persistence_path_, ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velto
