// The real bot process while its database fails under it: locked by another process past the
// busy timeout, made read-only, its disk filled. Whatever the fault, every payment Telegram made
// is recorded and credited once and its user told once after the fault clears, by long polling
// and by webhook alike. Around that: a start on a database that cannot be written, and the notice
// of a credit that committed just before the bot was killed.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "loopback.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// --- Waiting for what another process writes ---------------------------------------------------

// Waits until `done` holds, looking again every 50 ms: the state is in files the bot writes, so
// nothing in this process signals a change.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The first line of `text` that contains every one of `parts`.
std::optional<std::string> line_with(const std::string& text,
                                     const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
      return line.find(part) != std::string::npos;
    });
    if (all) return line;
  }
  return std::nullopt;
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// --- The database as another process sees it ----------------------------------------------------

// A connection of the test's own to the bot's database file, as the operator's tools or another
// program on the machine would have one.
class SideConnection {
public:
  explicit SideConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      const std::string error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close_v2(db_);
      throw std::runtime_error("cannot open " + path + ": " + error);
    }
    // Long enough to get the lock between two of the bot's transactions.
    sqlite3_busy_timeout(db_, 10'000);
  }
  ~SideConnection() { sqlite3_close_v2(db_); }
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  void execute(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // The integer that `sql` (with one text parameter) gives.
  std::int64_t number(const std::string& sql, const std::string& parameter) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                               sqlite3_finalize);
    sqlite3_bind_text(raw, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_ROW) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    return sqlite3_column_int64(raw, 0);
  }

private:
  sqlite3* db_ = nullptr;
};

// --- Mounts, attributes and limits, each undone when its object goes ----------------------------

// A mount on `target`, taken away (lazily, so that a process still inside cannot keep it) when
// the object goes: a failed test leaves no mount behind.
class Mount {
public:
  // Throws std::system_error (EPERM when this process may not mount).
  Mount(fs::path target, const char* source, const char* type, unsigned long flags,
        const std::string& data)
      : target_(std::move(target)) {
    if (::mount(source, target_.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
      fail_errno("mount " + target_.string());
    }
  }
  ~Mount() { ::umount2(target_.c_str(), MNT_DETACH); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  void remount(unsigned long flags, const std::string& data = {}) const {
    if (::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
      fail_errno("remount " + target_.string());
    }
  }

private:
  fs::path target_;
};

// Sets or clears the immutable attribute (chattr +i); gives errno, 0 when it was done.
int set_immutable(const fs::path& file, bool immutable) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int flags = 0;
  int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (result == 0) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    result = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Why `directory` cannot make a file read-only for a process that has it open already, or
// nothing when it can: permissions and read-only remounts are checked when a file is opened
// (and a remount is refused while a file is open for writing), so only the immutable attribute
// stops a running bot's writes, and only where the filesystem checks it on every write.
std::optional<std::string> immutable_unsupported(const fs::path& directory) {
  const fs::path probe = directory / "immutable-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + probe.string() + ": " + std::strerror(errno);
  std::optional<std::string> reason;
  if (const int error = set_immutable(probe, true); error != 0) {
    reason = std::string("chattr +i is refused (") + std::strerror(error) +
             "): it needs CAP_LINUX_IMMUTABLE (root) and a filesystem with the attribute, such as "
             "ext4; chmod and read-only remounts do not stop a process that has the files open";
  } else {
    if (::pwrite(fd, "x", 1, 0) == 1) {
      reason = "the filesystem of " + directory.string() +
               " keeps taking writes to an immutable file that was open before (tmpfs does); "
               "point TMPDIR at ext4";
    }
    set_immutable(probe, false);
  }
  ::close(fd);
  fs::remove(probe);
  return reason;
}

// Files made immutable; their attribute is cleared when the object goes, so that the temp
// directory can be removed.
class ImmutableFiles {
public:
  ImmutableFiles() = default;
  ~ImmutableFiles() { clear(); }
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;

  void add(const fs::path& file) {
    if (const int error = set_immutable(file, true); error != 0) {
      throw std::system_error(error, std::generic_category(), "chattr +i " + file.string());
    }
    files_.push_back(file);
  }
  void clear() {
    for (const auto& file : files_) set_immutable(file, false);
    files_.clear();
  }

private:
  std::vector<fs::path> files_;
};

// --- The faults ----------------------------------------------------------------------------------

// The bot's database is `directory`/stars.db (the fixture's path); a fault that needs a mount
// gives the database a directory of its own and links stars.db there (SQLite follows the link,
// so its -wal and -shm files are made there too).
class Fault {
public:
  virtual ~Fault() = default;
  // Before the bot starts; fails the test (with what it needs) when the fault cannot be made here.
  virtual void prepare() {}
  // Changes to the bot's environment.
  virtual void adjust(std::vector<std::string>& /*environment*/) const {}
  virtual void begin(pid_t bot) = 0;
  virtual void end() = 0;
  // How the fault is made, for the test's output.
  [[nodiscard]] virtual std::string description() const = 0;
  // What SQLite calls it, one of these, as the bot logs it.
  [[nodiscard]] virtual std::vector<std::string> sqlite_messages() const = 0;
};

// Another program holds the write lock ("BEGIN IMMEDIATE" on its own connection) past the bot's
// busy timeout of 5 s.
class LockedDatabase : public Fault {
public:
  explicit LockedDatabase(std::string database) : database_(std::move(database)) {}
  void begin(pid_t /*bot*/) override {
    holder_ = std::make_unique<SideConnection>(database_);
    holder_->execute("BEGIN IMMEDIATE");
  }
  void end() override { holder_.reset(); }  // closing ends the transaction
  [[nodiscard]] std::string description() const override {
    return "the write lock held by another connection (BEGIN IMMEDIATE)";
  }
  [[nodiscard]] std::vector<std::string> sqlite_messages() const override {
    return {"database is locked"};
  }

private:
  std::string database_;
  std::unique_ptr<SideConnection> holder_;
};

// The database file and its write-ahead log made immutable while the bot has them open. The
// -shm file is left alone: it is mapped into the bot's memory, and a write to the mapping of an
// immutable file kills the process with SIGBUS rather than failing a call.
class ReadOnlyDatabase : public Fault {
public:
  explicit ReadOnlyDatabase(fs::path directory) : directory_(std::move(directory)) {}
  void prepare() override {
    if (auto reason = immutable_unsupported(directory_)) {
      FAIL() << "cannot make the database read-only under the running bot: " << *reason;
    }
  }
  void begin(pid_t /*bot*/) override {
    files_.add(directory_ / "stars.db");
    files_.add(directory_ / "stars.db-wal");
  }
  void end() override { files_.clear(); }
  [[nodiscard]] std::string description() const override {
    return "stars.db and stars.db-wal immutable (chattr +i)";
  }
  [[nodiscard]] std::vector<std::string> sqlite_messages() const override {
    return {"disk I/O error"};  // the write fails with EPERM
  }

private:
  fs::path directory_;
  ImmutableFiles files_;
};

// The disk under the database fills up. As root the database lives on a small tmpfs of its own
// that a filler file fills; where mounting is not allowed, the bot's file size limit
// (RLIMIT_FSIZE, with SIGXFSZ ignored) is lowered to the write-ahead log's size, so that the log
// cannot grow.
class FullDisk : public Fault {
public:
  explicit FullDisk(fs::path directory) : directory_(std::move(directory)) {}

  void prepare() override {
    const fs::path mount_point = directory_ / "db";
    fs::create_directory(mount_point);
    try {
      mount_ = std::make_unique<Mount>(mount_point, "tmpfs", "tmpfs", MS_NOSUID | MS_NODEV,
                                       "size=8m,mode=0755");
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::operation_not_permitted) throw;
    }
    if (mount_) {
      fs::create_symlink(mount_point / "stars.db", directory_ / "stars.db");
      return;
    }
    // Inherited through exec: the bot gets EFBIG from a write past the limit instead of dying.
    std::signal(SIGXFSZ, SIG_IGN);
  }

  void adjust(std::vector<std::string>& environment) const override {
    if (mount_) return;
    // The limit is on every file the bot writes, its log (standard error) included; at info level
    // the log stays far below the size of the write-ahead log.
    for (auto& variable : environment) {
      if (variable.starts_with("LOG_LEVEL=")) variable = "LOG_LEVEL=info";
    }
  }

  void begin(pid_t bot) override {
    if (mount_) {
      fill();
      return;
    }
    const auto wal_size = fs::file_size(directory_ / "stars.db-wal");
    if (::prlimit(bot, RLIMIT_FSIZE, nullptr, &saved_limit_) != 0) fail_errno("prlimit");
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = static_cast<rlim_t>(wal_size);
    if (::prlimit(bot, RLIMIT_FSIZE, &lowered, nullptr) != 0) fail_errno("prlimit");
    limited_ = bot;
  }

  void end() override {
    if (filler_ >= 0) {
      ::close(filler_);
      filler_ = -1;
      fs::remove(directory_ / "db" / "filler");
    }
    if (limited_) {
      ::prlimit(*limited_, RLIMIT_FSIZE, &saved_limit_, nullptr);
      limited_.reset();
    }
  }

  ~FullDisk() override {
    end();
    mount_.reset();  // before the temp directory goes, by the order of the members too
  }

  [[nodiscard]] std::string description() const override {
    return mount_ ? "a tmpfs of 8 MiB filled by a filler file"
                  : "RLIMIT_FSIZE of the bot lowered to the write-ahead log's size (no permission "
                    "to mount a tmpfs)";
  }
  [[nodiscard]] std::vector<std::string> sqlite_messages() const override {
    // Short of space SQLite says the disk is full; a write refused past the limit is an I/O error.
    return mount_ ? std::vector<std::string>{"database or disk is full"}
                  : std::vector<std::string>{"database or disk is full", "disk I/O error"};
  }

private:
  void fill() {
    const fs::path filler = directory_ / "db" / "filler";
    filler_ = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (filler_ < 0) fail_errno("open " + filler.string());
    // Large pieces first, then single bytes, until not one more byte fits.
    const std::vector<char> piece(64 * 1024, 'f');
    for (std::size_t size = piece.size(); size > 0; size /= 2) {
      for (;;) {
        const ssize_t written = ::write(filler_, piece.data(), size);
        if (written == static_cast<ssize_t>(size)) continue;
        if (written < 0 && errno != ENOSPC) fail_errno("write " + filler.string());
        break;  // full, or a piece this large no longer fits
      }
    }
  }

  fs::path directory_;
  std::unique_ptr<Mount> mount_;
  int filler_ = -1;
  std::optional<pid_t> limited_;
  rlimit saved_limit_{};
};

// --- The fixture ---------------------------------------------------------------------------------

enum class Mode { polling, webhook };

std::string mode_name(Mode mode) { return mode == Mode::polling ? "Polling" : "Webhook"; }

// The presets of the stars menu: the button's data, the payload and the amount in kopecks.
struct Preset {
  std::string data;
  std::string payload;
  std::string rubles;
  std::int64_t amount_minor = 0;
};

Preset preset_of(int rubles) {
  return {.data = "stars_amount|" + std::to_string(rubles),
          .payload = std::to_string(rubles) + "_stars",
          .rubles = std::to_string(rubles),
          .amount_minor = rubles * 100LL};
}

std::string notice_text(const std::string& rubles) {
  return "✅ Оплата прошла успешно! На ваш баланс зачислено " + rubles + " ₽.";
}

struct Invoice {
  std::int64_t user = 0;
  std::int64_t message_id = 0;
  Preset preset;
};

struct Paid {
  std::int64_t user = 0;
  Preset preset;
  std::string charge_id;
};

std::int64_t minor_units(const std::string& text) {  // "500.00" -> 50000
  std::string digits;
  for (char c : text) {
    if (c != '.') digits += c;
  }
  return std::stoll(digits);
}

class FaultTest : public BotTest {
protected:
  [[nodiscard]] std::vector<std::string> bot_environment(Mode mode) const {
    std::vector<std::string> variables = environment();
    if (mode == Mode::webhook) {
      variables.push_back("WEBHOOK_URL=http://127.0.0.1:" + std::to_string(port_) + "/hook");
      variables.push_back("WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(port_));
    }
    if (fault_) fault_->adjust(variables);
    return variables;
  }

  // Starts the bot and waits until it receives: its first getUpdates, or (the webhook set at
  // its first start stays) its word that it serves the webhook.
  void start_in(Mode mode) {
    if (mode == Mode::webhook) {
      spawn_bot(bot_environment(mode));
      if (!wait_for_log("started; receiving updates by webhook")) {
        fail("the bot did not start receiving by webhook");
      }
      return;
    }
    const std::size_t before = emulator_.requests("getUpdates").size();
    spawn_bot(bot_environment(mode));
    const bool receiving = emulator_.wait_for(
        [&] { return emulator_.requests("getUpdates").size() > before || !bot_->running(); },
        kWait);
    if (!receiving || !bot_->running()) fail("the bot did not start receiving by getUpdates");
  }

  Invoice open_invoice(std::int64_t user, const Preset& preset) {
    const emulator::Message menu = open_stars_menu(user);
    const emulator::Message invoice = choose_preset(user, menu.message_id, preset.data);
    return {.user = user, .message_id = invoice.message_id, .preset = preset};
  }

  // Pays; nothing when the payment did not go through (the bot did not approve it in time).
  std::optional<Paid> pay(const Invoice& invoice) {
    const emulator::PaymentResult result = emulator_.pay_invoice(invoice.user, invoice.message_id);
    if (!result.ok || !result.telegram_payment_charge_id) return std::nullopt;
    return Paid{.user = invoice.user,
                .preset = invoice.preset,
                .charge_id = *result.telegram_payment_charge_id};
  }

  // The texts of the payment notices in the user's chat.
  std::vector<std::string> notices(std::int64_t user) const {
    std::vector<std::string> texts;
    for (const auto& message : emulator_.messages(user)) {
      if (message.sender == emulator::Sender::bot && message.text &&
          message.text->starts_with("✅")) {
        texts.push_back(*message.text);
      }
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // `stars-bot payments` as (user, amount in kopecks), sorted.
  std::vector<std::pair<std::int64_t, std::int64_t>> listed_payments() const {
    const CommandResult result = stars_bot({"payments"});
    std::vector<std::pair<std::int64_t, std::int64_t>> listed;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
      if (fields.size() == 5) listed.emplace_back(std::stoll(fields[1]), minor_units(fields[2]));
    }
    std::sort(listed.begin(), listed.end());
    return listed;
  }

  std::uint16_t port_ = free_port();
  std::unique_ptr<Fault> fault_;
};

// --- A stream of payments with a fault in the middle --------------------------------------------

enum class FaultKind { locked, read_only, full_disk };

std::string fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::locked: return "LockedPastTheBusyTimeout";
    case FaultKind::read_only: return "ReadOnlyWhileRunning";
    case FaultKind::full_disk: return "FullDisk";
  }
  return "Unknown";
}

class StreamFaultTest : public FaultTest,
                        public ::testing::WithParamInterface<std::tuple<FaultKind, Mode>> {
protected:
  std::unique_ptr<Fault> make_fault(FaultKind kind) const {
    switch (kind) {
      case FaultKind::locked: return std::make_unique<LockedDatabase>(database_path());
      case FaultKind::read_only: return std::make_unique<ReadOnlyDatabase>(directory_.path());
      case FaultKind::full_disk: return std::make_unique<FullDisk>(directory_.path());
    }
    return nullptr;
  }
};

// The user whose payment is received before the fault and handled during it.
constexpr std::int64_t kCaughtUser = 8101;
constexpr std::int64_t kOtherUsers[] = {8102, 8103};
// Long enough to store the caught payment and begin the fault on a loaded machine.
constexpr std::chrono::milliseconds kHold{1500};
// How long the fault goes on at most once the others have started paying.
constexpr std::chrono::milliseconds kOverlap{3000};

// The bot's lines about received updates it could not store (and will be given again).
std::size_t count_refused_stores(const std::string& log) {
  std::size_t count = 0;
  for (auto at = log.find(" error Could not store "); at != std::string::npos;
       at = log.find(" error Could not store ", at + 1)) {
    ++count;
  }
  return count;
}

TEST_P(StreamFaultTest, EveryPaymentIsCreditedAndNoticedOnceAfterTheFault) {
  const auto [kind, mode] = GetParam();
  fault_ = make_fault(kind);
  fault_->prepare();
  if (HasFatalFailure()) return;
  std::cout << "[ fault    ] " << fault_->description() << "\n";
  RecordProperty("fault", fault_->description());

  add_user(kCaughtUser);
  for (const auto user : kOtherUsers) add_user(user);
  start_in(mode);

  // Every invoice first; what follows is payments only.
  const Invoice caught_invoice = open_invoice(kCaughtUser, preset_of(500));
  std::vector<Invoice> before = {open_invoice(kOtherUsers[0], preset_of(300)),
                                 open_invoice(kOtherUsers[1], preset_of(2000))};
  // One each: a second payment of a user waits for the first (Telegram keeps a chat's updates in
  // order), which the fault holds up.
  const std::vector<Invoice> during = {open_invoice(kCaughtUser, preset_of(100)),
                                       open_invoice(kOtherUsers[0], preset_of(1000)),
                                       open_invoice(kOtherUsers[1], preset_of(5000))};

  std::mutex paid_mutex;
  std::vector<Paid> paid;
  std::size_t tried_during = 0;
  for (const auto& invoice : before) {
    auto payment = pay(invoice);
    ASSERT_TRUE(payment) << "a payment before the fault did not go through";
    paid.push_back(*payment);
  }

  // One payment is to be received before the fault and handled during it, whatever the timing:
  // its chat is busy with a held answer (one chat's updates run in order) while it is stored.
  emulator_.hold_chats({kCaughtUser}, kHold);
  emulator_.send_text(kCaughtUser, "/start");
  ASSERT_TRUE(emulator_.wait_for([&] { return emulator_.held_calls() > 0; }, kWait));
  const auto held = std::chrono::steady_clock::now();
  emulator_.hold_chats({kCaughtUser}, 0ms);  // the held answer keeps its wait; later calls none
  const auto caught = pay(caught_invoice);
  ASSERT_TRUE(caught) << "the payment before the fault did not go through";
  paid.push_back(*caught);
  SideConnection reader(database_path());
  const auto stored = [&] {
    return reader.number("SELECT COUNT(*) FROM inbox WHERE instr(raw, ?1) > 0", caught->charge_id) >
           0;
  };
  ASSERT_TRUE(poll_until(stored, kWait)) << "the payment was not stored\n" << bot_log();

  const auto fault_began = std::chrono::steady_clock::now();
  fault_->begin(bot_->pid());
  std::cout << "[ fault    ] began "
            << std::chrono::duration_cast<std::chrono::milliseconds>(fault_began - held).count()
            << " ms into the hold of " << kHold.count() << " ms\n";
  ASSERT_EQ(reader.number("SELECT COUNT(*) FROM payments WHERE telegram_payment_charge_id = ?1",
                          caught->charge_id),
            0)
      << "the payment was handled before the fault began: its chat was not held long enough";

  // The fault lasts until the payment's handler has met it (the line names the user, the amount
  // and payload, and the charge id), and then while the others pay: their payments come in
  // during the fault. They pay only now because each transaction the locked database makes wait
  // holds the bot's one connection for the busy timeout (5 s): their payments, stored first,
  // would hold back the caught one's handler.
  const std::vector<std::string> expected = {
      " error Update ", "(payment by user " + std::to_string(kCaughtUser) + " of 250 XTR",
      "payload '" + caught->preset.payload + "'", "charge id " + caught->charge_id,
      "could not be completed because the bot's storage failed"};
  std::optional<std::string> line;
  const bool met =
      poll_until([&] { return (line = line_with(bot_log(), expected)).has_value(); }, 40s);
  const auto met_after = std::chrono::steady_clock::now() - fault_began;
  {
    std::vector<std::jthread> payers;
    if (met) {
      const std::size_t refused_before = count_refused_stores(bot_log());
      for (const auto& invoice : during) {
        payers.emplace_back([&, invoice] {
          auto payment = pay(invoice);
          std::lock_guard lock(paid_mutex);
          ++tried_during;
          if (payment) paid.push_back(*payment);
        });
      }
      // Until they have paid and the bot was refused storing one of their payments; at most
      // kOverlap, as the locked database answers only after the busy timeout.
      const auto paid_and_refused = [&] {
        std::lock_guard lock(paid_mutex);
        return tried_during == during.size() && count_refused_stores(bot_log()) > refused_before;
      };
      poll_until(paid_and_refused, kOverlap);
    }
    fault_->end();
  }  // the payers are joined here
  const auto fault_lasted = std::chrono::steady_clock::now() - fault_began;
  ASSERT_TRUE(met) << "the payment's handler never met the fault\n" << bot_log();
  const std::vector<std::string> messages = fault_->sqlite_messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
    return line->find("database: " + message) != std::string::npos;
  })) << *line;
  std::cout << "[ fault    ] met by the handler after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(met_after).count()
            << " ms, lasted "
            << std::chrono::duration_cast<std::chrono::milliseconds>(fault_lasted).count()
            << " ms\n";

  // Every payment that went through is credited, then noticed; wait for the notices.
  std::map<std::int64_t, std::vector<std::string>> expected_notices;
  std::map<std::int64_t, std::int64_t> expected_balance;
  std::vector<std::pair<std::int64_t, std::int64_t>> expected_payments;
  for (const auto& payment : paid) {
    expected_notices[payment.user].push_back(notice_text(payment.preset.rubles));
    expected_balance[payment.user] += payment.preset.amount_minor;
    expected_payments.emplace_back(payment.user, payment.preset.amount_minor);
  }
  for (auto& [user, texts] : expected_notices) std::sort(texts.begin(), texts.end());
  std::sort(expected_payments.begin(), expected_payments.end());
  const auto all_noticed = [&] {
    return std::all_of(expected_notices.begin(), expected_notices.end(),
                       [&](const auto& entry) { return notices(entry.first) == entry.second; });
  };
  EXPECT_TRUE(emulator_.wait_for(all_noticed, 60s)) << bot_log();

  // Stopping lets whatever still runs finish, so that a second credit or notice shows now.
  EXPECT_EQ(stop_bot(), 0) << bot_log();
  EXPECT_EQ(listed_payments(), expected_payments);
  for (const auto user : {kCaughtUser, kOtherUsers[0], kOtherUsers[1]}) {
    EXPECT_EQ(notices(user), expected_notices[user]) << "user " << user;
    const std::string balance = balance_of(user);
    ASSERT_FALSE(balance.empty()) << "user " << user;
    EXPECT_EQ(minor_units(balance), expected_balance[user]) << "user " << user;
  }
  for (const auto& payment : paid) {
    EXPECT_EQ(reader.number("SELECT COUNT(*) FROM payments WHERE credited = 1 AND "
                            "telegram_payment_charge_id = ?1",
                            payment.charge_id),
              1)
        << payment.charge_id;
  }
  std::cout << "[ report   ] " << paid.size() - before.size() - 1 << " of " << tried_during
            << " payments started during the fault went through\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamFaultTest,
                         ::testing::Combine(::testing::Values(FaultKind::locked,
                                                              FaultKind::read_only,
                                                              FaultKind::full_disk),
                                            ::testing::Values(Mode::polling, Mode::webhook)),
                         [](const auto& info) {
                           return fault_name(std::get<0>(info.param)) + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

// --- A start on a database that cannot be written -------------------------------------------------

// The permissions of a file or directory, put back when the object goes.
class SavedMode {
public:
  SavedMode(fs::path path, fs::perms perms)
      : path_(std::move(path)), saved_(fs::status(path_).permissions()) {
    fs::permissions(path_, perms);
  }
  ~SavedMode() {
    std::error_code ignored;
    fs::permissions(path_, saved_, ignored);
  }
  SavedMode(const SavedMode&) = delete;
  SavedMode& operator=(const SavedMode&) = delete;

private:
  fs::path path_;
  fs::perms saved_;
};

class ReadOnlyStartTest : public FaultTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(ReadOnlyStartTest, RunExitsWithCodeTwoNamingDatabaseUrlBeforeReceiving) {
  // The database on a directory of its own, made once by the bot.
  const fs::path db_directory = directory_.path() / "db";
  fs::create_directory(db_directory);
  fs::create_symlink(db_directory / "stars.db", database_path());
  add_user(5301);
  start_in(Mode::polling);
  start(5301);
  ASSERT_EQ(stop_bot(), 0) << bot_log();

  // Write permission taken away; where that does not bind this process (root), a read-only bind
  // mount of the directory instead.
  std::vector<std::unique_ptr<SavedMode>> modes;
  std::unique_ptr<Mount> read_only_mount;
  for (const auto& entry : fs::directory_iterator(db_directory)) {
    modes.push_back(std::make_unique<SavedMode>(
        entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read));
  }
  modes.push_back(std::make_unique<SavedMode>(
      db_directory, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec));
  std::string how = "write permission removed (chmod)";
  if (const int fd = ::open((db_directory / "stars.db").c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    modes.clear();
    try {
      read_only_mount =
          std::make_unique<Mount>(db_directory, db_directory.c_str(), nullptr, MS_BIND, "");
      read_only_mount->remount(MS_BIND | MS_RDONLY);
    } catch (const std::system_error& error) {
      FAIL() << "cannot make the database read-only: chmod does not bind this process and a "
                "read-only bind mount failed ("
             << error.what() << "); run as a user without CAP_DAC_OVERRIDE, or as root";
    }
    how = "a read-only bind mount of its directory";
  }
  std::cout << "[ fault    ] " << how << "\n";

  const std::size_t requests_before = emulator_.requests().size();
  spawn_bot(bot_environment(GetParam()));
  EXPECT_EQ(bot_->wait_exit(kWait), 2) << bot_log();
  EXPECT_THAT(bot_log(), HasSubstr("DATABASE_URL")) << bot_log();
  // Told before anything was asked of Telegram, let alone updates.
  EXPECT_EQ(emulator_.requests().size(), requests_before);
  EXPECT_TRUE(emulator_.requests("setWebhook").empty());

  // The operator commands only read: the read-only database serves them.
  EXPECT_EQ(balance_of(5301), "0.00");
  const CommandResult payments = stars_bot({"payments"});
  EXPECT_EQ(payments.exit_code, 0) << payments.err;
  EXPECT_EQ(payments.out, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyStartTest, ::testing::Values(Mode::polling, Mode::webhook),
                         [](const auto& info) { return mode_name(info.param); });

// --- The notice of a credit that committed just before the bot was killed ----------------------

class NoticeAfterCrashTest : public FaultTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(NoticeAfterCrashTest, IsSentOnceAtTheNextStart) {
  const Mode mode = GetParam();
  constexpr std::int64_t kUser = 8201;
  add_user(kUser);
  start_in(mode);
  const Invoice invoice = open_invoice(kUser, preset_of(500));

  // The notice's sendMessage is held for longer than the test lasts: the bot dies waiting for it.
  emulator_.hold_chats({kUser}, 10min);
  ASSERT_TRUE(pay(invoice));
  ASSERT_TRUE(poll_until([&] { return balance_of(kUser) == "500.00"; }, kWait)) << bot_log();
  ASSERT_TRUE(emulator_.wait_for([&] { return emulator_.held_calls() == 1; }, kWait));
  bot_->send_signal(SIGKILL);
  ASSERT_EQ(bot_->wait_exit(kWait), 128 + SIGKILL);
  emulator_.hold_chats({kUser}, 0ms);  // the dead bot's call keeps its wait, the next bot's none

  start_in(mode);
  const emulator::Message notice = next_bot_message(kUser);
  EXPECT_EQ(
      notice.text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_EQ(stop_bot(), 0) << bot_log();

  // Marked sent: a further start does not send it again.
  start_in(mode);
  EXPECT_EQ(stop_bot(), 0) << bot_log();
  EXPECT_EQ(notices(kUser), std::vector<std::string>{notice_text("500")});
  EXPECT_EQ(balance_of(kUser), "500.00");
  EXPECT_EQ(listed_payments(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{kUser, 50000}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, NoticeAfterCrashTest,
                         ::testing::Values(Mode::polling, Mode::webhook),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
}  // namespace e2e
