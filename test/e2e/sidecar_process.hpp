// A running whatsapp-sidecar for end-to-end tests: its standard input, output and error in the
// test's hands, an environment of the test's choosing, and reads bounded in time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// A sanitizer's allocator keeps freed memory in quarantine and its runtime adds threads: memory
// figures of a process mean something only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A number from a process's /proc status ("Threads", "VmRSS" in KiB); -1 when it cannot be read.
inline int64_t ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The sidecar's end of a started process: its id and the test's ends of its three pipes.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts the sidecar binary with args, its standard input, output and error on pipes; env entries
// ("NAME=value") are added to this process's environment. pid is -1 when it could not start.
inline Spawned Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_s = {SIDECAR_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  Spawned sp;
  const int rc = posix_spawn(&sp.pid, SIDECAR_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "spawn";
  if (rc != 0) sp.pid = -1;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  sp.in = in[1];
  sp.out = out[0];
  sp.err = err[0];
  return sp;
}

// Reaps pid: its exit status, or 128 + the signal that ended it.
inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SidecarProcess {
 public:
  // env entries ("NAME=value") are added to this process's environment.
  SidecarProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const Spawned sp = Spawn(args, env);
    pid_ = sp.pid;
    in_ = sp.in;
    out_ = sp.out;
    // Standard error is drained all the time, so a chatty sidecar never blocks on it.
    errReader_ = std::thread([this, fd = sp.err] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        std::lock_guard lk(errMu_);
        err_.append(buf, size_t(n));
      }
      close(fd);
    });
  }
  ~SidecarProcess() {
    CloseIn();
    if (pid_ > 0) {
      // A sidecar that does not end within a while is a failure, not a hung test run.
      if (!WaitFor(std::chrono::seconds(30))) {
        ADD_FAILURE() << "sidecar did not exit; killing it";
        kill(pid_, SIGKILL);
        Wait();
      }
    }
    if (out_ >= 0) close(out_);
    if (errReader_.joinable()) errReader_.join();
  }

  void Write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = write(in_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << strerror(errno);
      s.remove_prefix(size_t(n));
    }
  }
  // The next line of standard output without its newline; nullopt at its end or after timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n == 0) return std::nullopt;
      if (n > 0) buf_.append(chunk, size_t(n));
    }
  }
  // Sends one request and returns the reply line carrying its id (notifications are skipped).
  std::string Call(int id, const std::string& method, const std::string& params = "") {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    Write(line + "}\n");
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    const std::string errPrefix = "{\"error\":";
    for (;;) {
      auto got = ReadLine();
      if (!got) return "";
      if (got->rfind(prefix, 0) == 0 || got->rfind(errPrefix, 0) == 0) return *got;
    }
  }
  std::string Err() {
    std::lock_guard lk(errMu_);
    return err_;
  }
  void CloseIn() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The exit status, or 128 + the signal that ended the process.
  int Wait() {
    const int status = WaitExit(pid_);
    pid_ = -1;
    return status;
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int ExitStatus() const { return status_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  std::string buf_;
  std::thread errReader_;
  std::mutex errMu_;
  std::string err_;  // guarded by errMu_
};

}  // namespace e2e
