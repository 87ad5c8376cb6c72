#include "framework/pipeline/polling.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "framework/errors.hpp"
#include "framework/memory_inbox.hpp"
#include "framework/pipeline/runner.hpp"
#include "pipeline/raw_updates.hpp"
#include "transport/scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using framework::InboxState;
using framework::MemoryInbox;
using framework::pipeline::Poller;
using framework::pipeline::PollingConfig;
using framework::pipeline::Runner;
using framework::pipeline::RunnerConfig;
using framework::transport::BotApiClient;
using framework::types::Update;
using pipeline_test::message_json;
using transport_test::Event;
using transport_test::ReceivedRequest;
using transport_test::Reply;
using transport_test::ScriptedServer;
using Awaitable = asio::awaitable<void>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int64_t kChatA = 1001;
constexpr std::int64_t kChatB = 1002;
constexpr auto kHangLimit = std::chrono::seconds(20);  // below the long poll's 30 s

// Waits, a millisecond at a time, until `done` holds; the test's hang limit bounds the wait.
template <class Predicate>
Awaitable until(const Predicate& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// getUpdates as Telegram answers it: an offset confirms (forgets) every update below it, the
// rest is sent again until confirmed, and with nothing to send the answer waits up to `timeout`.
class FakeTelegram {
public:
  struct Poll {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::int64_t timeout = 0;
    Clock::time_point at;
  };

  explicit FakeTelegram(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void add(json::value update) {
    updates_.push_back(std::move(update));
    wake();
  }
  // The next getUpdates answers get these instead.
  void fail_next(Reply reply) { failures_.push_back(std::move(reply)); }
  // The next `times` answers that carry updates come cut short: not JSON, though the update ids
  // can still be read in them.
  void corrupt_next(int times) { corrupt_ = times; }
  // Every answer that carries this update comes cut short, as if the update could not be read.
  void make_unreadable(std::int64_t update_id) { unreadable_.insert(update_id); }
  void shutdown() {
    closed_ = true;
    wake();
  }
  // From now on a getUpdates that only confirms (limit 1, timeout 0) is never answered.
  void stop_answering_confirmations() { silent_confirmations_ = true; }

  [[nodiscard]] const std::vector<Poll>& polls() const noexcept { return polls_; }
  // How often each update was handed out.
  [[nodiscard]] const std::map<std::int64_t, int>& handed_out() const noexcept {
    return handed_out_;
  }
  [[nodiscard]] const std::string& last_corrupt_body() const noexcept { return corrupt_body_; }
  // A long poll with this offset is waiting for updates.
  [[nodiscard]] bool long_poll_waiting(std::optional<std::int64_t> offset) const {
    return waiting_ > 0 && !polls_.empty() && polls_.back().offset == offset &&
           polls_.back().timeout > 0;
  }

  asio::awaitable<Reply> answer(const ReceivedRequest& request) {
    if (request.method != "getUpdates") co_return Reply::ok(true);
    const json::object& params = request.body.as_object();
    Poll poll{.at = Clock::now()};
    if (const auto* offset = params.if_contains("offset")) poll.offset = offset->as_int64();
    if (const auto* limit = params.if_contains("limit")) poll.limit = limit->as_int64();
    if (const auto* timeout = params.if_contains("timeout")) poll.timeout = timeout->as_int64();
    polls_.push_back(poll);
    if (silent_confirmations_ && poll.limit == 1 && poll.timeout == 0) {
      asio::steady_timer forever(executor_, std::chrono::hours(1));
      waiters_.push_back(&forever);
      while (!closed_) {
        boost::system::error_code woken;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      }
      std::erase(waiters_, &forever);
      co_return Reply::ok(json::array{});
    }
    if (!failures_.empty()) {
      Reply failure = std::move(failures_.front());
      failures_.pop_front();
      co_return failure;
    }
    if (poll.offset) {
      std::erase_if(updates_,
                    [&](const json::value& update) { return id_of(update) < *poll.offset; });
    }
    asio::steady_timer timer(executor_, Clock::now() + std::chrono::seconds(poll.timeout));
    waiters_.push_back(&timer);
    ++waiting_;
    while (!closed_ && updates_.empty() && Clock::now() < timer.expiry()) {
      boost::system::error_code woken;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    --waiting_;
    std::erase(waiters_, &timer);
    json::array batch;
    bool unreadable = false;
    for (const auto& update : updates_) {
      if (poll.limit && static_cast<std::int64_t>(batch.size()) >= *poll.limit) break;
      batch.push_back(update);
      ++handed_out_[id_of(update)];
      unreadable = unreadable || unreadable_.contains(id_of(update));
    }
    if ((corrupt_ > 0 || unreadable) && !batch.empty()) {
      if (!unreadable) --corrupt_;
      corrupt_body_ = json::serialize(json::object{{"ok", true}, {"result", batch}});
      corrupt_body_.resize(corrupt_body_.size() - 2);  // the closing "]}"
      co_return Reply::raw(200, corrupt_body_);
    }
    co_return Reply::ok(std::move(batch));
  }

private:
  // An update without an id counts as below every offset.
  static std::int64_t id_of(const json::value& update) {
    const auto* id = update.as_object().if_contains("update_id");
    return id != nullptr && id->is_int64() ? id->as_int64() : -1;
  }

  void wake() {
    for (auto* timer : waiters_) timer->cancel();
  }

  asio::any_io_executor executor_;
  std::vector<json::value> updates_;
  std::deque<Reply> failures_;
  std::vector<Poll> polls_;
  std::map<std::int64_t, int> handed_out_;
  std::vector<asio::steady_timer*> waiters_;
  int waiting_ = 0;
  int corrupt_ = 0;
  std::set<std::int64_t> unreadable_;
  std::string corrupt_body_;
  bool closed_ = false;
  bool silent_confirmations_ = false;
};

class PollerTest : public ::testing::Test {
protected:
  static PollingConfig polling() {
    PollingConfig config;
    config.timeout_seconds = 30;  // stop() has to cut this short, or the test hangs
    config.first_retry_delay = milliseconds(10);
    config.max_retry_delay = milliseconds(40);
    return config;
  }

  static RunnerConfig runner_config() {
    RunnerConfig config;
    config.shutdown_grace = std::chrono::seconds(5);
    config.first_retry_delay = milliseconds(5);
    config.max_retry_delay = milliseconds(20);
    return config;
  }

  Awaitable handle(Update update) {
    const std::string text =
        update.message && update.message->text ? *update.message->text : std::string("?");
    handled_.push_back(text);
    if (auto found = script_.find(text); found != script_.end()) co_await found->second();
    finished_.push_back(text);
  }

  // Runs the runner and the poller alongside `body`, which waits for what the test needs and
  // stops the poller; the runner is stopped once the poller has ended.
  void drive(Poller& poller, const std::function<Awaitable()>& body) {
    transport_test::run_to_completion(
        io_, session(poller, body),
        [this] {
          fake_.shutdown();
          server_.stop();
        },
        kHangLimit);
  }

  Awaitable session(Poller& poller, const std::function<Awaitable()>& body) {
    Event runner_ended(io_.get_executor());
    Event poller_ended(io_.get_executor());
    asio::co_spawn(io_, runner_.run(), [&](std::exception_ptr error) {
      runner_error_ = error;
      runner_ended.set();
    });
    asio::co_spawn(io_, poller.run(), [&](std::exception_ptr error) {
      poller_error_ = error;
      runner_.stop();
      poller_ended.set();
    });
    std::exception_ptr body_error;
    try {
      co_await body();
    } catch (...) {
      body_error = std::current_exception();
    }
    if (body_error) poller.stop();
    co_await poller_ended.wait();
    co_await runner_ended.wait();
    if (body_error) std::rethrow_exception(body_error);
    EXPECT_FALSE(poller_error_) << "the poller ended by an exception";
    EXPECT_FALSE(runner_error_) << "the runner ended by an exception";
  }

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
  [[nodiscard]] bool asked_for(std::int64_t offset) const {
    return std::any_of(fake_.polls().begin(), fake_.polls().end(),
                       [&](const FakeTelegram::Poll& poll) { return poll.offset == offset; });
  }

  // Asserts that the last getUpdates confirmed everything below `offset` without waiting.
  void expect_confirmed(std::int64_t offset) const {
    ASSERT_FALSE(fake_.polls().empty());
    const auto& last = fake_.polls().back();
    EXPECT_EQ(last.offset, offset);
    EXPECT_EQ(last.limit, 1);
    EXPECT_EQ(last.timeout, 0);
  }

  // Asserts that the getUpdates from `first` on came after waits doubling from 10 ms up to 40 ms
  // (timers never fire early).
  void expect_backed_off(std::size_t first, std::size_t count) const {
    ASSERT_GE(fake_.polls().size(), first + count);
    auto wait = milliseconds(10);
    for (std::size_t i = first + 1; i < first + count; ++i) {
      EXPECT_GE(fake_.polls()[i].at - fake_.polls()[i - 1].at, wait) << "before getUpdates " << i;
      wait = std::min(wait * 2, milliseconds(40));
    }
  }

  asio::io_context io_;
  FakeTelegram fake_{io_.get_executor()};
  ScriptedServer server_{io_.get_executor(),
                         [this](const ReceivedRequest& request) { return fake_.answer(request); }};
  BotApiClient client_{io_.get_executor(),
                       {.token = "42:secret",
                        .base_url = server_.base_url(),
                        .connect_timeout = std::chrono::seconds(2),
                        .request_timeout = std::chrono::seconds(5)}};
  MemoryInbox inbox_;
  std::map<std::string, std::function<Awaitable()>> script_;
  std::vector<std::string> handled_;
  std::vector<std::string> finished_;
  Runner runner_{io_.get_executor(), inbox_,
                 [this](Update update) { return handle(std::move(update)); }, runner_config()};
  std::exception_ptr runner_error_;
  std::exception_ptr poller_error_;
};

TEST_F(PollerTest, TheOffsetMovesPastABatchAsSoonAsItIsStored) {
  fake_.add(message_json(1, kChatA, "a1"));
  fake_.add(message_json(2, kChatA, "a2"));
  fake_.add(message_json(3, kChatB, "b1"));
  // a1 ends only once the next getUpdates has confirmed it.
  script_["a1"] = [&]() -> Awaitable {
    const auto confirmed = [&] { return asked_for(4); };
    co_await until(confirmed);
  };
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2, 3}); };
    co_await until(all_done);
    poller.stop();
  });

  EXPECT_EQ(fake_.handed_out(), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(handled_.size(), 3u);
  ASSERT_GE(fake_.polls().size(), 2u);
  EXPECT_FALSE(fake_.polls()[0].offset);
  EXPECT_EQ(fake_.polls()[1].offset, 4);
  EXPECT_EQ(poller.next_offset(), 4);
  expect_confirmed(4);
}

TEST_F(PollerTest, WhileTheInboxRefusesTheSameOffsetIsAskedForAgain) {
  inbox_.fail_with("database is locked");
  fake_.add(message_json(1, kChatA, "a1"));
  fake_.add(message_json(2, kChatB, "b1"));
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto asked_four_times = [&] { return fake_.polls().size() >= 4; };
    co_await until(asked_four_times);
    for (const auto& poll : fake_.polls()) EXPECT_FALSE(poll.offset) << "confirmed unstored";
    EXPECT_TRUE(handled_.empty());
    EXPECT_FALSE(poller.next_offset());
    inbox_.fail_with(std::nullopt);
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2}); };
    co_await until(all_done);
    poller.stop();
  });

  expect_backed_off(0, 4);
  EXPECT_EQ(handled_, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_GE(fake_.handed_out().at(1), 4);
  expect_confirmed(3);
}

// An answer damaged on the way: its updates are fetched again, one at a time, and all handled;
// then whole batches again.
TEST_F(PollerTest, AnAnswerThatCannotBeReadIsFetchedAgainOneAtATime) {
  fake_.add(message_json(1, kChatA, "a1"));
  fake_.add(message_json(2, kChatB, "b1"));
  fake_.corrupt_next(1);
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto all_done = [&] { return all_in(InboxState::done, {1, 2}); };
    co_await until(all_done);
    co_await until([&] { return fake_.long_poll_waiting(3); });
    poller.stop();
  });

  EXPECT_EQ(handled_, (std::vector<std::string>{"a1", "b1"}));
  ASSERT_GE(fake_.polls().size(), 4u);
  EXPECT_EQ(fake_.polls()[1].limit, 1);
  EXPECT_FALSE(fake_.polls()[1].offset) << "from the same offset";
  EXPECT_EQ(fake_.polls()[2].limit, 1);
  EXPECT_EQ(fake_.polls()[2].offset, 2);
  EXPECT_EQ(fake_.polls()[3].limit, 100) << "batches again past the answer's updates";
  expect_confirmed(3);
}

// One update that cannot be read (a lone surrogate in a user's text makes a whole answer
// unreadable) costs only itself: the updates fetched with it are handled.
TEST_F(PollerTest, OnlyTheUpdateThatCannotBeReadIsStoredUnreadableAndSkipped) {
  fake_.add(message_json(1, kChatA, "a1"));
  fake_.add(message_json(2, kChatB, "unreadable"));
  fake_.add(message_json(3, kChatA, "a2"));
  fake_.make_unreadable(2);
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto handled = [&] {
      return all_in(InboxState::done, {1, 3}) && state_of(2) == InboxState::unreadable;
    };
    co_await until(handled);
    fake_.add(message_json(4, kChatB, "after"));
    const auto after_done = [&] { return state_of(4) == InboxState::done; };
    co_await until(after_done);
    poller.stop();
  });

  EXPECT_EQ(handled_, (std::vector<std::string>{"a1", "a2", "after"}));
  const auto entry = inbox_.find(2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->raw, fake_.last_corrupt_body()) << "the answer of that update alone";
  ASSERT_TRUE(entry->last_error);
  EXPECT_NE(entry->last_error->find("not JSON"), std::string::npos) << *entry->last_error;
  EXPECT_EQ(fake_.handed_out().at(2), 3) << "the batch, then alone twice";
  expect_confirmed(5);
}

TEST_F(PollerTest, UpdatesThatCannotBeReadOrFailDoNotHoldTheOffsetBack) {
  fake_.add(message_json(1, kChatA, "ok"));
  fake_.add(json::parse(R"({"update_id":2,"message":{"message_id":9,"text":"no date"}})"));
  fake_.add(json::parse(R"({"message":{"message_id":10,"text":"no update id"}})"));
  fake_.add(message_json(3, kChatA, "throws"));
  fake_.add(message_json(4, kChatB, "ok too"));
  script_["throws"] = []() -> Awaitable {
    throw std::runtime_error("handler broke");
    co_return;
  };
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto settled = [&] {
      return all_in(InboxState::done, {1, 4}) && state_of(2) == InboxState::unreadable &&
             state_of(3) == InboxState::failed;
    };
    co_await until(settled);
    poller.stop();
  });

  std::sort(handled_.begin(), handled_.end());
  EXPECT_EQ(handled_, (std::vector<std::string>{"ok", "ok too", "throws"}));
  const auto unreadable = inbox_.find(2);
  ASSERT_TRUE(unreadable->last_error);
  EXPECT_NE(unreadable->last_error->find("update.message.date"), std::string::npos)
      << *unreadable->last_error;
  EXPECT_EQ(inbox_.find(3)->last_error, "handler broke");
  expect_confirmed(5);
}

TEST_F(PollerTest, FailingGetUpdatesIsRetriedWithBackOff) {
  fake_.fail_next(Reply::error(409, "Conflict: terminated by other getUpdates request"));
  fake_.fail_next(Reply::raw(502, "<html>Bad Gateway</html>"));
  fake_.fail_next(Reply::error(500, "Internal Server Error"));
  fake_.fail_next(Reply::error(500, "Internal Server Error"));
  fake_.add(message_json(1, kChatA, "hello"));
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto done = [&] { return state_of(1) == InboxState::done; };
    co_await until(done);
    poller.stop();
  });

  EXPECT_EQ(handled_, std::vector<std::string>{"hello"});
  expect_backed_off(0, 5);  // four failures, then the update
  EXPECT_EQ(fake_.handed_out().at(1), 1);
  expect_confirmed(2);
}

TEST_F(PollerTest, StopEndsALongPollInProgress) {
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto polling_now = [&] { return fake_.long_poll_waiting(std::nullopt); };
    co_await until(polling_now);
    poller.stop();
  });
  // Nothing was stored, so there is nothing to confirm.
  ASSERT_EQ(fake_.polls().size(), 1u);
  EXPECT_EQ(fake_.polls()[0].timeout, 30);
}

TEST_F(PollerTest, StopConfirmsWhatWasStoredWhileItsHandlerStillRuns) {
  Event release(io_.get_executor());
  script_["stuck"] = [&]() { return release.wait(); };
  fake_.add(message_json(1, kChatA, "stuck"));
  Poller poller(client_, runner_, polling());
  drive(poller, [&]() -> Awaitable {
    const auto polling_on = [&] { return fake_.long_poll_waiting(2); };
    co_await until(polling_on);
    poller.stop();
    const auto confirming = [&] { return fake_.polls().back().limit == 1; };
    co_await until(confirming);
    EXPECT_FALSE(finished("stuck"));
    release.set();  // the runner drains it once the poller has ended
  });
  expect_confirmed(2);
  EXPECT_EQ(state_of(1), InboxState::done);
}

TEST_F(PollerTest, StopDoesNotWaitForAConfirmationThatNeverComes) {
  // A client that would wait an hour for the answer: only the poller's own bound can end run().
  BotApiClient patient_client{io_.get_executor(),
                              {.token = "42:secret",
                               .base_url = server_.base_url(),
                               .request_timeout = std::chrono::hours(1)}};
  auto config = polling();
  config.confirm_timeout = milliseconds(50);
  Poller poller(patient_client, runner_, config);
  fake_.add(message_json(1, kChatA, "a"));
  fake_.stop_answering_confirmations();
  drive(poller, [&]() -> Awaitable {
    const auto stored = [&] { return poller.next_offset() == 2; };
    co_await until(stored);
    poller.stop();
  });
  expect_confirmed(2);  // asked for, never answered
}

TEST_F(PollerTest, CancellingRunFromOutsideEndsItWithCancelled) {
  Poller poller(client_, runner_, polling());
  asio::cancellation_signal cancel;
  std::exception_ptr poller_error;
  transport_test::run_to_completion(
      io_,
      [&]() -> Awaitable {
        Event runner_ended(io_.get_executor());
        Event poller_ended(io_.get_executor());
        asio::co_spawn(io_, runner_.run(), [&](std::exception_ptr) { runner_ended.set(); });
        asio::co_spawn(io_, poller.run(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                         poller_error = error;
                         poller_ended.set();
                       }));
        const auto polling_now = [&] { return fake_.long_poll_waiting(std::nullopt); };
        co_await until(polling_now);
        cancel.emit(asio::cancellation_type::terminal);
        co_await poller_ended.wait();
        runner_.stop();
        co_await runner_ended.wait();
      }(),
      [this] {
        fake_.shutdown();
        server_.stop();
      },
      kHangLimit);

  ASSERT_TRUE(poller_error);
  bool cancelled = false;
  try {
    std::rethrow_exception(poller_error);
  } catch (const framework::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(fake_.polls().size(), 1u) << "no confirmation after a cancellation";
}

}  // namespace
