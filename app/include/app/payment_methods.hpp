#pragma once

// The ways to pay the bot offers, in the order of its payment-method screen: each a module the
// host installs (host::install) and the button that enters it. A second way to pay is a module
// and one line in payment_methods().

#include <vector>

#include "host/install.hpp"

namespace app {

[[nodiscard]] std::vector<host::PaymentMethod> payment_methods();

}  // namespace app
