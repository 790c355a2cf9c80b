// The host line protocol: JSON-RPC 2.0, one object per line. Requests come on standard input and are
// served one at a time; replies and notifications go to standard output, each one whole line written
// and flushed under one lock, so notifications from client threads never split a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

class Output {
 public:
  // Writes to the file descriptor fd (not owned). When a write fails (the host closed its end),
  // onBroken runs once with the error, on the writing thread and without the write lock; every
  // later line is dropped.
  explicit Output(int fd, std::function<void(const Error&)> onBroken = {})
      : fd_(fd), onBroken_(std::move(onBroken)) {}

  // One reply line: {"error":{"message":...},"id":N,"jsonrpc":"2.0"} when err is set, else
  // {"id":N,"jsonrpc":"2.0","result":R}, with null for an absent result.
  void reply(int64_t id, const std::optional<std::string>& resultJSON, const Error& err);
  // One notification line: {"jsonrpc":"2.0","method":M,"params":P}.
  void notify(std::string_view method, const std::string& paramsJSON);

 private:
  void writeLine(std::string line);
  const int fd_;
  const std::function<void(const Error&)> onBroken_;
  std::mutex writeMu_;
  bool broken_ = false;  // guarded by writeMu_
};

// Decodes one input line and performs the request; writes at most one reply. Lines that do not
// decode as a request, or carry id 0, get no reply.
void handleLine(Manager& mgr, Output& out, std::string_view line);

// Reads fd through a 1 MiB buffer and hands every non-empty piece up to and including a newline to
// onLine; a line may be longer than the buffer, and a last line without newline is handed on too.
// Returns at end of input, at the first read error, or once ctx is cancelled: a wait for input
// ends then, and no further line is handed on.
void readLines(const Context& ctx, int fd, const std::function<void(std::string_view)>& onLine);
void readLines(int fd, const std::function<void(std::string_view)>& onLine);

// The command line.
struct CommandLine {
  std::string stateDir;
  // Set when the process must end now: the exit status, with what goes to standard error.
  std::optional<int> exitStatus;
  std::string stderrText;
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The process's log: "whatsapp-sidecar: 2006/01/02 15:04:05 text" lines in local time on fd.
LogFunc NewLogWriter(int fd);

// The whole process; returns its exit status. Ignores SIGPIPE for the whole process: a host that
// closes its end of standard output or error makes writes fail with EPIPE instead of killing the
// process, and a failed write to out_fd ends the run with status 0 once the error is logged.
int Run(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

}  // namespace dovrel::plugins::whatsapp::sidecar
