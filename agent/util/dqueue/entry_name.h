// The names of the file delay queue's entry files:
// "requeue_<job id>_<delay text>_ext" (REQUEUE_FILE_FORMAT).
//
// The delay text never holds "_", so a name is read from its right end: the
// delay is the text between the last two "_", the job id everything between
// "requeue_" and that, "_" included.
//
// Pure functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto {

inline constexpr const char* REQUEUE_FILE_FORMAT = "requeue_%s_%s_ext";
inline constexpr char REQUEUE_FILE_FORMAT_METACHAR = '_';

// The delay as entry names hold it: a whole number as that number ("5" for
// 5 and 5.0, "-2", "0" for -0.0), any other value as the shortest decimal
// text that reads back to it ("2.5"). `delay` must be finite.
std::string delay_text(double delay);

// The entry name of `job_id` and `delay` (finite).
std::string entry_name(const std::string& job_id, double delay);

struct EntryName {
  enum class Kind {
    kOther,       // not an entry name: does not match "requeue_*_*_ext"
    kUnreadable,  // matches the pattern, but names no job id or no finite delay
    kEntry,       // job_id and delay are set
  };
  Kind kind = Kind::kOther;
  std::string job_id;
  double delay = 0;
};

// What the file name `name` (no directory part) denotes. Never fails.
EntryName parse_entry_name(std::string_view name);

}  // namespace velto
