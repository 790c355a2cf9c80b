// A logger that keeps every line, for tests that check what was reported.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/util/log/log.hpp"

namespace orvane::base::testutil {

class CaptureLogger final : public log::Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  void Log(log::Level, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(text);
  }
  log::LoggerPtr Sub(std::string_view) override { return shared_from_this(); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace orvane::base::testutil
