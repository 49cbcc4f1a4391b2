// A callback slot that may be bound on one thread while another calls it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <class Sig>
class Slot;

// A caller sees either the old callable or the new one, never a half-written one: the
// callable is swapped as a whole under a small lock and called outside of it.
template <class R, class... A>
class Slot<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  template <class F>
  Slot& operator=(F&& f) {
    Fn fn(std::forward<F>(f));
    std::shared_ptr<const Fn> next;
    if (fn) next = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard<std::mutex> lock(mutex_);
    fn_.swap(next);
    return *this;
  }
  Slot& operator=(std::nullptr_t) {
    std::shared_ptr<const Fn> old;
    std::lock_guard<std::mutex> lock(mutex_);
    fn_.swap(old);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(get()); }

  // An empty slot does nothing and answers R{}.
  R operator()(A... args) const {
    auto fn = get();
    if (!fn) return R();
    return (*fn)(std::forward<A>(args)...);
  }

  std::shared_ptr<const Fn> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Fn> fn_;
};
