// The text of a child process's output.
#pragma once

#include <string>
#include <string_view>

namespace bedrune::process {

// `bytes` read as UTF-8 text with universal line ends, as a text-mode reader
// with errors="replace" reads them: every maximal ill-formed subsequence
// becomes one U+FFFD, and a CR LF pair or a lone CR becomes LF. Never fails.
std::string output_text(std::string_view bytes);

}  // namespace bedrune::process
