#pragma once
// Guarded<T>: the only way to share mutable state between threads.
// A guard released while its thread unwinds from an exception marks the value
// poisoned; later lock() calls still hand out the value but say it is poisoned,
// and each reader follows its own rule for that case.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    // True when a thread failed while holding this value.
    bool poisoned() const { return owner_->poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    T& get() { return owner_->value_; }
    // Clears the poison mark (for owners that have repaired the value).
    void clear_poison() { owner_->poisoned_ = false; }
    // Marks the value poisoned, as a thread failing while holding it would.
    void poison() { owner_->poisoned_ = true; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(*this); }

  // The value when healthy, nothing when poisoned.
  template <class F>
  auto with(F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
    Guard g = lock();
    if (g.poisoned()) return std::nullopt;
    return f(*g);
  }

  // Test hook: poisons the value the way a failing holder would.
  void poison_for_test() {
    try {
      Guard g = lock();
      throw 0;
    } catch (int) {
    }
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace base
