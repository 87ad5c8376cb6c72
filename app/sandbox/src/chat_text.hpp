#pragma once

// Small text helpers the sandbox's screens share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.hpp"

namespace app::sandbox {

// Who speaks, on the terminal, when the bot does.
inline constexpr std::string_view kBotPrefix = "bot";

// The lines of `text`, an empty last line kept.
std::vector<std::string> split_lines(std::string_view text);

// `text` without the blanks around it.
std::string trimmed(std::string_view text);

// "250 ⭐" for Stars, "250 EUR" for another currency.
std::string stars(std::int64_t amount, std::string_view currency);

// The price of one Star as the invoices are priced, "2 ₽" or "1.5 ₽": RUB_TO_XTR, as written.
std::string star_price(const host::Rate& rate);

}  // namespace app::sandbox
