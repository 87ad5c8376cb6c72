#include "metrics_routes.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "framework/errors.hpp"

namespace app {

namespace {

// The text format's content type, version 0.0.4.
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

// An error text on one line: a reason is a single line of the answer.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

boost::asio::awaitable<HttpReply> scrape(framework::Inbox* inbox, BotMetrics& metrics) {
  std::optional<framework::InboxCounts> counts;
  if (inbox != nullptr) {
    try {
      counts = co_await inbox->counts();
    } catch (const framework::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      counts.reset();  // the inbox's figures stay as last read; /healthz tells why
    }
  }
  co_return HttpReply{.content_type = kTextFormat,
                      .body = metrics.scrape(counts, std::chrono::system_clock::now())};
}

boost::asio::awaitable<HttpReply> health(host::Database& database, const BotMetrics& metrics) {
  std::optional<std::string> database_problem;
  try {
    // A point read by the primary key of a user that cannot exist: it needs the database to
    // answer, and costs it next to nothing.
    (void)co_await database.get_balance_minor(0);
  } catch (const framework::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    database_problem = error.what();
  }
  if (database_problem) {
    co_return HttpReply{.status = 503,
                        .body = one_line("the database does not answer: " + *database_problem) + "\n"};
  }
  if (const auto problem = metrics.telegram_problem()) {
    co_return HttpReply{.status = 503, .body = one_line(*problem) + "\n"};
  }
  co_return HttpReply{.body = "ok\n"};
}

boost::asio::awaitable<HttpReply> not_found() {
  co_return HttpReply{.status = 404, .body = "only /metrics and /healthz are served here\n"};
}

}  // namespace

Routes metrics_routes(std::shared_ptr<host::Database> database,
                      std::shared_ptr<framework::Inbox> inbox, std::shared_ptr<BotMetrics> metrics) {
  return [database = std::move(database), inbox = std::move(inbox),
          metrics = std::move(metrics)](std::string_view path) -> boost::asio::awaitable<HttpReply> {
    if (path == "/metrics") return scrape(inbox.get(), *metrics);
    if (path == "/healthz") return health(*database, *metrics);
    return not_found();
  };
}

}  // namespace app
