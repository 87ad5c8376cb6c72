#pragma once

// Telegram's answer to a call read from its HTTP response: the result, or the refusal with its
// code, description and advised wait.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "connection.hpp"
#include "framework/transport/client_observer.hpp"

namespace framework::transport::detail {

// What Telegram answered: the result, or its refusal.
struct Answer {
  std::optional<boost::json::value> result;
  int error_code = 0;
  std::string description;
  std::optional<int> retry_after;
};

// Throws UnreadableAnswer for an HTTP 200 whose body is not JSON, framework::Error for an answer
// that is not the Bot API's.
Answer read_answer(const Response& response, std::string_view where);

// read_answer() that tells the observer what came: Telegram's answer, or none.
Answer read_watched_answer(const Response& response, std::string_view where,
                           ClientObserver& observer, std::string_view method);

}  // namespace framework::transport::detail
