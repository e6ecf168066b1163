// A handler that keeps what it receives in memory: the formatted text and a
// copy of each record. Meant for tests and diagnostics that inspect what
// components log.
//
//   auto seen = std::make_shared<ListHandler>();
//   getLogger("velto").addHandler(seen);
//   ...
//   EXPECT_EQ(seen->lines().back(), "Job done");
//
// Thread safety: as every Handler; the accessors return copies and may be
// called from any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/log/handler.h"

namespace bedrune::log {

class ListHandler : public Handler {
 public:
  std::vector<std::string> lines();
  std::vector<LogRecord> records();
  void clear();

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::vector<std::string> lines_;
  std::vector<LogRecord> records_;
};

}  // namespace bedrune::log
