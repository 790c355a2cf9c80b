// Runs the real binary as the host does: a state directory on the command line, JSON lines on
// standard input, and everything it writes read back from its standard output and error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dovrel/internal/localtime/localtime.hpp"
#include "orvane/util/sqldb/sqldb.hpp"
#include "test/e2e/sidecar_process.hpp"

namespace {

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// Starts the sidecar with args, feeds it input, closes its input and collects everything until it
// exits.
Outcome RunSidecar(const std::vector<std::string>& args, const std::string& input) {
  const e2e::Spawned sp = e2e::Spawn(args);
  Outcome o;
  if (sp.pid < 0) {
    close(sp.in);
    close(sp.out);
    close(sp.err);
    return o;
  }
  fcntl(sp.in, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int in_fd = sp.in;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? sp.out : -1, POLLIN, 0}, {err_open ? sp.err : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    for (int i = 0; i < 2; i++) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EAGAIN) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(sp.out);
  close(sp.err);
  o.exit_status = e2e::WaitExit(sp.pid);
  return o;
}

// A sidecar that keeps running while the test talks to it, with each of its pipes in the test's
// hands.
class Sidecar {
 public:
  explicit Sidecar(const std::vector<std::string>& args) {
    const e2e::Spawned sp = e2e::Spawn(args);
    pid_ = sp.pid;
    in_ = sp.in;
    out_ = sp.out;
    err_ = sp.err;
  }
  ~Sidecar() {
    CloseIn();
    CloseOut();
    CloseErr();
    if (pid_ > 0) Wait();
  }

  void Write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = write(in_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << strerror(errno);
      s.remove_prefix(size_t(n));
    }
  }
  // The next line of standard output, without its newline; empty at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Standard error up to its end.
  std::string ReadErr() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      all.append(buf, size_t(n));
    }
    return all;
  }
  void CloseIn() { CloseFd(in_); }
  void CloseOut() { CloseFd(out_); }
  void CloseErr() { CloseFd(err_); }

  // The exit status, or 128 + the signal that ended the process.
  int Wait() {
    const int status = e2e::WaitExit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

class SidecarE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sidecar-e2e-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Outcome Run(const std::string& input) { return RunSidecar({"--state-dir", dir_}, input); }

  std::string dir_;
};

const std::string kFreshStatus =
    R"({"available":true,"paired":false,"connected":false,"loggedIn":false,"pairing":false})";

TEST_F(SidecarE2E, StatusOnAFreshStateDirectory) {
  const mode_t old = umask(0);
  Outcome o = Run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
  umask(old);
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out, R"({"id":1,"jsonrpc":"2.0","result":)" + kFreshStatus + "}\n");
  // Private keys live in the database: owner-only whatever the umask.
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/whatsapp.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/media/whatsapp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SidecarE2E, MalformedLinesAreDroppedAndTheRestAnsweredInOrder) {
  const std::string input =
      "\n"
      "   \n"
      "not json\n"
      "[1,2,3]\n"
      "{\"method\":\"status\"}\n"
      "{\"id\":\"1\",\"method\":\"status\"}\n"
      "{\"id\":1.5,\"method\":\"status\"}\n"
      "{\"id\":0,\"method\":\"status\"}\n"
      "{\"id\":2,\"method\":\"status\"}\r\n"
      "{\"id\":3,\"method\":\"Status\"}\n"
      "{\"id\":-4,\"method\":\"<script>\"}\n"
      "{\"id\":5,\"method\":\"send\"}\n"
      "{\"id\":6,\"method\":\"send\",\"params\":null}\n"
      "{\"id\":7,\"method\":\"messages\"}\n"
      "{\"id\":8,\"method\":\"status\"}";  // no newline before the end of input
  Outcome o = Run(input);
  EXPECT_EQ(o.exit_status, 0) << o.err;
  const std::vector<std::string> want = {
      R"({"id":2,"jsonrpc":"2.0","result":)" + kFreshStatus + "}",
      R"({"error":{"message":"whatsapp-sidecar: unknown method \"Status\""},"id":3,"jsonrpc":"2.0"})",
      R"({"error":{"message":"whatsapp-sidecar: unknown method \"\u003cscript\u003e\""},"id":-4,"jsonrpc":"2.0"})",
      R"({"error":{"message":"unexpected end of JSON input"},"id":5,"jsonrpc":"2.0"})",
      R"({"error":{"message":"whatsapp: empty message text"},"id":6,"jsonrpc":"2.0"})",
      R"({"id":7,"jsonrpc":"2.0","result":null})",
      R"({"id":8,"jsonrpc":"2.0","result":)" + kFreshStatus + "}",
  };
  EXPECT_EQ(o.OutLines(), want);
  EXPECT_EQ(o.out.back(), '\n');
}

TEST_F(SidecarE2E, MessagesReturnsStoredRowsOldestFirst) {
  // The first run creates the archive.
  ASSERT_EQ(Run("{\"id\":1,\"method\":\"messages\"}\n").out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}\n");
  {
    auto db = orvane::sqldb::DB::Open(dir_ + "/whatsapp.db");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    const char* insert =
        "INSERT INTO wa_messages (id, chat_jid, chat_name, sender_jid, sender_name, text, ts, from_me, is_group,"
        " attachments, quoted) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
    orvane::base::Context ctx;
    ASSERT_TRUE((*db)->Exec(ctx, insert, "M1", "5511@s.whatsapp.net", "Ann", "5511@s.whatsapp.net", "Ann",
                            "first <b>", "2024-05-01T09:30:00Z", 0, 0, nullptr, nullptr).ok());
    ASSERT_TRUE((*db)->Exec(ctx, insert, "M2", "123@g.us", "Family", "5522@s.whatsapp.net", "", "photo",
                            "2024-05-01T09:31:00Z", 1, 1, R"([{"path":"/m/a.jpg","mime":"image/jpeg"}])",
                            R"({"id":"M1","senderId":"5511@s.whatsapp.net","text":"first \u003cb\u003e","hasMedia":false})")
                    .ok());
    ASSERT_TRUE((*db)->Exec(ctx, insert, "M0", "5511@s.whatsapp.net", "Ann", "5511@s.whatsapp.net", "Ann", "older",
                            "2024-05-01T09:00:00Z", 0, 0, nullptr, nullptr).ok());
    (*db)->Close();
  }
  namespace lt = dovrel::internal::localtime;
  Outcome o = Run(
      "{\"id\":2,\"method\":\"messages\",\"params\":{\"limit\":2}}\n"
      "{\"id\":3,\"method\":\"messages\",\"params\":{\"chat\":\"family\"}}\n");
  EXPECT_EQ(o.exit_status, 0) << o.err;
  const std::string m1 = R"({"id":"M1","chatId":"5511@s.whatsapp.net","chatName":"Ann","senderId":"5511@s.whatsapp.net",)"
                         R"("senderName":"Ann","text":"first \u003cb\u003e","ts":")" +
                         lt::Reformat("2024-05-01T09:30:00Z") + R"(","fromMe":false,"isGroup":false})";
  const std::string m2 = R"({"id":"M2","chatId":"123@g.us","chatName":"Family","senderId":"5522@s.whatsapp.net",)"
                         R"("senderName":"","text":"photo","ts":")" +
                         lt::Reformat("2024-05-01T09:31:00Z") +
                         R"(","fromMe":true,"isGroup":true,"attachments":[{"path":"/m/a.jpg","mime":"image/jpeg"}],)"
                         R"("quoted":{"id":"M1","senderId":"5511@s.whatsapp.net","text":"first \u003cb\u003e","hasMedia":false}})";
  const std::vector<std::string> want = {
      R"({"id":2,"jsonrpc":"2.0","result":[)" + m1 + "," + m2 + "]}",
      R"({"id":3,"jsonrpc":"2.0","result":[)" + m2 + "]}",
  };
  EXPECT_EQ(o.OutLines(), want);
}

TEST_F(SidecarE2E, SecondProcessOnTheSameStateDirectoryIsRefused) {
  {
    Sidecar first({"--state-dir", dir_});
    first.Write("{\"id\":1,\"method\":\"status\"}\n");
    // Once it has answered, it has started: the directory is taken.
    ASSERT_EQ(first.ReadLine(), R"({"id":1,"jsonrpc":"2.0","result":)" + kFreshStatus + "}");

    Outcome second = Run("{\"id\":1,\"method\":\"status\"}\n");
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, "whatsapp-sidecar: init: state directory " + dir_ + " is in use by another process\n");
    EXPECT_EQ(second.out, "");

    // The refused start disturbed nothing.
    first.Write("{\"id\":2,\"method\":\"status\"}\n");
    EXPECT_EQ(first.ReadLine(), R"({"id":2,"jsonrpc":"2.0","result":)" + kFreshStatus + "}");
    first.CloseIn();
    EXPECT_EQ(first.Wait(), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/whatsapp.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With the first one gone, the directory is free again.
  Outcome third = Run("{\"id\":3,\"method\":\"status\"}\n");
  EXPECT_EQ(third.exit_status, 0) << third.err;
  EXPECT_EQ(third.out, R"({"id":3,"jsonrpc":"2.0","result":)" + kFreshStatus + "}\n");
}

TEST_F(SidecarE2E, HostClosingItsOutputEndsTheSidecarInOrder) {
  for (bool close_err : {false, true}) {
    SCOPED_TRACE(close_err ? "standard output and error closed" : "standard output closed");
    Sidecar s({"--state-dir", dir_});
    s.CloseOut();
    if (close_err) s.CloseErr();
    // The reply cannot be written. Standard input stays open: only the failed write can end the
    // run.
    s.Write("{\"id\":1,\"method\":\"status\"}\n");
    std::string err = close_err ? "" : s.ReadErr();
    EXPECT_EQ(s.Wait(), 0) << err;
    if (!close_err) {
      EXPECT_NE(err.find("write to standard output: Broken pipe; stopping\n"), std::string::npos) << err;
    }
  }
}

TEST(SidecarCommandLine, UsageToAClosedStandardErrorStillExitsWithItsStatus) {
  Sidecar s({"--bogus"});
  s.CloseErr();
  s.CloseIn();
  EXPECT_EQ(s.Wait(), 2);
}

TEST(SidecarCommandLine, ExitCodesAndTexts) {
  const std::string usage_tail =
      "  -state-dir string\n    \tdirectory holding whatsapp.db and media/whatsapp/ (the daemon substitutes "
      "{stateDir} here)\n";
  const std::string missing = (std::filesystem::temp_directory_path() / "sidecar-e2e-no-such-dir/x").string();
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string err_prefix;
    bool err_has_usage;
  };
  const Case cases[] = {
      {{}, 2, "whatsapp-sidecar: --state-dir is required\n", false},
      {{"--state-dir="}, 2, "whatsapp-sidecar: --state-dir is required\n", false},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n", true},
      {{"--state-dir"}, 2, "flag needs an argument: -state-dir\n", true},
      {{"-h"}, 0, "Usage of ", true},
      {{"--help"}, 0, "Usage of ", true},
      {{"-state-dir", missing}, 1, "whatsapp-sidecar: init: whatsapp: open db: ", false},
  };
  for (const auto& c : cases) {
    Outcome o = RunSidecar(c.args, "");
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(o.exit_status, c.exit_status) << joined;
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << joined << ": " << o.err;
    EXPECT_EQ(o.err.find(usage_tail) != std::string::npos, c.err_has_usage) << joined << ": " << o.err;
    EXPECT_EQ(o.out, "") << joined;
  }
}

}  // namespace

namespace {

// Sets an environment variable for the scope of one case (the sidecar inherits the environment).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(SidecarE2E, MalformedServiceSettingsStopStartUp) {
  const std::string not_pem = dir_ + "/not-a-cert.pem";
  { FILE* f = fopen(not_pem.c_str(), "w"); fputs("hello\n", f); fclose(f); }
  struct Case {
    const char* name;
    std::string value;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"WHATSAPP_SIDECAR_ROOT_KEY", "abcd", "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_ROOT_KEY"},
      {"WHATSAPP_SIDECAR_ROOT_KEY", std::string(64, 'x'),
       "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_ROOT_KEY"},
      {"WHATSAPP_SIDECAR_CA_FILE", dir_ + "/missing.pem",
       "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_CA_FILE"},
      {"WHATSAPP_SIDECAR_CA_FILE", not_pem, "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_CA_FILE"},
      {"WHATSAPP_SIDECAR_CHAT_URL", "http://example.invalid/ws",
       "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_CHAT_URL"},
      {"WHATSAPP_SIDECAR_MEDIA_STALL", "-2s", "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_MEDIA_STALL"},
      {"WHATSAPP_SIDECAR_MEDIA_STALL", "soon",
       "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_MEDIA_STALL"},
      {"WHATSAPP_SIDECAR_SEND_TIMEOUT", "0s",
       "whatsapp-sidecar: init: invalid WHATSAPP_SIDECAR_SEND_TIMEOUT"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value);
    Outcome o = Run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
    EXPECT_EQ(o.exit_status, 1) << c.name << "=" << c.value;
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << c.name << "=" << c.value << ": " << o.err;
    EXPECT_EQ(o.out, "");
  }
  // A well-formed override starts normally.
  ScopedEnv env("WHATSAPP_SIDECAR_ROOT_KEY", std::string(64, 'a'));
  Outcome o = Run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
  EXPECT_EQ(o.exit_status, 0) << o.err;
}

}  // namespace
