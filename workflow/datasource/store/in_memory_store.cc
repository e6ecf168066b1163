/*
 * Keeps workflows, jobspecs, raw data and leases in process memory, grouped into namespaces by
 * base name, so store objects with the same base name share one set of records. Records are held
 * as JSON text: writers serialise before they take STORE_LOCK, and readers copy the text out under
 * the lock and parse it after release. Each operation looks its namespace up again by name once it
 * holds the lock, because do_destroy on another store object may have removed it. Pointers into a
 * namespace are therefore valid only until the lock is released.
 */
#include "workflow/datasource/store/in_memory_store.h"

#include <fmt/printf.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "foundation/errors.h"
#include "foundation/uuid.h"
#include "workflow/utils/record_schema.h"

namespace tessik {
namespace {

using bedrune::IOError;
using bedrune::ValueError;

// A map that remembers an order of its keys. Every change either completes
// or, when memory runs out, leaves the map as it was.
template <typename V>
class OrderedMap {
 public:
  using Entries = std::list<std::pair<std::string, V>>;

  // The pointer refers to the value inside the list node, so it survives later puts and
  // reordering; a put on the same key changes the value it points to.
  V* find(const std::string& key) {
    auto hit = index_.find(key);
    return hit == index_.end() ? nullptr : &hit->second->second;
  }
  // Sets the value; a new key goes to the end, a present key keeps its place.
  void put(const std::string& key, V value) { place(key, std::move(value), false); }
  // Sets the value and moves the key to the end.
  void put_last(const std::string& key, V value) { place(key, std::move(value), true); }
  const Entries& entries() const { return entries_; }

 private:
  void place(const std::string& key, V value, bool to_end) {
    auto hit = index_.find(key);
    if (hit == index_.end()) {
      auto entry = entries_.emplace(entries_.end(), key, std::move(value));
      // The list entry exists before its index entry. If the index cannot grow, the list entry has
      // to go again, or entries() would show a key that find() misses.
      try {
        index_.emplace(key, entry);
      } catch (...) {
        entries_.erase(entry);
        throw;
      }
      return;
    }
    hit->second->second = std::move(value);
    // splice relinks the node without copying or allocating, so the iterator held in index_ stays
    // valid.
    if (to_end) entries_.splice(entries_.end(), entries_, hit->second);
  }

  // The list owns the keys and values in order, and index_ holds iterators into it. A copied map
  // would carry iterators into the original's list, so an instance must not be copied.
  Entries entries_;
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

// The workflow guid is kept beside the text so that jobspecs can be matched to a workflow without
// parsing their JSON.
struct StoredJobspec {
  std::optional<std::string> workflow_guid;  // as given at creation
  std::string text;
};

// A lease stays in the map after its expiry, until the jobspec is leased again, the lease is
// removed or the namespace goes.
struct Lease {
  std::string lease_guid;
  Timestamp expiry;
};

// Leases are keyed by jobspec guid, which allows one lease per jobspec. They lie apart from the
// jobspec records, so rewriting a jobspec leaves its lease alone.
struct Namespace {
  OrderedMap<std::string> workflow;
  OrderedMap<StoredJobspec> jobspec;
  std::unordered_map<std::string, std::string> raw;
  std::unordered_map<std::string, Lease> leases;
};

// STORE: base name -> namespace. Guarded by InMemoryStore::STORE_LOCK.
std::map<std::string, std::shared_ptr<Namespace>>& STORE() {
  // Allocated once and never deleted, so the map remains usable by code that runs during static
  // destruction at exit.
  static auto* store = new std::map<std::string, std::shared_ptr<Namespace>>();
  return *store;
}

// The namespace of `base_name`, or null once it was destroyed. Call with
// STORE_LOCK held.
Namespace* find_namespace(const std::string& base_name) {
  auto hit = STORE().find(base_name);
  return hit == STORE().end() ? nullptr : hit->second.get();
}

// The comparison is strict: a lease expiring at 12:00:00.700 still holds at exactly that instant
// and has expired from the first later one.
bool lease_expired(const Lease& lease) { return bedrune::utcnow() > lease.expiry; }

// The lease entry of a jobspec, or null. Call with STORE_LOCK held.
Lease* find_lease(Namespace* ns, const std::string& jobspec_guid) {
  if (ns == nullptr) return nullptr;
  auto hit = ns->leases.find(jobspec_guid);
  return hit == ns->leases.end() ? nullptr : &hit->second;
}

// The lease entry of a jobspec; IOError "jobspec %s found to have no previous
// lease; %s is invalid" (`action`) when there is none. Call with STORE_LOCK held.
Lease& held_lease(Namespace* ns, const std::string& jobspec_guid, const char* action) {
  Lease* lease = find_lease(ns, jobspec_guid);
  if (lease == nullptr) {
    throw IOError(fmt::sprintf("jobspec %s found to have no previous lease; %s is invalid",
                               jobspec_guid, action));
  }
  return *lease;
}

// Runs one storing step; exhausted memory becomes StorageFailure and the
// step has changed nothing.
template <typename F>
auto storing(const std::string& what, F&& step) {
  // Only bad_alloc is translated; other exceptions from the step pass through unchanged.
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw StorageFailure("Out of memory while storing " + what, std::current_exception());
  }
}

}  // namespace

// One mutex for the namespaces of all base names. It is not recursive, so a method that locks it
// must not be called with it held.
std::mutex InMemoryStore::STORE_LOCK;

InMemoryStore::InMemoryStore(std::string base_name) : Store(std::move(base_name)) {
  std::lock_guard lock(STORE_LOCK);
  // The accessor is called through this because the parameter of the same name hides it and has
  // already been moved from. A namespace that exists is joined with its contents intact.
  if (find_namespace(this->base_name()) == nullptr) {
    STORE().emplace(this->base_name(), std::make_shared<Namespace>());
  }
}

const ValidSorts& InMemoryStore::valid_sorts() const {
  static const ValidSorts kSorts{{"workflows", {"modified", "-modified"}}};
  return kSorts;
}

// Does not return. The creating methods rely on that, as they dereference the namespace pointer
// right after the null check that leads here.
void InMemoryStore::namespace_gone_storage_failure() {
  throw StorageFailure(fmt::sprintf("%s no longer exists: it was destroyed", str()));
}

Json InMemoryStore::do_get_workflow(const std::string& workflow_guid) {
  std::string text;
  {
    std::lock_guard lock(STORE_LOCK);
    Namespace* ns = find_namespace(base_name());
    const std::string* stored = ns ? ns->workflow.find(workflow_guid) : nullptr;
    if (stored == nullptr) {
      throw ValueError(fmt::sprintf("No workflow key found for %s", workflow_guid));
    }
    text = *stored;
  }
  // Parsing needs only the local copy, so it runs after the lock is released. Any parse failure
  // becomes an IOError carrying the original exception.
  try {
    return bedrune::loads(text);
  } catch (const std::exception& e) {
    throw IOError(fmt::sprintf("Unknown workflow error: %s (guid: %s)", e.what(), workflow_guid),
                  std::current_exception());
  }
}

WorkflowPage InMemoryStore::do_get_workflows(const std::vector<std::string>& sort,
                                             std::optional<std::size_t> limit, std::size_t offset,
                                             const Json& filter) {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(STORE_LOCK);
    Namespace* ns = find_namespace(base_name());
    if (ns == nullptr) throw IOError(fmt::sprintf("%s no longer exists: it was destroyed", str()));
    // Copies all texts under the lock, whatever the limit, so the page reflects one moment even if
    // updates follow while it is being parsed.
    for (const auto& entry : ns->workflow.entries()) texts.push_back(entry.second);
  }
  // No timestamps are compared: the order of the map stands for modification order, since an
  // update moves its workflow to the end. With A, B, C created in turn and A then updated,
  // "modified" gives B, C, A and "-modified" gives A, C, B. An empty sort gives the ascending
  // order.
  bool descending = std::any_of(sort.begin(), sort.end(),
                                [](const std::string& field) { return field.starts_with("-"); });
  if (descending) std::reverse(texts.begin(), texts.end());
  WorkflowWindow window(filter, limit, offset);
  for (const std::string& text : texts) window.offer(bedrune::loads(text));
  return window.take();
}

Json InMemoryStore::do_get_jobspec(const std::string& jobspec_guid) {
  std::string text;
  {
    std::lock_guard lock(STORE_LOCK);
    Namespace* ns = find_namespace(base_name());
    const StoredJobspec* stored = ns ? ns->jobspec.find(jobspec_guid) : nullptr;
    if (stored == nullptr) {
      throw ValueError(fmt::sprintf("No jobspec key found for %s", jobspec_guid));
    }
    text = stored->text;
  }
  try {
    return bedrune::loads(text);
  } catch (const std::exception& e) {
    throw IOError(fmt::sprintf("Unknown jobspec error: %s (guid: %s)", e.what(), jobspec_guid),
                  std::current_exception());
  }
}

void InMemoryStore::do_update_workflow(const std::string& workflow_guid, Json& data) {
  auto missing = [&] {
    return ValueError(fmt::sprintf("No such workflow guid %s", workflow_guid));
  };
  {
    // This first check makes an unknown guid fail before the data is stamped or checked. The lock
    // is then dropped for validation and serialising.
    std::lock_guard lock(STORE_LOCK);
    Namespace* ns = find_namespace(base_name());
    if (ns == nullptr || ns->workflow.find(workflow_guid) == nullptr) throw missing();
  }
  stamp_and_check_workflow_update(data);
  std::string text = bedrune::pretty_json_str(data);
  // The workflow is looked up again because the namespace may have been destroyed while the lock
  // was free. Of two concurrent updates, the one that gets here last wins as a whole; records are
  // not merged.
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr || ns->workflow.find(workflow_guid) == nullptr) throw missing();
  storing(workflow_guid, [&] { ns->workflow.put_last(workflow_guid, std::move(text)); });
}

void InMemoryStore::do_update_jobspec(const std::string& jobspec_guid, const Json& data) {
  auto missing = [&] { return ValueError(fmt::sprintf("No such jobspec guid %s", jobspec_guid)); };
  {
    std::lock_guard lock(STORE_LOCK);
    Namespace* ns = find_namespace(base_name());
    if (ns == nullptr || ns->jobspec.find(jobspec_guid) == nullptr) throw missing();
  }
  // A truthy result from check means the data was refused.
  if (JOBSPEC_SCHEMA.check(data)) {
    throw ValueError(fmt::sprintf("Invalid jobspec data: %s", bedrune::dumps(data)));
  }
  std::string text = bedrune::pretty_json_str(data);
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  StoredJobspec* stored = ns ? ns->jobspec.find(jobspec_guid) : nullptr;
  if (stored == nullptr) throw missing();
  // Only the text changes: the jobspec keeps its place in the order and the workflow guid from its
  // creation, whatever the new data says. The move needs no memory, so there is no storing()
  // around it.
  stored->text = std::move(text);
}

std::string InMemoryStore::do_create_new_workflow_from_data(
    const Json& data, const std::optional<std::string>& guid) {
  Json record = _create_workflow_dict(data, guid);
  std::string new_guid = record["guid"].get<std::string>();
  std::string text = bedrune::pretty_json_str(record);
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr) namespace_gone_storage_failure();
  // A guid that is already present has its record replaced, and the workflow keeps its place in
  // the order.
  storing(new_guid, [&] { ns->workflow.put(new_guid, std::move(text)); });
  return new_guid;
}

std::string InMemoryStore::do_create_new_jobspec_from_data(
    const std::optional<std::string>& workflow_guid, const Json& data,
    const std::optional<std::string>& guid) {
  Json record = _create_jobspec_dict(workflow_guid, data, guid);
  std::string new_guid = record["guid"].get<std::string>();
  StoredJobspec stored{workflow_guid, bedrune::pretty_json_str(record)};
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr) namespace_gone_storage_failure();
  // For a guid already present this replaces both the text and the workflow guid, so the jobspec
  // is then listed under the new workflow. An existing lease remains.
  storing(new_guid, [&] { ns->jobspec.put(new_guid, std::move(stored)); });
  return new_guid;
}

// Takes STORE_LOCK itself, so callers must run it before locking. Its answer may be outdated once
// it returns, which is why they look the namespace up again.
void InMemoryStore::require_jobspec(const std::string& jobspec_guid) {
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr || ns->jobspec.find(jobspec_guid) == nullptr) {
    throw ValueError(fmt::sprintf("No jobspec found for %s", jobspec_guid));
  }
}

std::string InMemoryStore::do_lease_jobspec(const std::string& jobspec_guid,
                                            Timestamp expiration_to_set) {
  require_jobspec(jobspec_guid);
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr) throw ValueError(fmt::sprintf("No jobspec found for %s", jobspec_guid));
  const Lease* current = find_lease(ns, jobspec_guid);
  if (current != nullptr && !lease_expired(*current)) {
    throw IOError(
        fmt::sprintf("jobspec %s is validly leased (%s)", jobspec_guid, current->lease_guid));
  }
  std::string lease_guid = bedrune::uuid1_hex();
  // Reached with no lease or an expired one, which is overwritten. The check and this write share
  // one lock, so two threads cannot both lease the jobspec.
  storing(jobspec_guid, [&] {
    ns->leases.insert_or_assign(jobspec_guid, Lease{lease_guid, expiration_to_set});
  });
  return lease_guid;
}

void InMemoryStore::do_renew_lease_jobspec(const std::string& jobspec_guid,
                                           const std::string& lease_guid,
                                           Timestamp expiration_to_set) {
  require_jobspec(jobspec_guid);
  std::lock_guard lock(STORE_LOCK);
  Lease& current = held_lease(find_namespace(base_name()), jobspec_guid, "re-leasing");
  // Expiry is not looked at: a holder can renew a lapsed lease as long as nobody has leased the
  // jobspec since, because a new lease brings a new guid.
  if (current.lease_guid != lease_guid) {
    throw ValueError(fmt::sprintf("jobspec %s lease guids don't match: %s, %s", jobspec_guid,
                                  lease_guid, current.lease_guid));
  }
  current.expiry = expiration_to_set;
}

Json InMemoryStore::do_unlease_jobspec(const std::string& jobspec_guid,
                                       const std::string& lease_guid) {
  require_jobspec(jobspec_guid);
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  const Lease& current = held_lease(ns, jobspec_guid, "unleasing");
  // A foreign guid is refused only while the lease is valid; an expired lease can be removed under
  // any guid.
  if (current.lease_guid != lease_guid && !lease_expired(current)) {
    throw ValueError(fmt::sprintf("Failed to unlease jobspec %s owned by someone else (%s, %s)",
                                  jobspec_guid, lease_guid, current.lease_guid));
  }
  // ns cannot be null here, because held_lease throws for a null namespace. The erase ends the
  // life of current, which must not be used after it.
  ns->leases.erase(jobspec_guid);
  return nullptr;
}

std::vector<std::string> InMemoryStore::do_get_jobspec_ids_for_workflow(
    const std::string& workflow_guid) {
  std::vector<std::string> ids;
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr || ns->workflow.find(workflow_guid) == nullptr) {
    throw ValueError(fmt::sprintf("No such workflow %s", workflow_guid));
  }
  for (const auto& [guid, stored] : ns->jobspec.entries()) {
    // A jobspec created without a workflow guid holds an empty optional, which equals no string,
    // so it never matches. The ids come in order of first creation, as updates do not move
    // jobspecs.
    if (stored.workflow_guid == workflow_guid) ids.push_back(guid);
  }
  return ids;
}

std::string InMemoryStore::do_set_raw_data(const std::string& data) {
  std::string guid = bedrune::uuid1_hex();
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr) namespace_gone_storage_failure();
  storing(guid, [&] { ns->raw.insert_or_assign(guid, data); });
  return guid;
}

void InMemoryStore::do_set_raw_data_by_guid(const std::string& guid, const std::string& data,
                                            bool force) {
  {
    std::lock_guard lock(STORE_LOCK);
    Namespace* ns = find_namespace(base_name());
    // Without force the guid must already exist. With force a missing guid is accepted and created
    // below, and a destroyed namespace is reported there as IOError instead.
    if (!force && (ns == nullptr || !ns->raw.contains(guid))) {
      throw ValueError(fmt::sprintf("No such raw guid as %s and force is False", guid));
    }
  }
  // The copy, possibly large, is made with no lock held; under the lock the text is only moved in.
  std::string text = storing(guid, [&] { return data; });
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns == nullptr) throw IOError(fmt::sprintf("Problem setting raw guid %s", guid));
  storing(guid, [&] { ns->raw.insert_or_assign(guid, std::move(text)); });
}

std::string InMemoryStore::do_get_raw_data(const std::string& guid) {
  std::lock_guard lock(STORE_LOCK);
  Namespace* ns = find_namespace(base_name());
  if (ns != nullptr) {
    auto hit = ns->raw.find(guid);
    if (hit != ns->raw.end()) return hit->second;
  }
  throw ValueError(fmt::sprintf("No such raw guid as %s", guid));
}

void InMemoryStore::do_destroy() {
  std::lock_guard lock(STORE_LOCK);
  // Drops the records for every store object of this base name. Constructing a store with that
  // name again starts an empty namespace, which older objects of the same name then use too.
  STORE().erase(base_name());
}

}  // namespace tessik
