/*
 * Turns a job id and a delay into an entry file name and back. Parsing peels off the fixed prefix
 * and suffix, then splits what is left at its last separator, so "requeue_a_b_2.5_ext" gives the
 * job id "a_b" and the delay 2.5.
 */
#include "agent/util/dqueue/entry_name.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <cmath>

#include "foundation/float_text.h"

namespace velto {
namespace {

constexpr std::string_view PREFIX = "requeue_";
constexpr std::string_view SUFFIX = "_ext";

}  // namespace

std::string delay_text(double delay) {
  if (delay == 0) return "0";  // also -0.0
  if (delay == std::trunc(delay)) return fmt::format("{:.0f}", delay);
  return bedrune::float_text(delay);
}

std::string entry_name(const std::string& job_id, double delay) {
  return fmt::sprintf(REQUEUE_FILE_FORMAT, job_id, delay_text(delay));
}

EntryName parse_entry_name(std::string_view name) {
  EntryName parsed;
  // The length test stops prefix and suffix from sharing the "_": "requeue_ext" passes both affix
  // tests but has 11 characters, not 12, and the length computed below would wrap around.
  if (name.size() < PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) ||
      !name.ends_with(SUFFIX)) {
    return parsed;
  }
  const std::string_view slots =
      name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  const size_t split = slots.rfind(REQUEUE_FILE_FORMAT_METACHAR);
  if (split == std::string_view::npos) return parsed;
  parsed.kind = EntryName::Kind::kUnreadable;
  const std::string_view job_id = slots.substr(0, split);
  const std::string_view text = slots.substr(split + 1);
  double delay = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), delay);
  // from_chars stops at the first character it cannot use, so the end test turns away "5x"; it
  // also accepts "inf" and "nan", which isfinite turns away.
  if (job_id.empty() || text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(delay)) {
    return parsed;
  }
  parsed.kind = EntryName::Kind::kEntry;
  parsed.job_id = job_id;
  parsed.delay = delay;
  return parsed;
}

}  // namespace velto
