#include "framework/handler_context.hpp"

#include <boost/core/demangle.hpp>

namespace framework {

FSMContext& HandlerContext::state() {
  if (!state_) throw Error("the update has no chat and user to keep a conversation state for");
  return *state_;
}

void HandlerContext::throw_missing(const std::type_info& type) {
  throw Error("no value of type " + boost::core::demangle(type.name()) +
              " was supplied for the handler by the update pipeline");
}

}  // namespace framework
