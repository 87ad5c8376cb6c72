#include "sqlite_conversation_storage.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/database_errors.hpp"

namespace host {

using framework::StorageKey;
using sqlite::Connection;
using sqlite::WriteTransaction;

namespace {

constexpr const char* kSelectState =
    "SELECT state FROM conversations WHERE bot_id = ?1 AND chat_id = ?2 AND user_id = ?3";
constexpr const char* kSelectData =
    "SELECT data FROM conversations WHERE bot_id = ?1 AND chat_id = ?2 AND user_id = ?3";
// On a new row the data column takes the schema's default, which must be the text of a JSON object
// because read_data parses it. On an existing row the data is untouched.
constexpr const char* kUpsertState =
    "INSERT INTO conversations (bot_id, chat_id, user_id, state) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (bot_id, chat_id, user_id) DO UPDATE SET state = excluded.state";
constexpr const char* kUpsertData =
    "INSERT INTO conversations (bot_id, chat_id, user_id, data) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (bot_id, chat_id, user_id) DO UPDATE SET data = excluded.data";

sqlite::Statement& bind_key(sqlite::Statement& statement, const StorageKey& key) {
  return statement.bind_int64(1, key.bot_id).bind_int64(2, key.chat_id).bind_int64(3, key.user_id);
}

// A conversation with no row reads as an empty object. Text that does not parse, or parses to
// something other than an object, throws, so damaged data is not mistaken for empty data.
boost::json::object read_data(Connection& connection, const StorageKey& key) {
  auto statement = connection.prepare(kSelectData);
  bind_key(statement, key);
  if (!statement.next_row()) return {};
  boost::system::error_code parse_error;
  boost::json::value data = boost::json::parse(statement.text_at(0), parse_error);
  if (parse_error || !data.is_object()) {
    throw DatabaseError("database: the stored conversation data is not a JSON object");
  }
  return std::move(data.get_object());
}

void write_data(Connection& connection, const StorageKey& key, const boost::json::object& data) {
  auto statement = connection.prepare(kUpsertData);
  bind_key(statement, key).bind_text(4, boost::json::serialize(data)).run();
}

}  // namespace

boost::asio::awaitable<void> SqliteConversationStorage::set_state(
    StorageKey key, std::optional<std::string> state) {
  auto work = [key, state = std::move(state)](Connection& connection) {
    auto statement = connection.prepare(kUpsertState);
    bind_key(statement, key).bind_optional_text(4, state).run();
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<std::optional<std::string>> SqliteConversationStorage::get_state(
    StorageKey key) {
  auto work = [key](Connection& connection) -> std::optional<std::string> {
    auto statement = connection.prepare(kSelectState);
    bind_key(statement, key);
    if (!statement.next_row()) return std::nullopt;
    return statement.optional_text_at(0);
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<void> SqliteConversationStorage::set_data(StorageKey key,
                                                                 boost::json::object data) {
  auto work = [key, data = std::move(data)](Connection& connection) {
    write_data(connection, key, data);
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<boost::json::object> SqliteConversationStorage::get_data(StorageKey key) {
  auto work = [key](Connection& connection) { return read_data(connection, key); };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<boost::json::object> SqliteConversationStorage::update_data(
    StorageKey key, boost::json::object data) {
  // Read, merge and write in one transaction: on the worker's one connection nothing can come
  // in between, and the merge is all or nothing.
  auto work = [key, data = std::move(data)](Connection& connection) mutable {
    WriteTransaction transaction(connection);
    boost::json::object stored = read_data(connection, key);
    // The merge is shallow: stored a=1, b={x:1} with new b={y:2} becomes a=1, b={y:2}. Names
    // absent from the new data keep their values, and none are removed.
    for (auto& [name, value] : data) stored[name] = std::move(value);
    write_data(connection, key, stored);
    transaction.commit();
    return stored;
  };
  co_return co_await worker_->run(std::move(work));
}

}  // namespace host
