/*
 * Forwards to the foundation's JSON codec and adds reading from a stream.
 */
#include "agent/scripts/ipc.h"

#include <iterator>

#include "foundation/errors.h"

namespace velto::ipc {

std::string dumps(const bedrune::Json& value) { return bedrune::dumps(value); }

bedrune::Json loads(std::string_view text) { return bedrune::loads(text); }

bedrune::Json load(std::istream& in) {
  // Reads up to the end of the stream before parsing starts.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw bedrune::IOError("Cannot read the JSON text");
  return loads(text);
}

}  // namespace velto::ipc
