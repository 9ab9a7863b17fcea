#pragma once
// Replaceable<T>: a process-wide value that tests put their own in place of,
// such as the factory a backend opens its system objects through or the
// settings every new client starts from.
//
// Every read and replacement takes the value's lock, and a read hands out a
// copy, so a replacement never pulls a value from under a thread that holds
// one. The value a replacement takes out is released after the lock.
// Override puts a value in place for a scope and puts back the one before.

#include <mutex>
#include <utility>

namespace base {

template <class T>
class Replaceable {
 public:
  Replaceable() = default;
  explicit Replaceable(T initial) : value_(std::move(initial)) {}
  Replaceable(const Replaceable&) = delete;
  Replaceable& operator=(const Replaceable&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The value; when it is empty (false as a condition), `make()` is kept first,
  // made under the lock so that two first readers make one.
  template <class Make>
  T get_or_make(Make&& make) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = make();
    return value_;
  }

  // Puts `value` in place and hands back the one before.
  T replace(T value) {
    {
      std::lock_guard lock(mu_);
      std::swap(value_, value);
    }
    return value;
  }

  class Override {
   public:
    Override(Replaceable& slot, T value) : slot_(slot), previous_(slot.replace(std::move(value))) {}
    ~Override() { (void)slot_.replace(std::move(previous_)); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    Replaceable& slot_;
    T previous_;
  };

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace base
