#include "answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"

namespace framework::transport::detail {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

std::optional<int> header_seconds(const Response& response, http::field field) {
  const auto found = response.find(field);
  if (found == response.end()) return std::nullopt;
  const std::string_view text = found->value();
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

}  // namespace

Answer read_answer(const Response& response, std::string_view where) {
  const int status = static_cast<int>(response.result_int());
  boost::system::error_code parse_error;
  // The whole answer in one growing block, freed with the last value taken from it, rather than
  // an allocation per string, array and object.
  json::value body = json::parse(response.body(), parse_error,
                                 json::make_shared_resource<json::monotonic_resource>());
  json::object* object = parse_error ? nullptr : body.if_object();
  const json::value* ok = object == nullptr ? nullptr : object->if_contains("ok");
  if (parse_error && status == 200) {
    throw UnreadableAnswer(fmt::format("POST {} answered HTTP 200 with a body that is not JSON: {}",
                                       where, parse_error.message()),
                           response.body());
  }
  if (ok == nullptr || !ok->is_bool()) {
    throw Error(fmt::format("POST {} answered HTTP {} without a Bot API answer", where, status));
  }
  Answer answer;
  if (ok->get_bool()) {
    json::value* result = object->if_contains("result");
    if (result == nullptr) {
      answer.result.emplace();
    } else {
      answer.result.emplace(std::move(*result));  // no copy: it keeps the answer's block
    }
    return answer;
  }
  answer.error_code = status;
  if (const auto* code = object->if_contains("error_code"); code != nullptr && code->is_int64()) {
    answer.error_code = static_cast<int>(code->get_int64());
  }
  if (const auto* text = object->if_contains("description"); text != nullptr && text->is_string()) {
    answer.description = std::string(text->get_string());
  } else {
    answer.description = fmt::format("HTTP {}", status);
  }
  if (const auto* parameters = object->if_contains("parameters");
      parameters != nullptr && parameters->is_object()) {
    if (const auto* retry = parameters->get_object().if_contains("retry_after");
        retry != nullptr && retry->is_int64()) {
      // Narrowed a huge value would wrap, even to a negative wait.
      answer.retry_after = static_cast<int>(
          std::clamp<std::int64_t>(retry->get_int64(), 0, std::numeric_limits<int>::max()));
    }
  }
  if (!answer.retry_after) answer.retry_after = header_seconds(response, http::field::retry_after);
  return answer;
}

Answer read_watched_answer(const Response& response, std::string_view where,
                           ClientObserver& observer, std::string_view method) {
  std::optional<Answer> answer;
  try {
    answer = read_answer(response, where);
  } catch (const Error& error) {
    observer.failed(method, error.what());
    throw;
  }
  observer.answered(method, answer->result ? 0 : answer->error_code);
  return std::move(*answer);
}

}  // namespace framework::transport::detail
