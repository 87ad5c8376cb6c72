#pragma once

// What the sandbox's page shows and does, as JSON: the chats of several users with the bot, as
// the emulator has them, and the operator's view of the bot's database. The HTTP side is
// web_server.hpp.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "app/settings.hpp"
#include "emulator/emulator.hpp"

namespace app::sandbox {

struct WebUser {
  std::int64_t id = 0;
  std::string name;
};

// A failure the person caused (an unknown user, a message gone): answered 400 with its text,
// which the page shows; the page's own ones are in Russian, as the page is.
class WebRequestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class WebChats {
public:
  WebChats(emulator::Emulator& emulator, const Settings& settings, std::vector<WebUser> users);

  // The user's chat: {"messages": [...]} in the order sent, each with its id, "from" ("bot" or
  // "user"), "edited", and what it shows ("text", "invoice" with "paid", "buttons", "photo",
  // "payment").
  [[nodiscard]] boost::json::object chat(std::int64_t user_id) const;
  // The operator's panel: {"balance": "500.00" or null, "payments": [{"id", "user", "amount",
  // "system", "time"}]}; every user's payments, the balance of `user_id`.
  [[nodiscard]] boost::json::object panel(std::int64_t user_id) const;
  // {"users": [{"id", "name"}], "star_price": "2 ₽"}.
  [[nodiscard]] boost::json::object about() const;

  // The person's actions. Each throws WebRequestError for what cannot be done.
  void send_text(std::int64_t user_id, const std::string& text);
  // The bot's answer to the press: {"text": ..., "alert": bool} when it shows one.
  boost::json::object press(std::int64_t user_id, std::int64_t message_id, const std::string& data);
  // {"paid": bool, "outcome": "paid", "declined", "unanswered" or "refused", "text": what
  // happened}.
  boost::json::object pay(std::int64_t user_id, std::int64_t message_id);

  [[nodiscard]] emulator::Emulator& emulator() const { return emulator_; }
  [[nodiscard]] const std::vector<WebUser>& users() const { return users_; }

private:
  void require_user(std::int64_t user_id) const;

  emulator::Emulator& emulator_;
  const Settings& settings_;
  std::vector<WebUser> users_;
  std::string star_price_;
};

}  // namespace app::sandbox
