/*
 * Builds Telegram-style update JSON for a text message or a pre-checkout query and passes it
 * through read_received, giving tests the ReceivedUpdate that the runner takes in.
 */
#pragma once

// Updates as Telegram sends them (JSON), and what a source makes of them, for the pipeline tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "framework/pipeline/received_update.hpp"

namespace pipeline_test {

// The one id serves as both update_id and message_id, and the one chat number as both chat and
// sender, as in a private chat: message_json(12, 777, "hello") is message 12 from user 777 in chat
// 777.
inline boost::json::value message_json(std::int64_t update_id, std::int64_t chat,
                                       const std::string& text) {
  namespace json = boost::json;
  return json::object{
      {"update_id", update_id},
      {"message",
       json::object{{"message_id", update_id},
                    {"date", 1717000000},
                    {"chat", json::object{{"id", chat}, {"type", "private"}}},
                    {"from", json::object{{"id", chat}, {"is_bot", false}, {"first_name", "U"}}},
                    {"text", text}}}};
}

inline boost::json::value pre_checkout_json(std::int64_t update_id, std::int64_t user) {
  namespace json = boost::json;
  return json::object{
      {"update_id", update_id},
      {"pre_checkout_query",
       json::object{{"id", "pcq-" + std::to_string(update_id)},
                    {"from", json::object{{"id", user}, {"is_bot", false}, {"first_name", "U"}}},
                    {"currency", "XTR"},
                    {"total_amount", 100},
                    {"invoice_payload", "stars:100"}}}};
}

// Throws when read_received gives nothing, so a badly built fixture ends the test instead of
// dereferencing an empty optional.
inline framework::pipeline::ReceivedUpdate received(const boost::json::value& raw) {
  auto update = framework::pipeline::read_received(raw);
  if (!update) throw std::invalid_argument("a test update without an update_id");
  return std::move(*update);
}

}  // namespace pipeline_test
