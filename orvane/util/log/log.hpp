// The logger interface of the client and the store: four levels and sub-module loggers.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvane::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// Implementations must be safe to call from any thread.
class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one already formatted line.
  virtual void Log(Level level, std::string_view text) = 0;
  // Whether a line of this level would be written; lets callers skip formatting.
  virtual bool Enabled(Level /*level*/) const { return true; }
  // A logger for a sub-module ("client" + "Socket" -> "client/Socket").
  virtual LoggerPtr Sub(std::string_view module) = 0;

  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Emit(Level::kError, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Emit(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Emit(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Emit(Level::kDebug, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void Emit(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// Drops everything.
LoggerPtr Noop();

// Writes "HH:MM:SS.mmm [module LEVEL] text" lines to standard error for levels >= min.
// For tools and tests; the sidecar has its own adapter.
LoggerPtr Stderr(std::string module, Level min);

}  // namespace orvane::log
