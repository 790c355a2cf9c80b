// Helpers for the sidecar's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

namespace dovrel::plugins::whatsapp::sidecar::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sidecar-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects log lines from any thread.
class LogSink {
 public:
  LogFunc func() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Contains(std::string_view part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace dovrel::plugins::whatsapp::sidecar::testing
