#include "foundation/process/output_text.h"

#include <cstdint>

namespace bedrune::process {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Lead {
  int continuations;                // bytes that must follow; -1 for a byte that starts nothing
  std::uint8_t first_lo, first_hi;  // allowed range of the first continuation byte
};

// The shape of a sequence by its first byte (Unicode Table 3-7).
Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

}  // namespace

std::string output_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto b = static_cast<std::uint8_t>(bytes[pos]);
    if (b == '\r') {
      text += '\n';
      pos += (pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    Lead lead = lead_of(b);
    if (lead.continuations < 0) {
      text += REPLACEMENT;
      ++pos;
      continue;
    }
    // Count the continuation bytes that fit; a short count is one maximal
    // ill-formed subsequence.
    int good = 0;
    while (good < lead.continuations && pos + 1 + good < bytes.size()) {
      auto c = static_cast<std::uint8_t>(bytes[pos + 1 + good]);
      std::uint8_t lo = good == 0 ? lead.first_lo : 0x80, hi = good == 0 ? lead.first_hi : 0xBF;
      if (c < lo || c > hi) break;
      ++good;
    }
    if (good == lead.continuations) {
      text.append(bytes.substr(pos, 1 + good));
    } else {
      text += REPLACEMENT;
    }
    pos += 1 + good;
  }
  return text;
}

}  // namespace bedrune::process
