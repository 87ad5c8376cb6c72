// Several processes on one inbox: runners that share it through chat claims, as replicas behind
// a load balancer do.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "framework/chat_claims.hpp"
#include "framework/memory_inbox.hpp"
#include "framework/pipeline/runner.hpp"
#include "pipeline/raw_updates.hpp"
#include "transport/scripted_server.hpp"

namespace {

namespace asio = boost::asio;
using framework::InboxEntry;
using framework::InboxState;
using framework::pipeline::ReceivedUpdate;
using framework::pipeline::Runner;
using framework::pipeline::RunnerConfig;
using framework::types::Update;
using pipeline_test::message_json;
using transport_test::yield;
using Awaitable = asio::awaitable<void>;
using Clock = std::chrono::steady_clock;

constexpr auto kHangLimit = std::chrono::seconds(30);

template <class Predicate>
Awaitable until(const Predicate& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The memory inbox, with each operation taking a few turns of the event loop as a database's
// round trip does, so that processes interleave between reading the inbox and claiming.
class RoundTripInbox final : public framework::Inbox {
public:
  asio::awaitable<std::vector<std::int64_t>> store(std::vector<InboxEntry> entries) override {
    co_await round_trip();
    co_return co_await memory_.store(std::move(entries));
  }
  asio::awaitable<std::vector<InboxEntry>> pending() override {
    co_await round_trip();
    co_return co_await memory_.pending();
  }
  asio::awaitable<void> finish(std::vector<framework::InboxOutcome> outcomes) override {
    co_await round_trip();
    co_await memory_.finish(std::move(outcomes));
  }
  asio::awaitable<void> note_attempt(std::int64_t update_id, std::string error) override {
    co_await memory_.note_attempt(update_id, std::move(error));
  }
  asio::awaitable<std::size_t> prune(std::chrono::system_clock::time_point cutoff) override {
    co_return co_await memory_.prune(cutoff);
  }
  asio::awaitable<framework::InboxCounts> counts() override { co_return co_await memory_.counts(); }
  asio::awaitable<std::vector<InboxEntry>> recent_failures(std::size_t limit) override {
    co_return co_await memory_.recent_failures(limit);
  }

  [[nodiscard]] std::optional<InboxEntry> find(std::int64_t update_id) const {
    return memory_.find(update_id);
  }

private:
  Awaitable round_trip() {
    for (int i = 0; i < 1 + static_cast<int>(turns_++ % 3); ++i) co_await yield();
  }

  framework::MemoryInbox memory_;
  unsigned turns_ = 0;
};

// The same for the claims.
class RoundTripClaims final : public framework::ChatClaims {
public:
  explicit RoundTripClaims(std::shared_ptr<framework::ChatClaims> claims)
      : claims_(std::move(claims)) {}
  asio::awaitable<std::optional<framework::ChatClaim>> try_claim(std::int64_t chat) override {
    co_await yield();
    std::optional<framework::ChatClaim> claimed = co_await claims_->try_claim(chat);
    co_await yield();
    co_return claimed;
  }
  asio::awaitable<void> release(const framework::ChatClaim& claim) override {
    for (int i = 0; i < 4; ++i) co_await yield();
    co_await claims_->release(claim);
  }
  [[nodiscard]] bool holds(const framework::ChatClaim& claim) const override {
    return claims_->holds(claim);
  }
  [[nodiscard]] bool lapsed(std::int64_t chat) const override { return claims_->lapsed(chat); }

private:
  std::shared_ptr<framework::ChatClaims> claims_;
};

class SharedRunnerTest : public ::testing::Test {
protected:
  struct Replica {
    std::string name;
    std::shared_ptr<framework::ChatClaims> claims;
    std::unique_ptr<Runner> runner;
    bool ended = false;
  };

  // A replica whose sweep for updates nobody runs comes every `sweep` (by default never within
  // a test: a chat's updates must then reach its holder without it).
  Replica& add_replica(std::string name, std::chrono::milliseconds sweep = std::chrono::hours(1)) {
    auto& replica = replicas_.emplace_back(std::make_unique<Replica>());
    replica->name = name;
    replica->claims = std::make_shared<RoundTripClaims>(claims_.replica());
    RunnerConfig config;
    config.claims = replica->claims;
    config.sweep_interval = sweep;
    config.shutdown_grace = std::chrono::seconds(5);
    replica->runner = std::make_unique<Runner>(
        io_.get_executor(), inbox_,
        [this, name](const Update& update) { return handle(name, update); }, config);
    return *replica;
  }

  // The handler: records who ran what, and checks that no chat has two updates running at once,
  // in whichever process.
  Awaitable handle(std::string replica, const Update& update) {
    const std::int64_t chat = update.message->chat.id;
    const std::string text = *update.message->text;
    EXPECT_EQ(++running_in_chat_[chat], 1) << "two updates of chat " << chat << " at once";
    for (int i = 0; i < 3; ++i) co_await yield();
    for (const std::string& key : {text, replica + "/" + text}) {
      if (auto gate = gates_.find(key); gate != gates_.end())
        co_await until([&] { return *gate->second; });
    }
    handled_[chat].push_back(update.update_id);
    ran_by_[text] = replica;
    --running_in_chat_[chat];
  }

  static std::vector<ReceivedUpdate> one(std::int64_t update_id, std::int64_t chat) {
    std::vector<ReceivedUpdate> batch;
    batch.push_back(
        pipeline_test::received(message_json(update_id, chat, "u" + std::to_string(update_id))));
    return batch;
  }

  // Runs every replica and `body` until the body has ended and every replica has stopped.
  void drive(const std::function<Awaitable()>& body) {
    for (auto& replica : replicas_) {
      asio::co_spawn(
          io_,
          [](Replica& r) -> Awaitable {
            co_await r.runner->recover();
            co_await r.runner->run();
          }(*replica),
          [&r = *replica](std::exception_ptr error) {
            r.ended = true;
            if (error) ADD_FAILURE() << r.name << " ended by an exception";
          });
    }
    bool body_ended = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr error) {
      body_ended = true;
      if (error) ADD_FAILURE() << "the test's body failed";
      for (auto& replica : replicas_) replica->runner->stop();
    });
    const auto deadline = Clock::now() + kHangLimit;
    const auto all_ended = [&] {
      return body_ended && std::all_of(replicas_.begin(), replicas_.end(),
                                       [](const auto& r) { return r->ended; });
    };
    while (!all_ended() && io_.run_one_until(deadline) > 0) {
    }
    ASSERT_TRUE(all_ended()) << "the test did not finish within " << kHangLimit.count() << " s";
  }

  [[nodiscard]] bool all_done(std::int64_t first, std::int64_t last) const {
    for (std::int64_t id = first; id <= last; ++id) {
      const auto entry = inbox_.find(id);
      if (!entry || entry->state != InboxState::done) return false;
    }
    return true;
  }

  asio::io_context io_;
  RoundTripInbox inbox_;
  framework::MemoryChatClaims claims_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::map<std::int64_t, int> running_in_chat_;
  std::map<std::int64_t, std::vector<std::int64_t>> handled_;  // chat -> update ids, as run
  std::map<std::string, std::string> ran_by_;                  // text -> replica
  std::map<std::string, std::shared_ptr<bool>> gates_;         // text, or "replica/text" -> open
};

TEST_F(SharedRunnerTest, AChatsUpdatesReceivedByDifferentProcessesRunOnceEachInOrder) {
  auto& a = add_replica("a");
  auto& b = add_replica("b");
  auto& c = add_replica("c");
  Runner* receivers[] = {a.runner.get(), b.runner.get(), c.runner.get()};
  constexpr std::int64_t kChats = 60;
  constexpr std::int64_t kUpdates = 2 * kChats;
  drive([&]() -> Awaitable {
    // Each chat gets two updates at two processes, the second a few turns of the event loop
    // after the first: over the chats, it lands at every moment of the first one's run, the
    // moment its holder is about to let the chat go among them.
    std::int64_t id = 0;
    for (std::int64_t chat = 0; chat < kChats; ++chat) {
      auto first = one(++id, 100 + chat);
      co_await receivers[chat % 3]->receive(std::move(first));
      for (std::int64_t turn = 0; turn < chat % 20; ++turn) co_await yield();
      auto second = one(++id, 100 + chat);
      co_await receivers[(chat + 1) % 3]->receive(std::move(second));
    }
    co_await until([&] { return all_done(1, kUpdates); });
  });
  ASSERT_EQ(handled_.size(), static_cast<std::size_t>(kChats));
  std::size_t total = 0;
  for (const auto& [chat, ids] : handled_) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "chat " << chat << " out of order";
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end())
        << "chat " << chat << " ran one twice";
    total += ids.size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kUpdates));
  EXPECT_EQ(claims_.held(), 0U);
}

TEST_F(SharedRunnerTest, AnUpdateStoredWhileAnotherProcessHoldsTheChatRunsThere) {
  auto& a = add_replica("a");
  auto& b = add_replica("b");
  gates_["u1"] = std::make_shared<bool>(false);
  drive([&]() -> Awaitable {
    auto first = one(1, 7);
    co_await a.runner->receive(std::move(first));
    co_await until([&] { return claims_.held() == 1; });
    // b receives the chat's next update while a is in the middle of the first.
    auto second = one(2, 7);
    co_await b.runner->receive(std::move(second));
    for (int i = 0; i < 20; ++i) co_await yield();
    *gates_["u1"] = true;
    co_await until([&] { return all_done(1, 2); });
  });
  EXPECT_EQ(handled_[7], (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ran_by_["u2"], "a") << "the holder reads the inbox again before it lets the claim go";
}

TEST_F(SharedRunnerTest, WhatADeadProcessHeldRunsOnAnotherWithinASweep) {
  // A process that died while it held chat 9, with two of its updates pending.
  auto dead = claims_.replica();
  {
    auto claim = [](framework::ChatClaims& claims) -> asio::awaitable<bool> {
      co_return (co_await claims.try_claim(9)).has_value();
    };
    bool claimed = false;
    asio::co_spawn(io_, claim(*dead), [&](std::exception_ptr, bool held) { claimed = held; });
    std::vector<InboxEntry> left;
    for (std::int64_t id : {5, 6}) {
      left.push_back({.update_id = id,
                      .chat = 9,
                      .raw = boost::json::serialize(message_json(id, 9, "u" + std::to_string(id))),
                      .received_at = std::chrono::system_clock::now()});
    }
    asio::co_spawn(io_, inbox_.store(std::move(left)), asio::detached);
    io_.run();
    io_.restart();
    ASSERT_TRUE(claimed);
  }
  add_replica("survivor", std::chrono::milliseconds(20));
  drive([&]() -> Awaitable {
    for (int i = 0; i < 50; ++i) co_await yield();
    EXPECT_TRUE(handled_[9].empty()) << "run while another process held the chat";
    dead.reset();  // its connection to the claims is gone
    co_await until([&] { return all_done(5, 6); });
  });
  EXPECT_EQ(handled_[9], (std::vector<std::int64_t>{5, 6}));
}

// A process stalled midway through a chat's update past its lease (frozen, or cut off from the
// store) loses the chat to the next process that asks: that one runs the chat's updates from the
// interrupted one on, and the stalled one stops at once, neither finishing its update nor
// running the next.
TEST_F(SharedRunnerTest, AProcessThatLostAChatsClaimRunsNothingMoreOfIt) {
  auto& a = add_replica("a");
  add_replica("b", std::chrono::milliseconds(20));
  const auto a_stalled = std::make_shared<bool>(false);
  gates_["a/u1"] = a_stalled;
  drive([&]() -> Awaitable {
    std::vector<ReceivedUpdate> batch;
    for (std::int64_t id : {1, 2, 3}) {
      batch.push_back(pipeline_test::received(message_json(id, 7, "u" + std::to_string(id))));
    }
    co_await a.runner->receive(std::move(batch));
    co_await until([&] { return running_in_chat_[7] == 1; });
    claims_.expire(7);
    running_in_chat_[7] = 0;  // the stalled handler no longer counts as running
    co_await until([&] { return all_done(1, 3); });
    // Longer than the stalled process takes to see that its claim is gone.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await later.async_wait(asio::use_awaitable);
    *a_stalled = true;  // woken up
    for (int i = 0; i < 200; ++i) co_await yield();
  });
  EXPECT_EQ(handled_[7], (std::vector<std::int64_t>{1, 2, 3}));
  for (const char* text : {"u1", "u2", "u3"}) EXPECT_EQ(ran_by_[text], "b") << text;
  EXPECT_EQ(claims_.held(), 0U);
}

}  // namespace
