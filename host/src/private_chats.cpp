#include "host/private_chats.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/bot.hpp"
#include "framework/errors.hpp"
#include "host/utils.hpp"

namespace host {

namespace {

using framework::HandlerContext;
using framework::types::CallbackQuery;
using framework::types::Message;

// A payment is the payer's wherever it arrives (an invoice forwarded to a group is paid there):
// Telegram has taken the Stars, so the module credits them to the message's sender.
bool in_private_chat_or_paid(const Message& message, const HandlerContext& /*context*/) {
  return is_private(message.chat) || message.successful_payment.has_value();
}

// A query without a message (an inline one) names no chat: it passes as it always did.
bool on_private_message(const CallbackQuery& query, const HandlerContext& /*context*/) {
  return !query.message || is_private(query.message->chat);
}

// The link to the bot's private chat, asked of Telegram once.
class BotLink {
public:
  boost::asio::awaitable<std::string> get(framework::Bot& bot) {
    if (auto known = cached()) co_return *known;
    const framework::types::User me = co_await bot.get_me();
    std::string link = me.username ? "https://t.me/" + *me.username : std::string();
    {
      const std::lock_guard lock(mutex_);
      link_ = link;
    }
    co_return link;
  }

private:
  std::optional<std::string> cached() {
    const std::lock_guard lock(mutex_);
    return link_;
  }

  std::mutex mutex_;  // the updates of different chats may be handled on several threads
  std::optional<std::string> link_;
};

// Free coroutines, so that each frame owns what it uses rather than the closure that started it.
boost::asio::awaitable<void> send_private_chat_link(std::shared_ptr<BotLink> link,
                                                    framework::Bot& bot, std::int64_t chat_id) {
  const std::string url = co_await link->get(bot);
  framework::SendMessageParams params{.chat_id = chat_id, .text = kPrivateChatOnlyText + url};
  co_await bot.send_message(std::move(params));
}

// Stops the spinner on the pressed button, then says where a top-up is done.
boost::asio::awaitable<void> answer_in_group(std::shared_ptr<BotLink> link, Logger logger,
                                             const CallbackQuery& query) {
  co_await answer_pressed_button(query, logger);
  co_await send_private_chat_link(std::move(link), *query.bot, query.message->chat.id);
}

}  // namespace

bool is_private(const framework::types::Chat& chat) { return chat.type == "private"; }

std::shared_ptr<framework::Router> private_chats_only(std::shared_ptr<framework::Router> module) {
  auto router = std::make_shared<framework::Router>("private chats");
  router->message.filter(&in_private_chat_or_paid);
  router->callback_query.filter(&on_private_message);
  router->include_router(std::move(module));
  return router;
}

std::shared_ptr<framework::Router> outside_private_chats(std::shared_ptr<framework::Router> module,
                                                         Logger logger) {
  auto router = std::make_shared<framework::Router>("outside private chats");
  auto link = std::make_shared<BotLink>();

  router->callback_query.register_(
      [link, logger](const CallbackQuery& query) { return answer_in_group(link, logger, query); },
      [module](const CallbackQuery& query, const HandlerContext& context) {
        return query.message && !is_private(query.message->chat) && module->takes(query, context);
      });
  router->message.register_(
      [link](const Message& message) {
        return send_private_chat_link(link, *message.bot, message.chat.id);
      },
      [module](const Message& message, const HandlerContext& context) {
        return !is_private(message.chat) && module->takes(message, context);
      });
  return router;
}

}  // namespace host
