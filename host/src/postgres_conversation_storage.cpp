#include "postgres_conversation_storage.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/database_errors.hpp"

namespace host {

using framework::StorageKey;
using postgres::Connection;
using postgres::Params;
using postgres::Result;
using postgres::Transaction;

namespace {

constexpr const char* kSelectState =
    "SELECT state FROM conversations WHERE bot_id = $1 AND chat_id = $2 AND user_id = $3";
constexpr const char* kSelectData =
    "SELECT data FROM conversations WHERE bot_id = $1 AND chat_id = $2 AND user_id = $3";
// The row is locked until the transaction ends: a merge by another replica waits for this one.
constexpr const char* kSelectDataForUpdate =
    "SELECT data FROM conversations WHERE bot_id = $1 AND chat_id = $2 AND user_id = $3 "
    "FOR UPDATE";
constexpr const char* kInsertEmpty =
    "INSERT INTO conversations (bot_id, chat_id, user_id) VALUES ($1, $2, $3) "
    "ON CONFLICT (bot_id, chat_id, user_id) DO NOTHING";
constexpr const char* kUpsertState =
    "INSERT INTO conversations (bot_id, chat_id, user_id, state) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (bot_id, chat_id, user_id) DO UPDATE SET state = excluded.state";
constexpr const char* kUpsertData =
    "INSERT INTO conversations (bot_id, chat_id, user_id, data) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (bot_id, chat_id, user_id) DO UPDATE SET data = excluded.data";

Params key_params(const StorageKey& key) {
  Params params;
  params.int64(key.bot_id).int64(key.chat_id).int64(key.user_id);
  return params;
}

boost::json::object read_data(Connection& connection, const char* sql, const StorageKey& key) {
  const Result result = connection.query(sql, key_params(key));
  if (result.rows() == 0) return {};
  boost::system::error_code parse_error;
  boost::json::value data = boost::json::parse(result.text_at(0, 0), parse_error);
  if (parse_error || !data.is_object()) {
    throw DatabaseError("database: the stored conversation data is not a JSON object");
  }
  return std::move(data.get_object());
}

void write_data(Connection& connection, const StorageKey& key, const boost::json::object& data) {
  connection.query(kUpsertData, key_params(key).text(boost::json::serialize(data)));
}

}  // namespace

boost::asio::awaitable<void> PostgresConversationStorage::set_state(
    StorageKey key, std::optional<std::string> state) {
  auto work = [key, state = std::move(state)](Connection& connection) {
    connection.query(kUpsertState, key_params(key).optional_text(state));
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::optional<std::string>> PostgresConversationStorage::get_state(
    StorageKey key) {
  auto work = [key](Connection& connection) -> std::optional<std::string> {
    const Result result = connection.query(kSelectState, key_params(key));
    if (result.rows() == 0) return std::nullopt;
    return result.optional_string_at(0, 0);
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresConversationStorage::set_data(StorageKey key,
                                                                   boost::json::object data) {
  auto work = [key, data = std::move(data)](Connection& connection) {
    write_data(connection, key, data);
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<boost::json::object> PostgresConversationStorage::get_data(StorageKey key) {
  auto work = [key](Connection& connection) { return read_data(connection, kSelectData, key); };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<boost::json::object> PostgresConversationStorage::update_data(
    StorageKey key, boost::json::object data) {
  // Read, merge and write in one transaction, the row locked from the read on (made first when
  // there is none, so that there is a row to lock): two merges of one conversation, on two
  // connections or two replicas, take turns instead of one losing the other's keys.
  auto work = [key, data = std::move(data)](Connection& connection) mutable {
    Transaction transaction(connection);
    connection.query(kInsertEmpty, key_params(key));
    boost::json::object stored = read_data(connection, kSelectDataForUpdate, key);
    for (auto& [name, value] : data) stored[name] = std::move(value);
    write_data(connection, key, stored);
    transaction.commit();
    return stored;
  };
  co_return co_await pool_->run(std::move(work));
}

}  // namespace host
