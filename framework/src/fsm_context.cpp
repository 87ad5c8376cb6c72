#include "framework/fsm_context.hpp"

namespace framework {

boost::asio::awaitable<void> FSMContext::set_state(const State& state) {
  co_await storage_->set_state(key_, state.state());
}

boost::asio::awaitable<void> FSMContext::set_state(std::optional<std::string> state) {
  co_await storage_->set_state(key_, std::move(state));
}

boost::asio::awaitable<std::optional<std::string>> FSMContext::get_state() {
  co_return co_await storage_->get_state(key_);
}

boost::asio::awaitable<boost::json::object> FSMContext::update_data(boost::json::object data) {
  co_return co_await storage_->update_data(key_, std::move(data));
}

boost::asio::awaitable<void> FSMContext::set_data(boost::json::object data) {
  co_await storage_->set_data(key_, std::move(data));
}

boost::asio::awaitable<boost::json::object> FSMContext::get_data() {
  co_return co_await storage_->get_data(key_);
}

boost::asio::awaitable<void> FSMContext::clear() {
  co_await storage_->set_state(key_, std::nullopt);
  co_await storage_->set_data(key_, {});
}

}  // namespace framework
