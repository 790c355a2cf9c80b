#include "orvane/util/base/event.hpp"

namespace orvane::base {

void Event::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

void Event::Clear() {
  std::lock_guard lk(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

Error Event::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  return ctx.Wait(lk, cv_, [this] { return set_; });
}

Error Event::WaitFor(const Context& ctx, TimeSource& ts, Duration d) {
  std::unique_lock lk(mu_);
  return ts.WaitFor(ctx, lk, cv_, [this] { return set_; }, d);
}

}  // namespace orvane::base
