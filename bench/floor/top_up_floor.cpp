#include "top_up_floor.hpp"

#include <sqlite3.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace floor_bench {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;

double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Runs `step` until it has taken `each` of this thread's CPU; gives the CPU per step.
template <typename Step>
double cpu_per_step(std::chrono::milliseconds each, Step&& step) {
  for (int i = 0; i < 50; ++i) step();  // warm: caches, allocator, connection
  const double budget_us = static_cast<double>(each.count()) * 1000;
  const double started = thread_cpu_us();
  std::int64_t steps = 0;
  double spent = 0;
  while (spent < budget_us) {
    for (int i = 0; i < 100; ++i) step();
    steps += 100;
    spent = thread_cpu_us() - started;
  }
  return spent / static_cast<double>(steps);
}

// The sizes of a top-up's calls: an edit or a send with an inline keyboard, answered by the
// message as Telegram gives it back.
json::object request_body(std::int64_t chat) {
  json::array rows;
  for (const char* amount : {"50", "100", "250", "500"}) {
    rows.push_back(
        json::array{json::object{{"text", std::string("⭐ ") + amount + " Stars"},
                                 {"callback_data", std::string("stars_amount|") + amount}}});
  }
  rows.push_back(
      json::array{json::object{{"text", "⬅️ Назад"}, {"callback_data", "back"}}});
  return {
      {"chat_id", chat},
      {"message_id", 4242},
      {"text",
       "Выберите сумму пополнения или введите свою: 1 ⭐ = 1.8 ₽"},
      {"parse_mode", "HTML"},
      {"reply_markup", json::object{{"inline_keyboard", std::move(rows)}}}};
}

constexpr const char* kAnswer =
    R"({"ok":true,"result":{"message_id":4242,"from":{"id":5000000001,"is_bot":true,)"
    R"("first_name":"Stars Pay","username":"stars_pay_bot"},"chat":{"id":700001,"first_name":)"
    R"("User","username":"user700001","type":"private"},"date":1767225600,"edit_date":)"
    R"(1767225601,"text":"Выберите сумму пополнения или введите свою: 1 ⭐ = 1.8 ₽",)"
    R"("reply_markup":{"inline_keyboard":[[{"text":"⭐ 50 Stars","callback_data":)"
    R"("stars_amount|50"}],[{"text":"⭐ 100 Stars","callback_data":"stars_amount|100"}],)"
    R"([{"text":"⭐ 250 Stars","callback_data":"stars_amount|250"}],[{"text":"⭐ 500 Stars",)"
    R"("callback_data":"stars_amount|500"}],[{"text":"⬅️ Назад","callback_data":"back"}]]}}})";

// A press of a button, the commonest update of a top-up.
constexpr const char* kUpdate =
    R"({"update_id":5000001,"callback_query":{"id":"3000000000000000001","from":{"id":700001,)"
    R"("is_bot":false,"first_name":"User","username":"user700001","language_code":"ru"},)"
    R"("message":{"message_id":4242,"from":{"id":5000000001,"is_bot":true,"first_name":)"
    R"("Stars Pay","username":"stars_pay_bot"},"chat":{"id":700001,"first_name":"User",)"
    R"("username":"user700001","type":"private"},"date":1767225600,"text":"Пополнить баланс",)"
    R"("reply_markup":{"inline_keyboard":[[{"text":"⭐ Telegram Stars","callback_data":)"
    R"("stars"}],[{"text":"⬅️ Назад","callback_data":"back"}]]}},"chat_instance":)"
    R"("-1234567890123456789","data":"stars_amount|100"}})";

// Answers every request on one keep-alive connection with kAnswer, until the client closes it.
void serve(tcp::acceptor& acceptor) {
  tcp::socket socket = acceptor.accept();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer{http::status::ok, 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = kAnswer;
  answer.prepare_payload();
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    http::write(socket, answer, error);
    if (error) return;
  }
}

double measure_call(std::chrono::milliseconds each) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::jthread server([&acceptor] { serve(acceptor); });
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  socket.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  std::int64_t chat = 700001;
  const double per_call = cpu_per_step(each, [&] {
    http::request<http::string_body> request{http::verb::post, "/botTOKEN/editMessageText", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = json::serialize(request_body(chat++));
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer);
    const json::value parsed = json::parse(answer.body());
    if (!parsed.at("ok").as_bool()) throw std::runtime_error("the answer is not ok");
  });
  socket.shutdown(tcp::socket::shutdown_both);
  socket.close();
  return per_call;
}

double measure_update(std::chrono::milliseconds each) {
  json::parser parser;
  const std::string text = kUpdate;
  return cpu_per_step(each, [&] {
    parser.reset();
    parser.write(text);
    const json::value update = parser.release();
    if (!update.is_object()) throw std::runtime_error("the update is not an object");
  });
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
  return Statement(statement);
}

void run(sqlite3* db, const Statement& statement) {
  check(db, sqlite3_step(statement.get()));
  sqlite3_reset(statement.get());
}

// An update's writes as a bot keeps them: the update stored in the inbox and marked handled, the
// user's conversation state written, the balance credited.
double measure_commit(const std::filesystem::path& scratch, std::chrono::milliseconds each) {
  const auto path = scratch / "floor.db";
  std::filesystem::remove(path);
  sqlite3* opened = nullptr;
  check(opened, sqlite3_open(path.c_str(), &opened));
  const std::unique_ptr<sqlite3, SqliteCloser> db(opened);
  check(db.get(),
        sqlite3_exec(
            db.get(),
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
            "CREATE TABLE inbox (update_id INTEGER PRIMARY KEY, raw TEXT, state TEXT);"
            "CREATE TABLE conversations (chat_id INTEGER PRIMARY KEY, state TEXT, data TEXT);"
            "CREATE TABLE balances (tg_id INTEGER PRIMARY KEY, balance_minor INTEGER);"
            "INSERT INTO balances VALUES (700001, 0);",
            nullptr, nullptr, nullptr));
  const Statement begin = prepare(db.get(), "BEGIN IMMEDIATE");
  const Statement commit = prepare(db.get(), "COMMIT");
  const Statement insert = prepare(db.get(), "INSERT INTO inbox VALUES (?1, ?2, 'pending')");
  const Statement done = prepare(db.get(), "UPDATE inbox SET state = 'done' WHERE update_id = ?1");
  const Statement state = prepare(
      db.get(),
      "INSERT OR REPLACE INTO conversations VALUES (700001, 'choosing_amount', '{\"amount\":100}')");
  const Statement credit = prepare(
      db.get(), "UPDATE balances SET balance_minor = balance_minor + 100 WHERE tg_id = 700001");
  std::int64_t update_id = 0;
  return cpu_per_step(each, [&] {
    ++update_id;
    run(db.get(), begin);
    sqlite3_bind_int64(insert.get(), 1, update_id);
    sqlite3_bind_text(insert.get(), 2, kUpdate, -1, SQLITE_STATIC);
    run(db.get(), insert);
    sqlite3_bind_int64(done.get(), 1, update_id);
    run(db.get(), done);
    run(db.get(), state);
    run(db.get(), credit);
    run(db.get(), commit);
  });
}

}  // namespace

Floor measure_floor(const std::filesystem::path& scratch, std::chrono::milliseconds each) {
  Floor floor;
  floor.call_us = measure_call(each);
  floor.update_us = measure_update(each);
  floor.commit_us = measure_commit(scratch, each);
  return floor;
}

}  // namespace floor_bench
