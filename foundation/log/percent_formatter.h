// The %-style attribute formatter of the standard declarative documents:
//
//   PercentFormatter("%(asctime)s %(levelname)-8s %(name)s %(message)s")
//
// Attributes: asctime, created, filename, funcName, levelname, levelno,
// lineno, message, module, msecs, msg, name, pathname, process, processName,
// relativeCreated, thread; conversions s, d, i and f with the printf flags,
// width and precision ("%(levelname)-8s", "%(msecs)03d"); "%%" is a percent
// sign. Numbers under %s show as decimal text, floating ones in their shortest
// form ("123.0"); %d truncates a floating value.
// asctime is the local time, formatted with `datefmt` (strftime) or as
// "%Y-%m-%d %H:%M:%S,mmm" when datefmt is empty. An exception text, when the
// record has one, follows the formatted line after a newline.
//
// Thread safety: immutable after construction; format() may be called from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/log/record.h"

namespace bedrune::log {

class PercentFormatter : public Formatter {
 public:
  // ValueError when `fmt` holds a "%" that is not "%%" or a valid attribute
  // field, names an unknown attribute, asks for a numeric conversion of a
  // text attribute, or (with `validate`) has no attribute field at all.
  explicit PercentFormatter(std::string fmt = "%(message)s", std::string datefmt = "",
                            bool validate = true);
  std::string format(const LogRecord& record) override;

  // asctime of a record as described above.
  std::string formatTime(const LogRecord& record) const;

 private:
  struct Segment {
    std::string text;    // literal text, or the printf directive without its conversion ("%-8")
    int attribute = -1;  // -1 for literal text
    char conversion = 0;
  };
  std::string fmt_;
  std::string datefmt_;
  std::vector<Segment> segments_;
};

}  // namespace bedrune::log
