#include "orvane/util/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace orvane::log {
namespace {

class NoopLogger final : public Logger {
 public:
  void Log(Level, std::string_view) override {}
  bool Enabled(Level) const override { return false; }
  LoggerPtr Sub(std::string_view) override { return Noop(); }
};

class StderrLogger final : public Logger {
 public:
  StderrLogger(std::string module, Level min) : module_(std::move(module)), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Log(Level level, std::string_view text) override {
    if (!Enabled(level)) return;
    static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} [{} {}] {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                                   module_, names[static_cast<int>(level)], text);
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  LoggerPtr Sub(std::string_view module) override {
    return std::make_shared<StderrLogger>(module_ + "/" + std::string(module), min_);
  }

 private:
  const std::string module_;
  const Level min_;
};

}  // namespace

LoggerPtr Noop() {
  static LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

LoggerPtr Stderr(std::string module, Level min) { return std::make_shared<StderrLogger>(std::move(module), min); }

}  // namespace orvane::log
