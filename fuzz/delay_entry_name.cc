// Fuzzes the reading of delay-queue entry names: any name is an entry, an
// unreadable entry or another file exactly as it matches the entry pattern,
// and the name made for an entry's job id and delay reads back to both.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/util/dqueue/entry_name.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = velto::EntryName::Kind;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const velto::EntryName parsed = velto::parse_entry_name(name);

  constexpr std::string_view prefix = "requeue_", suffix = "_ext";
  const bool pattern =
      name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
      name.ends_with(suffix) &&
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()).find('_') !=
          std::string_view::npos;
  check((parsed.kind != Kind::kOther) == pattern);
  if (parsed.kind != Kind::kEntry) return 0;

  check(!parsed.job_id.empty() && name.substr(prefix.size()).starts_with(parsed.job_id + "_"));
  const velto::EntryName again =
      velto::parse_entry_name(velto::entry_name(parsed.job_id, parsed.delay));
  check(again.kind == Kind::kEntry && again.job_id == parsed.job_id && again.delay == parsed.delay);
  return 0;
}
