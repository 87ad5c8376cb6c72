#include "host/notice_outbox.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"
#include "host/database_errors.hpp"
#include "host/payment_notification.hpp"

namespace host {

namespace {

// 400 (chat not found) and 403 (blocked by the user, or never started the bot) will not change
// by trying again.
bool refuses_for_good(const framework::TelegramError& error) {
  return error.error_code() == 400 || error.error_code() == 403;
}

}  // namespace

NoticeOutbox::NoticeOutbox(framework::Bot& bot, std::shared_ptr<Database> database,
                           NoticeOutboxOptions options)
    : bot_(&bot), database_(std::move(database)), options_(options) {}

boost::asio::awaitable<NoticeOutbox::Outcome> NoticeOutbox::send(const PaymentNotice& notice) {
  std::vector<std::int64_t> chats{notice.tg_id};
  // The payer may never have started the bot: then the chat where they paid hears of it.
  if (notice.paid_in_chat && *notice.paid_in_chat != notice.tg_id) {
    chats.push_back(*notice.paid_in_chat);
  }
  Outcome outcome;
  for (const std::int64_t chat : chats) {
    try {
      framework::SendMessageParams message{.chat_id = chat,
                                           .text = payment_success_text(notice.amount_minor)};
      co_await bot_->send_message(std::move(message));
      co_return Outcome{.state = NoticeState::sent};
    } catch (const framework::TelegramError& error) {
      outcome = {.state = refuses_for_good(error) ? NoticeState::refused : NoticeState::pending,
                 .error = error.what()};
    } catch (const std::exception& error) {
      outcome = {.state = NoticeState::pending, .error = error.what()};
    }
    if (outcome.state == NoticeState::pending) break;  // tried again later, in the same order
  }
  co_return outcome;
}

boost::asio::awaitable<NoticeOutbox::Outcome> NoticeOutbox::send_claimed(
    const PaymentNotice& notice) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sent = co_await (send(notice) || keep_claimed(notice.telegram_payment_charge_id));
  co_return std::get<0>(std::move(sent));
}

boost::asio::awaitable<void> NoticeOutbox::keep_claimed(std::string charge_id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options_.lease / 3);
    co_await timer.async_wait(boost::asio::use_awaitable);  // ended by the send's end
    std::optional<std::string> failure;
    try {
      co_await database_->extend_notice_claim(charge_id, options_.lease);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (failure) {
      spdlog::warn("The claim on the notice of payment {} could not be extended ({}); another "
                   "process may send it too once it runs out",
                   charge_id, *failure);
    }
  }
}

boost::asio::awaitable<bool> NoticeOutbox::settle(const PaymentNotice& notice, Outcome outcome) {
  const std::string& charge_id = notice.telegram_payment_charge_id;
  if (outcome.state == NoticeState::pending) {
    spdlog::error("Could not send the notice of payment {} to user {}: {}; it stays pending",
                  charge_id, notice.tg_id, outcome.error.value_or(""));
  } else if (outcome.state == NoticeState::refused) {
    spdlog::error("Telegram refused the notice of payment {} to user {}: {}", charge_id,
                  notice.tg_id, outcome.error.value_or(""));
  }
  const bool sent = outcome.state == NoticeState::sent;
  std::optional<std::string> failure;
  try {
    co_await database_->mark_notice(charge_id, outcome.state, outcome.error);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    // Still claimed: nobody sends it meanwhile, and run() marks it before the claim runs out.
    spdlog::warn("The notice of payment {} could not be marked {} ({}); marking it again later",
                 charge_id, to_string(outcome.state), *failure);
    const std::lock_guard lock(mutex_);
    unmarked_.emplace_back(charge_id, std::move(outcome));
  }
  co_return sent;
}

boost::asio::awaitable<void> NoticeOutbox::mark_left_over() {
  std::vector<std::pair<std::string, Outcome>> marks;
  {
    const std::lock_guard lock(mutex_);
    marks.swap(unmarked_);
  }
  for (std::size_t i = 0; i < marks.size(); ++i) {
    std::optional<std::string> failure;
    try {
      co_await database_->mark_notice(marks[i].first, marks[i].second.state, marks[i].second.error);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      const std::lock_guard lock(mutex_);
      unmarked_.insert(unmarked_.end(),
                       std::make_move_iterator(marks.begin() + static_cast<std::ptrdiff_t>(i)),
                       std::make_move_iterator(marks.end()));
      throw DatabaseUnavailable(*failure);
    }
  }
}

boost::asio::awaitable<bool> NoticeOutbox::deliver(std::string charge_id) {
  std::optional<PaymentNotice> notice;
  std::optional<std::string> failure;
  try {
    notice = co_await database_->claim_notice(charge_id, options_.lease);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    spdlog::warn("The notice of payment {} could not be claimed ({}); it is sent later", charge_id,
                 *failure);
    co_return false;
  }
  // Not pending: this call's credit did nothing (credited before, refunded, refused), or another
  // process is sending it or has sent it.
  if (!notice) co_return false;
  Outcome outcome = co_await send_claimed(*notice);
  co_return co_await settle(*notice, std::move(outcome));
}

boost::asio::awaitable<std::size_t> NoticeOutbox::deliver_pending() {
  co_await mark_left_over();
  std::size_t sent = 0;
  for (;;) {
    const std::vector<PaymentNotice> notices =
        co_await database_->claim_pending_notices(options_.batch, options_.lease);
    std::size_t failed = 0;
    for (const auto& notice : notices) {
      Outcome outcome = co_await send_claimed(notice);
      failed += outcome.state == NoticeState::pending ? 1 : 0;
      if (co_await settle(notice, std::move(outcome))) ++sent;
    }
    // A full batch that went out may have more behind it; one that failed waits for the next
    // round, so a Telegram out of reach is not asked again at once.
    if (notices.size() < options_.batch || failed > 0) break;
  }
  co_return sent;
}

boost::asio::awaitable<void> NoticeOutbox::run() {
  wake_.emplace(co_await boost::asio::this_coro::executor);
  // The timer belongs to the event loop that runs this task, which may be gone before the
  // outbox is: it goes when the task ends, however it ends.
  struct ForgetTimer {
    std::optional<boost::asio::steady_timer>& wake;
    ~ForgetTimer() { wake.reset(); }
  } forget_timer{wake_};
  while (!stop_requested_) {
    std::optional<std::string> failure;
    try {
      const std::size_t sent = co_await deliver_pending();
      if (sent > 0) spdlog::info("Sent {} pending payment notice(s)", sent);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) spdlog::error("Could not send the pending payment notices: {}", *failure);
    if (stop_requested_) break;
    wake_->expires_after(options_.interval);
    boost::system::error_code woken;
    co_await wake_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    // Woken by a cancellation of this task rather than by stop(): it ends here.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) throw framework::Cancelled{};
  }
}

void NoticeOutbox::stop() {
  stop_requested_ = true;
  if (wake_) wake_->cancel();
}

}  // namespace host
