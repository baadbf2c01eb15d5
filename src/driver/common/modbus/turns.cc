#include "driver/common/modbus/turns.h"

#include <algorithm>

namespace loadwarden::driver::modbus {

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = other.turns_;
    other.turns_ = nullptr;
  }
  return *this;
}

void Turns::Turn::release() {
  if (turns_ == nullptr) return;
  turns_->release();
  turns_ = nullptr;
}

Result<Turns::Turn> Turns::take(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  std::unique_lock lock(mu_);
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  if (!ctx.waitUntil(next_, lock, [&] { return queue_.front() == ticket; })) {
    // Not at the front, or the wait would have succeeded: leaving changes
    // nobody's turn.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    return fail(ctx.err().value_or(ErrCanceled));
  }
  return Turn(this);
}

size_t Turns::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.empty() ? 0 : queue_.size() - 1;
}

void Turns::release() {
  std::lock_guard lock(mu_);
  queue_.pop_front();
  // Every waiter looks whether it is now at the front; a line has a few
  // dozen devices at most.
  next_.notify_all();
}

}  // namespace loadwarden::driver::modbus
