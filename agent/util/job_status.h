// The status values of a job record. Each constant's value is its own name.
#pragma once

#include <string_view>

namespace velto {

struct JobStatus {
  // Waiting to run; written by the worker when the op asked for a retry.
  static constexpr std::string_view QUEUED = "QUEUED";
  // For the API side; the worker never writes it.
  static constexpr std::string_view RUNNING = "RUNNING";
  // The op reported success.
  static constexpr std::string_view COMPLETE = "COMPLETE";
  // The op failed: it raised, produced an error result or invalid output,
  // timed out, cannot be loaded, or its result cannot be stored.
  static constexpr std::string_view BOTCHED = "BOTCHED";
  // The op reported failure and asked for no retry.
  static constexpr std::string_view MISFORTUNE = "MISFORTUNE";

  // Whether a job with `status` has its outcome for good: COMPLETE,
  // BOTCHED or MISFORTUNE.
  static constexpr bool is_final(std::string_view status) {
    return status == COMPLETE || status == BOTCHED || status == MISFORTUNE;
  }
};

}  // namespace velto
