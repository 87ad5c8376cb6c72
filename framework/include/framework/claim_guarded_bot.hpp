#pragma once

// The Bot a process sharing the inbox hands to its handlers: a message for a chat whose claim
// this process has lost is not sent. A process frozen past its lease wakes up midway through a
// handler whose update another process has run again meanwhile; its next step would show the
// user a second answer, out of order. The check is made on the spot, from what the process
// knows of its claims, so nothing can slip out between waking and finding out (the runner
// also cancels such a handler, but only once its own turn comes). A chat this process claimed
// and let go is not guarded: other work (a payment's notice) may write to it.

#include <memory>
#include <optional>
#include <string>

#include "framework/bot.hpp"
#include "framework/chat_claims.hpp"

namespace framework {

class ClaimGuardedBot final : public Bot {
public:
  // Both must outlive this.
  ClaimGuardedBot(Bot& bot, const ChatClaims& claims) : bot_(bot), claims_(claims) {}

  boost::asio::awaitable<types::User> get_me() override;
  boost::asio::awaitable<types::Message> send_message(SendMessageParams params) override;
  boost::asio::awaitable<types::Message> edit_message_text(EditMessageTextParams params) override;
  boost::asio::awaitable<void> delete_message(DeleteMessageParams params) override;
  boost::asio::awaitable<types::Message> send_invoice(SendInvoiceParams params) override;
  boost::asio::awaitable<void> answer_pre_checkout_query(
      AnswerPreCheckoutQueryParams params) override;
  boost::asio::awaitable<void> answer_callback_query(AnswerCallbackQueryParams params) override;
  [[nodiscard]] std::int64_t id() const override { return bot_.id(); }
  [[nodiscard]] std::optional<std::string> username() const override { return bot_.username(); }

private:
  // Throws ClaimLost when the chat's claim has lapsed.
  void check(std::int64_t chat, const char* method) const;

  Bot& bot_;
  const ChatClaims& claims_;
};

}  // namespace framework
