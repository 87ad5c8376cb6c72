#pragma once

// One simulated user's top-ups as a step machine without I/O: it names the next action, says
// which message of its chat to look at, and reads what the chat shows there. The driver does the
// calls to the emulator and keeps the time.
//
// A top-up: "/start", the start screen's top-up button, the Stars method button, then either a
// preset amount button or the custom-amount button and a typed amount (alternating), then paying
// the invoice and reading the bot's notice.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emulator/types.hpp"

namespace loadgen {

struct PresetButton {
  std::string label;
  std::int64_t amount = 0;  // what the bot credits for it
};

// The labels a user looks for on the bot's screens.
struct ScreenLabels {
  std::string start_command = "/start";
  std::string top_up;
  std::string stars_method;
  std::string custom_amount;
  std::vector<PresetButton> presets;
  // Typed in turn by the custom-amount top-ups.
  std::vector<std::int64_t> typed_amounts = {150, 275, 1234, 999};
};

struct SendText {
  std::string text;
};
struct PressButton {
  std::int64_t message_id = 0;
  std::string callback_data;
};
struct PayInvoice {
  std::int64_t message_id = 0;
};
using Action = std::variant<SendText, PressButton, PayInvoice>;

// Where the answer to the last action shows: the chat's newest bot message, or a message the
// bot edits in place.
struct Watch {
  bool newest_bot_message = true;
  std::int64_t message_id = 0;  // when !newest_bot_message
};

enum class Progress { waiting, answered, failed };

// What the latency of an answer is filed under.
enum class AnswerKind { press_or_text, payment_notice };

class UserScript {
public:
  UserScript(std::int64_t user_id, int top_ups, const ScreenLabels& labels);

  [[nodiscard]] std::int64_t user_id() const noexcept { return user_id_; }
  [[nodiscard]] bool finished() const noexcept { return step_ == Step::finished; }
  [[nodiscard]] bool failed() const noexcept { return step_ == Step::failed; }
  [[nodiscard]] const std::string& failure() const noexcept { return failure_; }
  [[nodiscard]] int completed_top_ups() const noexcept { return completed_; }
  // The sum of the amounts whose payment went through: what the balance must show.
  [[nodiscard]] std::int64_t paid_total() const noexcept { return paid_total_; }

  // The action to take now; only while neither waiting nor finished.
  [[nodiscard]] Action next_action() const;
  // The action was carried out; `sent_message_id` is the id of a text the user sent.
  void acted(std::optional<std::int64_t> sent_message_id = std::nullopt);
  // The outcome of a PayInvoice action.
  void paid(const emulator::PaymentResult& payment);

  [[nodiscard]] bool waiting() const noexcept { return waiting_; }
  [[nodiscard]] Watch watch() const;
  [[nodiscard]] AnswerKind answer_kind() const noexcept;
  // What the watched message shows now (nothing: no such message yet).
  Progress observe(const std::optional<emulator::Message>& shown);

  // Gives up the current wait, e.g. when it took too long.
  void fail(std::string why);

private:
  enum class Step {
    start,          // send /start, expect the start screen as a new message
    start_screen,   // press top-up, expect the screen edited into the methods
    methods,        // press Stars, expect the amount menu
    amount_menu,    // press a preset (expect an invoice) or custom (expect the prompt)
    amount_prompt,  // type the amount, expect an invoice
    invoice,        // pay; expect the notice as a new message
    notice,
    finished,
    failed,
  };

  Progress answered_on(const emulator::Message& shown);
  Progress fail_with(std::string why);
  // Users of even and odd ids start on different kinds, so that both run side by side.
  [[nodiscard]] bool preset_turn() const noexcept { return (user_id_ + completed_) % 2 == 0; }
  [[nodiscard]] std::int64_t current_typed_amount() const;

  std::int64_t user_id_;
  int top_ups_;
  const ScreenLabels& labels_;

  Step step_ = Step::start;
  bool waiting_ = false;
  int completed_ = 0;
  std::int64_t paid_total_ = 0;
  std::string failure_;

  // A new bot message counts when its id is above this one.
  std::int64_t newer_than_ = 0;
  // The screen the host and the module edit in place, and its text before the last press.
  std::int64_t screen_id_ = 0;
  std::optional<std::string> screen_text_before_;
  std::string next_callback_data_;
  std::int64_t invoice_id_ = 0;
  std::int64_t amount_ = 0;  // of the top-up under way
};

}  // namespace loadgen
