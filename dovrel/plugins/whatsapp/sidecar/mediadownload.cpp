// Fetching one media item of an incoming message: bounded by its progress rather than by a fixed
// time, so that a large file on a slow link arrives while a dead transfer is given up soon, and
// tried again in place when it fails for a reason that may pass.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "orvane/media/media.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

namespace base = orvane::base;

// Watches one download from a thread of its own (the download blocks its caller) and cancels it
// when no byte arrived for the stall time or when it ran past the limit for its size.
class progressWatch {
 public:
  progressWatch(base::TimeSource& time, const MediaDownloadPolicy& policy, uint64_t size,
                base::CancelFunc cancel)
      : time_(time),
        policy_(policy),
        cancel_(std::move(cancel)),
        start_(time.Now()),
        last_(start_),
        size_(size) {}

  // Called on the downloading thread for every piece that arrives.
  void Progress(uint64_t received, int64_t announced) {
    const base::TimePoint now = time_.Now();
    std::lock_guard lk(mu_);
    last_ = now;
    received_ = received;
    if (announced > 0) size_ = std::max(size_, static_cast<uint64_t>(announced));
  }

  // The watching thread's loop: returns once the download finished, was cut, or life ended (the
  // download's own context ends with it then).
  void Run(const base::Context& life) {
    struct Ended {
      base::Event& e;
      ~Ended() { e.Set(); }
    } ended{ended_};
    std::unique_lock lk(mu_);
    while (!finished_) {
      const base::TimePoint now = time_.Now();
      const base::TimePoint stallAt = last_ + policy_.stall;
      const base::TimePoint limitAt = start_ + policy_.limitFor(size_);
      if (now >= stallAt) {
        cut_ = base::MakeError<orvane::media::MediaNetworkError>(
            fmt::format("no data for {}", base::FormatDuration(policy_.stall)));
        break;
      }
      if (now >= limitAt) {
        cut_ = base::MakeError<orvane::media::MediaNetworkError>(
            fmt::format("still running after {} ({} of {} bytes)", base::FormatDuration(limitAt - start_),
                        received_, size_));
        break;
      }
      Error e = time_.WaitFor(
          life, lk, cv_, [this] { return finished_; }, std::min(stallAt, limitAt) - now);
      if (e && e != base::ErrTimedOut) return;
    }
    const bool cut = static_cast<bool>(cut_);
    lk.unlock();
    if (cut) cancel_();
  }

  // The download returned: waits until the watching thread is done with the time source, so that
  // a retry's wait is the only one pending on it.
  void Finish() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    (void)ended_.Wait(base::Context::Background());
  }

  // Why the watch cut the download; none when it did not.
  Error Cut() const {
    std::lock_guard lk(mu_);
    return cut_;
  }

 private:
  base::TimeSource& time_;
  const MediaDownloadPolicy policy_;
  const base::CancelFunc cancel_;
  const base::TimePoint start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::TimePoint last_;   // guarded by mu_: when the last byte arrived
  uint64_t size_;          // guarded by mu_
  uint64_t received_ = 0;  // guarded by mu_
  bool finished_ = false;  // guarded by mu_
  Error cut_;              // guarded by mu_
  base::Event ended_;      // set when Run returns
};

}  // namespace

MediaDownloadPolicy::Duration MediaDownloadPolicy::limitFor(uint64_t size) const {
  // The client takes no larger blob, so a larger announced size (a sender's claim) buys no more time.
  constexpr uint64_t kLargest = uint64_t{2} << 30;
  const double seconds =
      static_cast<double>(std::min(size, kLargest)) / static_cast<double>(std::max<uint64_t>(floorRate, 1));
  return allowance + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Result<uint64_t> Manager::fetchOnce(SessionClient& cl, const google::protobuf::Message& part, uint64_t size,
                                    const std::string& path) {
  auto [ctx, cancel] = base::WithCancel(life_);
  auto watch = std::make_shared<progressWatch>(*time_, media_, size, cancel);
  if (!watchers_.Go("media-watch", [watch, life = life_] { watch->Run(life); })) {
    cancel();
    return base::ErrCanceled;  // closing
  }
  const Context watched = orvane::media::WithMediaProgress(
      ctx, [watch](uint64_t received, int64_t announced) { watch->Progress(received, announced); });
  Result<uint64_t> n = cl.DownloadToFile(watched, part, path);
  watch->Finish();
  cancel();
  if (n.ok()) return n;
  if (Error cut = watch->Cut()) return cut;
  return n;
}

Result<uint64_t> Manager::fetchMedia(SessionClient& cl, const google::protobuf::Message& part, uint64_t size,
                                     const std::string& path, const std::string& messageID) {
  for (int attempt = 1;; attempt++) {
    Result<uint64_t> n = fetchOnce(cl, part, size, path);
    if (n.ok() || life_.Done()) return n;
    if (attempt >= media_.attempts || !mediaFailureMayPass(n.error())) return n;
    const MediaDownloadPolicy::Duration wait = media_.backoff * (int64_t{1} << std::min(attempt - 1, 20));
    logf("whatsapp: download media for {} failed ({}); trying again in {}", messageID, n.error(),
         base::FormatDuration(wait));
    if (Error e = time_->Sleep(life_, wait)) return e;
  }
}

}  // namespace dovrel::plugins::whatsapp::sidecar
