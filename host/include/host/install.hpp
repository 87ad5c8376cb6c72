#pragma once

// How the reference host puts itself and a feature module on a dispatcher. The order matters and
// lives here alone:
//   1. the payment step (payment_once_middleware), when the services hold charges in hand, so
//      that a payment delivered again is skipped before anything else runs;
//   2. the session step (session_middleware);
//   3. the host's own screens, when given, in front of the module whatever state the module left
//      a conversation in;
//   4. the module's router, for private chats, where the chat is the user, and for payment
//      messages from any chat, which are credited to their payer. Events without a chat
//      (pre-checkout queries) reach it as before;
//   5. in any other chat (a group), what else the module would have taken is answered with a
//      short message that links to the private chat with the bot.

#include <functional>
#include <memory>

#include "framework/dispatcher.hpp"
#include "framework/router.hpp"
#include "host/services.hpp"

namespace host {

// Loads a module from the host's table and gives its router, which keeps the module alive.
// Throws LoadError as the module's own loading does.
using LoadModule = std::function<std::shared_ptr<framework::Router>(const ModuleTable&)>;

// Loads the module first: a module that cannot be loaded leaves the dispatcher as it was.
void install(framework::Dispatcher& dispatcher, const HostServices& services,
             const LoadModule& load_module, std::shared_ptr<framework::Router> host_screens = nullptr);

}  // namespace host
