#include <mutex>
#include <string>
#include <unordered_map>

#include "framework/chat_claims.hpp"

namespace framework {

namespace detail {
struct ClaimTable {
  struct Holder {
    const void* replica = nullptr;
    std::string token;
  };
  mutable std::mutex mutex;
  std::unordered_map<std::int64_t, Holder> holders;
  std::uint64_t takings = 0;  // makes every token new
};
}  // namespace detail

namespace {

class Replica final : public ChatClaims {
public:
  explicit Replica(std::shared_ptr<detail::ClaimTable> table) : table_(std::move(table)) {}
  ~Replica() override {
    std::lock_guard lock(table_->mutex);
    std::erase_if(table_->holders,
                  [this](const auto& item) { return item.second.replica == this; });
  }
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  boost::asio::awaitable<std::optional<ChatClaim>> try_claim(std::int64_t chat) override {
    std::lock_guard lock(table_->mutex);
    std::optional<ChatClaim> claim;
    if (!table_->holders.contains(chat)) {
      claim = ChatClaim{.chat = chat, .token = std::to_string(++table_->takings)};
      table_->holders[chat] = {.replica = this, .token = claim->token};
      taken_[chat] = claim->token;
    }
    co_return claim;
  }
  boost::asio::awaitable<void> release(const ChatClaim& claim) override {
    std::lock_guard lock(table_->mutex);
    if (auto found = table_->holders.find(claim.chat);
        found != table_->holders.end() && found->second.token == claim.token) {
      table_->holders.erase(found);
    }
    if (auto mine = taken_.find(claim.chat); mine != taken_.end() && mine->second == claim.token) {
      taken_.erase(mine);
    }
    co_return;
  }
  [[nodiscard]] bool holds(const ChatClaim& claim) const override {
    std::lock_guard lock(table_->mutex);
    const auto found = table_->holders.find(claim.chat);
    return found != table_->holders.end() && found->second.token == claim.token;
  }
  [[nodiscard]] bool lapsed(std::int64_t chat) const override {
    std::lock_guard lock(table_->mutex);
    const auto mine = taken_.find(chat);
    if (mine == taken_.end()) return false;
    const auto found = table_->holders.find(chat);
    return found == table_->holders.end() || found->second.token != mine->second;
  }

private:
  std::shared_ptr<detail::ClaimTable> table_;
  std::unordered_map<std::int64_t, std::string> taken_;  // under the table's mutex
};

}  // namespace

MemoryChatClaims::MemoryChatClaims() : table_(std::make_shared<detail::ClaimTable>()) {}
MemoryChatClaims::~MemoryChatClaims() = default;

std::shared_ptr<ChatClaims> MemoryChatClaims::replica() {
  return std::make_shared<Replica>(table_);
}

std::size_t MemoryChatClaims::held() const {
  std::lock_guard lock(table_->mutex);
  return table_->holders.size();
}

void MemoryChatClaims::expire(std::int64_t chat) {
  std::lock_guard lock(table_->mutex);
  table_->holders.erase(chat);
}

}  // namespace framework
