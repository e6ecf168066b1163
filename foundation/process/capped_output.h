// Output of a child process kept within a size limit.
//
// With a limit, the first half of it and the most recent half are kept and
// everything between is counted, not stored: memory stays bounded however
// much a child writes, and the end of the output (where a child usually
// reports its outcome) survives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bedrune::process {

class CappedOutput {
 public:
  // `limit` in bytes; nullopt keeps everything.
  explicit CappedOutput(std::optional<std::size_t> limit);

  void append(std::string_view bytes);

  // The number of bytes left out so far.
  std::size_t dropped() const;

  // Everything when nothing was left out; otherwise the kept head, then
  // cut_marker(dropped()), then the kept tail.
  std::string bytes() const;

 private:
  std::size_t tail_share() const { return limit_ ? *limit_ / 2 : 0; }

  std::optional<std::size_t> limit_;
  std::string head_;
  // The tail grows to twice its share and is then trimmed to it, so that
  // trimming costs amortised constant time per byte.
  std::string tail_;
  std::size_t dropped_ = 0;
};

// The line that stands where output was left out:
// "\n[... <n> bytes of output left out ...]\n".
std::string cut_marker(std::size_t dropped);

}  // namespace bedrune::process
