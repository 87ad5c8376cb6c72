#include "framework/dispatcher.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"

namespace framework {

namespace {
void log_failed_update(const types::Update& update, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    spdlog::error("Update {} failed: {}", update.update_id, e.what());
  } catch (...) {
    spdlog::error("Update {} failed with an unknown error", update.update_id);
  }
}
}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<BaseStorage> storage)
    : storage_(std::move(storage)), root_(std::make_shared<Router>("dispatcher")),
      error_handler_(log_failed_update) {}

Dispatcher& Dispatcher::include_router(std::shared_ptr<Router> router) {
  root_->include_router(std::move(router));
  return *this;
}

void Dispatcher::add_middleware(UpdateMiddleware middleware,
                                std::vector<std::type_index> supplied) {
  middlewares_.push_back(std::move(middleware));
  supplied_.insert(supplied_.end(), supplied.begin(), supplied.end());
}

namespace {

template <class Event>
void check_observer(const Router& router, const Observer<Event>& observer, std::string_view kind,
                    const std::vector<std::type_index>& supplied) {
  const auto& registrations = observer.registrations();
  for (std::size_t index = 0; index < registrations.size(); ++index) {
    for (const std::type_index& need : registrations[index].needs) {
      if (std::find(supplied.begin(), supplied.end(), need) != supplied.end()) continue;
      const std::string type = boost::core::demangle(need.name());
      throw Error(fmt::format("router '{}': {} handler {} takes a {}, which no pipeline step "
                              "supplies (add_middleware(step, supplies<{}>()))",
                              router.name(), kind, index + 1, type, type));
    }
  }
}

void check_router(const Router& router, const std::vector<std::type_index>& supplied) {
  check_observer(router, router.message, "message", supplied);
  check_observer(router, router.callback_query, "callback query", supplied);
  check_observer(router, router.pre_checkout_query, "pre-checkout query", supplied);
  for (const auto& child : router.sub_routers()) check_router(*child, supplied);
}

}  // namespace

void Dispatcher::check_handlers() const { check_router(*root_, supplied_); }

void Dispatcher::on_error(ErrorHandler handler) {
  // An empty handler restores the default, so that the error path itself never throws.
  error_handler_ = handler ? std::move(handler) : ErrorHandler(log_failed_update);
}

std::optional<StorageKey> Dispatcher::storage_key(const Bot& bot, const types::Update& update) {
  if (update.message) {
    const auto& message = *update.message;
    const std::int64_t user = message.from_user ? message.from_user->id : message.chat.id;
    return StorageKey{bot.id(), message.chat.id, user};
  }
  if (update.callback_query) {
    const auto& query = *update.callback_query;
    const std::int64_t chat = query.message ? query.message->chat.id : query.from_user.id;
    return StorageKey{bot.id(), chat, query.from_user.id};
  }
  if (update.pre_checkout_query) {
    const std::int64_t user = update.pre_checkout_query->from_user.id;
    return StorageKey{bot.id(), user, user};
  }
  return std::nullopt;
}

boost::asio::awaitable<void> Dispatcher::run_pipeline(std::size_t step, const types::Update& update,
                                                      HandlerContext& context,
                                                      bool& handled) const {
  if (step == middlewares_.size()) {
    handled = co_await root_->propagate(update, context);
    co_return;
  }
  // The rest of the pipeline runs once per update: a second next() would run a handler (and
  // send its answers, or credit a payment) twice.
  bool next_called = false;
  const std::function<boost::asio::awaitable<void>()> next =
      [&, step]() -> boost::asio::awaitable<void> {
    if (next_called) {
      throw Error(fmt::format("pipeline step {} called next() a second time for update {}; the "
                              "rest of the pipeline runs once",
                              step + 1, update.update_id));
    }
    next_called = true;
    co_await run_pipeline(step + 1, update, context, handled);
  };
  co_await middlewares_[step](update, context, next);
}

boost::asio::awaitable<bool> Dispatcher::process_update(Bot& bot, const types::Update& update) {
  types::Update bound = update;  // process() binds it to the bot
  co_return co_await process(bot, bound);
}

boost::asio::awaitable<UpdateOutcome> Dispatcher::feed_update(Bot& bot, types::Update update) {
  try {
    const bool handled = co_await process(bot, update);
    co_return handled ? UpdateOutcome::handled : UpdateOutcome::unhandled;
  } catch (const std::exception&) {
    error_handler_(update, std::current_exception());
  }
  co_return UpdateOutcome::failed;
}

boost::asio::awaitable<bool> Dispatcher::process(Bot& bot, types::Update& update) const {
  update.bind(bot);
  std::optional<FSMContext> state;
  std::optional<std::string> raw_state;
  if (auto key = storage_key(bot, update)) {
    state.emplace(*storage_, *key);
    raw_state = co_await state->get_state();
  }
  HandlerContext context(update, bot, std::move(state), std::move(raw_state));
  bool handled = false;
  co_await run_pipeline(0, update, context, handled);
  co_return handled;
}

}  // namespace framework
