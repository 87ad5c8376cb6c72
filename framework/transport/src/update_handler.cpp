/*
 * Runs the handler for one update and reduces its outcome to a normal return or Cancelled. Other
 * failures end here as a log line.
 */
#include "framework/transport/update_handler.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"

namespace framework::transport {

boost::asio::awaitable<void> run_update_handler(const UpdateHandler& handler, types::Update update) {
  // Copied because update is moved into the handler before the log lines need the id.
  const std::int64_t update_id = update.update_id;
  bool cancelled = false;
  try {
    co_await handler(std::move(update));
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      cancelled = true;
    } else {
      spdlog::error("Update {} failed: {}", update_id, error.what());
    }
  } catch (const std::exception& error) {
    spdlog::error("Update {} failed: {}", update_id, error.what());
  } catch (...) {
    spdlog::error("Update {} failed with an unknown error", update_id);
  }
  // Thrown after the try block so that both forms of cancellation reach the caller as one type.
  if (cancelled) throw Cancelled{};
}

}  // namespace framework::transport
