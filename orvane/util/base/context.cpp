#include "orvane/util/base/context.hpp"

#include <map>
#include <thread>
#include <vector>

namespace orvane::base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  bool cancelable = false;
  std::optional<TimePoint> deadline;  // effective: never later than the parent's
  const void* key = nullptr;
  std::any value;

  // Cancellation, for cancelable states only.
  std::mutex mu;
  std::condition_variable firing_done;
  Error err;                                             // guarded by mu
  uint64_t next_id = 1;                                  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  bool firing = false;                                   // guarded by mu
  std::thread::id firing_thread;                         // guarded by mu
  CancelRegistration parent_reg;  // our hook on the parent; reset when we are cancelled

  // The nearest cancelable state at or above this one (null: never cancelled).
  ContextState* CancelOwner() {
    ContextState* s = this;
    while (s && !s->cancelable) s = s->parent.get();
    return s;
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    for (auto& [id, fn] : cbs) fn();
    CancelRegistration reg;
    {
      std::lock_guard lk(mu);
      firing = false;
      // WithCancel may still be storing parent_reg on another thread: take it under mu.
      reg = std::move(parent_reg);
    }
    firing_done.notify_all();
    reg.Reset();
  }
};

}  // namespace detail

using detail::ContextState;

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  if (state_->callbacks.erase(id_) == 0 && state_->firing &&
      state_->firing_thread != std::this_thread::get_id()) {
    // Our callback may be running right now: wait so it never outlives its captures.
    state_->firing_done.wait(lk, [&] { return !state_->firing; });
  }
  lk.unlock();
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

Error Context::Err() const {
  if (!state_) return nullptr;
  if (ContextState* owner = state_->CancelOwner()) {
    std::lock_guard lk(owner->mu);
    if (owner->err) return owner->err;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return nullptr;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

const std::any* Context::FindValue(const void* key) const {
  for (ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  ContextState* owner = state_ ? state_->CancelOwner() : nullptr;
  if (!owner) return {};
  std::unique_lock lk(owner->mu);
  if (owner->err) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = owner->next_id++;
  owner->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(owner->shared_from_this(), id);
}

Error Context::Sleep(Duration d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  const TimePoint until = Clock::now() + d;
  auto [sleep_ctx, cancel] = WithDeadline(*this, until);
  Error e = sleep_ctx.Wait(lk, cv, [] { return false; });
  cancel();
  // Our own deadline passing is the normal end of the sleep.
  if (Error outer = Err()) return outer;
  (void)e;
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cancelable = true;
  s->deadline = parent.Deadline();
  std::weak_ptr<ContextState> weak = s;
  CancelRegistration reg = parent.OnCancel([weak, parent] {
    if (auto child = weak.lock()) child->Cancel(parent.Err() ? parent.Err() : ErrCanceled);
  });
  {
    // The parent may be cancelling s on another thread right now; Cancel takes parent_reg under mu.
    std::lock_guard lk(s->mu);
    if (!s->err) s->parent_reg = std::move(reg);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

Context WithValueImpl(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->deadline = parent.Deadline();
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace orvane::base
