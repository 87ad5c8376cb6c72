#pragma once

// The HTTP answers of the emulator's Bot API and control API: Telegram's JSON envelope, its
// error form with the status code and Retry-After.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "emulator/validation.hpp"

namespace emulator::detail {

using JsonResponse = boost::beast::http::response<boost::beast::http::string_body>;

JsonResponse json_response(unsigned status, std::string body);
// {"ok":true,"result":...} with the result already serialised.
JsonResponse ok_response(const std::string& result_json,
                         const std::optional<std::string>& description = {});
JsonResponse error_response(const ApiError& error);
ApiError api_error(int code, std::string_view description);

}  // namespace emulator::detail
