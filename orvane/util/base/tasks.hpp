// Background tasks: named threads owned by a TaskGroup, joined by Wait or the group's destructor.
//
// Every thread of the program is started through a TaskGroup, so shutdown can always join it.
// A task that must stop on shutdown takes a Context and watches it; the group only joins.
// Short work that does not need a thread of its own goes to a WorkerPool (pool.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/util/base/context.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::base {

// Names the calling thread (shown by debuggers and top; cut to 15 bytes).
void SetThreadName(const std::string& name);

// The logger of groups and pools built without one: standard error, warnings and up.
log::LoggerPtr DefaultTaskLogger();

// Thread-safety: every member function may be called from any thread, including the group's own
// tasks, at the same time as any other.
//
// Lifetime: the destructor closes the group and joins every task. The group may be destroyed
// from one of its own tasks: the other tasks are joined and that one thread is detached (its
// bookkeeping is shared with it, so it ends cleanly after the task returns).
class TaskGroup {
 public:
  // Crashed tasks are logged to DefaultTaskLogger().
  TaskGroup();
  explicit TaskGroup(log::LoggerPtr log);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Close, then Wait.
  ~TaskGroup();

  // Starts fn on a new thread named `name`; false (fn is neither run nor kept) once the group is
  // closed. An exception escaping fn is caught and logged as "task NAME crashed: WHAT"; the
  // process goes on. fn and its captures are destroyed on the task's thread before the task
  // counts as finished, so Wait returning means they are gone. Finished threads are reaped
  // here, so a long-lived group that starts many short tasks does not grow.
  bool Go(std::string name, std::function<void()> fn);

  // Refuses every later Go. Running tasks are not told: they watch their own Context.
  // Idempotent.
  void Close();
  bool Closed() const;

  // Joins every task, including tasks started meanwhile (by the tasks themselves or by other
  // threads). Several threads may wait at once: each returns only once every task is joined.
  // Called from one of the group's own tasks it joins every *other* task and returns; that
  // task itself is joined later by another Wait or the destructor. Two tasks that wait for the
  // group at the same time wait for each other and never return, like any cycle of joins.
  void Wait();

  // As Wait, but gives up once `timeout` has passed on the steady clock: true when every task
  // (but the caller's own) was joined, false when some still run. Those stay in the group and
  // are joined by a later Wait or the destructor.
  bool WaitFor(Duration timeout);

  // Number of tasks not yet finished.
  size_t Running() const;

 private:
  struct State;
  struct Task;
  bool WaitUntil(std::optional<TimePoint> deadline);

  std::shared_ptr<State> state_;  // shared with every task's thread
};

namespace detail {
// Runs fn; an exception escaping it is logged as "task NAME crashed: WHAT" and dropped.
void RunContained(log::Logger& log, std::string_view name, const std::function<void()>& fn);
}  // namespace detail

}  // namespace orvane::base
