// WorkerPool: a bounded set of threads for short work (node handlers, event dispatch, background
// sends), so a burst of items does not become a burst of OS threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/tasks.hpp"
#include "orvane/util/base/timesource.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::base {

struct WorkerPoolOptions {
  // A worker with nothing to do for this long exits, so an idle process holds no pool threads.
  Duration idle_exit = std::chrono::seconds(10);
  // Where the idle period is measured; null for RealTime(). Must outlive the pool.
  TimeSource* time = nullptr;
  // Where crashed work is reported; null for DefaultTaskLogger().
  log::LoggerPtr log;
};

// Work runs in submission order across the pool (FIFO queue), at most maxThreads at a time.
//
// Thread-safety: every member function may be called from any thread at once, including from
// work running on the pool.
//
// Lifetime: the destructor closes the pool, waits for the queued work and joins the workers. It
// may run on one of the pool's own workers; that worker then ends on its own after its work
// returns (see TaskGroup).
class WorkerPool {
 public:
  // maxThreads 0 counts as 1.
  explicit WorkerPool(std::string name, size_t maxThreads);
  WorkerPool(std::string name, size_t maxThreads, WorkerPoolOptions opts);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Close + Wait, then joins the workers.
  ~WorkerPool();

  // Queues fn; false (fn neither run nor kept) once closed. Never blocks on the work: threads
  // are started lazily, one per queued item that no idle worker will take, up to maxThreads;
  // beyond that fn waits in the queue. An exception escaping fn is logged as
  // "task NAME crashed: WHAT" (NAME is the pool's) and the worker goes on.
  bool Submit(std::function<void()> fn);

  // Refuses every later Submit; queued work still runs. Idempotent.
  void Close();
  bool Closed() const;

  // Returns once the queue is empty and no work is running (workers idle or exited), including
  // work submitted meanwhile. Called from work running on this pool, it does not wait for
  // itself: it runs queued items on the calling thread while the other workers finish theirs,
  // so a task that submits more work and waits for it cannot starve a full pool; and work that
  // is itself waiting in Wait counts as finished for such a waiter, so two of them do not wait
  // for each other.
  void Wait();
  // As Wait, but gives up after `timeout` on the steady clock: false if work still runs or waits.
  // Queued items that it runs itself (from a pool thread) are run to the end even past it.
  bool WaitFor(Duration timeout);

  // Live worker threads now.
  size_t Threads() const;
  // Items waiting for a worker.
  size_t Queued() const;
  // Most worker threads ever alive at once.
  size_t Peak() const;

 private:
  struct State;
  static void WorkLoop(State& s);
  bool WaitUntil(std::optional<TimePoint> deadline);

  std::shared_ptr<State> state_;  // shared with the workers
  TaskGroup workers_;             // declared last: destroyed (joined) first
};

}  // namespace orvane::base
