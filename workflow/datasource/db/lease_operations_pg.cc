// The lease operations of the database store: a jobspec row holds at most
// one lease (lease_guid, lease_expiry_time), valid while the current UTC time
// is not later than its expiry.
#include <fmt/printf.h>

#include "foundation/errors.h"
#include "foundation/uuid.h"
#include "workflow/datasource/db/standard_session.h"
#include "workflow/datasource/db/store_operations.h"

namespace tessik::db {
namespace {

// The lease a locked row holds.
struct HeldLease {
  std::optional<std::string> guid;
  // Read independently of guid, so either can be absent without the other.
  std::optional<std::string> expiry;  // canonical text
};

// Locks the row `guid` without waiting. A database failure of the lock is
// ValueError `busy_message` (cause: the failure); a missing row ValueError
// `missing_message`.
HeldLease lock_lease(Session& session, const std::string& guid, const std::string& busy_message,
                     const std::string& missing_message) {
  pqxx::result rows;
  try {
    // NOWAIT makes PostgreSQL fail at once with 55P03 when another session holds the row. That
    // state maps to OperationalError, which the handler below catches through its base
    // DatabaseError.
    rows = session.exec("SELECT lease_guid, " + canonical_text_of("lease_expiry_time") +
                            " FROM jobspec WHERE guid = $1 FOR UPDATE NOWAIT",
                        {guid});
  } catch (const DatabaseError&) {
    throw bedrune::ValueError(busy_message, std::current_exception());
  }
  if (rows.empty()) throw bedrune::ValueError(missing_message);
  HeldLease lease;
  if (!rows[0][0].is_null()) lease.guid = rows[0][0].c_str();
  if (!rows[0][1].is_null()) lease.expiry = rows[0][1].c_str();
  return lease;
}

// Serves granting, renewing and releasing alike: two nullopt values clear the lease. It checks
// nothing itself, so the row must have been locked and its lease examined through lock_lease()
// first.
void store_lease(Session& session, const std::string& guid, const Param& lease_guid,
                 const Param& expiry) {
  session.exec(
      "UPDATE jobspec SET lease_guid = $2, lease_expiry_time = $3::timestamp,"
      " modified = $4::timestamp WHERE guid = $1",
      {guid, lease_guid, expiry, bedrune::iso8601_utc(bedrune::utcnow())});
}

// A canonical timestamp text as "YYYY-MM-DD HH:MM:SS", with ".ffffff" when
// the fraction is not zero.
std::string plain_time(const std::string& canonical) {
  // Relies on the fixed width of canonical text: characters 0 to 18 are date and time with their
  // separator at index 10, and 19 to 25 the fraction. ".250000" is kept, ".000000" is dropped.
  std::string text = canonical.substr(0, 19);
  text[10] = ' ';
  const std::string fraction = canonical.substr(19, 7);
  if (fraction != ".000000") text += fraction;
  return text;
}

// The texts must be identical, so a holder whose lease was replaced by a later one can neither
// renew nor release the new lease.
void check_lease_guid(const std::string& guid, const std::string& given, const std::string& held) {
  if (given != held) {
    throw bedrune::ValueError(
        fmt::sprintf("jobspec %s lease guids don't match: %s, %s", guid, given, held));
  }
}

}  // namespace

std::string lease_jobspec(const std::string& guid, Timestamp expiry, const OptionalUrl& db_url) {
  const Param expiry_text = time_param(expiry);
  return standard_session_semantics(db_url, [&](Session& session) {
    const HeldLease held = lock_lease(
        session, guid,
        fmt::sprintf("Failed to acquire lease for jobspec %s: already in lease process", guid),
        fmt::sprintf("Failed to acquire lease for jobspec %s: no jobspec found", guid));
    const std::string lease_guid = bedrune::uuid1_hex();
    // A lease blocks only when it has both a guid and a readable expiry that has not passed; at
    // the very moment of expiry it still blocks. A lapsed or incomplete lease is overwritten below
    // without an error.
    if (held.guid && held.expiry) {
      const std::optional<Timestamp> until = bedrune::parse_canonical_timestamp(*held.expiry);
      if (until && bedrune::utcnow() <= *until) {
        throw bedrune::IOError(
            fmt::sprintf("Failed to acquire lease for jobspec %s: already leased (%s - %s).", guid,
                         *held.guid, plain_time(*held.expiry)));
      }
    }
    store_lease(session, guid, lease_guid, expiry_text);
    // The row lock is held from lock_lease() to here, so two callers cannot both find the lease
    // free and both store one.
    session.commit();
    return lease_guid;
  });
}

void renew_lease_jobspec(const std::string& guid, const std::string& lease_guid, Timestamp expiry,
                         const OptionalUrl& db_url) {
  const Param expiry_text = time_param(expiry);
  standard_session_semantics(db_url, [&](Session& session) {
    const HeldLease held = lock_lease(
        session, guid,
        fmt::sprintf("Failed to rewnew lease for jobspec %s (%s): already in lease process", guid,
                     lease_guid),
        fmt::sprintf("Failed to renew lease for jobspec %s: no jobspec found", guid));
    // Must come before the guid comparison, which dereferences held.guid. The expiry is not looked
    // at: a lapsed lease can still be renewed as long as its guid is on the row.
    if (!held.guid) {
      throw bedrune::IOError(
          fmt::sprintf("Failed to renew lease for jobspec %s: has no lease to renew.", guid));
    }
    check_lease_guid(guid, lease_guid, *held.guid);
    // Writes the same guid back, so the holder keeps its lease guid and only the expiry and
    // modified change.
    store_lease(session, guid, lease_guid, expiry_text);
    session.commit();
  });
}

void unlease_jobspec(const std::string& guid, const std::string& lease_guid,
                     const OptionalUrl& db_url) {
  standard_session_semantics(db_url, [&](Session& session) {
    const HeldLease held = lock_lease(
        session, guid,
        fmt::sprintf("Failed to delete lease for jobspec %s (%s): already in lease process", guid,
                     lease_guid),
        fmt::sprintf("Failed to delete lease for jobspec %s: no jobspec found", guid));
    // As in renewing, a row without a lease is an IOError while a wrong guid is a ValueError, and
    // a lapsed lease can still be released by its holder.
    if (!held.guid) throw bedrune::IOError(fmt::sprintf("jobspec %s has no existing lease", guid));
    check_lease_guid(guid, lease_guid, *held.guid);
    // Clears guid and expiry together, so the next lease_jobspec() finds nothing that blocks it.
    store_lease(session, guid, std::nullopt, std::nullopt);
    session.commit();
  });
}

}  // namespace tessik::db
