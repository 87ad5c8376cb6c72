#include "metrics_routes.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "framework/errors.hpp"
#include "host/database.hpp"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// The text format's content type, version 0.0.4.
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

// The inbox's counts are a scan of the inbox and /healthz a read of the database, both on the
// storage the updates wait for: a scrape or probe loop run tight would slow every update. What
// was read this recently is given again; no dashboard or probe tells a second apart.
constexpr std::chrono::seconds kFreshFor{1};

// The last outcome of a read, while it is fresh.
template <typename T>
class BriefCache {
public:
  [[nodiscard]] const T* fresh(Clock::time_point now) const {
    return read_at_ && now - *read_at_ < kFreshFor ? &value_ : nullptr;
  }
  void keep(T value, Clock::time_point now) {
    value_ = std::move(value);
    read_at_ = now;
  }

private:
  T value_{};
  std::optional<Clock::time_point> read_at_;
};

struct RouteCaches {
  // None: the read failed (the inbox's figures stay as last read; /healthz tells why).
  BriefCache<std::optional<framework::InboxCounts>> inbox_counts;
  // What keeps the database from answering; none when it answers.
  BriefCache<std::optional<std::string>> database_problem;
};

// An error text on one line: a reason is a single line of the answer.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

boost::asio::awaitable<std::optional<framework::InboxCounts>> read_counts(framework::Inbox& inbox) {
  try {
    co_return co_await inbox.counts();
  } catch (const framework::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

boost::asio::awaitable<HttpReply> scrape(framework::Inbox* inbox, BotMetrics& metrics,
                                         RouteCaches& caches) {
  std::optional<framework::InboxCounts> counts;
  if (inbox != nullptr) {
    if (const auto* cached = caches.inbox_counts.fresh(Clock::now())) {
      counts = *cached;
    } else {
      counts = co_await read_counts(*inbox);
      caches.inbox_counts.keep(counts, Clock::now());
    }
  }
  co_return HttpReply{.content_type = kTextFormat,
                      .body = metrics.scrape(counts, std::chrono::system_clock::now())};
}

boost::asio::awaitable<std::optional<std::string>> database_problem_of(host::Database& database) {
  try {
    // A point read by the primary key of a user that cannot exist: it needs the database to
    // answer, and costs it next to nothing.
    (void)co_await database.get_balance_minor(0);
  } catch (const framework::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

boost::asio::awaitable<HttpReply> health(host::Database& database, const BotMetrics& metrics,
                                         RouteCaches& caches) {
  std::optional<std::string> database_problem;
  if (const auto* cached = caches.database_problem.fresh(Clock::now())) {
    database_problem = *cached;
  } else {
    database_problem = co_await database_problem_of(database);
    caches.database_problem.keep(database_problem, Clock::now());
  }
  if (database_problem) {
    co_return HttpReply{.status = 503,
                        .body =
                            one_line("the database does not answer: " + *database_problem) + "\n"};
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
                      std::shared_ptr<framework::Inbox> inbox,
                      std::shared_ptr<BotMetrics> metrics) {
  // Shared by the copies of the routes; the server calls them on one executor.
  auto caches = std::make_shared<RouteCaches>();
  return [database = std::move(database), inbox = std::move(inbox), metrics = std::move(metrics),
          caches = std::move(caches)](std::string_view path) -> boost::asio::awaitable<HttpReply> {
    if (path == "/metrics") return scrape(inbox.get(), *metrics, *caches);
    if (path == "/healthz") return health(*database, *metrics, *caches);
    return not_found();
  };
}

}  // namespace app
