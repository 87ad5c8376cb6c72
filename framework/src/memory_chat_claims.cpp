#include <mutex>
#include <unordered_map>

#include "framework/chat_claims.hpp"

namespace framework {

namespace detail {
struct ClaimTable {
  mutable std::mutex mutex;
  std::unordered_map<std::int64_t, const void*> holders;  // chat -> the replica holding it
};
}  // namespace detail

namespace {

class Replica final : public ChatClaims {
public:
  explicit Replica(std::shared_ptr<detail::ClaimTable> table) : table_(std::move(table)) {}
  ~Replica() override {
    std::lock_guard lock(table_->mutex);
    std::erase_if(table_->holders, [this](const auto& item) { return item.second == this; });
  }
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  boost::asio::awaitable<bool> try_claim(std::int64_t chat) override {
    std::lock_guard lock(table_->mutex);
    co_return table_->holders.try_emplace(chat, this).second;
  }
  boost::asio::awaitable<void> release(std::int64_t chat) override {
    std::lock_guard lock(table_->mutex);
    if (auto found = table_->holders.find(chat);
        found != table_->holders.end() && found->second == this) {
      table_->holders.erase(found);
    }
    co_return;
  }

private:
  std::shared_ptr<detail::ClaimTable> table_;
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

}  // namespace framework
