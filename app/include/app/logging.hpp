#pragma once

#include "app/settings.hpp"

namespace app {

// Makes the process-wide default logger write one line per record to standard error: time,
// level and the text unchanged ("2024-05-01 12:00:00.123 info Bot started").
void configure_logging(LogLevel level);

}  // namespace app
