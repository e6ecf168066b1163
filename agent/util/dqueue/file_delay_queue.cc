#include "agent/util/dqueue/file_delay_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "agent/settings/settings.h"
#include "foundation/errors.h"
#include "foundation/fileutils/remove.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/float_text.h"
#include "foundation/log/logger.h"

namespace velto {
namespace {

constexpr std::string_view ENTRY_PREFIX = "requeue_";
constexpr std::string_view ENTRY_SUFFIX = "_ext";

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("velto.util.dqueue.file_delay_queue");
}

std::string entry_name(const std::string& job_id, double delay) {
  return fmt::sprintf(REQUEUE_FILE_FORMAT, job_id, delay_text(delay));
}

struct Entry {
  std::string job_id;
  double delay;
};

// The job id and delay named by an entry file; ValueError naming the file
// when the name does not split into four parts at "_" or the delay text is
// not a finite number.
Entry parse_entry_name(const std::string& dir, const std::string& name) {
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (size_t at; (at = rest.find(REQUEUE_FILE_FORMAT_METACHAR)) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  parts.push_back(rest);
  const std::string path = dir + "/" + name;
  if (parts.size() != 4) {
    throw bedrune::ValueError(fmt::sprintf(
        "Bad delay queue entry %s: the name does not split into 4 parts at \"_\"", path));
  }
  double delay = 0;
  const std::string_view text = parts[2];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), delay);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(delay)) {
    throw bedrune::ValueError(
        fmt::sprintf("Bad delay queue entry %s: the delay %s is not a number", path, text));
  }
  return Entry{std::string(parts[1]), delay};
}

}  // namespace

std::string delay_text(double delay) {
  if (delay == 0) return "0";  // also -0.0
  if (delay == std::trunc(delay)) return fmt::format("{:.0f}", delay);
  return bedrune::float_text(delay);
}

double FileDelayQueue::monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FileDelayQueue::FileDelayQueue(std::string worker_id)
    : FileDelayQueue(std::move(worker_id), WORK_PATH()) {}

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
    persistence_path_.reset();
    return;
  }
  // Every name is checked before anything is written.
  std::vector<std::pair<std::string, Entry>> persisted;
  for (std::string& name : entry_names()) {
    Entry entry = parse_entry_name(*persistence_path_, name);
    persisted.emplace_back(std::move(name), std::move(entry));
  }
  for (const auto& [name, entry] : persisted) {
    add(entry.job_id, entry.delay);
    write_entry_file(name);
  }
}

void FileDelayQueue::enqueue(const std::string& job_id, double delay) {
  if (job_id.empty() || job_id.find_first_of(std::string_view("_/\\\0", 4)) != std::string::npos) {
    throw bedrune::ValueError(fmt::sprintf("Not a delay queue job id: %s", job_id));
  }
  if (!std::isfinite(delay)) {
    throw bedrune::ValueError(fmt::sprintf("Not a finite delay: %s", bedrune::float_text(delay)));
  }
  add(job_id, delay);
  write_entry_file(entry_name(job_id, delay));
}

void FileDelayQueue::add(const std::string& job_id, double delay) {
  queue_.put({clock_() + delay, job_id});
  update_next_ready_time();
}

void FileDelayQueue::update_next_ready_time() {
  next_ready_time_ = queue_.empty() ? INFINITY : queue_.peek().first;
}

void FileDelayQueue::write_entry_file(const std::string& name) {
  if (!persistence_path_) return;
  const std::string path = *persistence_path_ + "/" + name;
  const auto& sys = bedrune::file_syscalls();
  const int fd = sys.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw bedrune::os_error(path, errno);
  const bool written = sys.write(fd, "1", 1) == 1;
  const int write_errno = errno;
  const bool closed = sys.close(fd) == 0;
  if (!written || !closed) throw bedrune::os_error(path, written ? errno : write_errno);
}

class FileDelayQueue::Pass : public ReadyJobs {
 public:
  explicit Pass(FileDelayQueue& queue) : queue_(queue) {}

  std::optional<std::string> next() override {
    if (!moment_) moment_ = queue_.clock_();
    return queue_.take_due(*moment_);
  }

 private:
  FileDelayQueue& queue_;
  std::optional<double> moment_;
};

std::unique_ptr<ReadyJobs> FileDelayQueue::ready() { return std::make_unique<Pass>(*this); }

std::optional<std::string> FileDelayQueue::take_due(double moment) {
  if (moment < next_ready_time_) return std::nullopt;
  std::string job_id = queue_.get().second;
  update_next_ready_time();
  remove_entry_file(job_id);
  return job_id;
}

void FileDelayQueue::remove_entry_file(const std::string& job_id) {
  if (!persistence_path_) return;
  const std::vector<std::string> names = files_of(job_id);
  if (names.empty()) return;
  if (names.size() > 1) {
    logger().error("Job id %s queued multiple times; will still remove the first entry", job_id);
  }
  bedrune::rm_file(*persistence_path_ + "/" + names.front());
}

void FileDelayQueue::load_job(const std::string& job_id) {
  if (!persistence_path_) return;
  const std::vector<std::string> names = files_of(job_id);
  if (names.empty()) return;
  const Entry entry = parse_entry_name(*persistence_path_, names.front());
  add(entry.job_id, entry.delay);
}

bool FileDelayQueue::clear_queue() {
  if (persistence_path_) {
    for (const std::string& name : entry_names()) bedrune::rm_file(*persistence_path_ + "/" + name);
  }
  queue_.clear();
  next_ready_time_ = INFINITY;
  return queue_.empty();
}

std::vector<std::string> FileDelayQueue::files_of(const std::string& job_id) const {
  std::vector<std::string> names = entry_names(job_id);
  if (names.empty()) {
    logger().error("Job id %s was not found at all in the persistence queue", job_id);
  }
  return names;
}

std::vector<std::string> FileDelayQueue::entry_names(const std::string& job_id) const {
  // "requeue_<job id>_*_ext", or "requeue_*_*_ext" for all: the text between
  // the fixed prefix and "_ext" must still hold the separator of the slots.
  const std::string prefix =
      job_id.empty() ? std::string(ENTRY_PREFIX)
                     : std::string(ENTRY_PREFIX) + job_id + REQUEUE_FILE_FORMAT_METACHAR;
  const auto matches = [&](const std::string& name) {
    if (name.size() < prefix.size() + ENTRY_SUFFIX.size() || !name.starts_with(prefix) ||
        !name.ends_with(ENTRY_SUFFIX)) {
      return false;
    }
    if (!job_id.empty()) return true;
    const std::string_view slots = std::string_view(name).substr(
        prefix.size(), name.size() - prefix.size() - ENTRY_SUFFIX.size());
    return slots.find(REQUEUE_FILE_FORMAT_METACHAR) != std::string_view::npos;
  };
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*persistence_path_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (matches(name)) names.push_back(std::move(name));
  }
  if (ec) throw bedrune::os_error(*persistence_path_, ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velto
