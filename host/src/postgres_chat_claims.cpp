#include "postgres_chat_claims.hpp"

#include <unistd.h>

#include <algorithm>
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
// row only then. $4 begins every holder this process writes.
constexpr const char* kClaim =
    "INSERT INTO chat_claims (chat_id, holder, expires_at) "
    "VALUES ($1, $2, now() + $3 * interval '1 millisecond') "
    "ON CONFLICT (chat_id) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at "
    "WHERE chat_claims.expires_at < now() OR starts_with(chat_claims.holder, $4) "
    "RETURNING chat_id";
constexpr const char* kRelease = "DELETE FROM chat_claims WHERE chat_id = $1 AND holder = $2";
// A claim that has expired is not renewed: another process may have run its chat meanwhile, and
// this one has stopped believing in it.
constexpr const char* kRenew =
    "UPDATE chat_claims SET expires_at = now() + $2 * interval '1 millisecond' "
    "WHERE starts_with(holder, $1) AND expires_at > now() RETURNING chat_id, holder";
constexpr const char* kReleaseAll = "DELETE FROM chat_claims WHERE starts_with(holder, $1)";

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
    : url_(std::move(url)), options_(options), holder_(make_holder()), token_prefix_(holder_ + "#"),
      pool_(postgres::Pool::open({.url = url_, .connections = 1})),
      renewer_([this](const std::stop_token& stop) { renew(stop); }) {}

PostgresChatClaims::~PostgresChatClaims() {
  renewer_.request_stop();
  renewer_.join();
  try {
    postgres::Connection connection = postgres::Connection::open(url_);
    (void)connection.query(kReleaseAll, postgres::Params().text(token_prefix_));
  } catch (const std::exception& error) {
    // They expire by themselves within the lease.
    spdlog::warn("Could not let go of this process's chat claims: {}", error.what());
  }
}

boost::asio::awaitable<std::optional<framework::ChatClaim>> PostgresChatClaims::try_claim(
    std::int64_t chat) {
  framework::ChatClaim claim{.chat = chat, .token = token_prefix_ + std::to_string(++takings_)};
  // Before the statement is sent: the server's expiry is later than the lease counted from here.
  const auto sent = Clock::now();
  auto work = [this, &claim](postgres::Connection& connection) {
    const postgres::Result claimed = connection.query(kClaim, postgres::Params()
                                                                  .int64(claim.chat)
                                                                  .text(claim.token)
                                                                  .int64(options_.lease.count())
                                                                  .text(token_prefix_));
    return claimed.rows() > 0;
  };
  if (!co_await pool_->run(std::move(work))) co_return std::nullopt;
  {
    std::lock_guard lock(held_mutex_);
    held_[chat] = {.token = claim.token, .taken_at = sent, .sure_until = sent + options_.lease};
  }
  co_return claim;
}

boost::asio::awaitable<void> PostgresChatClaims::release(const framework::ChatClaim& claim) {
  {
    std::lock_guard lock(held_mutex_);
    if (auto found = held_.find(claim.chat);
        found != held_.end() && found->second.token == claim.token) {
      held_.erase(found);
    }
  }
  auto work = [&claim](postgres::Connection& connection) {
    (void)connection.query(kRelease, postgres::Params().int64(claim.chat).text(claim.token));
  };
  co_await pool_->run(std::move(work));
}

bool PostgresChatClaims::holds(const framework::ChatClaim& claim) const {
  std::lock_guard lock(held_mutex_);
  const auto found = held_.find(claim.chat);
  return found != held_.end() && found->second.token == claim.token && !found->second.lost &&
         Clock::now() < found->second.sure_until;
}

bool PostgresChatClaims::lapsed(std::int64_t chat) const {
  std::lock_guard lock(held_mutex_);
  const auto found = held_.find(chat);
  return found != held_.end() && (found->second.lost || Clock::now() >= found->second.sure_until);
}

void PostgresChatClaims::renewed(Clock::time_point sent,
                                 const std::unordered_map<std::int64_t, std::string>& renewed) {
  std::lock_guard lock(held_mutex_);
  for (auto& [chat, held] : held_) {
    if (held.lost || held.taken_at >= sent) continue;  // taken after the statement's snapshot
    const auto found = renewed.find(chat);
    // Once this process could not be sure of a claim, it stays unsure: it may have stopped the
    // chat's work already, and another process may have run the chat meanwhile.
    if (found == renewed.end() || found->second != held.token || held.sure_until <= sent) {
      held.lost = true;
      continue;
    }
    held.sure_until = sent + options_.lease;
  }
}

void PostgresChatClaims::renew(const std::stop_token& stop) {
  std::optional<postgres::Connection> connection;
  auto last_renewed = Clock::now();
  bool warned = false;
  std::mutex mutex;
  std::condition_variable_any wake;
  // A renewal that takes longer than this is given up, so that the next one, on a new
  // connection, comes while the claims are still sure.
  const auto timeout = std::max(options_.renew_every, options_.lease / 3);
  const auto connect_timeout =
      std::chrono::ceil<std::chrono::seconds>(std::max(options_.lease / 3, timeout));
  while (!stop.stop_requested()) {
    std::optional<std::string> failure;
    try {
      if (!connection || connection->lost()) {
        connection = postgres::Connection::open(url_, connect_timeout);
      }
      const auto sent = Clock::now();
      const postgres::Result rows = connection->query_within(
          kRenew, postgres::Params().text(token_prefix_).int64(options_.lease.count()), timeout);
      std::unordered_map<std::int64_t, std::string> tokens;
      for (int row = 0; row < rows.rows(); ++row)
        tokens[rows.int64_at(row, 0)] = rows.string_at(row, 1);
      renewed(sent, tokens);
      last_renewed = sent;
      warned = false;
    } catch (const std::exception& error) {
      connection.reset();
      failure = error.what();
    }
    if (failure && !warned && Clock::now() - last_renewed > options_.lease) {
      warned = true;
      spdlog::error("Could not renew this process's chat claims for longer than their lease ({}): "
                    "their chats' work stops here until they are claimed again",
                    *failure);
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, options_.renew_every, [] { return false; });
  }
}

}  // namespace host
