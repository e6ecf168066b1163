#include "foundation/validator/url.h"

namespace bedrune {

std::string redact_url_password(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t marker = text.find("//"); marker != std::string_view::npos;
       marker = text.find("//", marker + 2)) {
    const size_t netloc_begin = marker + 2;
    const size_t netloc_end = std::min(text.find_first_of("/?#", netloc_begin), text.size());
    const std::string_view netloc = text.substr(netloc_begin, netloc_end - netloc_begin);
    const size_t at = netloc.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = netloc.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    const size_t password_begin = netloc_begin + colon + 1;
    out.append(text.substr(done, password_begin - done)).append("***");
    done = netloc_begin + at;
  }
  return out.append(text.substr(done));
}

}  // namespace bedrune
