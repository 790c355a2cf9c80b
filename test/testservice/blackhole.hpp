// A loopback listener that takes TCP connections and never says a word: the client's TLS and
// WebSocket handshake waits on it until the client gives up, as on a network that swallows
// packets after the connection is made.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/util/base/tasks.hpp"

namespace orvane::testservice {

class BlackHole {
 public:
  BlackHole() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("black hole: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    tasks_.Go("black-hole", [this] { acceptLoop(); });
  }
  ~BlackHole() {
    (void)!::write(wake_[1], "x", 1);
    tasks_.Wait();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  uint16_t Port() const { return port_; }
  // A chat address on this listener.
  std::string URL() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }

  // Waits until n connections were taken; false when that did not happen within `timeout`.
  template <class Duration>
  bool WaitAccepted(size_t n, Duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return accepted_ >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      held_.push_back(fd);
      accepted_++;
      cv_.notify_all();
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;  // guarded by mu_; open until the destructor, so nothing is ever answered
  size_t accepted_ = 0;    // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace orvane::testservice
