#pragma once

// How the reference host puts itself and its payment modules on a dispatcher. The order matters and
// lives here alone:
//   1. the payment step (payment_once_middleware), when the services hold charges in hand, so
//      that a payment delivered again is skipped before anything else runs;
//   2. the session step (session_middleware);
//   3. the host's own screens, when given, in front of the module whatever state the module left
//      a conversation in;
//   4. each module's router, in the order given, for private chats, where the chat is the user,
//      and for payment messages from any chat, which are credited to their payer. Events without
//      a chat (pre-checkout queries) reach them as before;
//   5. in any other chat (a group), what else a module would have taken is answered with a
//      short message that links to the private chat with the bot.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "framework/dispatcher.hpp"
#include "framework/router.hpp"
#include "host/services.hpp"

namespace host {

// Loads a module from the host's table and gives its router, which keeps the module alive.
// Throws LoadError as the module's own loading does.
using LoadModule = std::function<std::shared_ptr<framework::Router>(const ModuleTable&)>;

// A way to pay that the host offers: the module that serves it, and its button on the host's
// payment-method screen, whose callback data is what the module's router enters on.
struct PaymentMethod {
  std::string button_text;    // "⭐ Telegram Stars"
  std::string callback_data;  // "pay_stars"
  LoadModule load;
};

// Loads every module first: one that cannot be loaded leaves the dispatcher as it was.
void install(framework::Dispatcher& dispatcher, const HostServices& services,
             std::span<const PaymentMethod> methods,
             std::shared_ptr<framework::Router> host_screens = nullptr);

// One module, with no screen of the host's to enter it from.
void install(framework::Dispatcher& dispatcher, const HostServices& services,
             const LoadModule& load_module,
             std::shared_ptr<framework::Router> host_screens = nullptr);

}  // namespace host
