#pragma once

// The emulated Telegram, without I/O: users, private chats (and supergroups) and their messages, the queue of
// updates, the queries waiting for the bot's answer, the webhook setting and the request log.
// The server calls it from its one thread; nothing here blocks or waits.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "emulator/params.hpp"
#include "emulator/types.hpp"
#include "emulator/validation.hpp"
#include "star_ledger.hpp"

namespace emulator::detail {

struct BotIdentity {
  std::int64_t id = 0;
  std::string first_name;
  std::string username;
};

// The canonical spelling of a Bot API method the emulator serves ("sendmessage" ->
// "sendMessage"); nothing for others.
std::optional<std::string_view> canonical_method(std::string_view method);

struct QueuedUpdate {
  std::int64_t update_id = 0;
  std::string type;           // "message", "callback_query", ...; empty when not known
  std::int64_t chat_key = 0;  // updates with the same key are delivered one after another
  std::string json;
  std::size_t handed_out = 0;  // by getUpdates
};

struct WebhookConfig {
  std::string url;
  std::string secret_token;  // empty: no header
  std::size_t max_connections = 40;
};

struct PollRequest {
  std::size_t limit = 100;
  std::chrono::seconds timeout{0};
};

struct CallResult {
  boost::json::value result;
  std::optional<std::string> description;  // Telegram adds one to a few answers ("Webhook was set")
};

struct PreCheckoutAnswer {
  bool ok = false;
  std::string error_message;
  std::chrono::milliseconds latency{0};
};

struct PreCheckout {
  std::int64_t user_id = 0;
  std::int64_t message_id = 0;
  Invoice invoice;
  std::chrono::steady_clock::time_point sent_at;
  std::optional<PreCheckoutAnswer> answer;
};

struct CompletedPayment {
  std::int64_t message_id = 0;
  std::string telegram_payment_charge_id;
};

class World {
public:
  explicit World(BotIdentity bot, std::int64_t first_update_id = 1);

  // Called whenever an update joins the queue, and when the bot answers a pre-checkout query.
  std::function<void()> on_update_queued;
  std::function<void(const std::string& query_id)> on_pre_checkout_answered;

  // --- What users do. Misuse (an unknown user, a button that is not there, a text that is not
  // UTF-8) throws std::invalid_argument: it is the test's mistake, not the bot's.
  void add_user(User user);
  [[nodiscard]] bool has_user(std::int64_t user_id) const;
  std::int64_t user_sends_text(std::int64_t user_id, const std::string& text);
  std::int64_t user_sends_unreadable_text(std::int64_t user_id);
  std::int64_t user_sends_photo(std::int64_t user_id, const std::optional<std::string>& caption);
  std::string user_presses_button(std::int64_t user_id, std::int64_t message_id,
                                  const std::string& callback_data);
  // A supergroup (id negative) whose members are the bot and every user: its messages come from
  // the user who sends them, its buttons are pressed by any user.
  void add_group(std::int64_t group_id, std::string title);
  std::int64_t user_sends_text_in_group(std::int64_t group_id, std::int64_t user_id,
                                        const std::string& text);
  std::string user_presses_button_in_group(std::int64_t group_id, std::int64_t user_id,
                                           std::int64_t message_id,
                                           const std::string& callback_data);
  // Queues the pre_checkout_query of a payment of this invoice; returns the query's id.
  std::string user_starts_payment(std::int64_t user_id, std::int64_t message_id);
  [[nodiscard]] const PreCheckout* pre_checkout(const std::string& query_id) const;
  // An unanswered query times out: a late answer is refused from now on.
  void expire_pre_checkout(const std::string& query_id);
  // The payment of an approved query goes through: the Stars reach the bot's account and the
  // user's chat shows the successful_payment message, whose update is queued unless dropped.
  CompletedPayment complete_payment(const std::string& query_id,
                                    PaymentUpdate update = PaymentUpdate::delivered);
  // A refund made outside the bot (by Telegram's support, say): the same transaction and
  // refunded_payment message as refundStarPayment. A charge that cannot be refunded throws
  // std::invalid_argument.
  void refund_outside(std::int64_t user_id, const std::string& charge_id);
  void add_star_transaction(const std::string& json);
  void repeat_star_transaction_pages() { repeat_star_pages_ = true; }
  // A payment for an invoice the bot did not send as paid (a client that altered it): the Stars
  // reach the bot's account under a new charge id, which is returned, and the successful_payment
  // message carries the payment as given.
  std::string pay_altered_invoice(std::int64_t user_id, const SuccessfulPayment& paid,
                                  PaymentUpdate update);
  // Queues an update as given, with an update_id of the emulator's; throws
  // std::invalid_argument unless it is a JSON object.
  void inject_raw_update(const std::string& json);

  // --- What the bot does. Throws ApiException with Telegram's error. getUpdates goes through
  // begin_get_updates, because its waiting is the server's business.
  CallResult call(std::string_view method, const Params& params);
  PollRequest begin_get_updates(const Params& params);
  [[nodiscard]] bool has_pending_updates() const { return !pending_.empty(); }
  // The first `limit` unconfirmed updates as a JSON array, counted as handed out once more.
  std::string hand_out_updates(std::size_t limit);
  [[nodiscard]] DeliveryStats delivery_stats() const { return delivery_stats_; }
  // The chat a call of the bot is addressed to: its chat_id, or for answerCallbackQuery the
  // chat of the user who pressed; nothing for other methods or an unknown query.
  [[nodiscard]] std::optional<std::int64_t> addressed_chat(std::string_view method,
                                                           const Params& params) const;

  // --- Webhook delivery. The generation changes whenever the webhook is set anew or deleted,
  // which ends the deliveries started under an earlier one.
  [[nodiscard]] const std::optional<WebhookConfig>& webhook() const { return webhook_; }
  [[nodiscard]] std::uint64_t webhook_generation() const { return webhook_generation_; }
  // The oldest update of a chat that has no delivery in flight, now in flight.
  std::optional<QueuedUpdate> take_deliverable();
  void delivered(const QueuedUpdate& update, std::uint64_t generation);
  void delivery_failed(std::string error);

  // --- The request log.
  std::size_t record_request(std::string method, boost::json::object params, std::string via = {});
  void record_answer(std::size_t index, const std::optional<ApiError>& error);
  void record_dropped(std::size_t index);
  [[nodiscard]] const std::vector<RecordedRequest>& requests() const { return requests_; }

  // --- Inspection.
  [[nodiscard]] std::vector<Message> messages(std::int64_t chat_id) const;
  [[nodiscard]] std::optional<Message> message(std::int64_t chat_id, std::int64_t message_id) const;
  [[nodiscard]] std::optional<Message> last_bot_message(std::int64_t chat_id) const;
  // The first message the bot sent to the chat after `after_message_id`, deleted or not.
  [[nodiscard]] std::optional<Message> bot_message_after(std::int64_t chat_id,
                                                         std::int64_t after_message_id) const;
  [[nodiscard]] std::optional<CallbackAnswer> callback_answer(const std::string& query_id) const;
  // A message as the Bot API shows it.
  [[nodiscard]] boost::json::object message_json(const Message& message) const;

private:
  struct Chat {
    User user;  // of a private chat; a group's holds its id and title
    bool is_group = false;
    std::vector<Message> messages;  // message_id == index + 1
  };
  struct CallbackQuery {
    std::int64_t user_id = 0;
    std::optional<CallbackAnswer> answer;
  };

  [[nodiscard]] boost::json::object bot_json() const;
  [[nodiscard]] static boost::json::object user_json(const User& user);
  [[nodiscard]] static boost::json::object chat_json(const Chat& chat);

  Chat& user_chat(std::int64_t user_id);
  Chat& chat_of(const Params& params);  // the chat of chat_id, or Telegram's error
  Message* visible_message(Chat& chat, std::int64_t message_id);
  Message& append_message(Chat& chat, Sender sender);
  std::int64_t sends_text(Chat& chat, const User& from, const std::string& text);
  std::string presses_button(Chat& chat, const User& from, std::int64_t message_id,
                             const std::string& callback_data);
  Chat& group_chat(std::int64_t group_id);
  void queue_update(std::string_view type, std::int64_t chat_key, boost::json::object payload);
  [[nodiscard]] bool wanted(std::string_view type) const;
  std::string new_query_id();
  void store_allowed_updates(const Params& params);

  CallResult send_message(const Params& params);
  CallResult edit_message_text(const Params& params);
  CallResult delete_message(const Params& params);
  CallResult send_invoice(const Params& params);
  CallResult answer_pre_checkout_query(const Params& params);
  CallResult answer_callback_query(const Params& params);
  CallResult refund_star_payment(const Params& params);
  CallResult star_transactions(const Params& params) const;
  // Refunds the charge (ApiException when it cannot be) and announces it in the user's chat.
  void refund(std::int64_t user_id, const std::string& charge_id);
  CallResult set_webhook(const Params& params);
  CallResult delete_webhook(const Params& params);
  CallResult webhook_info() const;
  CallResult set_my_commands(const Params& params);

  BotIdentity bot_;
  std::map<std::int64_t, Chat> chats_;
  std::deque<QueuedUpdate> pending_;
  std::int64_t next_update_id_ = 1;
  DeliveryStats delivery_stats_;
  std::vector<std::string> allowed_updates_;  // empty: Telegram's default set
  std::map<std::string, CallbackQuery> callback_queries_;
  std::map<std::string, PreCheckout> pre_checkouts_;
  StarLedger stars_;
  // Listed by getStarTransactions after the ledger's own, as given.
  std::vector<boost::json::object> extra_star_transactions_;
  bool repeat_star_pages_ = false;  // every page is the first, filled up to its limit
  std::optional<WebhookConfig> webhook_;
  std::uint64_t webhook_generation_ = 0;
  std::set<std::int64_t> chats_in_flight_;
  std::optional<std::int64_t> last_delivery_error_date_;
  std::string last_delivery_error_;
  std::vector<RecordedRequest> requests_;
  boost::json::array commands_;  // the bot's default command menu, as setMyCommands left it
  std::mt19937_64 random_;
  std::uint64_t id_counter_ = 0;
};

}  // namespace emulator::detail
