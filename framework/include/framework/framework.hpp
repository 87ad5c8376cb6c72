#pragma once

// Everything a feature module is written against.
#include "framework/bot.hpp"
#include "framework/dispatcher.hpp"
#include "framework/errors.hpp"
#include "framework/fsm_context.hpp"
#include "framework/handler.hpp"
#include "framework/keyboard.hpp"
#include "framework/magic_filter.hpp"
#include "framework/memory_storage.hpp"
#include "framework/router.hpp"
#include "framework/state.hpp"
#include "framework/types.hpp"
