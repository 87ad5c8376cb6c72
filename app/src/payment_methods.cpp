#include "app/payment_methods.hpp"

#include "app/host_screens.hpp"
#include "stars_pay/module.hpp"

namespace app {

std::vector<host::PaymentMethod> payment_methods() {
  return {
      {.button_text = kStarsMethodButton,
       .callback_data = kPayStarsData,
       .load = &stars_pay::load_router},
  };
}

}  // namespace app
