/*
 * Turns a Json tree into text by recursive descent. write_json owns the output string and Writer
 * appends to it through a reference: write() handles scalars itself and sends containers to
 * write_array and write_object, which call write() again for what they hold. Nesting is checked as
 * each container is entered. A failure is thrown out of write_json, so a half-written text never
 * reaches the caller.
 */
#include "foundation/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "foundation/errors.h"
#include "foundation/float_text.h"
#include "foundation/utf8.h"

namespace bedrune {

namespace {

void append_u_escape(std::string& out, char32_t unit) {
  out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit));
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // decode_utf8 moves pos past the character it read, which is what advances the loop; start
    // keeps the place where its bytes begin.
    const std::optional<char32_t> decoded = decode_utf8(text, pos);
    if (!decoded) throw TypeError(fmt::format("Text is not valid UTF-8 at byte {}", pos));
    const char32_t cp = *decoded;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (!ensure_ascii || cp < 0x7F) {
      // The source bytes are copied as they stand, not encoded again. With ensure_ascii the limit
      // is 0x7F rather than 0x80, so DEL is escaped too.
      out.append(text, start, pos - start);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  out += '"';
}

// Finite numbers in their shortest round-trip form; JSON's extension names
// for the others.
void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_text(value);
  }
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room. It writes no
  // terminator, hence the append up to result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

class Writer {
 public:
  Writer(const JsonFormat& format, std::string& out) : format_(format), out_(out) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        append_integer(out_, value.get<int64_t>());
        return;
      // Values above the signed maximum are held in this type; read as int64_t they would come out
      // negative.
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        append_float(out_, value.get<double>());
        return;
      case Json::value_t::string:
        append_string(out_, value.get_ref<const std::string&>(), format_.ensure_ascii);
        return;
      case Json::value_t::array:
        write_array(value, depth + 1);
        return;
      case Json::value_t::object:
        write_object(value, depth + 1);
        return;
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw TypeError("A discarded value is not JSON serializable");
    }
  }

 private:
  static void check_depth(int depth) {
    // A top-level container has depth 1, so 1000 nested arrays pass and the next one throws before
    // its bracket is written.
    if (depth > MAX_JSON_DEPTH) {
      throw ValueError(fmt::format("JSON value nests deeper than {} levels", MAX_JSON_DEPTH));
    }
  }

  void write_array(const Json& array, int depth) {
    check_depth(depth);
    out_ += '[';
    bool first = true;
    for (const Json& element : array) {
      if (!first) out_ += format_.item_separator;
      first = false;
      write(element, depth);
    }
    out_ += ']';
  }

  void write_object(const Json& object, int depth) {
    check_depth(depth);
    // Pointers are sorted in place of the members, which leaves the const object in its own order
    // and copies no values.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(object.size());
    for (const auto& member : object.get_ref<const Json::object_t&>()) members.push_back(&member);
    if (format_.sort_keys) {
      // std::string compares as unsigned bytes: UTF-8 byte order is code-point order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out_ += format_.item_separator;
      first = false;
      // Names get the same escaping and UTF-8 check as text values.
      append_string(out_, member->first, format_.ensure_ascii);
      out_ += format_.key_separator;
      write(member->second, depth);
    }
    out_ += '}';
  }

  // Both are references, so the format and the string must outlive the Writer; write_json uses it
  // within a single statement.
  const JsonFormat& format_;
  std::string& out_;
};

}  // namespace

std::string write_json(const Json& value, const JsonFormat& format) {
  std::string out;
  Writer(format, out).write(value, 0);
  return out;
}

std::string dumps(const Json& value) { return write_json(value, JsonFormat{}); }

std::string pretty_json_str(const Json& value) {
  return write_json(value, JsonFormat{.sort_keys = true});
}

}  // namespace bedrune
