#include "dovrel/plugins/whatsapp/sidecar/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "dovrel/plugins/whatsapp/sidecar/testutil.hpp"
#include "orvane/util/base/tasks.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

// An anonymous file that collects what is written to its descriptor.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  int fd() const { return fileno(f_); }
  std::string Take() {
    std::string out;
    const off_t size = lseek(fd(), 0, SEEK_END);
    out.resize(size_t(size));
    if (size > 0) {
      EXPECT_EQ(pread(fd(), out.data(), out.size(), 0), size);
    }
    EXPECT_EQ(ftruncate(fd(), 0), 0);
    lseek(fd(), 0, SEEK_SET);
    return out;
  }

 private:
  FILE* f_;
};

class HandleLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::New(dir_.path(), logs_.func());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mgr_ = std::move(*m);
  }
  std::string Serve(std::string_view line) {
    handleLine(*mgr_, out_, line);
    return capture_.Take();
  }

  testing::TempDir dir_;
  testing::LogSink logs_;
  std::unique_ptr<Manager> mgr_;
  Capture capture_;
  Output out_{capture_.fd()};
};

TEST_F(HandleLineTest, Replies) {
  const std::string fresh_status =
      R"({"available":true,"paired":false,"connected":false,"loggedIn":false,"pairing":false})";
  struct Case {
    std::string line;
    std::string want;  // empty: no output at all
  };
  const Case cases[] = {
      {"\n", ""},
      {"   \t\n", ""},
      {"[1]\n", ""},
      {R"({"method":"status"})", ""},
      {R"({"id":"1","method":"status"})", ""},
      {R"({"id":1.5,"method":"status"})", ""},
      {R"({"id":0,"method":"status"})", ""},
      {R"({"id":1,"method":"status"} trailing)", ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\r\n", R"({"id":1,"jsonrpc":"2.0","result":)" + fresh_status + "}\n"},
      {R"({"id":-7,"method":"status","params":[1,2]})", R"({"id":-7,"jsonrpc":"2.0","result":)" + fresh_status + "}\n"},
      {R"({"id":2,"method":"logout"})", R"({"id":2,"jsonrpc":"2.0","result":)" + fresh_status + "}\n"},
      {R"({"id":3,"method":"messages"})", "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":null}\n"},
      {R"({"id":3,"method":"messages","params":null})", "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":null}\n"},
      {R"({"id":4,"method":"messages","params":{"since":"yesterday"}})",
       R"({"error":{"message":"whatsapp: invalid since \"yesterday\": want a duration such as \"2h\" or an RFC3339 timestamp"},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":5,"method":"messages","params":{"limit":"ten"}})",
       R"({"error":{"message":"json: cannot unmarshal string into field MessagesQuery.limit of type int64"},"id":5,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":6,"method":"SEND","params":{}})",
       R"({"error":{"message":"whatsapp-sidecar: unknown method \"SEND\""},"id":6,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":7,"method":"<b>&"})",
       R"({"error":{"message":"whatsapp-sidecar: unknown method \"\u003cb\u003e\u0026\""},"id":7,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":8,"method":""})",
       R"({"error":{"message":"whatsapp-sidecar: unknown method \"\""},"id":8,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":9,"method":"send"})",
       R"({"error":{"message":"unexpected end of JSON input"},"id":9,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":10,"method":"send","params":null})",
       R"({"error":{"message":"whatsapp: empty message text"},"id":10,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":11,"method":"send","params":{"CHAT":"  ","Text":"hi"}})",
       R"({"error":{"message":"whatsapp: empty recipient"},"id":11,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":12,"method":"send","params":{"chat":"+55 (11) 9-8765","text":"hi"}})",
       R"({"error":{"message":"whatsapp: not logged in"},"id":12,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":13,"method":"react","params":{"id":" "}})",
       R"({"error":{"message":"whatsapp: empty message id"},"id":13,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":14,"method":"delete","params":"x"})",
       R"({"error":{"message":"json: cannot unmarshal string into value of type deleteParams"},"id":14,"jsonrpc":"2.0"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Serve(c.line), c.want) << c.line;
}

TEST_F(HandleLineTest, MessagesAfterInserts) {
  Message m;
  m.ID = "A";
  m.ChatJID = "1@s.whatsapp.net";
  m.Text = "<hi> & \xE2\x80\xA8";
  m.TS = "2024-05-01T10:00:00Z";
  ASSERT_FALSE(mgr_->storeMessage(m));
  m.ID = "B";
  m.TS = "2024-05-01T10:00:01Z";
  ASSERT_FALSE(mgr_->storeMessage(m));
  const std::string out = Serve(R"({"id":1,"method":"messages","params":{"limit":1}})");
  const std::string ts = internal::localtime::Reformat("2024-05-01T10:00:01Z");
  EXPECT_EQ(out, R"({"id":1,"jsonrpc":"2.0","result":[{"id":"B","chatId":"1@s.whatsapp.net","chatName":"",)"
                 R"("senderId":"","senderName":"","text":"\u003chi\u003e \u0026 \u2028","ts":")" +
                     ts + R"(","fromMe":false,"isGroup":false}]})" + "\n");
}

TEST(Output, NotificationsNeverSplitReplies) {
  Capture capture;
  Output out(capture.fd());
  constexpr int kPerThread = 300;
  Message big;
  big.ID = "N";
  big.Text = std::string(20000, 'x');  // several writes per line
  const std::string params = ToJSON(big);
  {
    orvane::base::TaskGroup tasks;
    for (int t = 0; t < 3; t++) {
      tasks.Go("notify", [&] {
        for (int i = 0; i < kPerThread; i++) out.notify("message", params);
      });
    }
    for (int i = 1; i <= kPerThread; i++) out.reply(i, std::nullopt, nullptr);
    tasks.Wait();
  }
  const std::string notification = R"({"jsonrpc":"2.0","method":"message","params":)" + params + "}";
  std::istringstream lines(capture.Take());
  std::string line;
  int notifications = 0, replies = 0;
  while (std::getline(lines, line)) {
    if (line == notification) {
      notifications++;
    } else {
      EXPECT_EQ(line, fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":null}})", replies + 1));
      replies++;
    }
  }
  EXPECT_EQ(notifications, 3 * kPerThread);
  EXPECT_EQ(replies, kPerThread);
}

TEST(ReadLines, PiecesLongLinesAndTail) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string long_line = std::string(3 << 20, 'y') + "\n";
  const std::string input = "a\n\nb\r\n" + long_line + "tail";
  std::vector<std::string> got;
  {
    orvane::base::TaskGroup tasks;
    tasks.Go("writer", [&] {
      std::string_view rest = input;
      // Uneven chunks, so that lines straddle reads.
      size_t step = 1;
      while (!rest.empty()) {
        const size_t n = std::min(rest.size(), step);
        ASSERT_EQ(write(fds[1], rest.data(), n), ssize_t(n));
        rest.remove_prefix(n);
        step = step * 7 + 3;
      }
      close(fds[1]);
    });
    readLines(fds[0], [&](std::string_view l) { got.emplace_back(l); });
    tasks.Wait();
  }
  close(fds[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "\n", "b\r\n", long_line, "tail"}));
}

TEST(Output, AFailedWriteIsReportedOnceAndLaterLinesAreDropped) {
  std::signal(SIGPIPE, SIG_IGN);  // as Run does
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the host stopped reading
  std::vector<std::string> reports;
  Output out(fds[1], [&](const Error& err) { reports.push_back(err.Message()); });
  out.reply(1, std::nullopt, nullptr);
  out.notify("message", "{}");
  out.reply(2, std::nullopt, nullptr);
  close(fds[1]);
  EXPECT_EQ(reports, (std::vector<std::string>{"Broken pipe"}));
}

TEST(ReadLines, CancellingStopsReadingWithTheInputStillOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [ctx, cancel] = orvane::base::WithCancel(Context::Background());
  // Both lines arrive in one read; the first one's handler cancels, as a failed reply does.
  const std::string input = "first\nsecond\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  std::vector<std::string> got;
  readLines(ctx, fds[0], [&, &cancel = cancel](std::string_view l) {
    got.emplace_back(l);
    cancel();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"first\n"}));

  // Cancelled from another thread while waiting for input that never comes.
  auto [idle, stop] = orvane::base::WithCancel(Context::Background());
  got.clear();
  std::mutex mu;
  std::condition_variable cv;
  {
    orvane::base::TaskGroup tasks;
    tasks.Go("stopper", [&, stop = stop] {
      // Wait until the reader has taken the line, so that it is waiting for more.
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !got.empty(); });
      lk.unlock();
      stop();
    });
    ASSERT_EQ(write(fds[1], "x\n", 2), 2);
    readLines(idle, fds[0], [&](std::string_view l) {
      std::lock_guard lk(mu);
      got.emplace_back(l);
      cv.notify_all();
    });
    tasks.Wait();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"x\n"}));
  close(fds[0]);
  close(fds[1]);
}

TEST(CommandLine, Options) {
  struct Case {
    std::vector<std::string> args;
    std::string state_dir;
    std::optional<int> exit;
    std::string stderr_start;
  };
  const std::string usage =
      "Usage of prog:\n  -state-dir string\n    \tdirectory holding whatsapp.db and media/whatsapp/ (the daemon "
      "substitutes {stateDir} here)\n";
  const Case cases[] = {
      {{"prog", "--state-dir", "/s"}, "/s", std::nullopt, ""},
      {{"prog", "-state-dir", "/s"}, "/s", std::nullopt, ""},
      {{"prog", "--state-dir=/s=x"}, "/s=x", std::nullopt, ""},
      {{"prog", "-state-dir=/a", "--state-dir", "/b"}, "/b", std::nullopt, ""},
      {{"prog", "--state-dir", "-dash"}, "-dash", std::nullopt, ""},
      {{"prog", "--state-dir", "/s", "rest", "--bogus"}, "/s", std::nullopt, ""},
      {{"prog"}, "", 2, "whatsapp-sidecar: --state-dir is required\n"},
      {{"prog", "--state-dir="}, "", 2, "whatsapp-sidecar: --state-dir is required\n"},
      {{"prog", "stray", "--state-dir", "/s"}, "", 2, "whatsapp-sidecar: --state-dir is required\n"},
      {{"prog", "--", "--state-dir", "/s"}, "", 2, "whatsapp-sidecar: --state-dir is required\n"},
      {{"prog", "-h"}, "", 0, usage},
      {{"prog", "--help", "--bogus"}, "", 0, usage},
      {{"prog", "--bogus", "--state-dir", "/s"}, "", 2, "flag provided but not defined: -bogus\n" + usage},
      {{"prog", "--state-dir"}, "", 2, "flag needs an argument: -state-dir\n" + usage},
      {{"prog", "---state-dir", "/s"}, "", 2, "bad flag syntax: ---state-dir\n" + usage},
      {{"prog", "-=x"}, "", 2, "bad flag syntax: -=x\n" + usage},
  };
  for (const auto& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cl.exitStatus, c.exit) << joined;
    EXPECT_EQ(cl.stderrText, c.stderr_start) << joined;
    if (!c.exit) {
      EXPECT_EQ(cl.stateDir, c.state_dir) << joined;
    }
  }
}

TEST(LogWriter, LineForm) {
  Capture capture;
  LogFunc logf = NewLogWriter(capture.fd());
  logf("hello world");
  logf("with newline\n");
  // "whatsapp-sidecar: 2006/01/02 15:04:05 " with digits where the layout has them.
  const auto matches = [](std::string_view line, std::string_view text) {
    const std::string_view layout = "whatsapp-sidecar: 2006/01/02 15:04:05 ";
    if (line.size() != layout.size() + text.size() || line.substr(layout.size()) != text) return false;
    for (size_t i = 0; i < layout.size(); i++) {
      const bool digit = layout[i] >= '0' && layout[i] <= '9';
      if (digit ? !(line[i] >= '0' && line[i] <= '9') : line[i] != layout[i]) return false;
    }
    return true;
  };
  std::istringstream lines(capture.Take());
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_TRUE(matches(first, "hello world")) << first;
  EXPECT_TRUE(matches(second, "with newline")) << second;
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
