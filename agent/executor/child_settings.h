// The settings that bound the worker's child processes (op runs, installs).
// Each is read and checked when it is asked for; the worker asks once, when
// it builds its op runner and package manager at start.
#pragma once

#include <chrono>
#include <cstddef>

namespace velto {

// Setting "ops_output_limit" (default 4194304): the bytes of a child's output
// that are kept, and so stored in a job record and logged.
std::size_t ops_output_limit();

// Setting "ops_install_timeout" (default 300): the seconds one run of the
// package installer may take.
std::chrono::seconds ops_install_timeout();

// Both fail with ValueError "Setting <key> must be a whole number above 0,
// not <value>" when the value is not such a number.

}  // namespace velto
