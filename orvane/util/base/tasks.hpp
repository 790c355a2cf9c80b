// Background tasks: named threads owned by a TaskGroup, joined by Wait or the group's destructor.
//
// Every thread of the program is started through a TaskGroup, so shutdown can always join it.
// A task that must stop on shutdown takes a Context and watches it; the group only joins.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::base {

// Names the calling thread (shown by debuggers and top; cut to 15 bytes).
void SetThreadName(const std::string& name);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task.
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread named `name`. Finished threads are reaped here, so a long-lived
  // group that starts many short tasks does not grow.
  void Go(std::string name, std::function<void()> fn);

  // Joins every task started so far, including tasks that those tasks start meanwhile.
  // Must not be called from one of the group's own tasks.
  void Wait();

  // Number of tasks not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace orvane::base
