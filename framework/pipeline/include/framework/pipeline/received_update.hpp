#pragma once

// What a source makes of what it received, before the runner stores and schedules it. Plain
// functions without I/O, shared by long polling and the webhook.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/types.hpp"

namespace framework::pipeline {

struct ReceivedUpdate {
  std::int64_t update_id = 0;
  std::optional<std::int64_t> chat;
  std::string raw;                      // the update's JSON, as it will be stored
  std::optional<types::Update> update;  // none: it could not be read as an update
  std::optional<std::string> unreadable_reason;
};

// An update as Telegram sent it. None when it has no usable update_id, since nothing else
// identifies it; one that has an id but cannot be read otherwise is kept as unreadable.
// `text` is the update's JSON as it came, when the source has it on its own (a webhook request's
// body), so that it is stored without being written out again.
std::optional<ReceivedUpdate> read_received(const boost::json::value& raw,
                                            std::optional<std::string_view> text = std::nullopt);

// A whole body that could not be parsed (a getUpdates answer or a webhook request), kept under
// the highest update id found in it. None when no update id can be found.
std::optional<ReceivedUpdate> unreadable_body(std::string_view body, std::string_view reason);

// The update ids that a body which cannot be parsed as a whole still shows: every integer that
// follows the key "update_id". Inside a JSON string the key's quotes are escaped, so text a user
// typed cannot pass for one.
std::vector<std::int64_t> find_update_ids(std::string_view body);

// The update's kind as Telegram names its field: "message", "callback_query",
// "pre_checkout_query", or "other" for one the bot does not read.
std::string_view update_kind(const types::Update& update);

// A short account of an update for the log: who, what, and for a payment the amount and the
// charge id.
std::string describe(const types::Update& update);

}  // namespace framework::pipeline
