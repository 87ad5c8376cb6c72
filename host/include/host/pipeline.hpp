#pragma once

#include <memory>

#include "framework/dispatcher.hpp"
#include "host/database.hpp"

namespace host {

// The pipeline step that supplies each update's handlers with its `session` (host::Session).
framework::UpdateMiddleware session_middleware(std::shared_ptr<Database> database);

}  // namespace host
