#include "postgres_chat_claims.hpp"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"
#include "postgres_pool.hpp"

namespace host {

namespace {

// A free claim, an expired one, or one this process holds already is taken; RETURNING gives a
// row only then.
constexpr const char* kClaim =
    "INSERT INTO chat_claims (chat_id, holder, expires_at) "
    "VALUES ($1, $2, now() + $3 * interval '1 millisecond') "
    "ON CONFLICT (chat_id) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at "
    "WHERE chat_claims.expires_at < now() OR chat_claims.holder = excluded.holder "
    "RETURNING chat_id";
constexpr const char* kRelease = "DELETE FROM chat_claims WHERE chat_id = $1 AND holder = $2";
constexpr const char* kRenew =
    "UPDATE chat_claims SET expires_at = now() + $2 * interval '1 millisecond' WHERE holder = $1";
constexpr const char* kReleaseAll = "DELETE FROM chat_claims WHERE holder = $1";

// "host:pid:random": unique among the processes on one database, and readable in the table.
std::string make_holder() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host = {'?'};
  std::array<unsigned char, 6> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw framework::Error("the random generator could not name this process's claims");
  }
  std::string suffix;
  for (const unsigned char byte : random) suffix += fmt::format("{:02x}", byte);
  return fmt::format("{}:{}:{}", host.data(), ::getpid(), suffix);
}

}  // namespace

PostgresChatClaims::PostgresChatClaims(std::string url, ChatClaimOptions options)
    : url_(std::move(url)), options_(options), holder_(make_holder()),
      pool_(postgres::Pool::open({.url = url_, .connections = 1})),
      renewer_([this](const std::stop_token& stop) { renew(stop); }) {}

PostgresChatClaims::~PostgresChatClaims() {
  renewer_.request_stop();
  renewer_.join();
  try {
    postgres::Connection connection = postgres::Connection::open(url_);
    (void)connection.query(kReleaseAll, postgres::Params().text(holder_));
  } catch (const std::exception& error) {
    // They expire by themselves within the lease.
    spdlog::warn("Could not let go of this process's chat claims: {}", error.what());
  }
}

boost::asio::awaitable<bool> PostgresChatClaims::try_claim(std::int64_t chat) {
  auto work = [this, chat](postgres::Connection& connection) {
    const postgres::Result claimed = connection.query(
        kClaim, postgres::Params().int64(chat).text(holder_).int64(options_.lease.count()));
    return claimed.rows() > 0;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresChatClaims::release(std::int64_t chat) {
  auto work = [this, chat](postgres::Connection& connection) {
    (void)connection.query(kRelease, postgres::Params().int64(chat).text(holder_));
  };
  co_await pool_->run(std::move(work));
}

void PostgresChatClaims::renew(const std::stop_token& stop) const {
  std::optional<postgres::Connection> connection;
  auto renewed = std::chrono::steady_clock::now();
  bool warned = false;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    std::optional<std::string> failure;
    try {
      if (!connection || connection->lost()) connection = postgres::Connection::open(url_);
      (void)connection->query(kRenew,
                              postgres::Params().text(holder_).int64(options_.lease.count()));
      renewed = std::chrono::steady_clock::now();
      warned = false;
    } catch (const std::exception& error) {
      connection.reset();
      failure = error.what();
    }
    if (failure && !warned && std::chrono::steady_clock::now() - renewed > options_.lease) {
      warned = true;
      spdlog::error("Could not renew this process's chat claims for longer than their lease ({}): "
                    "another process may take its chats while their updates run here",
                    *failure);
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, options_.renew_every, [] { return false; });
  }
}

}  // namespace host
