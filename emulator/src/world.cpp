#include "world.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace emulator::detail {
namespace {

constexpr std::array<std::string_view, 15> kMethods{"getMe",
                                                    "getUpdates",
                                                    "sendMessage",
                                                    "editMessageText",
                                                    "deleteMessage",
                                                    "sendInvoice",
                                                    "answerPreCheckoutQuery",
                                                    "answerCallbackQuery",
                                                    "setWebhook",
                                                    "deleteWebhook",
                                                    "getWebhookInfo",
                                                    "refundStarPayment",
                                                    "getStarTransactions",
                                                    "getMyCommands",
                                                    "setMyCommands"};

// Update types Telegram leaves out unless allowed_updates names them.
constexpr std::array<std::string_view, 3> kOptInUpdates{"chat_member", "message_reaction",
                                                        "message_reaction_count"};

constexpr std::string_view kErrorMessageRequired =
    "Bad Request: parameter \"error_message\" is required";  // inferred

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string to_hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (auto it = hex.rbegin(); it != hex.rend(); ++it, value >>= 4) *it = kDigits[value & 0xF];
  return hex;
}

// Telegram's clients send UTF-8 only; a user's text that is not would make every getUpdates
// answer that carries it something no JSON parser reads.
void require_utf8(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) throw std::invalid_argument(std::string(what) + " is not UTF-8");
}

// The chat a raw update belongs to, for delivery order; 0 when it names none.
std::int64_t chat_key_of(const boost::json::object& update) {
  const auto id_at = [&](std::string_view type,
                         std::string_view holder) -> std::optional<std::int64_t> {
    const auto* payload = update.if_contains(type);
    if (payload == nullptr || !payload->is_object()) return std::nullopt;
    const auto* owner = payload->get_object().if_contains(holder);
    if (owner == nullptr || !owner->is_object()) return std::nullopt;
    const auto* id = owner->get_object().if_contains("id");
    if (id == nullptr || !id->is_int64()) return std::nullopt;
    return id->get_int64();
  };
  if (const auto chat = id_at("message", "chat")) return *chat;
  if (const auto user = id_at("callback_query", "from")) return *user;
  return id_at("pre_checkout_query", "from").value_or(0);
}

bool valid_secret_token(std::string_view token) {
  return token.size() <= kMaxSecretToken && std::ranges::all_of(token, [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '_' || c == '-';
         });
}

// An inline keyboard without buttons is no keyboard.
std::optional<ReplyMarkup> inline_markup(std::optional<ReplyMarkup> markup) {
  if (!markup || !markup->keyboard) return markup;
  const bool has_buttons =
      std::ranges::any_of(*markup->keyboard, [](const auto& row) { return !row.empty(); });
  return has_buttons ? markup : std::nullopt;
}

}  // namespace

std::optional<std::string_view> canonical_method(std::string_view method) {
  for (const auto known : kMethods) {
    if (equal_ignoring_case(known, method)) return known;
  }
  return std::nullopt;
}

World::World(BotIdentity bot, std::int64_t first_update_id)
    : bot_(std::move(bot)), next_update_id_(first_update_id), random_(std::random_device{}()) {}

// --- Users' side ---------------------------------------------------------------------------------

void World::add_user(User user) {
  if (user.id <= 0) throw std::invalid_argument("a user id must be positive");
  require_utf8(user.first_name, "the user's first name");
  require_utf8(user.username.value_or(""), "the user's username");
  require_utf8(user.language_code.value_or(""), "the user's language code");
  auto& chat = chats_[user.id];
  chat.user = std::move(user);
}

bool World::has_user(std::int64_t user_id) const {
  const auto it = chats_.find(user_id);
  return it != chats_.end() && !it->second.is_group;
}

void World::add_group(std::int64_t group_id, std::string title) {
  if (group_id >= 0) throw std::invalid_argument("a group id must be negative");
  require_utf8(title, "the group's title");
  auto& chat = chats_[group_id];
  chat.user = User{.id = group_id, .first_name = std::move(title)};
  chat.is_group = true;
}

World::Chat& World::group_chat(std::int64_t group_id) {
  const auto it = chats_.find(group_id);
  if (it == chats_.end() || !it->second.is_group) {
    throw std::invalid_argument("no group " + std::to_string(group_id) + "; add_group first");
  }
  return it->second;
}

std::int64_t World::user_sends_text_in_group(std::int64_t group_id, std::int64_t user_id,
                                             const std::string& text) {
  const User from = user_chat(user_id).user;
  return sends_text(group_chat(group_id), from, text);
}

std::string World::user_presses_button_in_group(std::int64_t group_id, std::int64_t user_id,
                                                std::int64_t message_id,
                                                const std::string& callback_data) {
  const User from = user_chat(user_id).user;
  return presses_button(group_chat(group_id), from, message_id, callback_data);
}

World::Chat& World::user_chat(std::int64_t user_id) {
  const auto it = chats_.find(user_id);
  if (it == chats_.end()) {
    throw std::invalid_argument("no user " + std::to_string(user_id) + "; add_user first");
  }
  return it->second;
}

Message& World::append_message(Chat& chat, Sender sender) {
  auto& message = chat.messages.emplace_back();
  message.message_id = static_cast<std::int64_t>(chat.messages.size());
  message.chat_id = chat.user.id;
  message.sender = sender;
  message.from_id = sender == Sender::bot ? bot_.id : chat.user.id;
  message.date = unix_now();
  return message;
}

std::int64_t World::user_sends_text(std::int64_t user_id, const std::string& text) {
  auto& chat = user_chat(user_id);
  return sends_text(chat, chat.user, text);
}

std::int64_t World::user_sends_unreadable_text(std::int64_t user_id) {
  // The text travels as the JSON escape of a lone UTF-16 surrogate, which a strict JSON parser
  // refuses: the text is put in only once the update's JSON is written.
  constexpr std::string_view kMark = "\"unreadable text\"";
  const std::int64_t message_id = user_sends_text(user_id, "unreadable text");
  std::string& json = pending_.back().json;
  if (const auto at = json.find(kMark); at != std::string::npos) {
    json.replace(at, kMark.size(), "\"\\ud800\"");
  }
  return message_id;
}

std::int64_t World::sends_text(Chat& chat, const User& from, const std::string& text) {
  require_utf8(text, "the text");
  auto& message = append_message(chat, Sender::user);
  message.from_id = from.id;
  message.text = text;
  message.sent_text = text;
  queue_update("message", chat.user.id, message_json(message));
  return message.message_id;
}

std::int64_t World::user_sends_photo(std::int64_t user_id,
                                     const std::optional<std::string>& caption) {
  require_utf8(caption.value_or(""), "the caption");
  auto& chat = user_chat(user_id);
  auto& message = append_message(chat, Sender::user);
  message.has_photo = true;
  auto payload = message_json(message);
  if (caption) payload["caption"] = *caption;
  queue_update("message", user_id, std::move(payload));
  return message.message_id;
}

std::string World::user_presses_button(std::int64_t user_id, std::int64_t message_id,
                                       const std::string& callback_data) {
  auto& chat = user_chat(user_id);
  return presses_button(chat, chat.user, message_id, callback_data);
}

std::string World::presses_button(Chat& chat, const User& from, std::int64_t message_id,
                                  const std::string& callback_data) {
  const Message* message = visible_message(chat, message_id);
  if (message == nullptr) {
    throw std::invalid_argument("no message " + std::to_string(message_id) + " in chat " +
                                std::to_string(chat.user.id));
  }
  if (message->find_callback_button(callback_data) == nullptr) {
    throw std::invalid_argument("message " + std::to_string(message_id) +
                                " has no button with callback data \"" + callback_data + "\"");
  }
  std::string id = new_query_id();
  callback_queries_[id] = CallbackQuery{from.id, std::nullopt};
  boost::json::object query{
      {"id", id},
      {"from", user_json(from)},
      {"message", message_json(*message)},
      {"chat_instance", std::to_string(chat.user.id * 7 + 1)},
      {"data", callback_data},
  };
  queue_update("callback_query", chat.user.id, std::move(query));
  return id;
}

std::string World::user_starts_payment(std::int64_t user_id, std::int64_t message_id) {
  auto& chat = user_chat(user_id);
  const Message* message = visible_message(chat, message_id);
  if (message == nullptr || !message->invoice) {
    throw std::invalid_argument("no invoice " + std::to_string(message_id) + " in chat " +
                                std::to_string(user_id));
  }
  if (message->paid) {
    throw std::invalid_argument("invoice " + std::to_string(message_id) + " is paid already");
  }
  std::string id = new_query_id();
  pre_checkouts_[id] = PreCheckout{user_id, message_id, *message->invoice,
                                   std::chrono::steady_clock::now(), std::nullopt};
  boost::json::object query{
      {"id", id},
      {"from", user_json(chat.user)},
      {"currency", message->invoice->currency},
      {"total_amount", message->invoice->total_amount},
      {"invoice_payload", message->invoice->payload},
  };
  queue_update("pre_checkout_query", user_id, std::move(query));
  return id;
}

const PreCheckout* World::pre_checkout(const std::string& query_id) const {
  const auto it = pre_checkouts_.find(query_id);
  return it == pre_checkouts_.end() ? nullptr : &it->second;
}

void World::expire_pre_checkout(const std::string& query_id) { pre_checkouts_.erase(query_id); }

CompletedPayment World::complete_payment(const std::string& query_id, PaymentUpdate update) {
  const auto it = pre_checkouts_.find(query_id);
  if (it == pre_checkouts_.end() || !it->second.answer || !it->second.answer->ok) {
    throw std::logic_error("payment " + query_id + " was not approved");
  }
  const PreCheckout query = it->second;
  pre_checkouts_.erase(it);

  auto& chat = user_chat(query.user_id);
  chat.messages[static_cast<std::size_t>(query.message_id - 1)].paid = true;
  auto& message = append_message(chat, Sender::user);
  // Unique across emulator runs too, since a bot's database may outlive one.
  message.successful_payment = SuccessfulPayment{
      .currency = query.invoice.currency,
      .total_amount = query.invoice.total_amount,
      .invoice_payload = query.invoice.payload,
      .telegram_payment_charge_id = "stxemu" + to_hex(random_()) + to_hex(++id_counter_),
      .provider_payment_charge_id = "",
  };
  const auto& paid = *message.successful_payment;
  stars_.record_payment(paid.telegram_payment_charge_id, query.user_id, paid.total_amount,
                        paid.invoice_payload, message.date);
  if (update == PaymentUpdate::delivered) {
    queue_update("message", query.user_id, message_json(message));
  }
  return CompletedPayment{message.message_id,
                          message.successful_payment->telegram_payment_charge_id};
}

std::string World::pay_altered_invoice(std::int64_t user_id, const SuccessfulPayment& paid,
                                       PaymentUpdate update) {
  auto& chat = user_chat(user_id);
  auto& message = append_message(chat, Sender::user);
  message.successful_payment = paid;
  std::string charge_id = "stxemu" + to_hex(random_()) + to_hex(++id_counter_);
  message.successful_payment->telegram_payment_charge_id = charge_id;
  stars_.record_payment(charge_id, user_id, paid.total_amount, paid.invoice_payload, message.date);
  if (update == PaymentUpdate::delivered) queue_update("message", user_id, message_json(message));
  return charge_id;
}

void World::refund_outside(std::int64_t user_id, const std::string& charge_id) {
  user_chat(user_id);
  try {
    refund(user_id, charge_id);
  } catch (const ApiException& refused) {
    throw std::invalid_argument("charge \"" + charge_id + "\" of user " + std::to_string(user_id) +
                                " cannot be refunded: " + refused.error().description);
  }
}

void World::refund(std::int64_t user_id, const std::string& charge_id) {
  auto& chat = user_chat(user_id);
  const std::int64_t now = unix_now();
  const StarCharge& charge = stars_.refund(user_id, charge_id, now);
  // The refund is a service message in the user's chat, sent to the bot like a payment.
  auto& message = append_message(chat, Sender::user);
  message.refunded_payment = RefundedPayment{
      .currency = "XTR",
      .total_amount = charge.amount,
      .invoice_payload = charge.invoice_payload,
      .telegram_payment_charge_id = charge_id,
  };
  queue_update("message", user_id, message_json(message));
}

void World::inject_raw_update(const std::string& json) {
  boost::system::error_code parse_error;
  boost::json::value parsed = boost::json::parse(json, parse_error);
  if (parse_error || !parsed.is_object()) {
    throw std::invalid_argument("a raw update must be a JSON object: " + json);
  }
  boost::json::object update = std::move(parsed.as_object());
  update.erase("update_id");
  std::string type;
  if (!update.empty()) type = std::string(update.begin()->key());

  QueuedUpdate queued{next_update_id_++, type, chat_key_of(update), {}};
  boost::json::object numbered{{"update_id", queued.update_id}};
  for (auto& [key, value] : update) numbered[key] = std::move(value);
  queued.json = boost::json::serialize(numbered);
  pending_.push_back(std::move(queued));
  if (on_update_queued) on_update_queued();
}

void World::queue_update(std::string_view type, std::int64_t chat_key,
                         boost::json::object payload) {
  if (!wanted(type)) return;
  QueuedUpdate queued{next_update_id_++, std::string(type), chat_key, {}};
  boost::json::object update{{"update_id", queued.update_id}};
  update[type] = std::move(payload);
  queued.json = boost::json::serialize(update);
  pending_.push_back(std::move(queued));
  if (on_update_queued) on_update_queued();
}

bool World::wanted(std::string_view type) const {
  if (allowed_updates_.empty())
    return std::ranges::find(kOptInUpdates, type) == kOptInUpdates.end();
  return std::ranges::find(allowed_updates_, type) != allowed_updates_.end();
}

std::string World::new_query_id() {
  // Telegram's query ids are decimal numbers written as text.
  return std::to_string((random_() >> 2) + ++id_counter_);
}

// --- The bot's side ------------------------------------------------------------------------------

CallResult World::call(std::string_view method, const Params& params) {
  if (method == "getMe") return {bot_json(), std::nullopt};
  if (method == "sendMessage") return send_message(params);
  if (method == "editMessageText") return edit_message_text(params);
  if (method == "deleteMessage") return delete_message(params);
  if (method == "sendInvoice") return send_invoice(params);
  if (method == "answerPreCheckoutQuery") return answer_pre_checkout_query(params);
  if (method == "answerCallbackQuery") return answer_callback_query(params);
  if (method == "setWebhook") return set_webhook(params);
  if (method == "deleteWebhook") return delete_webhook(params);
  if (method == "getWebhookInfo") return webhook_info();
  if (method == "refundStarPayment") return refund_star_payment(params);
  if (method == "getStarTransactions") return star_transactions(params);
  if (method == "getMyCommands") return {commands_, std::nullopt};
  if (method == "setMyCommands") return set_my_commands(params);
  throw ApiException(404, std::string(texts::kMethodNotFound));
}

PollRequest World::begin_get_updates(const Params& params) {
  if (webhook_) throw ApiException(409, std::string(texts::kWebhookActive));
  if (const auto offset = params.integer("offset"); offset && *offset > 0) {
    while (!pending_.empty() && pending_.front().update_id < *offset) pending_.pop_front();
  } else if (offset && *offset < 0) {
    // Negated as unsigned: the most negative offset has no signed opposite.
    const std::uint64_t keep = 0 - static_cast<std::uint64_t>(*offset);
    while (pending_.size() > keep) pending_.pop_front();
  }
  store_allowed_updates(params);
  PollRequest poll;
  poll.limit = static_cast<std::size_t>(
      std::clamp<std::int64_t>(params.integer("limit").value_or(100), 1, 100));
  poll.timeout =
      std::chrono::seconds(std::clamp<std::int64_t>(params.integer("timeout").value_or(0), 0, 50));
  return poll;
}

void World::store_allowed_updates(const Params& params) {
  const auto allowed = params.json("allowed_updates", "Bad Request: can't parse allowed updates");
  if (!allowed || !allowed->is_array()) return;
  allowed_updates_.clear();
  for (const auto& type : allowed->get_array()) {
    if (type.is_string()) allowed_updates_.emplace_back(type.get_string());
  }
}

std::string World::hand_out_updates(std::size_t limit) {
  std::string json = "[";
  for (std::size_t i = 0; i < pending_.size() && i < limit; ++i) {
    auto& update = pending_[i];
    if (i > 0) json += ',';
    json += update.json;
    if (update.handed_out++ == 0) ++delivery_stats_.updates;
    ++delivery_stats_.deliveries;
  }
  return json + "]";
}

std::optional<std::int64_t> World::addressed_chat(std::string_view method,
                                                  const Params& params) const {
  if (method == "answerCallbackQuery") {
    const auto it = callback_queries_.find(params.string("callback_query_id").value_or(""));
    if (it == callback_queries_.end()) return std::nullopt;
    return it->second.user_id;
  }
  if (method == "sendMessage" || method == "editMessageText" || method == "deleteMessage" ||
      method == "sendInvoice") {
    return params.integer("chat_id");
  }
  return std::nullopt;
}

World::Chat& World::chat_of(const Params& params) {
  const auto chat_id = params.string("chat_id");
  if (!chat_id || chat_id->empty()) fail(texts::kChatIdEmpty);
  const auto it = chats_.find(params.integer("chat_id").value_or(0));
  if (it == chats_.end()) fail(texts::kChatNotFound);
  return it->second;
}

Message* World::visible_message(Chat& chat, std::int64_t message_id) {
  if (message_id < 1 || message_id > static_cast<std::int64_t>(chat.messages.size()))
    return nullptr;
  auto& message = chat.messages[static_cast<std::size_t>(message_id - 1)];
  return message.deleted ? nullptr : &message;
}

CallResult World::send_message(const Params& params) {
  if (!params.has("chat_id")) fail(texts::kChatIdEmpty);
  std::string shown = checked_message_text(params);
  const auto markup = inline_markup(checked_reply_markup(params));
  auto& chat = chat_of(params);

  auto& message = append_message(chat, Sender::bot);
  message.text = std::move(shown);
  message.sent_text = params.string("text");
  message.parse_mode = params.string("parse_mode");
  if (markup) {
    message.keyboard = markup->keyboard;
    message.reply_markup = markup->json;
  }
  return {message_json(message), std::nullopt};
}

CallResult World::edit_message_text(const Params& params) {
  if (params.has("inline_message_id")) fail(texts::kMessageToEditNotFound);
  if (!params.has("chat_id")) fail(texts::kChatIdEmpty);
  const std::int64_t message_id = params.integer("message_id").value_or(0);
  if (message_id == 0) fail(texts::kMessageIdMissing);
  std::string shown = checked_message_text(params);
  const auto markup = inline_markup(checked_reply_markup(params));
  if (markup && !markup->keyboard) fail(texts::kReplyMarkupUnparsable);
  auto& chat = chat_of(params);

  Message* message = visible_message(chat, message_id);
  if (message == nullptr) fail(texts::kMessageToEditNotFound);
  if (message->sender != Sender::bot) fail(texts::kMessageCantBeEdited);
  if (!message->text) fail(texts::kNoTextToEdit);
  const auto sent_text = params.string("text");
  const std::optional<std::string> new_markup =
      markup ? std::optional<std::string>(markup->json) : std::nullopt;
  if (shown == message->text && sent_text == message->sent_text &&
      new_markup == message->reply_markup) {
    fail(texts::kMessageNotModified);
  }
  message->text = std::move(shown);
  message->sent_text = sent_text;
  message->parse_mode = params.string("parse_mode");
  message->keyboard = markup ? markup->keyboard : std::nullopt;
  message->reply_markup = new_markup;
  message->edit_date = unix_now();
  return {message_json(*message), std::nullopt};
}

CallResult World::delete_message(const Params& params) {
  if (!params.has("chat_id")) fail(texts::kChatIdEmpty);
  const std::int64_t message_id = params.integer("message_id").value_or(0);
  if (message_id == 0) fail(texts::kMessageIdMissing);
  auto& chat = chat_of(params);
  Message* message = visible_message(chat, message_id);
  if (message == nullptr) fail(texts::kMessageToDeleteNotFound);
  message->deleted = true;
  return {true, std::nullopt};
}

CallResult World::send_invoice(const Params& params) {
  if (!params.has("chat_id")) fail(texts::kChatIdEmpty);
  Invoice invoice = checked_invoice(params);
  const auto markup = inline_markup(checked_reply_markup(params));
  if (markup && !markup->keyboard) fail(texts::kButtonPayInvalid);
  if (markup) require_pay_button_first(*markup->keyboard);
  auto& chat = chat_of(params);

  auto& message = append_message(chat, Sender::bot);
  message.invoice = std::move(invoice);
  if (markup) {
    message.keyboard = markup->keyboard;
    message.reply_markup = markup->json;
  }
  return {message_json(message), std::nullopt};
}

CallResult World::answer_pre_checkout_query(const Params& params) {
  const std::string id = params.string("pre_checkout_query_id").value_or("");
  const bool ok = params.boolean("ok").value_or(false);
  const std::string error_message = params.string("error_message").value_or("");
  if (!ok && error_message.empty()) fail(kErrorMessageRequired);
  const auto it = pre_checkouts_.find(id);
  if (it == pre_checkouts_.end() || it->second.answer) fail(texts::kQueryTooOld);
  it->second.answer = PreCheckoutAnswer{ok, ok ? std::string{} : error_message,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - it->second.sent_at)};
  if (on_pre_checkout_answered) on_pre_checkout_answered(id);
  return {true, std::nullopt};
}

CallResult World::answer_callback_query(const Params& params) {
  const auto it = callback_queries_.find(params.string("callback_query_id").value_or(""));
  if (it == callback_queries_.end() || it->second.answer) fail(texts::kQueryTooOld);
  CallbackAnswer answer{params.string("text"), params.boolean("show_alert").value_or(false),
                        params.string("url")};
  if (answer.text && utf16_length(*answer.text) > kMaxCallbackAnswer) {
    fail(texts::kCallbackAnswerTooLong);
  }
  it->second.answer = std::move(answer);
  return {true, std::nullopt};
}

CallResult World::refund_star_payment(const Params& params) {
  const std::int64_t user_id = params.integer("user_id").value_or(0);
  if (user_id <= 0) fail(texts::kInvalidUserId);
  if (!chats_.contains(user_id)) fail(texts::kUserIdInvalid);
  refund(user_id, params.string("telegram_payment_charge_id").value_or(""));
  return {true, std::nullopt};
}

void World::add_star_transaction(const std::string& json) {
  boost::system::error_code parse_error;
  boost::json::value parsed = boost::json::parse(json, parse_error);
  if (parse_error || !parsed.is_object()) {
    throw std::invalid_argument("a Star transaction must be a JSON object: " + json);
  }
  extra_star_transactions_.push_back(std::move(parsed.as_object()));
}

CallResult World::star_transactions(const Params& params) const {
  // Out-of-range values are brought into range rather than refused, as for getUpdates.
  const auto offset =
      static_cast<std::size_t>(std::max<std::int64_t>(params.integer("offset").value_or(0), 0));
  const auto limit = static_cast<std::size_t>(
      std::clamp<std::int64_t>(params.integer("limit").value_or(100), 1, 100));
  boost::json::array transactions;
  for (const auto& transaction : stars_.page(0, std::numeric_limits<std::size_t>::max())) {
    boost::json::object partner{
        {"type", "user"},
        {"transaction_type", "invoice_payment"},
        {"user", user_json(chats_.at(transaction.user_id).user)},
        {"invoice_payload", transaction.invoice_payload},
    };
    transactions.push_back(boost::json::object{
        {"id", transaction.id},
        {"amount", transaction.amount},
        {"date", transaction.date},
        {transaction.incoming ? "source" : "receiver", std::move(partner)},
    });
  }
  for (const auto& extra : extra_star_transactions_) transactions.push_back(extra);
  boost::json::array page;
  if (repeat_star_pages_) {
    // A server that never ends: the first transactions again, as a full page, whatever the offset.
    for (std::size_t i = 0; !transactions.empty() && page.size() < limit; ++i) {
      page.push_back(transactions[i % transactions.size()]);
    }
  } else {
    for (std::size_t i = offset; i < transactions.size() && page.size() < limit; ++i) {
      page.push_back(transactions[i]);
    }
  }
  return {boost::json::object{{"transactions", std::move(page)}}, std::nullopt};
}

CallResult World::set_webhook(const Params& params) {
  const std::string url = params.string("url").value_or("");
  if (url.empty()) return delete_webhook(params);
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->host().empty()) fail(texts::kWebhookUrlInvalid);
  if (parsed->scheme() == "https") fail(texts::kWebhookHttpsOnly);
  if (parsed->scheme() != "http") fail(texts::kWebhookUrlInvalid);
  WebhookConfig config{url, params.string("secret_token").value_or(""), 40};
  if (!valid_secret_token(config.secret_token)) fail(texts::kSecretTokenInvalid);
  config.max_connections = static_cast<std::size_t>(
      std::clamp<std::int64_t>(params.integer("max_connections").value_or(40), 1, 100));
  store_allowed_updates(params);
  if (params.boolean("drop_pending_updates").value_or(false)) pending_.clear();

  const bool unchanged = webhook_ && webhook_->url == config.url &&
                         webhook_->secret_token == config.secret_token &&
                         webhook_->max_connections == config.max_connections;
  if (unchanged) return {true, "Webhook is already set"};
  webhook_ = std::move(config);
  ++webhook_generation_;
  chats_in_flight_.clear();
  last_delivery_error_date_.reset();
  last_delivery_error_.clear();
  return {true, "Webhook was set"};
}

CallResult World::delete_webhook(const Params& params) {
  if (params.boolean("drop_pending_updates").value_or(false)) pending_.clear();
  if (!webhook_) return {true, "Webhook is already deleted"};
  webhook_.reset();
  ++webhook_generation_;
  chats_in_flight_.clear();
  return {true, "Webhook was deleted"};
}

// The default menu only: a scope or a language (which would keep a menu of their own) is not
// emulated and is refused rather than silently mixed into the default one.
CallResult World::set_my_commands(const Params& params) {
  if (params.has("scope") || params.has("language_code")) fail(texts::kCommandScopeNotEmulated);
  const auto commands = params.json("commands", texts::kCommandsUnparsable);
  if (!commands) fail(texts::kCommandsMissing);
  if (!commands->is_array()) fail(texts::kCommandsUnparsable);
  boost::json::array stored;
  for (const auto& entry : commands->get_array()) {
    const auto* fields = entry.if_object();
    if (fields == nullptr) fail(texts::kCommandsUnparsable);
    const auto* command = fields->if_contains("command");
    const auto* description = fields->if_contains("description");
    if (command == nullptr || !command->is_string() || !valid_bot_command(command->get_string())) {
      fail(texts::kBotCommandInvalid);
    }
    if (description == nullptr || !description->is_string() ||
        !valid_command_description(description->get_string())) {
      fail(texts::kCommandDescriptionInvalid);
    }
    stored.emplace_back(boost::json::object{{"command", *command}, {"description", *description}});
  }
  if (stored.size() > 100) fail(texts::kTooManyCommands);
  commands_ = std::move(stored);
  return {true, std::nullopt};
}

CallResult World::webhook_info() const {
  boost::json::object info{
      {"url", webhook_ ? webhook_->url : std::string{}},
      {"has_custom_certificate", false},
      {"pending_update_count", pending_.size()},
  };
  if (webhook_) {
    info["max_connections"] = webhook_->max_connections;
    if (!allowed_updates_.empty()) {
      boost::json::array allowed;
      for (const auto& type : allowed_updates_) allowed.emplace_back(type);
      info["allowed_updates"] = std::move(allowed);
    }
  }
  if (last_delivery_error_date_) {
    info["last_error_date"] = *last_delivery_error_date_;
    info["last_error_message"] = last_delivery_error_;
  }
  return {std::move(info), std::nullopt};
}

// --- Webhook delivery ----------------------------------------------------------------------------

std::optional<QueuedUpdate> World::take_deliverable() {
  if (!webhook_) return std::nullopt;
  for (const auto& update : pending_) {
    if (chats_in_flight_.insert(update.chat_key).second) return update;
  }
  return std::nullopt;
}

void World::delivered(const QueuedUpdate& update, std::uint64_t generation) {
  if (generation != webhook_generation_) return;
  std::erase_if(pending_, [&](const auto& queued) { return queued.update_id == update.update_id; });
  chats_in_flight_.erase(update.chat_key);
}

void World::delivery_failed(std::string error) {
  last_delivery_error_date_ = unix_now();
  last_delivery_error_ = std::move(error);
}

// --- Request log ---------------------------------------------------------------------------------

std::size_t World::record_request(std::string method, boost::json::object params, std::string via) {
  requests_.push_back(RecordedRequest{
      .method = std::move(method), .params = std::move(params), .via = std::move(via)});
  return requests_.size() - 1;
}

void World::record_answer(std::size_t index, const std::optional<ApiError>& error) {
  auto& request = requests_.at(index);
  request.answered = true;
  if (error) {
    request.error_code = error->error_code;
    request.description = error->description;
  }
}

void World::record_dropped(std::size_t index) { requests_.at(index).dropped = true; }

// --- Inspection ----------------------------------------------------------------------------------

std::vector<Message> World::messages(std::int64_t chat_id) const {
  std::vector<Message> visible;
  if (const auto it = chats_.find(chat_id); it != chats_.end()) {
    std::ranges::copy_if(it->second.messages, std::back_inserter(visible),
                         [](const Message& message) { return !message.deleted; });
  }
  return visible;
}

std::optional<Message> World::message(std::int64_t chat_id, std::int64_t message_id) const {
  const auto it = chats_.find(chat_id);
  if (it == chats_.end() || message_id < 1 ||
      message_id > static_cast<std::int64_t>(it->second.messages.size())) {
    return std::nullopt;
  }
  return it->second.messages[static_cast<std::size_t>(message_id - 1)];
}

std::optional<Message> World::last_bot_message(std::int64_t chat_id) const {
  const auto it = chats_.find(chat_id);
  if (it == chats_.end()) return std::nullopt;
  const auto& messages = it->second.messages;
  const auto found = std::find_if(messages.rbegin(), messages.rend(), [](const Message& message) {
    return message.sender == Sender::bot && !message.deleted;
  });
  return found == messages.rend() ? std::nullopt : std::optional<Message>(*found);
}

std::optional<Message> World::bot_message_after(std::int64_t chat_id,
                                                std::int64_t after_message_id) const {
  const auto it = chats_.find(chat_id);
  if (it == chats_.end()) return std::nullopt;
  for (const auto& message : it->second.messages) {
    if (message.message_id > after_message_id && message.sender == Sender::bot) return message;
  }
  return std::nullopt;
}

std::optional<CallbackAnswer> World::callback_answer(const std::string& query_id) const {
  const auto it = callback_queries_.find(query_id);
  return it == callback_queries_.end() ? std::nullopt : it->second.answer;
}

boost::json::object World::bot_json() const {
  return boost::json::object{
      {"id", bot_.id},
      {"is_bot", true},
      {"first_name", bot_.first_name},
      {"username", bot_.username},
      {"can_join_groups", true},
      {"can_read_all_group_messages", false},
      {"supports_inline_queries", false},
  };
}

boost::json::object World::user_json(const User& user) {
  boost::json::object json{{"id", user.id}, {"is_bot", false}, {"first_name", user.first_name}};
  if (user.username) json["username"] = *user.username;
  if (user.language_code) json["language_code"] = *user.language_code;
  return json;
}

boost::json::object World::chat_json(const Chat& chat) {
  const User& user = chat.user;
  if (chat.is_group) return {{"id", user.id}, {"type", "supergroup"}, {"title", user.first_name}};
  boost::json::object json{{"id", user.id}, {"type", "private"}, {"first_name", user.first_name}};
  if (user.username) json["username"] = *user.username;
  return json;
}

boost::json::object World::message_json(const Message& message) const {
  const Chat& chat = chats_.at(message.chat_id);
  // In a private chat the user is the chat; in a group, the member who sent it.
  const auto sender = [&] {
    if (message.sender == Sender::bot) return bot_json();
    return user_json(chat.is_group ? chats_.at(message.from_id).user : chat.user);
  };
  boost::json::object json{
      {"message_id", message.message_id},
      {"from", sender()},
      {"chat", chat_json(chat)},
      {"date", message.date},
  };
  if (message.edit_date) json["edit_date"] = *message.edit_date;
  if (message.text) {
    json["text"] = *message.text;
    // Clients mark a leading command so that bots can tell it from text.
    if (message.sender == Sender::user && message.text->starts_with('/')) {
      const auto command = message.text->substr(0, message.text->find_first_of(" \n\t"));
      json["entities"] = boost::json::array{boost::json::object{
          {"type", "bot_command"}, {"offset", 0}, {"length", utf16_length(command)}}};
    }
  }
  if (message.has_photo) {
    json["photo"] = boost::json::array{
        boost::json::object{{"file_id", "emu-photo-" + std::to_string(message.chat_id) + "-" +
                                            std::to_string(message.message_id)},
                            {"file_unique_id", "emu" + std::to_string(message.message_id)},
                            {"width", 90},
                            {"height", 90},
                            {"file_size", 1024}}};
  }
  if (message.invoice) {
    json["invoice"] = boost::json::object{
        {"title", message.invoice->title},
        {"description", message.invoice->description},
        {"start_parameter", ""},
        {"currency", message.invoice->currency},
        {"total_amount", message.invoice->total_amount},
    };
  }
  if (message.successful_payment) {
    const auto& payment = *message.successful_payment;
    json["successful_payment"] = boost::json::object{
        {"currency", payment.currency},
        {"total_amount", payment.total_amount},
        {"invoice_payload", payment.invoice_payload},
        {"telegram_payment_charge_id", payment.telegram_payment_charge_id},
        {"provider_payment_charge_id", payment.provider_payment_charge_id},
    };
  }
  if (message.refunded_payment) {
    const auto& refunded = *message.refunded_payment;
    json["refunded_payment"] = boost::json::object{
        {"currency", refunded.currency},
        {"total_amount", refunded.total_amount},
        {"invoice_payload", refunded.invoice_payload},
        {"telegram_payment_charge_id", refunded.telegram_payment_charge_id},
    };
  }
  if (message.keyboard && message.reply_markup) {
    json["reply_markup"] = boost::json::parse(*message.reply_markup);
  }
  return json;
}

}  // namespace emulator::detail
