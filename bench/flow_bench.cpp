// The whole top-up flow in process: dispatcher, router, handlers, memory storage, the SQLite
// host and a recording bot. One benchmark per handler path; items per second is updates handled
// per second on one core (the SQLite work runs on the database's own thread).

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/framework.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/open_database.hpp"
#include "host/payment_notification.hpp"
#include "host/install.hpp"
#include "host/services.hpp"
#include "stars_pay/module.hpp"

namespace {

using framework::types::CallbackQuery;
using framework::types::Message;
using framework::types::Update;

class Flow {
public:
  Flow()
      : directory_(std::filesystem::temp_directory_path() /
                   ("stars-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(directory_);
    database_ = host::open_database("sqlite:" + (directory_ / "bench.db").string());
    auto quiet = std::make_shared<spdlog::logger>("bench");  // no sinks: logging costs nothing
    host::HostServices services{.config = {},
                                .database = database_,
                                .charges = charges_,
                                .texts = {},
                                .buttons = {},
                                .logger = host::Logger(quiet),
                                .notifier = std::make_shared<host::PaymentNotifier>(bot_)};
    host::install(dispatcher_, services, &stars_pay::load_router);
  }

  ~Flow() {
    database_.reset();
    std::filesystem::remove_all(directory_);
  }

  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  void feed(Update update) {
    update.update_id = ++update_id_;
    boost::asio::co_spawn(context_, dispatcher_.feed_update(bot_, std::move(update)),
                          [](std::exception_ptr error, framework::UpdateOutcome outcome) {
                            if (error || outcome != framework::UpdateOutcome::handled) std::abort();
                          });
    context_.restart();
    context_.run();
    if (bot_.calls().size() > 1024) bot_.clear();
  }

  static Update press(std::int64_t user, std::string data) {
    Update update;
    update.callback_query =
        CallbackQuery{.id = "q",
                      .from_user = {.id = user, .first_name = "Bench"},
                      .message = Message{.message_id = 10, .chat = {.id = user}, .text = "menu"},
                      .chat_instance = "c",
                      .data = std::move(data)};
    return update;
  }

  static Update type(std::int64_t user, std::string text) {
    Update update;
    update.message = Message{.message_id = 11,
                             .chat = {.id = user},
                             .from_user = framework::types::User{.id = user, .first_name = "Bench"},
                             .text = std::move(text)};
    return update;
  }

  static Update checkout(std::int64_t user) {
    Update update;
    update.pre_checkout_query = framework::PreCheckoutQuery{.id = "pc",
                                                            .from_user = {.id = user},
                                                            .currency = "XTR",
                                                            .total_amount = 250,
                                                            .invoice_payload = "500_stars"};
    return update;
  }

  static Update paid(std::int64_t user, std::int64_t charge) {
    Update update;
    update.message = Message{.message_id = 12,
                             .chat = {.id = user},
                             .from_user = framework::types::User{.id = user, .first_name = "Bench"},
                             .successful_payment = framework::types::SuccessfulPayment{
                                 .currency = "XTR",
                                 .total_amount = 250,
                                 .invoice_payload = "500_stars",
                                 .telegram_payment_charge_id = "charge-" + std::to_string(charge),
                                 .provider_payment_charge_id = ""}};
    return update;
  }

private:
  std::filesystem::path directory_;
  std::shared_ptr<host::Database> database_;
  std::shared_ptr<host::ChargesInHand> charges_ = std::make_shared<host::ChargesInHand>();
  framework::testing::RecordingBot bot_;
  framework::Dispatcher dispatcher_{std::make_shared<framework::MemoryStorage>()};
  boost::asio::io_context context_;
  std::int64_t update_id_ = 0;
};

void BM_Menu(benchmark::State& state) {
  Flow flow;
  for (auto _ : state) flow.feed(Flow::press(1, "pay_stars"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Menu)->UseRealTime();

void BM_PresetAmountInvoice(benchmark::State& state) {
  Flow flow;
  for (auto _ : state) flow.feed(Flow::press(1, "stars_amount|500"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresetAmountInvoice)->UseRealTime();

void BM_CustomAmountPrompt(benchmark::State& state) {
  Flow flow;
  for (auto _ : state) flow.feed(Flow::press(1, "enter_custom_amount_stars"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CustomAmountPrompt)->UseRealTime();

void BM_CustomAmountTyped(benchmark::State& state) {
  Flow flow;
  for (auto _ : state) {
    state.PauseTiming();
    flow.feed(Flow::press(1, "enter_custom_amount_stars"));
    state.ResumeTiming();
    flow.feed(Flow::type(1, "500"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CustomAmountTyped)->UseRealTime();

void BM_PreCheckout(benchmark::State& state) {
  Flow flow;
  for (auto _ : state) flow.feed(Flow::checkout(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreCheckout)->UseRealTime();

void BM_SuccessfulPayment(benchmark::State& state) {
  Flow flow;
  std::int64_t charge = 0;
  for (auto _ : state) flow.feed(Flow::paid(1, ++charge));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuccessfulPayment)->UseRealTime();

void BM_BackFromInvoice(benchmark::State& state) {
  Flow flow;
  for (auto _ : state) flow.feed(Flow::press(1, "back_to_pay_stars_after_invoice"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BackFromInvoice)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
