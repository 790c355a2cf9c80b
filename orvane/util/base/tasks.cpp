#include "orvane/util/base/tasks.hpp"

#include <pthread.h>

namespace orvane::base {

void SetThreadName(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  ReapLocked();
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  t->thread = std::thread([t, name = std::move(name), fn = std::move(fn)] {
    SetThreadName(name);
    fn();
    t->done.store(true, std::memory_order_release);
  });
  tasks_.push_back(std::move(task));
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::unique_ptr<Task> t;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      t = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Joined without the lock: the task may start further tasks meanwhile.
    t->thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->done.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace orvane::base
