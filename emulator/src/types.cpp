#include "emulator/types.hpp"

namespace emulator {

const InlineButton* Message::find_callback_button(const std::string& data) const {
  if (!keyboard) return nullptr;
  for (const auto& row : *keyboard) {
    for (const auto& button : row) {
      if (button.callback_data == data) return &button;
    }
  }
  return nullptr;
}

}  // namespace emulator
