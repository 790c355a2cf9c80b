#include "dovrel/plugins/whatsapp/sidecar/protocol.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "orvane/core/settings.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;

namespace {

constexpr size_t kInputBuffer = 1 << 20;

constexpr char kUsage[] =
    "directory holding whatsapp.db and media/whatsapp/ (the daemon substitutes {stateDir} here)";

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return orvane::base::NewError(std::strerror(err));
    }
    data.remove_prefix(size_t(n));
  }
  return nullptr;
}

// A pipe that wakes a poll when a context is cancelled.
class CancelPipe {
 public:
  explicit CancelPipe(const Context& ctx) {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    reg_ = ctx.OnCancel([w = fds_[1]] {
      const char c = 1;
      (void)!::write(w, &c, 1);
    });
  }
  ~CancelPipe() {
    reg_.Reset();  // before the descriptors close: the callback may be writing right now
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  CancelPipe(const CancelPipe&) = delete;
  CancelPipe& operator=(const CancelPipe&) = delete;
  // -1 when no pipe could be made; reads then just block.
  int readFd() const { return fds_[0]; }

 private:
  int fds_[2];
  orvane::base::CancelRegistration reg_;
};

// A method's work: its JSON result (nullopt for null) or its error.
using Method = std::function<Result<std::optional<std::string>>(Manager&, const Request&)>;
using Reply = Result<std::optional<std::string>>;

template <class T>
Reply Encoded(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return std::optional<std::string>(ToJSON(*r));
}

Reply Null(const Error& e) {
  if (e) return e;
  return std::optional<std::string>();
}

const std::map<std::string, Method, std::less<>>& Methods() {
  static const auto* table = new std::map<std::string, Method, std::less<>>{
      {"pair",
       [](Manager& m, const Request&) -> Reply {
         ORV_CHECK(m.StartPairing());
         return std::optional<std::string>(ToJSON(m.Status()));
       }},
      {"send",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto p, DecodeSendParams(r.Params, false));
         return Encoded(m.SendText(p.Chat, p.Text));
       }},
      {"react",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto p, DecodeReplyParams(r.Params, "react"));
         return Null(m.React(p.ID, p.Emoji));
       }},
      {"reply",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto p, DecodeReplyParams(r.Params, "reply"));
         return Encoded(m.Reply(p.ID, p.Text));
       }},
      {"delete",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto p, DecodeReplyParams(r.Params, "delete"));
         return Null(m.Delete(p.ID));
       }},
      {"logout",
       [](Manager& m, const Request&) -> Reply {
         ORV_CHECK(m.Logout());
         return std::optional<std::string>(ToJSON(m.Status()));
       }},
      {"status",
       [](Manager& m, const Request&) -> Reply { return std::optional<std::string>(ToJSON(m.Status())); }},
      {"messages",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto q, DecodeMessagesQuery(r.Params));
         return Encoded(m.Messages(q));
       }},
      {"sendFile",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto p, DecodeSendParams(r.Params, true));
         return Encoded(m.SendMedia(p.Chat, p.Path, p.Text));
       }},
      {"replyFile",
       [](Manager& m, const Request& r) -> Reply {
         ORV_TRY(auto p, DecodeReplyParams(r.Params, "replyFile"));
         return Encoded(m.ReplyMedia(p.ID, p.Path, p.Text));
       }},
  };
  return *table;
}

}  // namespace

void Output::writeLine(std::string line) {
  line += '\n';
  Error err;
  {
    std::lock_guard lk(writeMu_);
    if (broken_) return;
    err = writeAll(fd_, line);
    if (!err) return;
    broken_ = true;
  }
  if (onBroken_) onBroken_(err);
}

void Output::reply(int64_t id, const std::optional<std::string>& resultJSON, const Error& err) {
  std::string line;
  if (err) {
    line = "{\"error\":{\"message\":";
    json::AppendString(line, err.Message());
    line += fmt::format("}},\"id\":{},\"jsonrpc\":\"2.0\"}}", id);
  } else {
    line = fmt::format("{{\"id\":{},\"jsonrpc\":\"2.0\",\"result\":{}}}", id, resultJSON ? *resultJSON : "null");
  }
  writeLine(std::move(line));
}

void Output::notify(std::string_view method, const std::string& paramsJSON) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(line, method);
  line += ",\"params\":" + paramsJSON + "}";
  writeLine(std::move(line));
}

void handleLine(Manager& mgr, Output& out, std::string_view line) {
  auto req = DecodeRequest(line);
  if (!req.ok() || req->ID == 0) return;
  const auto& methods = Methods();
  auto it = methods.find(req->Method);
  if (it == methods.end()) {
    out.reply(req->ID, std::nullopt,
              Errorf("whatsapp-sidecar: unknown method {}", orvane::base::Quote(req->Method)));
    return;
  }
  Reply r = it->second(mgr, *req);
  if (!r.ok()) {
    out.reply(req->ID, std::nullopt, r.error());
  } else {
    out.reply(req->ID, *r, nullptr);
  }
}

void readLines(int fd, const std::function<void(std::string_view)>& onLine) {
  readLines(Context::Background(), fd, onLine);
}

void readLines(const Context& ctx, int fd, const std::function<void(std::string_view)>& onLine) {
  CancelPipe wake(ctx);
  // Left uninitialised: zeroing the whole buffer would touch every page of it at start-up, while
  // most reads fill a few hundred bytes.
  const std::unique_ptr<char[]> buf(new char[kInputBuffer]);
  std::string pending;  // a line longer than what one read returned
  while (!ctx.Done()) {
    if (wake.readFd() >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.readFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
    }
    const ssize_t n = ::read(fd, buf.get(), kInputBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.get(), size_t(n));
    while (!chunk.empty() && !ctx.Done()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        onLine(chunk.substr(0, nl + 1));
      } else {
        pending.append(chunk.substr(0, nl + 1));
        onLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty() && !ctx.Done()) onLine(pending);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  const std::string prog = args.empty() ? "whatsapp-sidecar" : args[0];
  const std::string usage =
      fmt::format("Usage of {}:\n  -state-dir string\n    \t{}\n", prog, kUsage);
  const auto bad = [&](const std::string& msg) {
    cl.exitStatus = 2;
    cl.stderrText = msg + "\n" + usage;
    return cl;
  };
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      cl.exitStatus = 0;
      cl.stderrText = usage;
      return cl;
    }
    if (name != "state-dir") return bad("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    cl.stateDir = *value;
  }
  if (cl.stateDir.empty()) {
    cl.exitStatus = 2;
    cl.stderrText = "whatsapp-sidecar: --state-dir is required\n";
  }
  return cl;
}

LogFunc NewLogWriter(int fd) {
  auto mu = std::make_shared<std::mutex>();
  return [fd, mu](std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string line = fmt::format("whatsapp-sidecar: {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
    if (line.back() != '\n') line += '\n';
    std::lock_guard lk(*mu);
    (void)writeAll(fd, line);  // with standard error gone there is nowhere left to report to
  };
}

int Run(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  // Before anything is written: a host that closed its end must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  const CommandLine cl = ParseCommandLine(args);
  if (cl.exitStatus) {
    (void)writeAll(err_fd, cl.stderrText);
    return *cl.exitStatus;
  }
  LogFunc logf = NewLogWriter(err_fd);
  auto settings = orvane::core::ServiceSettingsFromEnv();
  if (!settings.ok()) {
    (void)writeAll(err_fd, fmt::format("whatsapp-sidecar: init: {}\n", settings.error()));
    return 1;
  }
  // A host that stopped reading gets no more replies: reading the input ends, and with it the run.
  auto [running, stop] = orvane::base::WithCancel(Context::Background());
  // Made before the manager, so that it outlives every use the manager's threads make of it.
  auto out = std::make_unique<Output>(out_fd, [logf, stop = stop](const Error& err) {
    logf(fmt::format("write to standard output: {}; stopping", err));
    stop();
  });
  Manager::Options opts;
  opts.backend = DefaultSessionBackend(std::move(settings).value(), ScratchDir(cl.stateDir));
  for (auto [name, into] : {std::pair{"WHATSAPP_SIDECAR_MEDIA_STALL", &opts.media.stall},
                            std::pair{"WHATSAPP_SIDECAR_SEND_TIMEOUT", &opts.sendTimeout}}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    auto d = orvane::base::ParseDuration(v);
    if (!d.ok() || *d <= orvane::base::Duration::zero()) {
      (void)writeAll(err_fd,
                     fmt::format("whatsapp-sidecar: init: invalid {} {}: expected a positive duration "
                                 "such as 30s\n",
                                 name, orvane::base::Quote(v)));
      return 1;
    }
    *into = *d;
  }
  if (const char* v = std::getenv("WHATSAPP_SIDECAR_TEST_KILL_AT"); v && *v) {
    auto at = KillPoint::Parse(v);
    if (!at.ok()) {
      (void)writeAll(err_fd,
                     fmt::format("whatsapp-sidecar: init: WHATSAPP_SIDECAR_TEST_KILL_AT: {}\n", at.error()));
      return 1;
    }
    opts.killAt = *at;
  }
  auto mgr = Manager::New(cl.stateDir, logf, std::move(opts));
  if (!mgr.ok()) {
    (void)writeAll(err_fd, fmt::format("whatsapp-sidecar: init: {}\n", mgr.error()));
    return 1;
  }
  Manager& m = **mgr;
  if (Error e = m.Connect()) logf(fmt::format("connect: {}", e));
  std::function<void()> unsubscribe =
      m.Subscribe([o = out.get()](const Message& msg) { o->notify("message", ToJSON(msg)); });
  readLines(running, in_fd, [&](std::string_view line) { handleLine(m, *out, line); });
  // The client goes quiet and the database closes first; only then may the subscriber and the
  // output go. A client whose threads did not stop in time may still deliver events: the manager
  // and the output are then left in place for the process's last moments.
  if (Error e = m.Close()) {
    (void)mgr->release();
    (void)out.release();
    return 0;
  }
  unsubscribe();
  return 0;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
