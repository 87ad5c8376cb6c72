#include "responses.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace emulator::detail {
namespace http = boost::beast::http;

JsonResponse json_response(unsigned status, std::string body) {
  JsonResponse response;
  response.result(status);
  response.set(http::field::server, "bot-api-emulator");
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

JsonResponse ok_response(const std::string& result_json,
                         const std::optional<std::string>& description) {
  std::string body = "{\"ok\":true,\"result\":" + result_json;
  if (description)
    body += ",\"description\":" + boost::json::serialize(boost::json::string(*description));
  return json_response(200, body + "}");
}

JsonResponse error_response(const ApiError& error) {
  boost::json::object body{
      {"ok", false}, {"error_code", error.error_code}, {"description", error.description}};
  if (error.retry_after)
    body["parameters"] = boost::json::object{{"retry_after", *error.retry_after}};
  const bool http_code = error.error_code >= 100 && error.error_code <= 599;
  auto response = json_response(http_code ? static_cast<unsigned>(error.error_code) : 400,
                                boost::json::serialize(body));
  if (error.retry_after) response.set(http::field::retry_after, std::to_string(*error.retry_after));
  return response;
}

ApiError api_error(int code, std::string_view description) {
  return ApiError{code, std::string(description), std::nullopt};
}

}  // namespace emulator::detail
