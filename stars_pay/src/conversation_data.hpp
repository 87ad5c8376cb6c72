#pragma once

#include <cstdint>

#include <boost/json/object.hpp>

namespace stars_pay::detail {

// The conversation data entry an invoice leaves behind: the chosen amount, as a whole number.
inline boost::json::object amount_entry(std::int64_t amount) {
  boost::json::object entry;
  entry["amount"] = amount;
  return entry;
}

}  // namespace stars_pay::detail
