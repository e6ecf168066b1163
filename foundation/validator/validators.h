// The ready-made validators and predicates.
//
// Each validator takes one value, returns it unchanged when it passes and
// otherwise fails with ValueError and the message given (is_postgres_name
// fails with TypeError for a value that is not a text). They can be called
// directly, is_datetime(value), or listed in coerce_or_error.
//
// All are stateless and safe to call from any thread.
#pragma once

#include <string_view>

#include "foundation/validator/validator.h"

namespace bedrune {

// The pattern of database table names.
inline constexpr std::string_view POSTGRES_NAME_REGEX = "^[a-z_][a-z0-9_]*$";

namespace validator_detail {
ParamValue check_url_schema(const ParamValue& value);
ParamValue check_url(const ParamValue& value);
ParamValue check_datetime(const ParamValue& value);
ParamValue check_timedelta(const ParamValue& value);
ParamValue check_non_empty_dict(const ParamValue& value);
ParamValue check_postgres_name(const ParamValue& value);
}  // namespace validator_detail

// The URL check behind `url`: a text that parses as a URL with a non-empty
// scheme and a non-empty network location (the host part after "//").
// Fails with ValueError whose message is the reason alone.
inline const Validator URL_SCHEMA{"URL_SCHEMA", &validator_detail::check_url_schema};

// URL_SCHEMA's test; ValueError "Not a url: %s (%s)" (the value with its
// password left out, URL_SCHEMA's reason).
inline const Validator url{"url", &validator_detail::check_url};

// A point in time, or a value for which parseable_datetime is true;
// ValueError "Not a datetime: %s".
inline const Validator is_datetime{"is_datetime", &validator_detail::check_datetime};

// A duration; ValueError "Not a timedelta: %s".
inline const Validator is_timedelta{"is_timedelta", &validator_detail::check_timedelta};

// A map with at least one entry; ValueError "Not a non-empty dict: %s".
inline const Validator is_non_empty_dict{"is_non_empty_dict",
                                         &validator_detail::check_non_empty_dict};

// A text that as a whole matches POSTGRES_NAME_REGEX (ASCII only);
// ValueError "Not a valid Postgres name (%s): %s" (the pattern, the value);
// TypeError for a value that is not a text.
inline const Validator is_postgres_name{"is_postgres_name", &validator_detail::check_postgres_name};

// True when `val` is a text in the canonical timestamp form, lenient in the
// widths of the fields: a four-digit year; month, day, hour, minute and
// second of one or two digits; a fraction of one to six digits; the
// separators "-", "T", ":", "." and a final "Z" with nothing after it; and
// the fields a valid calendar time. False for anything else, never fails.
bool parseable_datetime(const ParamValue& val);

// True when the text is a UUID in the text form of RFC 4122: 32 hexadecimal
// digits in either letter case, plain or in the hyphenated 8-4-4-4-12 form,
// optionally enclosed in braces or prefixed "urn:uuid:". False otherwise.
bool is_uuid(std::string_view uuid_maybe);

}  // namespace bedrune
