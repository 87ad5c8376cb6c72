#include "app/bot_metrics.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace app {

namespace {

using framework::pipeline::HandlerOutcome;

constexpr std::size_t kOutcomes = 4;

std::size_t index_of(HandlerOutcome outcome) {
  switch (outcome) {
    case HandlerOutcome::handled: return 0;
    case HandlerOutcome::failed: return 1;
    case HandlerOutcome::storage_failed: return 2;
    case HandlerOutcome::cancelled: return 3;
  }
  return 1;
}

constexpr HandlerOutcome kAllOutcomes[kOutcomes] = {HandlerOutcome::handled, HandlerOutcome::failed,
                                                    HandlerOutcome::storage_failed,
                                                    HandlerOutcome::cancelled};

// A handler's run: most take a few milliseconds (a database write or two and a Bot API call),
// a slow Telegram or a locked database seconds.
prometheus::Histogram::BucketBoundaries handler_buckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// A transaction: tens of microseconds in memory, a sync to disk or a round trip to the server
// milliseconds.
prometheus::Histogram::BucketBoundaries transaction_buckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};
}

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

// A method's counters: the answers by outcome, found once per method and code.
struct BotMetrics::MethodCounters {
  prometheus::Counter* ok = nullptr;
  prometheus::Counter* no_answer = nullptr;
  prometheus::Counter* retry_after_seconds = nullptr;
  std::map<int, prometheus::Counter*> refused;  // by Telegram's error code
};

struct BotMetrics::KindMetrics {
  prometheus::Counter* received = nullptr;
  prometheus::Counter* handled[kOutcomes] = {};
  prometheus::Histogram* handler_seconds = nullptr;
};

BotMetrics::BotMetrics(std::function<Clock::time_point()> now)
    : now_(std::move(now)), registry_(std::make_shared<prometheus::Registry>()) {
  auto& registry = *registry_;
  updates_received_ =
      &prometheus::BuildCounter()
           .Name("stars_bot_updates_received_total")
           .Help("Updates stored in the inbox, by kind (one delivered again counts once)")
           .Register(registry);
  updates_handled_ = &prometheus::BuildCounter()
                          .Name("stars_bot_updates_handled_total")
                          .Help("Runs of an update's handlers, by kind and outcome")
                          .Register(registry);
  handler_seconds_ = &prometheus::BuildHistogram()
                          .Name("stars_bot_update_handler_seconds")
                          .Help("How long one run of an update's handlers took, by kind")
                          .Register(registry);
  api_calls_ = &prometheus::BuildCounter()
                    .Name("stars_bot_api_calls_total")
                    .Help("Bot API answers by method and outcome: ok, Telegram's error code "
                          "(429 included), or no_answer when the exchange failed")
                    .Register(registry);
  api_retry_after_seconds_ =
      &prometheus::BuildCounter()
           .Name("stars_bot_api_retry_after_seconds_total")
           .Help("Seconds waited after 429 answers before repeating a call, by method")
           .Register(registry);
  api_calls_in_flight_ =
      &prometheus::BuildGauge()
           .Name("stars_bot_api_calls_in_flight")
           .Help("Bot API calls waiting for their answer (the long poll among them)")
           .Register(registry)
           .Add({});
  api_connections_opened_ = &prometheus::BuildCounter()
                                 .Name("stars_bot_api_connections_opened_total")
                                 .Help("Connections opened to the Bot API")
                                 .Register(registry)
                                 .Add({});
  inbox_entries_ = &prometheus::BuildGauge()
                        .Name("stars_bot_inbox_entries")
                        .Help("Entries of the inbox by state, read at the scrape")
                        .Register(registry);
  inbox_oldest_pending_age_ =
      &prometheus::BuildGauge()
           .Name("stars_bot_inbox_oldest_pending_age_seconds")
           .Help("Age of the oldest pending inbox entry at the scrape; 0 when none is pending")
           .Register(registry)
           .Add({});
  auto& credited = prometheus::BuildCounter()
                       .Name("stars_bot_payments_credited_total")
                       .Help("Payments credited to a balance")
                       .Register(registry);
  payments_credited_ = &credited.Add({});
  payments_credited_rub_ = &prometheus::BuildCounter()
                                .Name("stars_bot_payments_credited_rub_total")
                                .Help("Sum credited to balances, in roubles")
                                .Register(registry)
                                .Add({});
  payments_credited_stars_ = &prometheus::BuildCounter()
                                  .Name("stars_bot_payments_credited_stars_total")
                                  .Help("Telegram Stars paid for the credited payments")
                                  .Register(registry)
                                  .Add({});
  payments_refunded_ = &prometheus::BuildCounter()
                            .Name("stars_bot_payments_refunded_total")
                            .Help("Payments refunded")
                            .Register(registry)
                            .Add({});
  payments_refunded_rub_ = &prometheus::BuildCounter()
                                .Name("stars_bot_payments_refunded_rub_total")
                                .Help("Sum taken back from balances by refunds, in roubles")
                                .Register(registry)
                                .Add({});
  payments_refunded_stars_ = &prometheus::BuildCounter()
                                  .Name("stars_bot_payments_refunded_stars_total")
                                  .Help("Telegram Stars refunded")
                                  .Register(registry)
                                  .Add({});
  transaction_seconds_ = &prometheus::BuildHistogram()
                              .Name("stars_bot_database_transaction_seconds")
                              .Help("How long a transaction on the database's threads took")
                              .Register(registry)
                              .Add({}, transaction_buckets());
  // The usual kinds and methods show from the first scrape, at zero.
  for (const std::string_view name : {"message", "callback_query", "pre_checkout_query"})
    kind(name);
  for (const std::string_view name : {"getUpdates", "sendMessage", "editMessageText", "sendInvoice",
                                      "answerCallbackQuery", "answerPreCheckoutQuery"}) {
    method(name);
  }
}

BotMetrics::~BotMetrics() = default;

BotMetrics::MethodCounters& BotMetrics::method(std::string_view name) {
  if (auto found = methods_.find(name); found != methods_.end()) return *found->second;
  auto counters = std::make_unique<MethodCounters>();
  const std::string method_name(name);
  counters->ok = &api_calls_->Add({{"method", method_name}, {"outcome", "ok"}});
  counters->no_answer = &api_calls_->Add({{"method", method_name}, {"outcome", "no_answer"}});
  counters->retry_after_seconds = &api_retry_after_seconds_->Add({{"method", method_name}});
  return *methods_.emplace(method_name, std::move(counters)).first->second;
}

BotMetrics::KindMetrics& BotMetrics::kind(std::string_view name) {
  if (auto found = kinds_.find(name); found != kinds_.end()) return *found->second;
  auto metrics = std::make_unique<KindMetrics>();
  const std::string kind_name(name);
  metrics->received = &updates_received_->Add({{"kind", kind_name}});
  for (const HandlerOutcome outcome : kAllOutcomes) {
    metrics->handled[index_of(outcome)] = &updates_handled_->Add(
        {{"kind", kind_name}, {"outcome", std::string(framework::pipeline::to_string(outcome))}});
  }
  metrics->handler_seconds = &handler_seconds_->Add({{"kind", kind_name}}, handler_buckets());
  return *kinds_.emplace(kind_name, std::move(metrics)).first->second;
}

// --- The Bot API client ------------------------------------------------------------------------

void BotMetrics::call_started(std::string_view /*method*/) {
  if (calls_in_flight_++ == 0) busy_since_ = now_();
  api_calls_in_flight_->Increment();
}

void BotMetrics::call_ended(std::string_view /*method*/) {
  if (calls_in_flight_ > 0) --calls_in_flight_;
  api_calls_in_flight_->Decrement();
}

void BotMetrics::answered(std::string_view name, int error_code) {
  last_answer_ = now_();
  MethodCounters& counters = method(name);
  if (error_code == 0) {
    counters.ok->Increment();
    return;
  }
  auto found = counters.refused.find(error_code);
  if (found == counters.refused.end()) {
    auto& counter =
        api_calls_->Add({{"method", std::string(name)}, {"outcome", std::to_string(error_code)}});
    found = counters.refused.emplace(error_code, &counter).first;
  }
  found->second->Increment();
}

void BotMetrics::failed(std::string_view name, std::string_view reason) {
  last_failure_ = now_();
  last_failure_method_.assign(name);
  last_failure_reason_.assign(reason);
  method(name).no_answer->Increment();
}

void BotMetrics::waits_after_429(std::string_view name, std::chrono::seconds wait) {
  method(name).retry_after_seconds->Increment(static_cast<double>(wait.count()));
}

void BotMetrics::connection_opened() { api_connections_opened_->Increment(); }

std::optional<std::string> BotMetrics::telegram_problem() const {
  const Clock::time_point now = now_();
  const auto ago = [&](Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  };
  if (last_failure_ && (!last_answer_ || *last_failure_ >= *last_answer_) &&
      now - *last_failure_ < kTelegramSilenceBound) {
    return fmt::format("the Bot API did not answer {} {}s ago: {}", last_failure_method_,
                       ago(*last_failure_), last_failure_reason_);
  }
  if (calls_in_flight_ > 0) {
    const Clock::time_point since = std::max(busy_since_, last_answer_.value_or(busy_since_));
    if (now - since >= kTelegramSilenceBound) {
      return fmt::format("the Bot API has answered no call for {}s while {} wait", ago(since),
                         calls_in_flight_);
    }
  }
  if (!last_answer_ && !last_failure_) return std::string("no Bot API call has finished yet");
  return std::nullopt;
}

// --- The runner --------------------------------------------------------------------------------

void BotMetrics::received(std::string_view name) { kind(name).received->Increment(); }

void BotMetrics::handled(std::string_view name, HandlerOutcome outcome,
                         std::chrono::steady_clock::duration took) {
  KindMetrics& metrics = kind(name);
  metrics.handled[index_of(outcome)]->Increment();
  metrics.handler_seconds->Observe(seconds(took));
}

// --- Payments and the database -----------------------------------------------------------------

void BotMetrics::credited(std::int64_t amount_minor, std::int64_t stars) {
  payments_credited_->Increment();
  payments_credited_rub_->Increment(static_cast<double>(amount_minor) / 100.0);
  payments_credited_stars_->Increment(static_cast<double>(stars));
}

void BotMetrics::refunded(std::int64_t amount_minor, std::int64_t stars) {
  payments_refunded_->Increment();
  payments_refunded_rub_->Increment(static_cast<double>(amount_minor) / 100.0);
  payments_refunded_stars_->Increment(static_cast<double>(stars));
}

void BotMetrics::transaction_ended(std::chrono::steady_clock::duration took) {
  transaction_seconds_->Observe(seconds(took));
}

// --- The scrape --------------------------------------------------------------------------------

std::string BotMetrics::scrape(const std::optional<framework::InboxCounts>& inbox,
                               std::chrono::system_clock::time_point now) {
  if (inbox) {
    const std::pair<const char*, std::size_t> states[] = {{"pending", inbox->pending},
                                                          {"done", inbox->done},
                                                          {"failed", inbox->failed},
                                                          {"unreadable", inbox->unreadable}};
    for (const auto& [state, count] : states) {
      inbox_entries_->Add({{"state", state}}).Set(static_cast<double>(count));
    }
    const double age =
        inbox->oldest_pending
            ? std::max(0.0, std::chrono::duration<double>(now - *inbox->oldest_pending).count())
            : 0.0;
    inbox_oldest_pending_age_->Set(age);
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, registry_->Collect());
  return text.str();
}

}  // namespace app
