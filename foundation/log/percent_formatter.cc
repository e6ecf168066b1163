/*
 * Compiles a %-style format once, in the constructor, into a list of segments: either literal text
 * or a printf directive paired with an index into the attribute table. Formatting a record then
 * walks that list, fetches a field's value through the table and hands it to convert, which runs
 * fmt::sprintf. asctime has no getter and comes from formatTime instead. The constructor rejects
 * numeric conversions of text attributes, and convert relies on that. Formatting changes no
 * member, so calls share only the finished segments.
 */
#include "foundation/log/percent_formatter.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <variant>

#include "foundation/errors.h"
#include "foundation/float_text.h"

namespace bedrune::log {
namespace {

enum class Kind { kText, kInteger, kFloat };

using Value = std::variant<std::string, long long, double>;

// Whole milliseconds of the creation time's fraction of a second.
double msecs_of(const LogRecord& record) {
  // Flooring both times drops the digits past the millisecond and keeps the result in 0 to 999:
  // 12.3456 gives 0.3456, then 345.6, then 345. Rounding could give 1000.
  const double created = record.created_seconds();
  return std::floor((created - std::floor(created)) * 1000);
}

struct Attribute {
  const char* name;
  // Must agree with the alternative that `get` returns, as the constructor uses it to keep text
  // away from numeric conversions.
  Kind kind;
  Value (*get)(const LogRecord&);  // null for asctime, which the formatter supplies
};

// Segments store indices into this table. `0LL +` widens int fields to the variant's integer type.
const std::array<Attribute, 17> kAttributes{{
    {"asctime", Kind::kText, nullptr},
    {"created", Kind::kFloat, [](const LogRecord& r) -> Value { return r.created_seconds(); }},
    {"filename", Kind::kText, [](const LogRecord& r) -> Value { return r.filename; }},
    {"funcName", Kind::kText, [](const LogRecord& r) -> Value { return r.funcName; }},
    {"levelname", Kind::kText, [](const LogRecord& r) -> Value { return r.levelname; }},
    {"levelno", Kind::kInteger, [](const LogRecord& r) -> Value { return 0LL + r.levelno; }},
    {"lineno", Kind::kInteger, [](const LogRecord& r) -> Value { return 0LL + r.lineno; }},
    {"message", Kind::kText, [](const LogRecord& r) -> Value { return r.message; }},
    {"module", Kind::kText, [](const LogRecord& r) -> Value { return r.module; }},
    {"msecs", Kind::kFloat, [](const LogRecord& r) -> Value { return msecs_of(r); }},
    {"msg", Kind::kText, [](const LogRecord& r) -> Value { return r.msg; }},
    {"name", Kind::kText, [](const LogRecord& r) -> Value { return r.name; }},
    {"pathname", Kind::kText, [](const LogRecord& r) -> Value { return r.pathname; }},
    {"process", Kind::kInteger, [](const LogRecord& r) -> Value { return 0LL + r.process; }},
    {"processName", Kind::kText, [](const LogRecord& r) -> Value { return r.processName; }},
    {"relativeCreated", Kind::kFloat,
     [](const LogRecord& r) -> Value { return r.relative_created_ms(); }},
    {"thread", Kind::kInteger,
     [](const LogRecord& r) -> Value { return static_cast<long long>(r.thread); }},
}};

std::string convert(const Value& value, const std::string& directive, char conversion) {
  if (conversion == 's') {
    if (const auto* text = std::get_if<std::string>(&value))
      return fmt::sprintf(directive + "s", *text);
    // Numbers become text before the directive applies, so a width pads them and a precision cuts
    // them as strings: 20 under %5s gives three spaces and 20.
    if (const auto* number = std::get_if<long long>(&value)) {
      return fmt::sprintf(directive + "s", std::to_string(*number));
    }
    return fmt::sprintf(directive + "s", float_text(std::get<double>(value)));
  }
  // Only numbers may get here, since std::get would throw std::bad_variant_access on text.
  const double as_float = std::holds_alternative<double>(value)
                              ? std::get<double>(value)
                              : static_cast<double>(std::get<long long>(value));
  if (conversion == 'f') return fmt::sprintf(directive + "f", as_float);
  // An integer bypasses the double, which could lose digits above 2^53; a floating value is cut
  // toward zero, so -2.7 gives -2.
  const long long as_integer = std::holds_alternative<long long>(value)
                                   ? std::get<long long>(value)
                                   : static_cast<long long>(std::trunc(as_float));
  return fmt::sprintf(directive + "d", as_integer);
}

}  // namespace

PercentFormatter::PercentFormatter(std::string fmt, std::string datefmt, bool validate)
    : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {
  auto invalid = [this](const std::string& why) {
    return ValueError("Invalid log format '" + fmt_ + "': " + why);
  };
  std::string literal;
  std::size_t i = 0;
  while (i < fmt_.size()) {
    if (fmt_[i] != '%') {
      literal += fmt_[i++];
      continue;
    }
    if (i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= fmt_.size() || fmt_[i + 1] != '(') {
      throw invalid("a '%' must start '%%' or an attribute field '%(name)s'");
    }
    const std::size_t close = fmt_.find(')', i + 2);
    if (close == std::string::npos) throw invalid("unterminated attribute name");
    const std::string name = fmt_.substr(i + 2, close - i - 2);
    int attribute = -1;
    for (std::size_t a = 0; a < kAttributes.size(); ++a) {
      if (name == kAttributes[a].name) attribute = static_cast<int>(a);
    }
    if (attribute < 0) throw invalid("unknown attribute '" + name + "'");
    std::size_t j = close + 1;
    std::string directive = "%";
    // Flags are taken before the width, so in %(msecs)03d the 0 counts as a flag and the 3 as the
    // width, giving the directive %03.
    while (j < fmt_.size() && std::string_view("#0+ -").find(fmt_[j]) != std::string_view::npos) {
      directive += fmt_[j++];
    }
    while (j < fmt_.size() && std::isdigit(static_cast<unsigned char>(fmt_[j])))
      directive += fmt_[j++];
    if (j < fmt_.size() && fmt_[j] == '.') {
      directive += fmt_[j++];
      while (j < fmt_.size() && std::isdigit(static_cast<unsigned char>(fmt_[j]))) {
        directive += fmt_[j++];
      }
    }
    if (j >= fmt_.size() || std::string_view("sdif").find(fmt_[j]) == std::string_view::npos) {
      throw invalid("attribute '" + name + "' needs one of the conversions s, d, i, f");
    }
    const char conversion = fmt_[j] == 'i' ? 'd' : fmt_[j];
    if (conversion != 's' && kAttributes[attribute].kind == Kind::kText) {
      throw invalid("attribute '" + name + "' is text and takes only %s");
    }
    // Pending text goes in before the field to keep the output order; clear() is needed because a
    // moved-from string has an unspecified value.
    if (!literal.empty()) segments_.push_back({std::move(literal), -1, 0});
    literal.clear();
    segments_.push_back({std::move(directive), attribute, conversion});
    i = j + 1;
  }
  if (!literal.empty()) segments_.push_back({std::move(literal), -1, 0});
  // A format of plain text and %% alone fails here, as does an empty one.
  if (validate && std::none_of(segments_.begin(), segments_.end(),
                               [](const Segment& segment) { return segment.attribute >= 0; })) {
    throw ValueError("Invalid format '" + fmt_ + "' for '%' style");
  }
}

std::string PercentFormatter::formatTime(const LogRecord& record) const {
  // Floors like msecs_of, so the seconds and the milliseconds belong together even for times
  // before the epoch.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(record.created));
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::string pattern = datefmt_.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt_;
  // strftime returns 0 when its result does not fit, which would leave the text empty; the default
  // pattern's 17 characters reserve 64 + 68 = 132 bytes.
  std::string text(64 + pattern.size() * 4, '\0');
  const std::size_t n = std::strftime(text.data(), text.size(), pattern.c_str(), &local);
  text.resize(n);
  if (datefmt_.empty()) text += fmt::sprintf(",%03d", static_cast<int>(msecs_of(record)));
  return text;
}

std::string PercentFormatter::format(const LogRecord& record) {
  std::string asctime;
  std::string out;
  for (const Segment& segment : segments_) {
    if (segment.attribute < 0) {
      out += segment.text;
      continue;
    }
    const Attribute& attribute = kAttributes[segment.attribute];
    Value value;
    if (attribute.get != nullptr) {
      value = attribute.get(record);
    } else {
      // Kept for further asctime fields of the same record, which then skip the time conversion.
      if (asctime.empty()) asctime = formatTime(record);
      value = asctime;
    }
    out += convert(value, segment.text, segment.conversion);
  }
  if (!record.exc_text.empty()) {
    // Adds the separator only when the line does not already end in a newline; an empty line gets
    // one too.
    if (out.empty() || out.back() != '\n') out += '\n';
    out += record.exc_text;
  }
  return out;
}

}  // namespace bedrune::log
