#include "orvane/util/base/tasks.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace orvane::base {

void SetThreadName(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

log::LoggerPtr DefaultTaskLogger() {
  static const log::LoggerPtr logger = log::Stderr("tasks", log::Level::kWarn);
  return logger;
}

namespace detail {
namespace {

void ReportCrash(log::Logger& log, std::string_view name, const char* what) noexcept {
  // A logger that fails here must not turn a contained crash into std::terminate.
  try {
    log.Errorf("task {} crashed: {}", name, what);
  } catch (...) {
  }
}

}  // namespace

void RunContained(log::Logger& log, std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation unwinds through here and must not be swallowed
  } catch (const std::exception& e) {
    ReportCrash(log, name, e.what());
  } catch (...) {
    ReportCrash(log, name, "unknown exception");
  }
}

}  // namespace detail

struct TaskGroup::Task {
  std::thread thread;
  bool done = false;     // guarded by State::mu: fn returned and its captures are destroyed
  bool claimed = false;  // guarded by State::mu: a Wait is joining the thread right now
};

// Shared by the group and every task's thread, so a task that outlives its group (the group was
// destroyed from inside it) still has a mutex to report to.
struct TaskGroup::State {
  explicit State(log::LoggerPtr l) : log(std::move(l)) {}

  const log::LoggerPtr log;  // constant after construction
  mutable std::mutex mu;
  std::condition_variable changed;         // a task finished, or one was joined
  bool closed = false;                     // guarded by mu
  std::list<std::shared_ptr<Task>> tasks;  // guarded by mu: started and not yet joined

  // Joins the finished tasks that no Wait is joining. Requires mu.
  void ReapLocked() {
    bool reaped = false;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if ((*it)->done && !(*it)->claimed) {
        (*it)->thread.join();  // finished: only the thread's exit is left
        it = tasks.erase(it);
        reaped = true;
      } else {
        ++it;
      }
    }
    if (reaped) changed.notify_all();
  }
};

namespace {

// The group and task whose thread this is: Wait from inside a task must not wait for itself.
struct CurrentTask {
  const void* group = nullptr;
  const void* task = nullptr;
};
thread_local CurrentTask current_task;

}  // namespace

TaskGroup::TaskGroup() : TaskGroup(DefaultTaskLogger()) {}

TaskGroup::TaskGroup(log::LoggerPtr log)
    : state_(std::make_shared<State>(log ? std::move(log) : DefaultTaskLogger())) {}

TaskGroup::~TaskGroup() {
  Close();
  Wait();
  if (current_task.group == state_.get()) {
    // Destroyed from one of our own tasks, which cannot join itself: it ends on its own, holding
    // the shared state until then.
    std::lock_guard lk(state_->mu);
    for (auto& t : state_->tasks) {
      if (t.get() == current_task.task && t->thread.joinable()) t->thread.detach();
    }
  }
}

bool TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lk(state_->mu);
  if (state_->closed) return false;
  state_->ReapLocked();
  auto task = std::make_shared<Task>();
  // Started under mu: no Wait can see the task before its thread handle is stored.
  task->thread = std::thread([s = state_, t = task, name = std::move(name), fn = std::move(fn)]() mutable {
    current_task = {s.get(), t.get()};
    SetThreadName(name);
    {
      std::function<void()> run = std::move(fn);
      detail::RunContained(*s->log, name, run);
    }
    {
      std::lock_guard g(s->mu);
      t->done = true;
    }
    s->changed.notify_all();
  });
  state_->tasks.push_back(std::move(task));
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
}

bool TaskGroup::Closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

void TaskGroup::Wait() { (void)WaitUntil(std::nullopt); }

bool TaskGroup::WaitFor(Duration timeout) {
  const TimePoint now = Clock::now();
  const TimePoint deadline = timeout >= TimePoint::max() - now ? TimePoint::max() : now + timeout;
  return WaitUntil(deadline);
}

// Waiters join only finished tasks and wait on `changed` for the rest, so a waiter never blocks
// in a join that another waiter would have to see the end of, and all of them agree on when
// the group is empty.
bool TaskGroup::WaitUntil(std::optional<TimePoint> deadline) {
  State& s = *state_;
  const void* self = current_task.group == &s ? current_task.task : nullptr;
  std::unique_lock lk(s.mu);
  for (;;) {
    std::shared_ptr<Task> pick;
    bool others = false;
    for (const auto& t : s.tasks) {
      if (t.get() == self) continue;
      others = true;
      if (t->done && !t->claimed) {
        pick = t;
        break;
      }
    }
    if (!others) return true;
    if (pick) {
      pick->claimed = true;
      lk.unlock();
      pick->thread.join();
      lk.lock();
      s.tasks.remove(pick);
      s.changed.notify_all();
      continue;
    }
    if (!deadline) {
      s.changed.wait(lk);
    } else {
      if (Clock::now() >= *deadline) return false;
      s.changed.wait_until(lk, *deadline);
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  size_t n = 0;
  for (const auto& t : state_->tasks) n += t->done ? 0 : 1;
  return n;
}

}  // namespace orvane::base
