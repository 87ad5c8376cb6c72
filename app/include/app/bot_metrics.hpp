#pragma once

// The bot's metrics (Prometheus, through prometheus-cpp's registry) and the Bot API half of its
// health. One object watches the Bot API client, the runner, the payments and the database's
// transactions through the hooks those offer, so that none of them knows prometheus-cpp.
//
// Everything but transaction_ended() is called on the bot's event loop; the counters it moves are
// found once and kept, so that an update or a call costs a few atomic adds and no lookup in the
// registry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/inbox.hpp"
#include "framework/pipeline/runner_observer.hpp"
#include "framework/transport/client_observer.hpp"
#include "host/payment_events.hpp"
#include "host/transaction_observer.hpp"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace app {

// How long the Bot API may go without answering a call that waits before the bot counts as cut
// off, and how long a call that got no answer keeps it so: more than twice the long poll's 25 s,
// so that a healthy long poll (answered within its 25 s and a round trip) never trips it, and
// short enough for an orchestrator to act within a minute or two.
inline constexpr std::chrono::seconds kTelegramSilenceBound{60};

class BotMetrics final : public framework::transport::ClientObserver,
                         public framework::pipeline::RunnerObserver,
                         public host::PaymentEvents,
                         public host::TransactionObserver {
public:
  using Clock = std::chrono::steady_clock;

  // `now` tells the time; the tests pass their own clock.
  explicit BotMetrics(std::function<Clock::time_point()> now = &Clock::now);
  ~BotMetrics() override;
  BotMetrics(const BotMetrics&) = delete;
  BotMetrics& operator=(const BotMetrics&) = delete;

  // framework::transport::ClientObserver
  void call_started(std::string_view method) override;
  void call_ended(std::string_view method) override;
  void answered(std::string_view method, int error_code) override;
  void failed(std::string_view method, std::string_view reason) override;
  void waits_after_429(std::string_view method, std::chrono::seconds wait) override;
  void connection_opened() override;

  // framework::pipeline::RunnerObserver
  void received(std::string_view kind) override;
  void handled(std::string_view kind, framework::pipeline::HandlerOutcome outcome,
               std::chrono::steady_clock::duration took) override;

  // host::PaymentEvents
  void credited(std::int64_t amount_minor, std::int64_t stars) override;
  void refunded(std::int64_t amount_minor, std::int64_t stars) override;

  // host::TransactionObserver (any thread)
  void transaction_ended(std::chrono::steady_clock::duration took) override;

  // Why the Bot API does not look reachable now; none when it does. The last finished call
  // must have been answered by Telegram (a refusal is an answer), or its failure must be older
  // than kTelegramSilenceBound; a call waiting for an answer must have had one, to it or to
  // another call, within the bound; and some call must have finished.
  [[nodiscard]] std::optional<std::string> telegram_problem() const;

  // The whole registry in Prometheus's text format, with the inbox's counts as of `now` when
  // given (none: the bot has no inbox to read, or it could not be read).
  [[nodiscard]] std::string scrape(const std::optional<framework::InboxCounts>& inbox,
                                   std::chrono::system_clock::time_point now);

private:
  struct MethodCounters;
  struct KindMetrics;
  MethodCounters& method(std::string_view name);
  KindMetrics& kind(std::string_view name);

  std::function<Clock::time_point()> now_;
  std::shared_ptr<prometheus::Registry> registry_;

  prometheus::Family<prometheus::Counter>* updates_received_;
  prometheus::Family<prometheus::Counter>* updates_handled_;
  prometheus::Family<prometheus::Histogram>* handler_seconds_;
  prometheus::Family<prometheus::Counter>* api_calls_;
  prometheus::Family<prometheus::Counter>* api_retry_after_seconds_;
  prometheus::Gauge* api_calls_in_flight_;
  prometheus::Counter* api_connections_opened_;
  prometheus::Family<prometheus::Gauge>* inbox_entries_;
  prometheus::Gauge* inbox_oldest_pending_age_;
  prometheus::Counter* payments_credited_;
  prometheus::Counter* payments_credited_rub_;
  prometheus::Counter* payments_credited_stars_;
  prometheus::Counter* payments_refunded_;
  prometheus::Counter* payments_refunded_rub_;
  prometheus::Counter* payments_refunded_stars_;
  prometheus::Histogram* transaction_seconds_;

  std::map<std::string, std::unique_ptr<MethodCounters>, std::less<>> methods_;
  std::map<std::string, std::unique_ptr<KindMetrics>, std::less<>> kinds_;

  // The Bot API's health, as the calls show it.
  std::size_t calls_in_flight_ = 0;
  Clock::time_point busy_since_{};  // when calls_in_flight_ last rose from 0
  std::optional<Clock::time_point> last_answer_;
  std::optional<Clock::time_point> last_failure_;
  std::string last_failure_method_;
  std::string last_failure_reason_;
};

}  // namespace app
