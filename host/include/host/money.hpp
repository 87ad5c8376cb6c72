#pragma once

// Amounts in the balance's currency, as the ledger keeps them: whole hundredths.

#include <cstdint>
#include <string>

namespace host {

// Converts an amount to hundredths; framework::ValueError for a value that is not finite or does
// not fit.
std::int64_t to_minor_units(double amount);
// "1234.50" for 123450.
std::string format_minor_units(std::int64_t amount_minor);

}  // namespace host
