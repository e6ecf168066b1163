/*
 * Holds the parts shared by all back ends: the text form, the argument checks and the delete that
 * ends a scoped acquisition. Storage is left to the subclasses, reached through virtual calls.
 */
#include "workflow/datasource/aqueue/queue.h"

#include <fmt/printf.h>

#include "foundation/errors.h"
#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/type_validators.h"

namespace tessik {

Queue::Queue(std::string base_name, Duration visibility_timeout)
    : base_name_(std::move(base_name)), visibility_timeout_(visibility_timeout) {}

Queue::~Queue() = default;

std::string Queue::str() const { return fmt::sprintf("Queue(%s)/%s", get_type(), base_name_); }

std::string Queue::get_type() const {
  std::string type = queue_type();
  // An empty name means that the subclass declared none; str() passes this error on.
  if (type.empty()) {
    throw bedrune::NotImplementedError(
        "Subclasses must have either a get_type() method, or specify a queue_type.");
  }
  return type;
}

void Queue::check_item(const Json& item) {
  // Position 0 is the queue itself.
  static const bedrune::ArgumentCheck check =
      bedrune::coerce_or_error({nullptr, bedrune::map_type});
  check.check({nullptr, bedrune::ParamValue(item)});
}

void Queue::finish_item(const std::optional<Json>& item) {
  // An empty result means nothing was taken, so there is nothing to delete. Errors from the back
  // end's delete_item() pass through to the caller of next_item().
  if (item) delete_item(item->at("guid").get<std::string>());
}

Queue* is_queue(Queue* value) {
  if (value == nullptr) throw bedrune::ValueError("Not a queue: None");
  return value;
}

}  // namespace tessik
