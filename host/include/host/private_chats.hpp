#pragma once

// The rule that keeps a module's screens where they hold: a private chat, where the chat's id is
// the user's. Payments are the exception: one arrives wherever the invoice was paid and is the
// payer's. host::install puts the module behind private_chats_only and outside_private_chats
// after it.

#include <memory>
#include <string>

#include "framework/router.hpp"
#include "framework/types.hpp"
#include "host/logger.hpp"

namespace host {

// The answer in a group to what the module would have taken, before the link to the bot's
// private chat (https://t.me/<username>, from getMe).
inline constexpr const char* kPrivateChatOnlyText =
    "Пополнить баланс можно только в личном чате с ботом: ";

[[nodiscard]] bool is_private(const framework::types::Chat& chat);

// A router that passes the module's router the messages of private chats, payment messages from
// any chat, and callback queries whose message is in a private chat (or that carry no message);
// pre-checkout queries all pass.
std::shared_ptr<framework::Router> private_chats_only(std::shared_ptr<framework::Router> module);

// A router that answers, in any chat but a private one, the callback queries and messages the
// module would have taken, with kPrivateChatOnlyText and the bot's link.
std::shared_ptr<framework::Router> outside_private_chats(std::shared_ptr<framework::Router> module,
                                                         Logger logger);

}  // namespace host
