// Cancellation contexts: a deadline, a cancel signal and carried values, passed first to every
// operation that may block.
//
// A Context is a cheap handle to shared state. Children made with WithCancel/WithTimeout/
// WithDeadline are cancelled when their parent is; their deadline is never later than the
// parent's. Deadlines are checked when asked (Err, Wait): no timer thread runs for them, so
// every blocking wait in the program goes through Context::Wait (or a primitive built on it, such
// as Chan) and wakes at the deadline by itself.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "orvane/util/base/error.hpp"

namespace orvane::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
}

// Key for a value carried in a context; compare by address, so define each as a named constant.
template <class T>
struct ContextKey {
  const char* name;
};

class Context;

// Cancels its context (idempotent, thread-safe). An empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Unregisters an OnCancel callback when destroyed; if the callback is running on another thread,
// waits for it to finish, so the callback never outlives what it captured.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values. A default Context is the same.
  Context();
  static Context Background() { return Context(); }

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it is done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (never negative); nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  // The value stored under `key` by this context or an ancestor, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs fn once when the context is cancelled explicitly (itself or an ancestor); runs it at once
  // if that already happened. Not called when only the deadline passes: deadlines are seen by
  // Err and Wait. fn must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits on cv (with lk held on entry and return) until pred() holds or the context is done.
  // Returns the context's error when it ended the wait, else empty. `lk` must lock the mutex
  // that the notifying side holds while changing what pred reads. NB: never cancel a context
  // while holding a mutex that someone waits on through it.
  template <class Pred>
  Error Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    std::mutex* mu = lk.mutex();
    const std::optional<TimePoint> deadline = Deadline();
    while (!pred()) {
      if (Error e = Err()) return e;
      // The wake-up callback takes mu, so it is registered and unregistered with lk released:
      // OnCancel runs it at once on a context cancelled meanwhile, and unregistering waits for
      // a callback that is running right now (which would wait for mu in turn).
      lk.unlock();
      CancelRegistration reg = OnCancel([mu, &cv] {
        { std::lock_guard<std::mutex> g(*mu); }
        cv.notify_all();
      });
      lk.lock();
      if (!pred() && !Err()) {
        if (deadline) {
          cv.wait_until(lk, *deadline);
        } else {
          cv.wait(lk);
        }
      }
      lk.unlock();
      reg.Reset();
      lk.lock();
    }
    return nullptr;
  }

  // Sleeps for d or until the context is done; returns the context's error if it ended first.
  Error Sleep(Duration d) const;

 private:
  friend Context WithValueImpl(const Context&, const void*, std::any);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const std::any* FindValue(const void* key) const;

  std::shared_ptr<detail::ContextState> state_;  // null for Background
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueImpl(const Context& parent, const void* key, std::any value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueImpl(parent, &key, std::any(std::move(value)));
}

}  // namespace orvane::base
