// Granting a user full access to a file or directory.
#pragma once

#include <string>

namespace bedrune {

// Adds an entry to the access-control list of `path` that allows `user` full
// access. On Windows: an access-allowed entry for the account's security
// identifier with FILE_ALL_ACCESS and no inheritance; failures of the
// security calls fail with IOError carrying the platform's error code. On
// POSIX: an ACL_USER entry with read, write and execute (replacing that
// user's entry when one exists) and the mask recomputed; LookupError for an
// unknown user, IOError with errno and the path when the list cannot be read
// or written (ENOTSUP on a file system without ACLs).
void grant_all_access(const std::string& path, const std::string& user);

}  // namespace bedrune
