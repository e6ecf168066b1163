// The status constants of the workflow library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace tessik {

// Lease length of a jobspec unless it names its own.
inline constexpr int64_t DEFAULT_LEASE_TIMEOUT_SECS = 300;
// The record format version a jobspec writes.
inline constexpr std::string_view JOBSPEC_DATA_VERSION = "1.0.0";

// The jobspec statuses by name; each name is its own value.
struct JobspecStatusMap {
  static constexpr std::string_view queued = "queued";
  static constexpr std::string_view running = "running";
  static constexpr std::string_view finalizing = "finalizing";
  static constexpr std::string_view failed = "failed";
  static constexpr std::string_view succeeded = "succeeded";
  static constexpr std::string_view error = "error";
  static constexpr std::string_view cancelled = "cancelled";
  // The names, in this order.
  static constexpr std::array<std::string_view, 7> names{queued,    running, finalizing, failed,
                                                         succeeded, error,   cancelled};

  // The value of a status name; ValueError for a name not listed.
  std::string_view operator[](std::string_view name) const;
};
inline constexpr JobspecStatusMap JOBSPEC_STATUS{};

// A fixed set of status values.
template <std::size_t N>
struct StatusSet {
  std::array<std::string_view, N> values;
  constexpr bool contains(std::string_view status) const {
    return std::find(values.begin(), values.end(), status) != values.end();
  }
  constexpr auto begin() const { return values.begin(); }
  constexpr auto end() const { return values.end(); }
};

inline constexpr StatusSet<4> INCOMPLETE_JOBSPEC_STATES{
    {JOBSPEC_STATUS.cancelled, JOBSPEC_STATUS.error, JOBSPEC_STATUS.failed, JOBSPEC_STATUS.queued}};
inline constexpr StatusSet<4> TERMINAL_JOBSPEC_STATES{{JOBSPEC_STATUS.cancelled,
                                                       JOBSPEC_STATUS.error, JOBSPEC_STATUS.failed,
                                                       JOBSPEC_STATUS.succeeded}};

// The workflow status values. Constants only: constructing one fails with
// RuntimeError "Use class constants".
class WorkflowStatus {
 public:
  static constexpr std::string_view FAILED = "FAILED";
  static constexpr std::string_view CANCELLED = "CANCELLED";
  static constexpr std::string_view COMPLETE = "COMPLETE";
  static constexpr std::string_view QUEUED = "QUEUED";
  static constexpr std::string_view IN_PROGRESS = "IN_PROGRESS";

  WorkflowStatus();
};

}  // namespace tessik
