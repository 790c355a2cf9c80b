// Mutexes that Clang's thread-safety analysis understands, and the attributes that tie fields and
// functions to them. Under clang every build checks them (-Wthread-safety as an error); other
// compilers see plain mutexes and no attributes.
//
//   base::Mutex mu_;
//   int count_ ORV_GUARDED_BY(mu_) = 0;
//   void bumpLocked() ORV_REQUIRES(mu_);
//   { base::MutexLock lk(mu_); count_++; }
//
// A condition wait takes the std lock inside a MutexLock (Native()): the wait releases and takes
// the mutex again before it returns, so the analysis, which counts the lock held throughout, stays
// right. A predicate runs as a separate function to the analysis; it says the lock is held with
// AssertHeld().
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "orvane/util/base/context.hpp"

#if defined(__clang__)
#define ORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORV_THREAD_ANNOTATION(x)
#endif

#define ORV_CAPABILITY(x) ORV_THREAD_ANNOTATION(capability(x))
#define ORV_SCOPED_CAPABILITY ORV_THREAD_ANNOTATION(scoped_lockable)
#define ORV_GUARDED_BY(x) ORV_THREAD_ANNOTATION(guarded_by(x))
#define ORV_PT_GUARDED_BY(x) ORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ORV_REQUIRES(...) ORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORV_REQUIRES_SHARED(...) ORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ORV_EXCLUDES(...) ORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ORV_ACQUIRE(...) ORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORV_ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ORV_RELEASE(...) ORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORV_RELEASE_SHARED(...) ORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ORV_RELEASE_GENERIC(...) ORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ORV_TRY_ACQUIRE(...) ORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ORV_ASSERT_CAPABILITY(x) ORV_THREAD_ANNOTATION(assert_capability(x))
#define ORV_ASSERT_SHARED_CAPABILITY(x) ORV_THREAD_ANNOTATION(assert_shared_capability(x))
#define ORV_RETURN_CAPABILITY(x) ORV_THREAD_ANNOTATION(lock_returned(x))
#define ORV_NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orvane::base {

class MutexLock;

// A std::mutex the analysis knows. Not recursive.
class ORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ORV_ACQUIRE() { mu_.lock(); }
  void Unlock() ORV_RELEASE() { mu_.unlock(); }
  bool TryLock() ORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the mutex (checked by nothing at run time); for code it
  // analyses apart from its caller, such as a wait's predicate.
  void AssertHeld() const ORV_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// A std::shared_mutex the analysis knows: one writer or many readers.
class ORV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ORV_ACQUIRE() { mu_.lock(); }
  void Unlock() ORV_RELEASE() { mu_.unlock(); }
  void LockShared() ORV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() ORV_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ORV_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ORV_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let a holder step out for a while (a network call,
// a wait on someone who needs the lock); the destructor releases only what is held.
class ORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORV_ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() ORV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ORV_RELEASE() { lk_.unlock(); }
  void Lock() ORV_ACQUIRE() { lk_.lock(); }

  // The held std lock, for Context::Wait and TimeSource::WaitFor. The wait may release and retake
  // it but returns with it held, as the analysis assumes.
  std::unique_lock<std::mutex>& Native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex exclusively for its scope.
class ORV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ORV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() ORV_RELEASE() {
    if (held_) mu_.Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() ORV_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class ORV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ORV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() ORV_RELEASE() {
    if (held_) mu_.UnlockShared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Unlock() ORV_RELEASE() {
    mu_.UnlockShared();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// A mutex whose waiters give up when their own context ends: for a lock held across a long wait
// (a send waits for the server's acknowledgement under it), so that one slow holder cannot keep a
// caller past its deadline. Not recursive; Unlock may be called from any thread.
//
//   if (!mu_.LockFor(ctx)) return ctx.Err();
//   ... // then mu_.Unlock() on every path
class ORV_CAPABILITY("mutex") ContextMutex {
 public:
  ContextMutex() = default;
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  // True once held; false, not holding it, when ctx ended first (ctx.Err() tells why).
  bool LockFor(const Context& ctx) ORV_TRY_ACQUIRE(true) {
    std::unique_lock<std::mutex> lk(mu_);
    if (ctx.Wait(lk, cv_, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() ORV_RELEASE() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    // All: a woken waiter whose context has just ended leaves without taking the lock.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace orvane::base
