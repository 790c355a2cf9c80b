#include "orvane/util/base/pool.hpp"

#include <algorithm>
#include <system_error>

namespace orvane::base {

namespace {

// The pool state whose worker this thread is.
thread_local const void* current_pool = nullptr;

}  // namespace

struct WorkerPool::State {
  State(std::string n, size_t m, WorkerPoolOptions o)
      : name(std::move(n)),
        max(std::max<size_t>(m, 1)),
        idle_exit(o.idle_exit),
        time(o.time ? o.time : &RealTime()),
        log(o.log ? std::move(o.log) : DefaultTaskLogger()) {}

  // Constant after construction.
  const std::string name;
  const size_t max;
  const Duration idle_exit;
  TimeSource* const time;
  const log::LoggerPtr log;

  mutable std::mutex mu;
  std::condition_variable work;     // for idle workers: an item was queued, or the pool closed
  std::condition_variable settled;  // for Wait: an item finished or was queued, a worker left
  std::deque<std::function<void()>> queue;  // guarded by mu
  bool closed = false;                      // guarded by mu
  size_t threads = 0;                       // guarded by mu: workers started and not yet left
  size_t peak = 0;                          // guarded by mu
  size_t idle = 0;                          // guarded by mu: workers waiting for an item
  size_t busy = 0;                          // guarded by mu: workers running an item
  size_t waiting = 0;                       // guarded by mu: threads in Wait
  size_t busy_waiting = 0;                  // guarded by mu: busy workers sitting in Wait

  // Requires mu.
  void NotifyWaitersLocked() {
    if (waiting > 0) settled.notify_all();
  }

  // Takes the first item and runs it with mu released; the item and its captures are gone
  // before it counts as finished. Requires mu and a non-empty queue.
  void RunFirstLocked(std::unique_lock<std::mutex>& lk) {
    std::function<void()> fn = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    detail::RunContained(*log, name, fn);
    fn = nullptr;
    lk.lock();
  }
};

WorkerPool::WorkerPool(std::string name, size_t maxThreads)
    : WorkerPool(std::move(name), maxThreads, WorkerPoolOptions()) {}

WorkerPool::WorkerPool(std::string name, size_t maxThreads, WorkerPoolOptions opts)
    : state_(std::make_shared<State>(std::move(name), maxThreads, std::move(opts))), workers_(state_->log) {}

WorkerPool::~WorkerPool() {
  Close();
  Wait();
  // workers_ is destroyed next: it joins the workers, which leave once they find the pool
  // closed and empty.
}

bool WorkerPool::Submit(std::function<void()> fn) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.closed) return false;
  s.queue.push_back(std::move(fn));
  // Idle workers each take one item; start a thread only for what they will not take.
  if (s.queue.size() > s.idle && s.threads < s.max) {
    s.threads++;
    try {
      if (!workers_.Go(s.name, [sp = state_] { WorkLoop(*sp); })) s.threads--;
    } catch (const std::system_error&) {
      // No thread to be had: a running worker will get to the item; with none, refuse it.
      s.threads--;
      if (s.threads == 0) {
        s.queue.pop_back();
        throw;
      }
    }
    s.peak = std::max(s.peak, s.threads);
  }
  s.work.notify_one();
  s.NotifyWaitersLocked();  // a waiter on a pool thread may run it
  return true;
}

// Runs on a worker thread; the TaskGroup task holds the state alive around it.
void WorkerPool::WorkLoop(State& s) {
  current_pool = &s;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.queue.empty() && !s.closed) {
      s.idle++;
      (void)s.time->WaitFor(Context(), lk, s.work, [&] { return !s.queue.empty() || s.closed; }, s.idle_exit);
      s.idle--;
    }
    if (s.queue.empty()) break;  // idle for idle_exit, or closed and drained
    s.busy++;
    s.RunFirstLocked(lk);
    s.busy--;
    s.NotifyWaitersLocked();
  }
  s.threads--;
  s.NotifyWaitersLocked();
}

void WorkerPool::Close() {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  s.closed = true;
  s.work.notify_all();
}

bool WorkerPool::Closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

void WorkerPool::Wait() { (void)WaitUntil(std::nullopt); }

bool WorkerPool::WaitFor(Duration timeout) {
  const TimePoint now = Clock::now();
  return WaitUntil(timeout >= TimePoint::max() - now ? TimePoint::max() : now + timeout);
}

// A waiter on one of our own workers is a busy worker that waits rather than works: it counts
// in busy_waiting while it sits here (not while it runs an item for the queue), and waiters on
// pool threads are done once every busy worker is such a waiter.
bool WorkerPool::WaitUntil(std::optional<TimePoint> deadline) {
  State& s = *state_;
  const bool own = current_pool == &s;
  std::unique_lock lk(s.mu);
  s.waiting++;
  if (own) {
    s.busy_waiting++;
    s.NotifyWaitersLocked();
  }
  bool done = false;
  for (;;) {
    if (s.queue.empty() && s.busy == (own ? s.busy_waiting : 0)) {
      done = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) break;
    if (own && !s.queue.empty()) {
      s.busy_waiting--;
      s.RunFirstLocked(lk);
      s.busy_waiting++;
      s.NotifyWaitersLocked();
      continue;
    }
    if (deadline) {
      s.settled.wait_until(lk, *deadline);
    } else {
      s.settled.wait(lk);
    }
  }
  if (own) s.busy_waiting--;
  s.waiting--;
  return done;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lk(state_->mu);
  return state_->queue.size();
}

size_t WorkerPool::Peak() const {
  std::lock_guard lk(state_->mu);
  return state_->peak;
}

}  // namespace orvane::base
