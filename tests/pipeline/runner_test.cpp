#include "framework/pipeline/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/memory_inbox.hpp"
#include "pipeline/raw_updates.hpp"
#include "transport/scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using framework::InboxEntry;
using framework::InboxOutcome;
using framework::InboxState;
using framework::MemoryInbox;
using framework::pipeline::ReceivedUpdate;
using framework::pipeline::Runner;
using framework::pipeline::RunnerConfig;
using framework::types::Update;
using pipeline_test::message_json;
using pipeline_test::pre_checkout_json;
using transport_test::Event;
using transport_test::yield;
using Awaitable = asio::awaitable<void>;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChatA = 1001;
constexpr std::int64_t kChatB = 1002;
constexpr std::int64_t kChatC = 1003;
constexpr std::int64_t kChatD = 1004;
// Must stay well above the longest shutdown grace used here, 5 s, or a stop that takes its full
// grace would look like a hang.
constexpr auto kHangLimit = std::chrono::seconds(30);

// The memory inbox, counting the outcomes it refused to record.
class WatchedInbox final : public framework::Inbox {
public:
  asio::awaitable<std::vector<std::int64_t>> store(std::vector<InboxEntry> entries) override {
    co_return co_await memory_.store(std::move(entries));
  }
  asio::awaitable<std::vector<InboxEntry>> pending() override {
    co_return co_await memory_.pending();
  }
  // A refusal is counted before it is thrown on, so a test waiting on refused_finishes() knows
  // that the runner's attempt to record has already failed. Only StorageUnavailable is counted;
  // another exception passes through unchanged. The new exception carries its own text, not the
  // one given to fail_with.
  asio::awaitable<void> finish(std::vector<InboxOutcome> outcomes) override {
    bool refused = false;
    try {
      co_await memory_.finish(std::move(outcomes));
    } catch (const framework::StorageUnavailable&) {
      refused = true;
    }
    if (refused) {
      ++refused_finishes_;
      throw framework::StorageUnavailable("the inbox refused the outcomes");
    }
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

  // An error text makes the memory inbox refuse its work until std::nullopt is passed, so a test
  // can break and mend storage in the middle of a run.
  void fail_with(std::optional<std::string> error) { memory_.fail_with(std::move(error)); }
  [[nodiscard]] std::optional<InboxEntry> find(std::int64_t update_id) const {
    return memory_.find(update_id);
  }
  [[nodiscard]] int refused_finishes() const noexcept { return refused_finishes_; }

private:
  MemoryInbox memory_;
  int refused_finishes_ = 0;
};

// Waits, a millisecond at a time, until `done` holds; the test's hang limit bounds the wait.
template <class Predicate>
Awaitable until(const Predicate& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Keeps the order of the arguments, which is the order of delivery the tests rely on. An update
// that read_received drops throws here, before the runner sees the batch.
std::vector<ReceivedUpdate> batch(std::initializer_list<json::value> updates) {
  std::vector<ReceivedUpdate> result;
  for (const auto& update : updates) result.push_back(pipeline_test::received(update));
  return result;
}

class RunnerTest : public ::testing::Test {
protected:
  // The default of 64 chats is far above the four used here, so the cap matters only where a test
  // lowers it. The retry delays are a few milliseconds so that tests can sit through several: 5,
  // 10, 20, then 20 again.
  static RunnerConfig config(std::size_t max_chats = 64) {
    RunnerConfig config;
    config.max_concurrent_chats = max_chats;
    config.shutdown_grace = std::chrono::seconds(5);
    config.first_retry_delay = std::chrono::milliseconds(5);
    config.max_retry_delay = std::chrono::milliseconds(20);
    return config;
  }

  Runner make_runner(RunnerConfig runner_config = config()) {
    return Runner(
        io_.get_executor(), inbox_, [this](Update update) { return handle(std::move(update)); },
        runner_config);
  }

  // The handler: records what it runs and checks that no chat has two updates at once; what an
  // update does beyond that is in script_, by its text.
  Awaitable handle(Update update) {
    const std::string text = text_of(update);
    const auto chat = update.message ? std::optional(update.message->chat.id) : std::nullopt;
    // Logged before the first suspension and once per run, so an update that is retried appears
    // here several times, while finished_ gets it only when a run ends without an exception.
    started_.push_back(text);
    if (chat) {
      // The map starts a new chat at 0, so the first update makes it 1. A 2 means that another
      // handler of the same chat is suspended somewhere below.
      EXPECT_EQ(++running_in_chat_[*chat], 1) << "two updates of chat " << *chat;
    }
    peak_ = std::max(peak_, ++running_);
    // Undoes the counts in a destructor so that they also drop when the script throws or is
    // cancelled; otherwise the retry of a failed update would be counted as a second one running
    // in its chat.
    struct Leave {
      RunnerTest& test;
      std::optional<std::int64_t> chat;
      ~Leave() {
        --test.running_;
        if (chat) --test.running_in_chat_[*chat];
      }
    } leave{*this, chat};
    // Room for other chats' handlers to interleave.
    for (int i = 0; i < 3; ++i) co_await yield();
    // A text without a script simply succeeds. An exception from the script leaves through here to
    // the runner, skipping the finished_ entry.
    if (auto found = script_.find(text); found != script_.end()) co_await found->second();
    finished_.push_back(text);
  }

  // Gives the key into script_ and the name used in the logs. A pre-checkout query has no text, so
  // every one of them shares the key "pcq".
  static std::string text_of(const Update& update) {
    if (update.message && update.message->text) return *update.message->text;
    if (update.pre_checkout_query) return "pcq";
    return "?";
  }

  // Runs the runner and `body` side by side until both have ended; a body that ends early by an
  // exception stops the runner.
  void drive(Runner& runner, const std::function<Awaitable()>& body) {
    bool ran = false;
    bool body_ended = false;
    std::exception_ptr run_error;
    std::exception_ptr body_error;
    asio::co_spawn(io_, runner.run(), [&](std::exception_ptr error) {
      run_error = error;
      ran = true;
    });
    asio::co_spawn(io_, body(), [&](std::exception_ptr error) {
      body_error = error;
      body_ended = true;
      if (error) runner.stop();
    });
    io_.restart();
    const auto deadline = Clock::now() + kHangLimit;
    while (!(ran && body_ended) && io_.run_one_until(deadline) > 0) {
    }
    ASSERT_TRUE(ran && body_ended)
        << "the test did not finish within " << kHangLimit.count() << "s";
    if (body_error) std::rethrow_exception(body_error);
    if (run_error) std::rethrow_exception(run_error);
  }

  // An id the inbox does not hold gives an empty optional, which equals no state. all_in() is
  // therefore false for an update not stored yet, and waits on it are safe to start early.
  [[nodiscard]] std::optional<InboxState> state_of(std::int64_t update_id) const {
    const auto entry = inbox_.find(update_id);
    return entry ? std::optional(entry->state) : std::nullopt;
  }
  [[nodiscard]] bool all_in(InboxState state, std::initializer_list<std::int64_t> ids) const {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int64_t id) { return state_of(id) == state; });
  }
  [[nodiscard]] bool finished(const std::string& text) const {
    return std::find(finished_.begin(), finished_.end(), text) != finished_.end();
  }
  [[nodiscard]] bool started(const std::string& text) const {
    return std::find(started_.begin(), started_.end(), text) != started_.end();
  }
  // The texts of `texts` that begin with `prefix`, in their order.
  static std::vector<std::string> of_chat(const std::vector<std::string>& texts, char prefix) {
    std::vector<std::string> result;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(result),
                 [prefix](const std::string& text) { return text.front() == prefix; });
    return result;
  }

  asio::io_context io_;
  WatchedInbox inbox_;
  // Keyed by the text from text_of(). The function objects stay here while their coroutines run,
  // which keeps the lambdas' captures alive; an entry may be erased only when no handler is using
  // it.
  std::map<std::string, std::function<Awaitable()>> script_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::map<std::int64_t, int> running_in_chat_;
  int running_ = 0;
  // The highest number of handlers seen at once across all chats, pre-checkout queries included.
  int peak_ = 0;
};

TEST_F(RunnerTest, OneChatRunsInOrderWhileOtherChatsRunAlongside) {
  // a1 can end only after b1 has started, so a runner that took chats in turn would hang on a1 and
  // fail at the hang limit.
  Event b1_started(io_.get_executor());
  bool a1_saw_b1 = false;
  script_["a1"] = [&]() -> Awaitable {
    co_await b1_started.wait();  // never returns if chats ran one after another
    a1_saw_b1 = true;
  };
  script_["b1"] = [&]() -> Awaitable {
    b1_started.set();
    co_return;
  };
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    auto first = batch({message_json(1, kChatA, "a1"), message_json(2, kChatB, "b1"),
                        message_json(3, kChatA, "a2"), message_json(4, kChatB, "b2")});
    co_await runner.receive(std::move(first));
    // The second batch arrives while the first may still be running, so a3 and b3 must join the
    // queues of their chats behind a2 and b2.
    auto second = batch({message_json(5, kChatA, "a3"), message_json(6, kChatB, "b3")});
    co_await runner.receive(std::move(second));
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2, 3, 4, 5, 6}); };
    co_await until(all_done);
    runner.stop();
  });

  EXPECT_TRUE(a1_saw_b1);
  EXPECT_EQ(of_chat(finished_, 'a'), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(of_chat(finished_, 'b'), (std::vector<std::string>{"b1", "b2", "b3"}));
  // Six updates, six starts: the order checks above look at finishes only and would not show a run
  // that was started and then abandoned.
  EXPECT_EQ(started_.size(), 6u) << "an update ran twice";
}

TEST_F(RunnerTest, NoMoreChatsRunAtOnceThanTheCap) {
  Event release(io_.get_executor());
  // The handlers of c and d reach wait() only after release has been set, so the event has to stay
  // set for them to pass.
  for (const char* text : {"a", "b", "c", "d"}) script_[text] = [&]() { return release.wait(); };
  Runner runner = make_runner(config(/*max_chats=*/2));
  drive(runner, [&]() -> Awaitable {
    auto updates = batch({message_json(1, kChatA, "a"), message_json(2, kChatB, "b"),
                          message_json(3, kChatC, "c"), message_json(4, kChatD, "d")});
    co_await runner.receive(std::move(updates));
    // Four chats against a cap of two: a and b hold the slots as soon as receive() returns, c and
    // d wait. The counts are of chats, each with one update here.
    EXPECT_EQ(runner.running(), 2u);
    EXPECT_EQ(runner.waiting(), 2u);
    const auto two_started = [&] { return started_.size() == 2; };
    co_await until(two_started);
    // Gives a wrongly started c or d the chance to show up in started_, since its absence right
    // after the first two starts would prove little.
    for (int i = 0; i < 20; ++i) co_await yield();
    EXPECT_EQ(started_, (std::vector<std::string>{"a", "b"}));
    release.set();
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2, 3, 4}); };
    co_await until(all_done);
    runner.stop();
  });
  // Checked over the whole run, so c and d must also have kept to the cap when they took over the
  // freed slots.
  EXPECT_EQ(peak_, 2);
}

TEST_F(RunnerTest, AChatBlockedOnASlowHandlerHoldsBackNoOtherChat) {
  Event a1_release(io_.get_executor());
  script_["a1"] = [&]() { return a1_release.wait(); };
  Runner runner = make_runner(config(/*max_chats=*/2));
  drive(runner, [&]() -> Awaitable {
    // a1 holds one of the two slots until it is released, so chats B and C must share the other
    // for five updates. If waiting for a1 held up the queue as a whole, the wait below would never
    // end.
    auto updates = batch({message_json(1, kChatA, "a1"), message_json(2, kChatB, "b1"),
                          message_json(3, kChatA, "a2"), message_json(4, kChatC, "c1"),
                          message_json(5, kChatB, "b2"), message_json(6, kChatC, "c2"),
                          message_json(7, kChatB, "b3")});
    co_await runner.receive(std::move(updates));
    const auto others_done = [&] { return all_in(InboxState::done, {2, 4, 5, 6, 7}); };
    co_await until(others_done);
    // Chat A has not moved while the others finished: a1 is still pending and a2, which had a free
    // slot's worth of time to run, has not started.
    EXPECT_EQ(state_of(1), InboxState::pending);
    EXPECT_FALSE(started("a2")) << "a2 overtook a1";
    a1_release.set();
    const auto chat_a_done = [&] { return all_in(InboxState::done, {1, 3}); };
    co_await until(chat_a_done);
    runner.stop();
  });
  EXPECT_EQ(of_chat(finished_, 'a'), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(of_chat(finished_, 'b'), (std::vector<std::string>{"b1", "b2", "b3"}));
}

TEST_F(RunnerTest, PreCheckoutQueryStartsAtOnceWhileEverySlotIsBusyAndIsJournaled) {
  Event answered(io_.get_executor());
  // a1 occupies the only slot until the query is answered. A query that queued for a slot would
  // wait for a1 while a1 waits for it, and the test would hang.
  script_["a1"] = [&]() { return answered.wait(); };
  script_["pcq"] = [&]() -> Awaitable {
    answered.set();
    co_return;
  };
  Runner runner = make_runner(config(/*max_chats=*/1));
  drive(runner, [&]() -> Awaitable {
    auto chats = batch({message_json(1, kChatA, "a1"), message_json(2, kChatB, "b1")});
    co_await runner.receive(std::move(chats));
    const auto a1_started = [&] { return started("a1"); };
    // The query must arrive when the slot is truly taken; sent earlier, it could run first without
    // proving anything.
    co_await until(a1_started);
    auto query = batch({pre_checkout_json(3, kChatA)});
    co_await runner.receive(std::move(query));
    // Update 3 has to reach done in the inbox as well, so skipping the queue does not mean
    // skipping the record.
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2, 3}); };
    co_await until(all_done);
    runner.stop();
  });
  // b1 comes last because it still had to wait for the slot that a1 held.
  EXPECT_EQ(finished_, (std::vector<std::string>{"pcq", "a1", "b1"}));
}

// A checkout waits for no database: the query is answered while the inbox refuses it (the
// payment that follows comes again until it is stored), once, however often it is delivered,
// before and after the inbox takes it.
TEST_F(RunnerTest, APreCheckoutQueryIsAnsweredOnceAlsoWhileTheInboxRefusesIt) {
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    inbox_.fail_with("disk full");
    for (int delivery = 0; delivery < 2; ++delivery) {
      bool refused = false;
      try {
        auto query = batch({pre_checkout_json(3, kChatA)});
        co_await runner.receive(std::move(query));
      } catch (const framework::StorageUnavailable&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << "the source must not confirm what was not stored";
      co_await until([&] { return finished("pcq"); });
    }
    EXPECT_FALSE(inbox_.find(3));
    inbox_.fail_with(std::nullopt);
    for (int delivery = 0; delivery < 2; ++delivery) {
      auto again = batch({pre_checkout_json(3, kChatA)});
      co_await runner.receive(std::move(again));
    }
    const auto done = [&] { return all_in(InboxState::done, {3}); };
    co_await until(done);
    for (int i = 0; i < 20; ++i) co_await yield();
    runner.stop();
  });
  EXPECT_EQ(started_, (std::vector<std::string>{"pcq"}));
}

TEST_F(RunnerTest, AnOrdinaryFailureMarksTheUpdateFailedAndItsChatGoesOn) {
  // The co_return after the throw makes the lambda a coroutine, so the exception is raised when
  // the handler awaits it, as with a real asynchronous handler.
  script_["a1"] = []() -> Awaitable {
    throw std::runtime_error("handler broke");
    co_return;
  };
  script_["b1"] = []() -> Awaitable {
    // Not derived from std::exception, so it has no what() text. The runner must still catch it
    // and record a general message.
    throw 42;
    co_return;
  };
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    auto updates = batch({message_json(1, kChatA, "a1"), message_json(2, kChatA, "a2"),
                          message_json(3, kChatB, "b1"), message_json(4, kChatB, "b2")});
    co_await runner.receive(std::move(updates));
    // An ordinary failure is final for its update: 1 and 3 end as failed, and 2 and 4 of the same
    // chats run after them.
    const auto settled = [&] {
      return all_in(InboxState::failed, {1, 3}) && all_in(InboxState::done, {2, 4});
    };
    co_await until(settled);
    runner.stop();
  });
  EXPECT_EQ(inbox_.find(1)->last_error, "handler broke");
  EXPECT_EQ(inbox_.find(3)->last_error, "an unknown error");
  // attempts counts storage failures that lead to a retry, not handler errors, so it stays 0 here.
  EXPECT_EQ(inbox_.find(1)->attempts, 0);
  EXPECT_EQ(of_chat(finished_, 'a'), std::vector<std::string>{"a2"});
  EXPECT_EQ(of_chat(finished_, 'b'), std::vector<std::string>{"b2"});
}

TEST_F(RunnerTest, AStorageFailureKeepsTheUpdatePendingAndRetriesItWithBackOff) {
  constexpr std::size_t kFailures = 5;
  std::vector<Clock::time_point> a1_attempts;
  std::optional<InboxEntry> a1_while_b1_ran;
  script_["a1"] = [&]() -> Awaitable {
    a1_attempts.push_back(Clock::now());
    // Chat B finishes while a1 is still failing.
    if (a1_attempts.size() <= kFailures || !finished("b1")) {
      throw framework::StorageUnavailable("database is locked");
    }
    co_return;
  };
  script_["b1"] = [&]() -> Awaitable {
    // A second attempt means that the first failure has been dealt with, so the snapshot taken
    // next must show the update still pending with at least one attempt noted.
    const auto a1_failed_twice = [&] { return a1_attempts.size() >= 2; };
    co_await until(a1_failed_twice);
    a1_while_b1_ran = inbox_.find(1);
  };
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    auto updates = batch({message_json(1, kChatA, "a1"), message_json(2, kChatA, "a2"),
                          message_json(3, kChatB, "b1")});
    co_await runner.receive(std::move(updates));
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2, 3}); };
    co_await until(all_done);
    runner.stop();
  });

  ASSERT_TRUE(a1_while_b1_ran);
  EXPECT_EQ(a1_while_b1_ran->state, InboxState::pending);
  EXPECT_GE(a1_while_b1_ran->attempts, 1);
  ASSERT_GT(a1_attempts.size(), kFailures);
  const auto a1 = inbox_.find(1);
  // The last run succeeded and the ones before it failed: six runs leave attempts at 5.
  EXPECT_EQ(a1->attempts, static_cast<int>(a1_attempts.size()) - 1);
  EXPECT_EQ(a1->last_error, "database is locked");
  // a2 waited for a1; b1 did not.
  std::vector<std::string> chat_a(a1_attempts.size(), "a1");
  chat_a.emplace_back("a2");
  EXPECT_EQ(of_chat(started_, 'a'), chat_a);
  EXPECT_EQ(finished_.front(), "b1");
  // The waits double from 5 ms up to 20 ms (timers never fire early).
  auto expected = std::chrono::milliseconds(5);
  // With six attempts the gaps must be at least 5, 10, 20, 20 and 20 ms. Only the lower bound is
  // checked, because a busy machine may stretch a wait but does not shorten it.
  for (std::size_t i = 1; i < a1_attempts.size(); ++i) {
    EXPECT_GE(a1_attempts[i] - a1_attempts[i - 1], expected) << "before attempt " << i + 1;
    expected = std::min(expected * 2, std::chrono::milliseconds(20));
  }
}

TEST_F(RunnerTest, ABatchTheInboxRefusesThrowsAndSchedulesNothing) {
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    inbox_.fail_with("disk full");
    bool refused = false;
    try {
      auto updates = batch({message_json(1, kChatA, "a1"), message_json(2, kChatB, "b1")});
      co_await runner.receive(std::move(updates));
    } catch (const framework::StorageUnavailable&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // The batch is stored before it is scheduled, so a refusal leaves no chat running or waiting.
    // The yields below give a handler scheduled by mistake time to appear in started_.
    EXPECT_EQ(runner.running(), 0u);
    EXPECT_EQ(runner.waiting(), 0u);
    for (int i = 0; i < 20; ++i) co_await yield();
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(inbox_.find(1));

    // The source asks for the same updates again.
    inbox_.fail_with(std::nullopt);
    auto again = batch({message_json(1, kChatA, "a1"), message_json(2, kChatB, "b1")});
    co_await runner.receive(std::move(again));
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2}); };
    co_await until(all_done);
    runner.stop();
  });
  // One start each over both deliveries: the refused batch left nothing behind that would run
  // beside the repeated one.
  EXPECT_EQ(started_, (std::vector<std::string>{"a1", "b1"}));
}

TEST_F(RunnerTest, AnUpdateDeliveredAgainRunsOnceButAReusedIdRunsAgain) {
  Event release(io_.get_executor());
  script_["first"] = [&]() { return release.wait(); };
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    auto first = batch({message_json(1, kChatA, "first")});
    co_await runner.receive(std::move(first));
    const auto first_started = [&] { return started("first"); };
    co_await until(first_started);
    // Delivered again while it runs; another body under its id while it is pending is no reuse.
    auto again = batch({message_json(1, kChatA, "first"), message_json(1, kChatA, "early")});
    co_await runner.receive(std::move(again));
    release.set();
    const auto first_done = [&] { return state_of(1) == InboxState::done; };
    co_await until(first_done);
    // The same body under a finished id is a late repeat and does not run. Only a finished id with
    // a different body, as in the next batch, counts as a new update.
    auto after_done = batch({message_json(1, kChatA, "first")});
    co_await runner.receive(std::move(after_done));
    // Telegram picked the id afresh for a new update.
    auto reused = batch({message_json(1, kChatA, "second")});
    co_await runner.receive(std::move(reused));
    // The first body already brought id 1 to done, so the state alone could not tell the two
    // apart; "second" must have finished too.
    const auto second_done = [&] { return finished("second") && state_of(1) == InboxState::done; };
    co_await until(second_done);
    runner.stop();
  });
  EXPECT_EQ(started_, (std::vector<std::string>{"first", "second"}));
  // The reused id holds one entry, and the new body has replaced the old one in it.
  EXPECT_EQ(inbox_.find(1)->raw, json::serialize(message_json(1, kChatA, "second")));
}

TEST_F(RunnerTest, RecoveredEntriesRunBeforeLaterUpdatesOfTheirChat) {
  Event release(io_.get_executor());
  // Keeps the head of chat A's queue busy, so that update 7 arrives while recovered entries are
  // still waiting.
  script_["old1"] = [&]() { return release.wait(); };
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    // What the last run left: a handled entry, pending ones and one that cannot be read.
    std::vector<InboxEntry> left;
    for (const auto& [id, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {3, "handled"}, {5, "old1"}, {6, "old2"}}) {
      left.push_back({.update_id = id,
                      .chat = kChatA,
                      .raw = json::serialize(message_json(id, kChatA, text))});
    }
    // Stored with a chat but with text that does not parse. Recovery must set it aside as
    // unreadable with an error, and the chat's other entries must still run.
    left.push_back({.update_id = 4, .chat = kChatA, .raw = "{broken"});
    co_await inbox_.store(std::move(left));
    std::vector<InboxOutcome> handled{{.update_id = 3, .state = InboxState::done}};
    co_await inbox_.finish(std::move(handled));

    // Recovery comes before the first receive(), which puts 5 and 6 into the chat's queue ahead of
    // 7.
    co_await runner.recover();
    auto fresh = batch({message_json(7, kChatA, "new"), message_json(8, kChatB, "other")});
    co_await runner.receive(std::move(fresh));
    // Chat B finishes while old1 still blocks chat A, so the recovered backlog of one chat does
    // not hold back another.
    const auto other_done = [&] { return state_of(8) == InboxState::done; };
    co_await until(other_done);
    release.set();
    const auto all_done = [&] {
      return all_in(InboxState::done, {5, 6, 7}) && state_of(4) == InboxState::unreadable;
    };
    co_await until(all_done);
    runner.stop();
  });
  std::vector<std::string> chat_a = started_;
  std::erase(chat_a, "other");
  EXPECT_EQ(chat_a, (std::vector<std::string>{"old1", "old2", "new"}));
  // Update 3 was marked done before the start, so recovery must leave it alone.
  EXPECT_FALSE(started("handled"));
  EXPECT_TRUE(inbox_.find(4)->last_error);
}

TEST_F(RunnerTest, StopLetsHandlersFinishWithinTheGraceAndCancelsTheRest) {
  Event stopping(io_.get_executor());
  Event never(io_.get_executor());
  bool stuck_cancelled = false;
  script_["slow"] = [&]() -> Awaitable {
    co_await stopping.wait();
    // Still busy after the stop began: a cancellation now would end it here.
    for (int i = 0; i < 5; ++i) co_await yield();
  };
  script_["stuck"] = [&]() -> Awaitable {
    try {
      co_await never.wait();
    } catch (const boost::system::system_error&) {
      stuck_cancelled = true;
      // Thrown on so that the runner sees the cancellation. If it were swallowed, handle() would
      // log the update as finished although it was cut short.
      throw;
    }
  };
  auto short_grace = config();
  // The stuck handler uses up the whole grace, so the test lasts at least this long; it is still
  // ample for the few yields of the slow one.
  short_grace.shutdown_grace = std::chrono::milliseconds(300);
  Runner runner = make_runner(short_grace);
  drive(runner, [&]() -> Awaitable {
    // Each update shows one fate: "slow" ends within the grace, "stuck" has to be cancelled,
    // "behind" waits in the stuck chat, and "quick" is done before the stop.
    auto updates = batch({message_json(1, kChatA, "slow"), message_json(2, kChatB, "stuck"),
                          message_json(3, kChatB, "behind"), message_json(4, kChatC, "quick")});
    co_await runner.receive(std::move(updates));
    const auto busy = [&] {
      return started("slow") && started("stuck") && state_of(4) == InboxState::done;
    };
    co_await until(busy);
    // Set just before stop() with no suspension in between, so "slow" wakes only when the stop has
    // already been asked for.
    stopping.set();
    runner.stop();
  });
  EXPECT_TRUE(finished("slow"));
  EXPECT_EQ(state_of(1), InboxState::done);  // recorded by the last flush
  EXPECT_TRUE(stuck_cancelled);
  // An update that was cancelled is neither failed nor done. It stays pending, like the one behind
  // it, so that the next start can pick up both.
  EXPECT_EQ(state_of(2), InboxState::pending);
  EXPECT_EQ(state_of(3), InboxState::pending);
  EXPECT_FALSE(started("behind"));

  // The next start runs what the stop interrupted, in order.
  script_.erase("stuck");
  started_.clear();
  Runner next = make_runner();
  drive(next, [&]() -> Awaitable {
    co_await next.recover();
    const auto all_done = [&] { return all_in(InboxState::done, {2, 3}); };
    co_await until(all_done);
    next.stop();
  });
  EXPECT_EQ(started_, (std::vector<std::string>{"stuck", "behind"}));
}

TEST_F(RunnerTest, OutcomesAreRecordedOnceTheInboxTakesThemAgain) {
  script_["a1"] = [&]() -> Awaitable {
    // Breaks the inbox from inside the handler: the update itself succeeds, but its outcome can no
    // longer be recorded.
    inbox_.fail_with("database is locked");
    co_return;
  };
  script_["b1"] = [&]() -> Awaitable {
    // b1 ends only after a first refusal, so its outcome joins one that is already waiting to be
    // written.
    const auto refused_once = [&] { return inbox_.refused_finishes() >= 1; };
    co_await until(refused_once);
  };
  Runner runner = make_runner();
  drive(runner, [&]() -> Awaitable {
    auto updates = batch({message_json(1, kChatA, "a1"), message_json(2, kChatB, "b1")});
    co_await runner.receive(std::move(updates));
    // Three refusals show that the runner keeps trying to record and does not give up after the
    // first. Both updates are still pending then, although their handlers have ended.
    const auto retried = [&] { return finished("b1") && inbox_.refused_finishes() >= 3; };
    co_await until(retried);
    EXPECT_TRUE(all_in(InboxState::pending, {1, 2}));
    inbox_.fail_with(std::nullopt);
    // Once storage is back, both outcomes must be written without another delivery or a restart.
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2}); };
    co_await until(all_done);
    runner.stop();
  });
}

}  // namespace

namespace {

// What the runner tells its observer, one line per event.
class RecordingRunnerObserver final : public framework::pipeline::RunnerObserver {
public:
  void received(std::string_view kind) override {
    events.push_back("received " + std::string(kind));
  }
  void handled(std::string_view kind, framework::pipeline::HandlerOutcome outcome,
               std::chrono::steady_clock::duration took) override {
    events.push_back(std::string(kind) + " " +
                     std::string(framework::pipeline::to_string(outcome)));
    EXPECT_GE(took, std::chrono::steady_clock::duration::zero());
  }
  std::vector<std::string> events;
};

TEST_F(RunnerTest, TheObserverHearsOfEachNewUpdateAndEachRunWithItsOutcome) {
  int flaky_runs = 0;
  script_["boom"] = []() -> Awaitable {
    throw std::runtime_error("the update's own fault");
    co_return;
  };
  script_["flaky"] = [&]() -> Awaitable {
    if (flaky_runs++ == 0) throw framework::StorageUnavailable("the database is locked");
    co_return;
  };
  auto observer = std::make_shared<RecordingRunnerObserver>();
  RunnerConfig runner_config = config();
  runner_config.observer = observer;
  Runner runner = make_runner(runner_config);
  drive(runner, [&]() -> Awaitable {
    auto first = batch({message_json(1, kChatA, "ok"), message_json(2, kChatA, "boom"),
                        message_json(3, kChatA, "flaky")});
    co_await runner.receive(std::move(first));
    // Delivered again with a new one: only the new one is news.
    auto second = batch({message_json(3, kChatA, "flaky"), pre_checkout_json(4, kChatB)});
    co_await runner.receive(std::move(second));
    const auto all_ended = [&] {
      return all_in(InboxState::done, {1, 3, 4}) && state_of(2) == InboxState::failed;
    };
    co_await until(all_ended);
    runner.stop();
  });

  std::vector<std::string> received;
  std::vector<std::string> runs;
  for (const auto& event : observer->events) {
    (event.starts_with("received ") ? received : runs).push_back(event);
  }
  EXPECT_EQ(received,
            (std::vector<std::string>{"received message", "received message", "received message",
                                      "received pre_checkout_query"}));
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs,
            (std::vector<std::string>{"message failed", "message handled", "message handled",
                                      "message storage_failed", "pre_checkout_query handled"}));
}

}  // namespace
