#pragma once

// How the host's database fails: DatabaseUnavailable when it cannot be used right now (locked
// past the busy timeout, read-only, full, damaged, the server out of reach or refusing
// connections, a transaction that lost a race and may simply be run again), DatabaseError for
// anything else. An amount that cannot be stored is a framework::ValueError.

#include "framework/errors.hpp"
#include "framework/storage.hpp"

namespace host {

class DatabaseError : public framework::Error {
public:
  using framework::Error::Error;
};

// Locked, read-only, full, damaged or out of reach: worth trying again once that is mended. The
// bot's runner then runs the whole update again later, which is safe: every write is either
// idempotent or keyed by the payment's charge id.
class DatabaseUnavailable : public framework::StorageUnavailable {
public:
  using framework::StorageUnavailable::StorageUnavailable;
};

// No connection could be made, and not because the server refused the login: no server there
// yet, one starting up or out of connections, a network not up. Nothing says a setting is wrong.
class DatabaseUnreachable : public DatabaseUnavailable {
public:
  using DatabaseUnavailable::DatabaseUnavailable;
};

}  // namespace host
