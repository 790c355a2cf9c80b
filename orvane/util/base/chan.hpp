// Chan<T>: a closable, optionally bounded FIFO queue between threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::base {

// Returned by Send on a closed queue, and by Recv once a closed queue is drained.
extern const Error ErrChanClosed;

template <class T>
class Chan {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Chan(size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room, then queues v. ErrChanClosed when closed; the context's error when it ends.
  Error Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    if (Error e = ctx.Wait(lk, cv_, [&] { return closed_ || q_.size() < capacity_; })) return e;
    if (closed_) return ErrChanClosed;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return nullptr;
  }

  // Queues v if there is room and the queue is open.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Values queued before Close are still delivered; after them ErrChanClosed.
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (Error e = ctx.Wait(lk, cv_, [&] { return closed_ || !q_.empty(); })) return e;
    if (q_.empty()) return ErrChanClosed;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Idempotent. Wakes every waiter.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace orvane::base
