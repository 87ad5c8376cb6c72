// Which commits are synced to disk. A VFS that counts syncs sits under every SQLite file this
// process opens while a test runs: a credit and a stored update must be synced before anyone is
// told of them (they must survive a power cut), while a conversation step must not cost a sync.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/json/object.hpp>

#include "framework/storage.hpp"
#include "host/database.hpp"
#include "host/open_database.hpp"
#include "support/run_awaitable.hpp"
#include "temp_directory.hpp"

namespace {

using stars::testing::run_awaitable;

// --- A pass-through VFS that counts xSync -------------------------------------------------------

std::atomic<int> syncs{0};
// Set by the CountingVfs constructor before any connection opens, then used by counting_open to
// reach the real implementation.
sqlite3_vfs* real_vfs = nullptr;

// What SQLite holds as a file handle while the counting VFS is the default. The base must stay the
// first member: SQLite sees a plain sqlite3_file pointer, and real_of casts it back to this
// struct.
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;  // follows this struct in the same allocation
};

// Valid only for a handle that counting_open has filled in, since the real pointer is set there.
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<CountingFile*>(file)->real; }

// Closes the real file and frees nothing here, because SQLite owns the single block that holds
// both handles.
int count_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int count_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
int count_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xWrite(real_of(f), buffer, amount, offset);
}
int count_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
// Counts the request before forwarding it, so a sync that fails still counts as one made.
int count_sync(sqlite3_file* f, int flags) {
  ++syncs;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int count_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int count_lock(sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); }
int count_unlock(sqlite3_file* f, int lock) {
  return real_of(f)->pMethods->xUnlock(real_of(f), lock);
}
int count_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int count_file_control(sqlite3_file* f, int op, void* argument) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, argument);
}
int count_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int count_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int count_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int count_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void count_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int count_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}

// Version 2: the shared-memory methods WAL needs; no memory-mapped fetches.
const sqlite3_io_methods counting_methods{2,
                                          count_close,
                                          count_read,
                                          count_write,
                                          count_truncate,
                                          count_sync,
                                          count_file_size,
                                          count_lock,
                                          count_unlock,
                                          count_check_reserved,
                                          count_file_control,
                                          count_sector_size,
                                          count_device,
                                          count_shm_map,
                                          count_shm_lock,
                                          count_shm_barrier,
                                          count_shm_unmap,
                                          nullptr,
                                          nullptr};

// SQLite passes a block of szOsFile bytes. The wrapper takes the front of it and the real file's
// handle starts right behind, which is why the constructor of CountingVfs enlarges that size.
int counting_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
  auto* counting = reinterpret_cast<CountingFile*>(file);
  counting->real = reinterpret_cast<sqlite3_file*>(counting + 1);
  // A null method table tells SQLite that there is nothing to close, so it has to be in place
  // before the real open can fail.
  counting->base.pMethods = nullptr;
  // The real VFS is passed its own pointer, not the registered copy, and the handle it knows how
  // to fill.
  const int result = real_vfs->xOpen(real_vfs, name, counting->real, flags, out_flags);
  // Follows SQLite's rule for xOpen: a non-null table means xClose will be called, even after a
  // failed open. Copying the real handle's choice keeps the two closes paired.
  if (counting->real->pMethods != nullptr) counting->base.pMethods = &counting_methods;
  (void)vfs;
  return result;
}

// Made the default for every connection opened while it lives.
class CountingVfs {
public:
  // The real default has to be looked up before the copy is registered, or the lookup would find
  // the copy and counting_open would call itself.
  CountingVfs() {
    real_vfs = sqlite3_vfs_find(nullptr);
    // Copying the whole structure keeps the real functions for deleting, checking access, time and
    // randomness; just the name, the file size and xOpen are replaced.
    vfs_ = *real_vfs;
    vfs_.zName = "counting";
    // Room for both handles in one allocation. With 8-byte pointers the wrapper takes 16 bytes, so
    // a real size of 120 would become 136.
    vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + real_vfs->szOsFile;
    vfs_.xOpen = counting_open;
    // The 1 makes this the default VFS, so a connection opened without naming a VFS goes through
    // it.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Registering a VFS that is already known just makes it the default again, so later tests open
  // their files uncounted.
  ~CountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_vfs, 1);
  }
  // SQLite keeps the address of vfs_ in its list of VFSs, so the object must stay where it was
  // registered.
  CountingVfs(const CountingVfs&) = delete;
  CountingVfs& operator=(const CountingVfs&) = delete;

private:
  sqlite3_vfs vfs_{};
};

class DurabilityTest : public ::testing::Test {
protected:
  // Syncs made by `step`.
  template <class Step>
  int syncs_of(Step step) {
    // The counter covers the whole process and is not reset, so a step is measured as a
    // difference. The step has to run to its end before the second reading, which run_awaitable
    // sees to.
    const int before = syncs.load();
    step();
    return syncs.load() - before;
  }

  // Declared first so that it is registered before database_ opens its file, and unregistered
  // after the database has been released.
  CountingVfs vfs_;
  host::testing::TempDirectory directory_;
  std::shared_ptr<host::Database> database_ =
      host::open_database("sqlite:" + (directory_.path() / "bot.db").string());
};

// The user is added outside the measured steps, so the syncs of that commit do not count towards a
// conversation step, which must show exactly zero.
TEST_F(DurabilityTest, CreditsAndStoredUpdatesAreSyncedConversationStepsAreNot) {
  run_awaitable(database_->add_user({.tg_id = 7, .first_name = "Anna"}));
  const auto storage = database_->conversation_storage();
  const framework::StorageKey key{.bot_id = 1, .chat_id = 7, .user_id = 7};

  EXPECT_EQ(syncs_of([&] {
              run_awaitable(storage->set_state(key, std::string("entering_amount")));
              run_awaitable(storage->set_data(key, boost::json::object{{"amount", 500}}));
            }),
            0)
      << "a conversation step";
  // A lower bound, because one commit may sync more than one file, and the number depends on the
  // journal's state.
  EXPECT_GE(syncs_of([&] {
              run_awaitable(database_->add_payment(7, 500, "stars", "charge-1"));
              run_awaitable(database_->update_balance(7, 500, "charge-1"));
            }),
            1)
      << "a credit";
  EXPECT_GE(syncs_of([&] {
              std::vector<framework::InboxEntry> received{{.update_id = 1, .raw = "{}"}};
              run_awaitable(database_->inbox()->store(std::move(received)));
            }),
            1)
      << "a stored update";
}

}  // namespace
