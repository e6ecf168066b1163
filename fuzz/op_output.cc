// Fuzzes the reading of a runner's output: the result block, when found,
// lies between the last end marker and the last begin marker before it,
// and the op's log is the stripped text before the first begin marker.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/executor/worker/invoke.h"
#include "agent/scripts/ipc.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velto::ipc::MARKER_BEGIN_OP_RESULT;
  using velto::ipc::MARKER_END_OP_RESULT;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::optional<velto::OpOutput> parts = velto::parse_op_output(output);
  if (!parts) return 0;

  const std::string_view result = parts->result_text;
  const size_t start = static_cast<size_t>(result.data() - output.data());
  const size_t end = start + result.size();
  check(start >= MARKER_BEGIN_OP_RESULT.size() && end <= output.size());
  check(output.substr(start - MARKER_BEGIN_OP_RESULT.size()).starts_with(MARKER_BEGIN_OP_RESULT));
  check(output.substr(end).starts_with(MARKER_END_OP_RESULT));
  check(output.rfind(MARKER_END_OP_RESULT) == end);
  check(result.find(MARKER_BEGIN_OP_RESULT) == std::string_view::npos);

  const std::string_view log = parts->op_log;
  if (!log.empty()) {
    check(log.data() >= output.data() &&
          log.data() + log.size() <= output.data() + output.find(MARKER_BEGIN_OP_RESULT));
    check(log.find(MARKER_BEGIN_OP_RESULT) == std::string_view::npos);
    check(std::string_view(" \t\n\r\f\v").find(log.front()) == std::string_view::npos);
    check(std::string_view(" \t\n\r\f\v").find(log.back()) == std::string_view::npos);
  }
  return 0;
}
