// UTF-8 decoding for the readers and writers of texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bedrune {

// The code point of the well-formed UTF-8 sequence at text[pos], advancing
// `pos` past it; nullopt, with `pos` unchanged, when the bytes there are not
// one (truncated, overlong, a surrogate, beyond U+10FFFF). pos < text.size().
std::optional<char32_t> decode_utf8(std::string_view text, size_t& pos);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The offset of the first byte that does not start a well-formed sequence,
// or nullopt when the whole text is valid UTF-8.
std::optional<size_t> find_invalid_utf8(std::string_view text);

}  // namespace bedrune
