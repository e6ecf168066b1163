// How the worker waits for one of its child processes (an op run or a
// package install): what it does meanwhile and how much output it keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "foundation/process/subprocess.h"

namespace velto {

struct ChildWatch {
  // Called on the worker's thread about every tick_interval while the child
  // runs (bedrune::process::Options::on_tick); empty for none.
  std::function<void()> on_tick;
  std::chrono::milliseconds tick_interval{1000};
  // Bytes of the child's output kept (and so stored and logged); nullopt
  // keeps everything.
  std::optional<std::size_t> output_limit;
  // The time limit of the child, where it does not come from elsewhere;
  // nullopt for none.
  std::optional<std::chrono::milliseconds> time_limit;

  // Sets on_tick, tick_interval and output_limit of `options`, and its
  // timeout when time_limit is set.
  void apply_to(bedrune::process::Options& options) const {
    options.on_tick = on_tick;
    options.tick_interval = tick_interval;
    options.output_limit = output_limit;
    if (time_limit) options.timeout = time_limit;
  }
};

}  // namespace velto
