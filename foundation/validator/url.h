// URL texts: the parts the validators look at, and the form of a URL that
// may appear in messages.
#pragma once

#include <string>
#include <string_view>

namespace bedrune {

// `text` with the password of every "scheme://user:password@host" URL in it,
// with or without the scheme, replaced by "***"; other texts unchanged.
// Never fails.
std::string redact_url_password(std::string_view text);

}  // namespace bedrune
