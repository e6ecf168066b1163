/*
 * Splits output between a head that fills once and a sliding tail, joining them with a marker only
 * when bytes were lost.
 */
#include "foundation/process/capped_output.h"

#include <fmt/format.h>

namespace bedrune::process {

CappedOutput::CappedOutput(std::optional<std::size_t> limit) : limit_(limit) {}

void CappedOutput::append(std::string_view bytes) {
  if (!limit_) {
    head_.append(bytes);
    return;
  }
  // An odd limit gives the head the extra byte: 7 splits into 4 and 3.
  const std::size_t head_share = *limit_ - tail_share();
  if (head_.size() < head_share) {
    const std::size_t take = std::min(bytes.size(), head_share - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  tail_.append(bytes);
  if (tail_.size() > 2 * tail_share()) {
    const std::size_t excess = tail_.size() - tail_share();
    tail_.erase(0, excess);
    dropped_ += excess;
  }
}

std::size_t CappedOutput::dropped() const {
  // Counts the untrimmed surplus too: with limit 10, 20 bytes then 3 leave dropped_ at 10 and
  // tail_ at 8, giving 13.
  return tail_.size() > tail_share() ? dropped_ + tail_.size() - tail_share() : dropped_;
}

std::string CappedOutput::bytes() const {
  const std::size_t cut = dropped();
  if (cut == 0) return head_ + tail_;
  return head_ + cut_marker(cut) + tail_.substr(tail_.size() - tail_share());
}

std::string cut_marker(std::size_t dropped) {
  return fmt::format("\n[... {} bytes of output left out ...]\n", dropped);
}

}  // namespace bedrune::process
