#pragma once

// A loopback Bot API server for tests and a terminal sandbox: the bot talks HTTP (or HTTPS) to
// it as it would to api.telegram.org, and the test plays the users (send_text, press_button,
// pay_invoice) and inspects the chats and the requests.
//
// The server runs on a thread of its own. Every public call is carried out on that thread and
// waits for the outcome, so the calls are safe from any thread but that one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/certificate.hpp"
#include "emulator/types.hpp"

namespace emulator {

struct EmulatorOptions {
  std::string token = "123456:TEST-TOKEN";
  unsigned short port = 0;  // 0: a free port chosen by the system
  std::string address = "127.0.0.1";
  std::int64_t bot_user_id = 123456;
  std::string bot_first_name = "Stars Test Bot";
  std::string bot_username = "stars_test_bot";
  // The id of the first update; Telegram's ids grow across the bot's life, so a bot started
  // again on the same database must not see an id it has handled before.
  std::int64_t first_update_id = 1;
  // How long a payment waits for answerPreCheckoutQuery; Telegram allows 10 seconds.
  std::chrono::milliseconds pre_checkout_timeout{10'000};
  // Webhook retries: the first after this delay, each later one twice as late, up to the cap.
  std::chrono::milliseconds webhook_retry_delay{100};
  std::chrono::milliseconds webhook_max_retry_delay{2'000};
  std::chrono::milliseconds webhook_request_timeout{10'000};
  // The network's round trip: every Bot API call is carried out when it arrives and answered
  // this much later, other calls going on meanwhile. A long poll pays it once, after its wait.
  std::chrono::milliseconds latency{0};
  // Play Telegram's test environment, where a bot made there is reached at
  // /bot<token>/test/METHOD: the token is refused at /bot<token>/METHOD, as Telegram's production
  // servers refuse a test token. Without it, the other way round.
  bool test_environment = false;
  // Serve the JSON control API under /control/ (the bot-api-emulator program turns it on).
  bool control_api = false;
  // Serve HTTPS (and only HTTPS) with this certificate and key, in PEM. Given empty, a
  // throw-away self-signed certificate for `address` is made when the emulator is created;
  // options().tls or certificate_pem() then hold it, for the client to trust.
  std::optional<PemCertificate> tls;
};

class Emulator {
public:
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds and starts serving; throws std::system_error when the address cannot be bound.
  void start();
  // Closes every connection, ends long polls and deliveries, and joins the server thread.
  void stop();

  [[nodiscard]] unsigned short port() const;
  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:PORT", or https:// with tls
  [[nodiscard]] std::string api_url() const;   // base_url() + "/bot" + token (+ "/test")
  [[nodiscard]] const EmulatorOptions& options() const;
  // The certificate HTTPS is served with, in PEM; empty when serving plain HTTP.
  [[nodiscard]] std::string certificate_pem() const;

  // --- Users. A user must be added before acting; a call that names a missing user, message
  // or button, or gives a text that is not UTF-8, throws std::invalid_argument.
  void add_user(User user);
  std::int64_t send_text(std::int64_t user_id, std::string text);  // returns the message id
  std::int64_t send_photo(std::int64_t user_id, std::optional<std::string> caption = std::nullopt);
  // A text whose JSON carries the escape of a lone UTF-16 surrogate ("\ud800"), as a client may
  // send: a strict JSON parser refuses every getUpdates answer that carries it.
  std::int64_t send_unreadable_text(std::int64_t user_id);
  // Presses the button with this callback data on a message of the user's chat; returns the
  // callback query's id.
  std::string press_button(std::int64_t user_id, std::int64_t message_id,
                           std::string callback_data);
  // A supergroup (id negative) with the bot and every user in it; a user sends and presses there
  // as in their private chat, and messages(group_id) shows it.
  void add_group(std::int64_t group_id, std::string title);
  std::int64_t send_group_text(std::int64_t group_id, std::int64_t user_id, std::string text);
  std::string press_group_button(std::int64_t group_id, std::int64_t user_id,
                                 std::int64_t message_id, std::string callback_data);
  // Pays an invoice: sends the pre_checkout_query, waits up to pre_checkout_timeout for the
  // bot's answer and, if it approves, sends the successful_payment message. With
  // PaymentUpdate::dropped the payment goes through (getStarTransactions lists it) but its
  // update never reaches the bot, as when Telegram gave up on a bot that was down for a day.
  PaymentResult pay_invoice(std::int64_t user_id, std::int64_t message_id,
                            PaymentUpdate update = PaymentUpdate::delivered);
  // A refund made outside the bot, by Telegram's support say: the Stars go back to the user,
  // getStarTransactions lists the refund and the bot gets the refunded_payment message, as
  // after refundStarPayment. A charge that is unknown, another user's or refunded already
  // throws std::invalid_argument.
  void refund_outside(std::int64_t user_id, std::string telegram_payment_charge_id);
  // A StarTransaction (a JSON object, taken as given) that getStarTransactions lists after the
  // payments and refunds, for transactions the bot must not take for its own payments.
  void add_star_transaction(std::string json);
  // From now on every getStarTransactions answer is the first transactions again, as a full page,
  // whatever its offset: a server whose pages never end.
  void repeat_star_transaction_pages();
  // A payment Telegram took for an invoice the bot did not send as paid (a client that altered
  // its payload or currency): getStarTransactions lists it, and unless dropped the bot gets the
  // successful_payment message as given. Returns its charge id.
  std::string pay_altered_invoice(std::int64_t user_id, std::string invoice_payload,
                                  std::int64_t total_amount, std::string currency = "XTR",
                                  PaymentUpdate update = PaymentUpdate::delivered);
  // Queues an update as given (a JSON object; its update_id is replaced by the emulator's), for
  // updates the bot must cope with or skip.
  void inject_raw_update(std::string json);

  // --- Inspection.
  [[nodiscard]] std::vector<Message> messages(std::int64_t chat_id) const;  // not deleted ones
  [[nodiscard]] std::optional<Message> message(std::int64_t chat_id, std::int64_t message_id) const;
  [[nodiscard]] std::optional<Message> last_bot_message(std::int64_t chat_id) const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method) const;
  [[nodiscard]] std::optional<CallbackAnswer> callback_answer(const std::string& query_id) const;

  // Waits until `predicate` holds, re-checking whenever the emulator's state changes and every
  // 20 ms besides (for a predicate on the bot's own state); false after `timeout`. The predicate
  // may call the emulator.
  bool wait_for(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The next message the bot sends to the chat that this call has not returned before.
  std::optional<Message> wait_for_bot_message(
      std::int64_t chat_id, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // --- Failure injection, per method (case-insensitive). The next `times` calls of the method
  // get this error instead of being carried out; a 429 carries retry_after (taken from a
  // description "... retry after S" when not given).
  void fail_next(std::string method, int error_code, std::string description, int times = 1,
                 std::optional<int> retry_after = std::nullopt);
  // The next `times` calls of the method are read and then the connection is closed without
  // an answer, and without carrying them out.
  void drop_connection_next(std::string method, int times = 1);

  // --- Slow chats, as under Telegram's flood control or in a slow data centre. Every later
  // sendMessage, editMessageText, deleteMessage and sendInvoice to these chats, and
  // answerCallbackQuery for a query of these users, waits `hold` before it is carried out (and
  // then pays the round trip); calls for other chats are not delayed. A zero hold ends the
  // holding of these chats; calls already waiting keep their wait.
  void hold_chats(std::vector<std::int64_t> chat_ids, std::chrono::milliseconds hold);
  // The calls being held now.
  [[nodiscard]] std::size_t held_calls() const;

  // The next `times` getUpdates answers that carry at least one update come with a body that is
  // not JSON, though each update's "update_id": N can still be found in it by a text scan. The
  // updates count as handed out and stay unconfirmed, as after any answer.
  void corrupt_next_updates_body(int times = 1);
  // How often getUpdates has handed updates out so far.
  [[nodiscard]] DeliveryStats delivery_stats() const;
  // Whether an update waits to be handed out or for the bot to confirm it (by a later offset).
  [[nodiscard]] bool has_unconfirmed_updates() const;
  // Connections accepted so far (a client that keeps its connections alive opens few), and Bot
  // API requests received: what requests().size() counts, without copying them.
  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t requests_received() const;

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
