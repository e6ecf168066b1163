/*
 * Cuts a PostgreSQL URL into its parts and writes them as key='value' pairs for libpq. The cuts go
 * from the outside in: the scheme, the authority up to the first "/" or "?", the path and the
 * query, then user info, host and port within the authority. Cutting comes before decoding, so an
 * encoded delimiter such as "%40" in a password stays part of its value. An absent host, port or
 * database gets no keyword, which leaves it to libpq's defaults.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/validator/url.h"
#include "workflow/datasource/db/connection_url.h"

namespace tessik::db {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded (a malformed one is kept as it is); with
// `plus_is_space` a "+" is a space.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a "%4" at the end is copied as it is. "%40" gives 4
    // * 16 + 0 = 64, the "@".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

// Only the value is quoted and escaped, with a backslash before each quote or backslash: it's
// becomes 'it\'s'. The key is written raw, so it must be a literal or have been checked by the
// caller.
void add_keyword(std::string& conninfo, std::string_view key, std::string_view value) {
  if (!conninfo.empty()) conninfo += ' ';
  conninfo += key;
  conninfo += "='";
  for (const char c : value) {
    if (c == '\'' || c == '\\') conninfo += '\\';
    conninfo += c;
  }
  conninfo += '\'';
}

[[noreturn]] void not_a_url(const std::string& url) {
  throw bedrune::ValueError("Not a PostgreSQL URL: " + bedrune::redact_url_password(url));
}

}  // namespace

std::string connection_string(const std::string& url) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos) not_a_url(url);
  std::string scheme = url.substr(0, separator);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "postgresql" && scheme != "postgres") not_a_url(url);

  const std::string_view rest = std::string_view(url).substr(separator + 3);
  // With neither delimiter present the search gives npos, which min() cuts down to the length, so
  // the whole rest is the authority.
  const size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  std::string_view query;
  if (const size_t mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }

  std::string conninfo;
  // The last "@" ends the user info, so an unencoded "@" in a password still belongs to the
  // password.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits user from password, so later colons stay in the password. Without a
    // colon, npos makes the whole user info the user.
    const size_t colon = userinfo.find(':');
    add_keyword(conninfo, "user", decode(userinfo.substr(0, colon), false));
    if (colon != std::string_view::npos) {
      add_keyword(conninfo, "password", decode(userinfo.substr(colon + 1), false));
    }
  }
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 address must not be taken for the port's. For "[::1]:5432", close is
  // 4, the host is the 3 characters "::1" and the port is "5432" once its colon is removed.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) not_a_url(url);
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) not_a_url(url);
    if (!port.empty()) port.remove_prefix(1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An empty port passes too, so "host:" is accepted and gets no port keyword.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    not_a_url(url);
  }
  if (!host.empty()) add_keyword(conninfo, "host", decode(host, false));
  if (!port.empty()) add_keyword(conninfo, "port", port);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) add_keyword(conninfo, "dbname", decode(path, false));

  while (!query.empty()) {
    const size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    query = amp < query.size() ? query.substr(amp + 1) : std::string_view();
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    const std::string key = decode(pair.substr(0, equals), true);
    // Tested after decoding, because add_keyword() writes the key unquoted: a decoded space, quote
    // or "=" would otherwise alter the connection string.
    if (key.empty() || !std::all_of(key.begin(), key.end(),
                                    [](unsigned char c) { return std::islower(c) || c == '_'; })) {
      not_a_url(url);
    }
    const std::string value =
        equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1), true);
    add_keyword(conninfo, key, value);
  }
  return conninfo;
}

}  // namespace tessik::db
