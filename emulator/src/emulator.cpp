#include "emulator/emulator.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server.hpp"
#include "world.hpp"

namespace emulator {
namespace asio = boost::asio;

namespace {

// How often wait_for() checks its predicate when nothing in the emulator changes.
constexpr std::chrono::milliseconds kRecheckPeriod{20};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<int> retry_after_in(const std::string& description) {
  static const std::regex kRetryAfter(R"(retry after (\d+))", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(description, match, kRetryAfter)) return std::nullopt;
  return std::stoi(match[1].str());
}

// Fills in a throw-away certificate when TLS is asked for without one, so that the options
// handed back name the certificate actually served.
EmulatorOptions with_certificate(EmulatorOptions options) {
  if (options.tls && options.tls->certificate.empty() && options.tls->private_key.empty()) {
    options.tls = self_signed_certificate(options.address);
  }
  return options;
}

}  // namespace

class Emulator::Impl {
public:
  explicit Impl(EmulatorOptions options)
      : options_(with_certificate(std::move(options))),
        world_(detail::BotIdentity{options_.bot_user_id, options_.bot_first_name,
                                   options_.bot_username},
               options_.first_update_id),
        server_(io_, world_, options_, [this] { notify_change(); }) {
    world_.on_update_queued = [this] { server_.updates_queued(); };
    world_.on_pre_checkout_answered = [this](const std::string& id) {
      server_.pre_checkout_answered(id);
    };
  }

  ~Impl() { stop(); }

  void start() {
    if (running_) throw std::logic_error("the emulator is running already");
    io_.restart();
    server_.listen();
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
    running_ = true;
  }

  void stop() {
    if (!running_) return;
    asio::post(io_, [this] { server_.shutdown(); });
    work_.reset();
    io_thread_.join();
    running_ = false;
    notify_change();
  }

  // Runs `task` on the server's thread and returns its outcome (or rethrows its exception).
  // Before start and after stop nothing else touches the state, so it runs right here.
  template <class Task>
  std::invoke_result_t<Task> on_io(Task task) {
    if (!running_ || std::this_thread::get_id() == io_thread_.get_id()) return task();
    std::packaged_task<std::invoke_result_t<Task>()> packaged(std::move(task));
    auto outcome = packaged.get_future();
    asio::post(io_, std::move(packaged));
    return outcome.get();
  }

  // The same for a user's action, which changes the state.
  template <class Task>
  std::invoke_result_t<Task> act(Task task) {
    if constexpr (std::is_void_v<std::invoke_result_t<Task>>) {
      on_io(std::move(task));
      notify_change();
    } else {
      auto outcome = on_io(std::move(task));
      notify_change();
      return outcome;
    }
  }

  PaymentResult pay_invoice(std::int64_t user_id, std::int64_t message_id, PaymentUpdate update) {
    if (!running_) throw std::logic_error("start the emulator before paying");
    std::promise<PaymentResult> promise;
    auto outcome = promise.get_future();
    asio::co_spawn(io_, server_.pay_invoice(user_id, message_id, update),
                   [&promise](std::exception_ptr failure, PaymentResult result) {
                     if (failure) {
                       promise.set_exception(failure);
                     } else {
                       promise.set_value(std::move(result));
                     }
                   });
    return outcome.get();
  }

  bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(change_mutex_);
    for (;;) {
      const auto seen = change_count_;
      lock.unlock();
      if (predicate()) return true;
      lock.lock();
      // Checked here too: a state that keeps changing must not extend the wait.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Woken by a change of the emulator's state, and every few milliseconds regardless: the
      // predicate may look at what the emulator does not see change (the bot's database).
      const auto recheck = std::min(deadline, now + kRecheckPeriod);
      if (!changed_.wait_until(lock, recheck, [&] { return change_count_ != seen; }) &&
          recheck == deadline) {
        lock.unlock();
        return predicate();
      }
    }
  }

  std::optional<Message> wait_for_bot_message(std::int64_t chat_id,
                                              std::chrono::milliseconds timeout) {
    std::int64_t after = 0;
    {
      std::lock_guard lock(cursor_mutex_);
      after = returned_bot_message_[chat_id];
    }
    std::optional<Message> found;
    wait_for(
        [&] {
          found = on_io([&] { return world_.bot_message_after(chat_id, after); });
          return found.has_value();
        },
        timeout);
    if (found) {
      std::lock_guard lock(cursor_mutex_);
      auto& cursor = returned_bot_message_[chat_id];
      cursor = std::max(cursor, found->message_id);
    }
    return found;
  }

  [[nodiscard]] unsigned short port() const { return server_.port(); }
  [[nodiscard]] const EmulatorOptions& options() const { return options_; }
  detail::World& world() { return world_; }
  detail::Server& server() { return server_; }

private:
  void notify_change() {
    {
      std::lock_guard lock(change_mutex_);
      ++change_count_;
    }
    changed_.notify_all();
  }

  const EmulatorOptions options_;
  // Declared before the world and the server, whose sockets and timers belong to it, so that
  // it outlives them.
  asio::io_context io_;
  detail::World world_;
  detail::Server server_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::atomic<bool> running_ = false;

  std::mutex change_mutex_;
  std::condition_variable changed_;
  std::uint64_t change_count_ = 0;

  std::mutex cursor_mutex_;
  std::map<std::int64_t, std::int64_t> returned_bot_message_;
};

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Emulator::~Emulator() = default;

void Emulator::start() { impl_->start(); }
void Emulator::stop() { impl_->stop(); }
unsigned short Emulator::port() const { return impl_->port(); }
const EmulatorOptions& Emulator::options() const { return impl_->options(); }

std::string Emulator::base_url() const {
  const EmulatorOptions& options = impl_->options();
  return (options.tls ? "https://" : "http://") + options.address + ":" + std::to_string(port());
}

std::string Emulator::certificate_pem() const {
  const EmulatorOptions& options = impl_->options();
  return options.tls ? options.tls->certificate : std::string();
}

std::string Emulator::api_url() const {
  const EmulatorOptions& options = impl_->options();
  return base_url() + "/bot" + options.token + (options.test_environment ? "/test" : "");
}

void Emulator::add_user(User user) {
  impl_->act([&] { impl_->world().add_user(std::move(user)); });
}

std::int64_t Emulator::send_text(std::int64_t user_id, std::string text) {
  return impl_->act([&] { return impl_->world().user_sends_text(user_id, text); });
}

std::int64_t Emulator::send_unreadable_text(std::int64_t user_id) {
  return impl_->act([&] { return impl_->world().user_sends_unreadable_text(user_id); });
}

std::int64_t Emulator::send_photo(std::int64_t user_id, std::optional<std::string> caption) {
  return impl_->act([&] { return impl_->world().user_sends_photo(user_id, caption); });
}

std::string Emulator::press_button(std::int64_t user_id, std::int64_t message_id,
                                   std::string callback_data) {
  return impl_->act(
      [&] { return impl_->world().user_presses_button(user_id, message_id, callback_data); });
}

void Emulator::add_group(std::int64_t group_id, std::string title) {
  impl_->act([&] { impl_->world().add_group(group_id, std::move(title)); });
}

std::int64_t Emulator::send_group_text(std::int64_t group_id, std::int64_t user_id,
                                       std::string text) {
  return impl_->act(
      [&] { return impl_->world().user_sends_text_in_group(group_id, user_id, text); });
}

std::string Emulator::press_group_button(std::int64_t group_id, std::int64_t user_id,
                                         std::int64_t message_id, std::string callback_data) {
  return impl_->act([&] {
    return impl_->world().user_presses_button_in_group(group_id, user_id, message_id,
                                                       callback_data);
  });
}

PaymentResult Emulator::pay_invoice(std::int64_t user_id, std::int64_t message_id,
                                    PaymentUpdate update) {
  return impl_->pay_invoice(user_id, message_id, update);
}

std::string Emulator::pay_altered_invoice(std::int64_t user_id, std::string invoice_payload,
                                          std::int64_t total_amount, std::string currency,
                                          PaymentUpdate update) {
  const SuccessfulPayment paid{.currency = std::move(currency),
                               .total_amount = total_amount,
                               .invoice_payload = std::move(invoice_payload)};
  return impl_->act([&] { return impl_->world().pay_altered_invoice(user_id, paid, update); });
}

void Emulator::add_star_transaction(std::string json) {
  impl_->act([&] { impl_->world().add_star_transaction(json); });
}

void Emulator::repeat_star_transaction_pages() {
  impl_->act([&] { impl_->world().repeat_star_transaction_pages(); });
}

void Emulator::refund_outside(std::int64_t user_id, std::string telegram_payment_charge_id) {
  impl_->act([&] { impl_->world().refund_outside(user_id, telegram_payment_charge_id); });
}

void Emulator::inject_raw_update(std::string json) {
  impl_->act([&] { impl_->world().inject_raw_update(json); });
}

std::vector<Message> Emulator::messages(std::int64_t chat_id) const {
  return impl_->on_io([&] { return impl_->world().messages(chat_id); });
}

std::optional<Message> Emulator::message(std::int64_t chat_id, std::int64_t message_id) const {
  return impl_->on_io([&] { return impl_->world().message(chat_id, message_id); });
}

std::optional<Message> Emulator::last_bot_message(std::int64_t chat_id) const {
  return impl_->on_io([&] { return impl_->world().last_bot_message(chat_id); });
}

std::vector<RecordedRequest> Emulator::requests() const {
  return impl_->on_io([&] { return impl_->world().requests(); });
}

std::vector<RecordedRequest> Emulator::requests(std::string_view method) const {
  return impl_->on_io([&] {
    std::vector<RecordedRequest> matching;
    std::ranges::copy_if(impl_->world().requests(), std::back_inserter(matching),
                         [&](const RecordedRequest& request) {
                           return equal_ignoring_case(request.method, method);
                         });
    return matching;
  });
}

std::optional<CallbackAnswer> Emulator::callback_answer(const std::string& query_id) const {
  return impl_->on_io([&] { return impl_->world().callback_answer(query_id); });
}

bool Emulator::wait_for(const std::function<bool()>& predicate,
                        std::chrono::milliseconds timeout) const {
  return impl_->wait_for(predicate, timeout);
}

std::optional<Message> Emulator::wait_for_bot_message(std::int64_t chat_id,
                                                      std::chrono::milliseconds timeout) {
  return impl_->wait_for_bot_message(chat_id, timeout);
}

void Emulator::fail_next(std::string method, int error_code, std::string description, int times,
                         std::optional<int> retry_after) {
  if (error_code == 429 && !retry_after) retry_after = retry_after_in(description);
  const detail::Injection injection{false,
                                    ApiError{error_code, std::move(description), retry_after}};
  impl_->on_io([&] { impl_->server().inject(method, injection, times); });
}

void Emulator::drop_connection_next(std::string method, int times) {
  impl_->on_io([&] { impl_->server().inject(method, detail::Injection{true, {}}, times); });
}

void Emulator::hold_chats(std::vector<std::int64_t> chat_ids, std::chrono::milliseconds hold) {
  if (hold < std::chrono::milliseconds::zero()) {
    throw std::invalid_argument("a hold cannot be negative");
  }
  impl_->on_io([&] { impl_->server().hold_chats(chat_ids, hold); });
}

std::size_t Emulator::held_calls() const {
  return impl_->on_io([&] { return impl_->server().held_calls(); });
}

void Emulator::corrupt_next_updates_body(int times) {
  if (times < 0) throw std::invalid_argument("times cannot be negative");
  impl_->on_io([&] { impl_->server().corrupt_next_updates_body(times); });
}

DeliveryStats Emulator::delivery_stats() const {
  return impl_->on_io([&] { return impl_->world().delivery_stats(); });
}

bool Emulator::has_unconfirmed_updates() const {
  return impl_->on_io([&] { return impl_->world().has_pending_updates(); });
}

std::size_t Emulator::connections_accepted() const {
  return impl_->on_io([&] { return impl_->server().connections_accepted(); });
}

std::size_t Emulator::requests_received() const {
  return impl_->on_io([&] { return impl_->world().requests().size(); });
}

}  // namespace emulator
