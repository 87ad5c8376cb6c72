#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/bot.hpp"
#include "framework/handler_context.hpp"
#include "framework/router.hpp"
#include "framework/storage.hpp"
#include "framework/types.hpp"

namespace framework {

enum class UpdateOutcome {
  handled,    // a handler ran to its end
  unhandled,  // no handler's filter passed
  failed,     // a handler (or a pipeline step) ended with an ordinary error
};

// A step of the update pipeline, run around the routers: it may put values into the context
// (HandlerContext::set) before it awaits `next`, which runs the rest of the pipeline.
using UpdateMiddleware = std::function<boost::asio::awaitable<void>(
    const types::Update&, HandlerContext&,
    const std::function<boost::asio::awaitable<void>()>& next)>;

// The types of the values a pipeline step supplies to handlers: add_middleware(step,
// supplies<Session>()).
template <class... T>
std::vector<std::type_index> supplies() {
  return {std::type_index(typeid(T))...};
}

// Called with the update and the error that escaped its handler.
using ErrorHandler = std::function<void(const types::Update&, std::exception_ptr)>;

// Feeds updates through the pipeline and the routers. A handler's ordinary error is reported to
// the error handler and ends only that update; a cancellation (framework::Cancelled) goes on to
// the caller.
class Dispatcher {
public:
  explicit Dispatcher(std::shared_ptr<BaseStorage> storage);

  Dispatcher& include_router(std::shared_ptr<Router> router);
  // `supplied`: the types of the values the step puts into the context for the handlers, so
  // that check_handlers() knows them.
  void add_middleware(UpdateMiddleware middleware, std::vector<std::type_index> supplied = {});
  // Throws Error naming the first handler that takes a value no pipeline step supplies, which
  // would otherwise fail only at the first update that reaches it. Call it once everything is
  // registered, before the first update.
  void check_handlers() const;
  // Replaces the default error handler, which logs the update id and the error's text; an empty
  // handler restores it.
  void on_error(ErrorHandler handler);

  [[nodiscard]] BaseStorage& storage() const noexcept { return *storage_; }
  [[nodiscard]] const Router& root() const noexcept { return *root_; }

  boost::asio::awaitable<UpdateOutcome> feed_update(Bot& bot, types::Update update);
  // As feed_update, but an error that escapes the handler goes on to the caller instead of the
  // error handler: for a caller that is the error boundary itself and decides what becomes of
  // the update (the runner retries one whose storage failed). Gives false when no handler's
  // filter passed. The update is lent: it must outlive the awaitable (await it at once). Taken by
  // value it would sit twice in coroutine frames, the argument in the caller's and the parameter
  // in this one's, 3 KiB and more each for every update in flight.
  boost::asio::awaitable<bool> process_update(Bot& bot, const types::Update& update);

  // The storage key of the update's chat and user, if it has both.
  [[nodiscard]] static std::optional<StorageKey> storage_key(const Bot& bot,
                                                             const types::Update& update);

private:
  // Binds the update to the bot and runs it through the pipeline and the routers.
  boost::asio::awaitable<bool> process(Bot& bot, types::Update& update) const;
  boost::asio::awaitable<void> run_pipeline(std::size_t step, const types::Update& update,
                                            HandlerContext& context, bool& handled) const;

  std::shared_ptr<BaseStorage> storage_;
  std::shared_ptr<Router> root_;
  std::vector<UpdateMiddleware> middlewares_;
  std::vector<std::type_index> supplied_;
  ErrorHandler error_handler_;
};

}  // namespace framework
