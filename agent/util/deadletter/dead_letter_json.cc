/*
 * Turns a dead letter into the JSON map a back end can store and rebuilds it from such a map.
 * Writing emits null for an absent job id instead of dropping the member, and reading relies on
 * that by demanding each member.
 */
#include "agent/util/deadletter/dead_letter_json.h"

#include "foundation/errors.h"

namespace velto {

bedrune::Json to_json(const DeadLetter& letter) {
  return bedrune::Json{
      {"deliveries", letter.deliveries},
      {"guid", letter.guid},
      {"job_id", letter.job_id ? bedrune::Json(*letter.job_id) : bedrune::Json(nullptr)},
      {"reason", letter.reason},
      {"set_aside", bedrune::iso8601_utc(letter.set_aside)}};
}

DeadLetter dead_letter_of(const bedrune::Json& value) {
  const auto member = [&](const char* key) -> const bedrune::Json& {
    if (!value.is_object() || !value.contains(key)) {
      throw bedrune::ValueError(std::string("A dead letter has no \"") + key + "\"");
    }
    return value.at(key);
  };
  DeadLetter letter;
  try {
    letter.guid = member("guid").get<std::string>();
    // The key must be present even when there is no job id: null leaves job_id empty, a missing
    // key throws.
    if (!member("job_id").is_null()) letter.job_id = member("job_id").get<std::string>();
    letter.deliveries = member("deliveries").get<std::int64_t>();
    letter.reason = member("reason").get<std::string>();
    const std::optional<bedrune::Timestamp> when =
        bedrune::parse_canonical_timestamp(member("set_aside").get<std::string>());
    if (!when) throw bedrune::ValueError("A dead letter's \"set_aside\" is not a timestamp");
    letter.set_aside = *when;
  } catch (const bedrune::Json::exception& e) {
    // get() on a wrong type, such as a number for "guid", throws the JSON library's exception;
    // callers like FileDeadLetters::list() catch ValueError.
    throw bedrune::ValueError(std::string("Not a dead letter: ") + e.what());
  }
  return letter;
}

}  // namespace velto
