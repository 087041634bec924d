// The memory budget of request bodies in quor-sheet-export: every byte a
// request holds of its body (as sent, after decompression, and the files
// parsed from it) is charged to one budget shared by all connections, until
// the export is done with those bytes or the request ends. A request that
// would pass the budget is refused (503) instead of being held.
//
// BodyBudget is safe to use from several threads; a BodyCharge belongs to
// one request (one thread at a time) and may be handed on with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace quor {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bound) : bound_(bound) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes; false (and nothing taken) when that would pass the bound.
  bool take(std::size_t n) {
    std::size_t held = held_.load();
    do {
      if (n > bound_ || held > bound_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }
  void give(std::size_t n) { held_.fetch_sub(n); }
  std::size_t held() const { return held_.load(); }
  std::size_t bound() const { return bound_; }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
};

// The bytes one request holds of a budget; given back when the charge ends
// (destroyed or released) unless it was moved on with the request's data.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget& budget) : budget_(&budget) {}
  BodyCharge(BodyCharge&& other) noexcept : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = other.budget_;
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }

  // Charges `n` more bytes; false (and nothing charged) when the budget
  // cannot take them. Without a budget every charge passes.
  bool add(std::size_t n) {
    if (budget_ && !budget_->take(n)) return false;
    held_ += n;
    return true;
  }
  // Gives back `n` of the bytes charged (at most those held).
  void remove(std::size_t n) {
    if (n > held_) n = held_;
    if (budget_) budget_->give(n);
    held_ -= n;
  }
  void release() { remove(held_); }
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace quor
