#include "host/pipeline.hpp"

#include <utility>

#include "host/session.hpp"

namespace host {

namespace {
// A free coroutine, so that its frame owns everything it uses rather than the closure that
// created it.
boost::asio::awaitable<void> with_session(Database* database, const framework::types::Update& update,
                                          framework::HandlerContext& context,
                                          const std::function<boost::asio::awaitable<void>()>& next) {
  context.set(Session{.database = database, .update_id = update.update_id});
  co_await next();
}
}  // namespace

framework::UpdateMiddleware session_middleware(std::shared_ptr<Database> database) {
  // The closure keeps the database alive for as long as the dispatcher holds the step.
  return [database = std::move(database)](
             const framework::types::Update& update, framework::HandlerContext& context,
             const std::function<boost::asio::awaitable<void>()>& next) {
    return with_session(database.get(), update, context, next);
  };
}

}  // namespace host
