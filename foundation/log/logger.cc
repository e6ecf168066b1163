/*
 * Creates the named loggers, links them into a tree and carries each record from a log call to the
 * handlers. Lookups go through one Registry, whose mutex covers the name map and the re-parenting,
 * while log calls follow the atomic parent pointers without taking it. An enabled call reaches
 * emit, which builds the record, runs the logger's own filters and passes it to callHandlers,
 * which climbs towards the root. Handler and filter lists are copied under a per-logger mutex, so
 * handlers and filters run without that mutex held.
 */
#include "foundation/log/logger.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/errors.h"

namespace bedrune::log {

struct Logger::State {
  std::atomic<int> level{NOTSET};
  std::atomic<bool> propagate{true};
  std::atomic<bool> disabled{false};
  mutable std::mutex mu;  // guards handlers and filters
  std::vector<std::shared_ptr<Handler>> handlers;
  std::vector<std::shared_ptr<Filter>> filters;
};

// All loggers by name. A name that is only an ancestor of created loggers is
// a placeholder: it remembers those loggers so that they can be re-parented
// when a logger of that name is created.
class Registry {
 public:
  static Registry& instance() {
    static Registry* registry = new Registry;  // outlives static destructors that log
    return *registry;
  }

  Logger& root() { return *root_; }

  Logger& get(std::string_view name) {
    if (name.empty() || name == "root") return *root_;
    std::lock_guard lock(mu_);
    auto it = nodes_.find(name);
    if (it != nodes_.end() && it->second.logger) return *it->second.logger;
    // The node of a placeholder is reused, because its waiting children are needed below.
    if (it == nodes_.end()) it = nodes_.emplace(std::string(name), Node{}).first;
    Node& node = it->second;
    // Uses new because the constructor is private: Registry is a friend of Logger,
    // std::make_unique is not.
    node.logger.reset(new Logger(std::string(name), root_.get()));
    Logger* logger = node.logger.get();
    // Adoption must see the waiting list before it is cleared and may set a provisional parent;
    // attach_to_parent then settles the final one.
    adopt_children(node, logger);
    attach_to_parent(logger);
    return *logger;
  }

  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, node] : nodes_) {
      if (node.logger) out.push_back(name);
    }
    return out;
  }

 private:
  struct Node {
    std::unique_ptr<Logger> logger;         // null for a placeholder
    std::vector<Logger*> waiting_children;  // descendants created while a placeholder
  };

  Registry() : root_(new Logger("root", nullptr)) { root_->setLevel(WARNING); }

  // Parent = nearest existing ancestor; every missing ancestor becomes (or
  // stays) a placeholder that remembers `logger`.
  void attach_to_parent(Logger* logger) {
    const std::string& name = logger->name();
    Logger* parent = nullptr;
    // For "a.b.c" this visits "a.b", then "a", stopping early at the first real logger. The dot >
    // 0 test keeps dot - 1 from wrapping around.
    for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && !parent;
         dot = name.rfind('.', dot - 1)) {
      // Indexing creates a missing placeholder. Inserting into a std::map leaves references valid,
      // so the Node held by get stays usable.
      Node& ancestor = nodes_[name.substr(0, dot)];
      if (ancestor.logger) {
        parent = ancestor.logger.get();
      } else {
        ancestor.waiting_children.push_back(logger);
      }
    }
    // The release store pairs with the acquire load in parent(), so a thread that follows the
    // pointer sees a fully constructed logger.
    logger->parent_.store(parent ? parent : root_.get(), std::memory_order_release);
  }

  // A logger created at a placeholder takes over the children that hang
  // above it, and becomes their parent.
  void adopt_children(Node& node, Logger* logger) {
    const std::string& name = logger->name();
    for (Logger* child : node.waiting_children) {
      Logger* current = child->parent();
      // A child already under a closer ancestor stays there. When "a.b" is created, "a.b.c" moves
      // from "root" to it, but "a.b.c.d" keeps its parent "a.b.c".
      if (current->name().compare(0, name.size(), name) != 0) {
        // The new logger gets its parent before the child is redirected, so a concurrent walk up
        // from the child still reaches the ancestors above.
        logger->parent_.store(current, std::memory_order_release);
        child->parent_.store(logger, std::memory_order_release);
      }
    }
    node.waiting_children.clear();
  }

  std::mutex mu_;
  std::unique_ptr<Logger> root_;
  std::map<std::string, Node, std::less<>> nodes_;
};

namespace {

// Nested log calls (a formatter that logs) deeper than this are dropped
// instead of recursing without end.
constexpr int kMaxNesting = 16;
thread_local int nesting = 0;

Handler& last_resort() {
  static StreamHandler* const handler = [] {
    auto* h = new StreamHandler(2);
    h->setLevel(WARNING);
    return h;
  }();
  return *handler;
}

}  // namespace

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent), state_(std::make_shared<State>()) {}

std::string Logger::format_converted(std::string_view text, std::span<const LogArg> args) {
  try {
    return printf_format(text, args);
  } catch (const std::exception& e) {
    // The message survives a bad format: the raw text is logged with the error appended.
    return std::string(text) + " [log format error: " + e.what() + "]";
  }
}

void Logger::setLevel(int level) { state_->level = level; }
int Logger::level() const { return state_->level; }

// With the root at WARNING (30) and all loggers between at NOTSET, a new logger yields 30, so INFO
// (20) is refused and ERROR (40) passes.
int Logger::getEffectiveLevel() const {
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent()) {
    const int level = logger->level();
    if (level != NOTSET) return level;
  }
  return NOTSET;
}

bool Logger::isEnabledFor(int level) const {
  // Only this logger's own disabled flag counts; it is not inherited from ancestors.
  return !state_->disabled && level >= getEffectiveLevel();
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(state_->mu);
  auto& handlers = state_->handlers;
  // The same handler is added once per logger, but one attached to both a logger and its ancestor
  // receives a propagated record twice.
  if (std::find(handlers.begin(), handlers.end(), handler) == handlers.end()) {
    handlers.push_back(std::move(handler));
  }
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(state_->mu);
  std::erase(state_->handlers, handler);
}

void Logger::clearHandlers() {
  std::lock_guard lock(state_->mu);
  state_->handlers.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(state_->mu);
  return state_->handlers;
}

void Logger::addFilter(std::shared_ptr<Filter> filter) {
  std::lock_guard lock(state_->mu);
  state_->filters.push_back(std::move(filter));
}

void Logger::clearFilters() {
  std::lock_guard lock(state_->mu);
  state_->filters.clear();
}

void Logger::setPropagate(bool propagate) { state_->propagate = propagate; }
bool Logger::propagate() const { return state_->propagate; }
void Logger::setDisabled(bool disabled) { state_->disabled = disabled; }
bool Logger::disabled() const { return state_->disabled; }

void Logger::emit(int level, const nlohmann::ordered_json* extra, std::exception_ptr exc,
                  const Msg& msg, std::string message) {
  // The counter is per thread: sixteen nested calls proceed, and the seventeenth returns without a
  // record.
  if (nesting >= kMaxNesting) return;
  ++nesting;
  LogRecord record =
      LogRecord::make(name_, level, std::string(msg.text), std::move(message), msg.where);
  try {
    if (extra != nullptr) record.extra = *extra;
    if (exc) {
      record.exc = exc;
      record.exc_text = describe(exc);
    }
    std::vector<std::shared_ptr<Filter>> filters;
    {
      // Filters run on a copy, since the mutex is not recursive and a filter that logs on this
      // same logger would otherwise deadlock.
      std::lock_guard lock(state_->mu);
      filters = state_->filters;
    }
    bool passed = true;
    for (const auto& filter : filters) {
      if (!filter->filter(record)) {
        passed = false;
        break;
      }
    }
    if (passed) callHandlers(record);
  } catch (...) {
    handle_error(record, std::current_exception());
  }
  --nesting;
}

void Logger::callHandlers(LogRecord& record) {
  bool found = false;
  for (Logger* logger = this; logger != nullptr; logger = logger->parent()) {
    for (const auto& handler : logger->handlers()) {
      // Set before the level test, so a handler that refuses the record still keeps it from the
      // last-resort handler.
      found = true;
      if (record.levelno >= handler->level()) handler->handle(record);
    }
    // Checked after this logger's handlers have run, so turning propagation off cuts off only the
    // ancestors.
    if (!logger->propagate()) break;
  }
  if (!found && record.levelno >= last_resort().level()) last_resort().handle(record);
}

Logger& getLogger(std::string_view name) { return Registry::instance().get(name); }
Logger& rootLogger() { return Registry::instance().root(); }
std::vector<std::string> loggerNames() { return Registry::instance().names(); }

}  // namespace bedrune::log
