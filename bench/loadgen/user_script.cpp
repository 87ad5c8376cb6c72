#include "user_script.hpp"

#include <stdexcept>

namespace loadgen {

namespace {

const emulator::InlineButton* button_labelled(const emulator::Message& message,
                                              const std::string& label) {
  if (!message.keyboard) return nullptr;
  for (const auto& row : *message.keyboard) {
    for (const auto& button : row) {
      if (button.text == label && button.callback_data) return &button;
    }
  }
  return nullptr;
}

std::string shown_text(const emulator::Message& message) {
  return message.text ? "'" + *message.text + "'" : std::string("no text");
}

}  // namespace

UserScript::UserScript(std::int64_t user_id, int top_ups, const ScreenLabels& labels)
    : user_id_(user_id), top_ups_(top_ups), labels_(labels) {
  if (labels_.typed_amounts.empty()) throw std::invalid_argument("no amounts to type");
  if (top_ups_ <= 0) step_ = Step::finished;
}

Action UserScript::next_action() const {
  switch (step_) {
    case Step::start: return SendText{labels_.start_command};
    case Step::start_screen:
    case Step::methods:
    case Step::amount_menu: return PressButton{screen_id_, next_callback_data_};
    case Step::amount_prompt: return SendText{std::to_string(amount_)};
    case Step::invoice: return PayInvoice{invoice_id_};
    case Step::notice:
    case Step::finished:
    case Step::failed: break;
  }
  throw std::logic_error("no action to take now");
}

void UserScript::acted(std::optional<std::int64_t> sent_message_id) {
  waiting_ = true;
  if (step_ == Step::start || step_ == Step::amount_prompt) {
    // The answer is the first bot message after the text.
    newer_than_ = sent_message_id.value_or(newer_than_);
  } else if (step_ == Step::amount_menu && preset_turn()) {
    // The invoice comes as a new message; the menu was the chat's newest.
    newer_than_ = screen_id_;
  }
}

void UserScript::paid(const emulator::PaymentResult& payment) {
  if (!payment.answered) {
    fail("the pre-checkout query was not answered: " + payment.error);
    return;
  }
  if (!payment.ok || !payment.payment_message_id) {
    fail("the pre-checkout query was refused: " + payment.error);
    return;
  }
  paid_total_ += amount_;
  newer_than_ = *payment.payment_message_id;
  step_ = Step::notice;
  waiting_ = true;
}

Watch UserScript::watch() const {
  const bool edited_in_place = step_ == Step::start_screen || step_ == Step::methods ||
                               (step_ == Step::amount_menu && !preset_turn());
  if (edited_in_place) return Watch{.newest_bot_message = false, .message_id = screen_id_};
  return Watch{};
}

AnswerKind UserScript::answer_kind() const noexcept {
  return step_ == Step::notice ? AnswerKind::payment_notice : AnswerKind::press_or_text;
}

Progress UserScript::observe(const std::optional<emulator::Message>& shown) {
  if (!waiting_) return failed() ? Progress::failed : Progress::answered;
  if (!shown) return Progress::waiting;
  if (watch().newest_bot_message) {
    if (shown->message_id <= newer_than_) return Progress::waiting;
  } else {
    if (shown->deleted) return fail_with("the screen was deleted instead of edited");
    if (shown->text == screen_text_before_) return Progress::waiting;
  }
  waiting_ = false;
  return answered_on(*shown);
}

Progress UserScript::answered_on(const emulator::Message& shown) {
  const auto edit_screen_to_next = [&](const std::string& label, Step next) {
    const auto* button = button_labelled(shown, label);
    if (button == nullptr) {
      return fail_with("no '" + label + "' button on the screen showing " + shown_text(shown));
    }
    screen_id_ = shown.message_id;
    screen_text_before_ = shown.text;
    next_callback_data_ = *button->callback_data;
    step_ = next;
    return Progress::answered;
  };
  const auto take_invoice = [&] {
    if (!shown.invoice) return fail_with("expected an invoice, got " + shown_text(shown));
    invoice_id_ = shown.message_id;
    step_ = Step::invoice;
    return Progress::answered;
  };

  switch (step_) {
    case Step::start: return edit_screen_to_next(labels_.top_up, Step::start_screen);
    case Step::start_screen: return edit_screen_to_next(labels_.stars_method, Step::methods);
    case Step::methods: {
      if (!preset_turn()) {
        amount_ = current_typed_amount();
        return edit_screen_to_next(labels_.custom_amount, Step::amount_menu);
      }
      std::vector<const PresetButton*> offered;
      for (const auto& preset : labels_.presets) {
        if (button_labelled(shown, preset.label) != nullptr) offered.push_back(&preset);
      }
      if (offered.empty()) return fail_with("no preset amount on the menu " + shown_text(shown));
      // Users spread over the presets, and each user moves on to another one every time.
      const auto choice = static_cast<std::size_t>(user_id_ / 2 + completed_) % offered.size();
      amount_ = offered[choice]->amount;
      return edit_screen_to_next(offered[choice]->label, Step::amount_menu);
    }
    case Step::amount_menu:
      if (preset_turn()) return take_invoice();
      screen_text_before_ = shown.text;
      step_ = Step::amount_prompt;
      return Progress::answered;
    case Step::amount_prompt: return take_invoice();
    case Step::notice:
      ++completed_;
      step_ = completed_ == top_ups_ ? Step::finished : Step::start;
      return Progress::answered;
    case Step::invoice:
    case Step::finished:
    case Step::failed: break;
  }
  return fail_with("an answer arrived while nothing was expected");
}

std::int64_t UserScript::current_typed_amount() const {
  const auto turn = static_cast<std::size_t>(user_id_ / 2 + completed_);
  return labels_.typed_amounts[turn % labels_.typed_amounts.size()];
}

void UserScript::fail(std::string why) { fail_with(std::move(why)); }

Progress UserScript::fail_with(std::string why) {
  failure_ = std::move(why);
  step_ = Step::failed;
  waiting_ = false;
  return Progress::failed;
}

}  // namespace loadgen
