#pragma once

// What a transport (long polling, a webhook) hands each received update to, and how it runs it.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "framework/types.hpp"

namespace framework::transport {

using UpdateHandler = std::function<boost::asio::awaitable<void>(types::Update)>;

// Runs the handler for one update. An ordinary failure is logged with the update's id and ends
// there: the update counts as handled, so that one bad update never holds back the others. A
// cancellation (framework::Cancelled, or Asio's operation_aborted) comes out as
// framework::Cancelled: the update was not handled and must be delivered again.
boost::asio::awaitable<void> run_update_handler(const UpdateHandler& handler, types::Update update);

}  // namespace framework::transport
