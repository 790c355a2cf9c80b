// "messages" with limit 50 on archives of 1,000 and 1,000,000 rows, newest overall and for one
// chat, and the time from process start to the first "status" reply on each archive.
//
//   archive_bench [--benchmark_filter=...]
//
// The archives are built once per run in a temporary directory (about a minute for the large one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "dovrel/internal/localtime/localtime.hpp"
#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

extern char** environ;

namespace {

namespace sc = dovrel::plugins::whatsapp::sidecar;
namespace lt = dovrel::internal::localtime;
using orvane::base::Context;
using orvane::base::Error;

constexpr int kChats = 10;

std::string ChatJID(int i) { return "55119" + std::to_string(1000000 + i % kChats) + "@s.whatsapp.net"; }

// State directories by row count, filled on first use and removed at exit.
class Archives {
 public:
  ~Archives() {
    for (auto& [rows, dir] : dirs_) std::filesystem::remove_all(dir);
  }
  const std::string& Get(int rows) {
    auto it = dirs_.find(rows);
    if (it != dirs_.end()) return it->second;
    std::string tmpl = (std::filesystem::temp_directory_path() / "archive-bench-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    Fill(dir, rows);
    return dirs_[rows] = dir;
  }

 private:
  static void Fill(const std::string& dir, int rows) {
    auto m = sc::Manager::New(dir, nullptr);
    if (!m.ok()) {
      std::fprintf(stderr, "archive: %s\n", m.error().Message().c_str());
      std::exit(1);
    }
    auto& db = (*m)->db();
    const auto start = *lt::ParseRFC3339("2024-01-01T00:00:00Z");
    constexpr int kBatch = 50000;
    for (int base = 0; base < rows; base += kBatch) {
      Error e = db->Transaction(Context(), [&](const Context& ctx) -> Error {
        for (int i = base; i < std::min(rows, base + kBatch); i++) {
          auto r = db->Exec(ctx,
                            "INSERT OR REPLACE INTO wa_messages (id, chat_jid, chat_name, sender_jid, sender_name,"
                            " text, ts, from_me, is_group, attachments, quoted) VALUES ($1, $2, $3, $4, $5, $6, $7,"
                            " $8, $9, $10, $11)",
                            "3EB0" + std::to_string(10000000 + i), ChatJID(i), "Chat " + std::to_string(i % kChats),
                            ChatJID(i), "Sender", "message text number " + std::to_string(i),
                            lt::FormatUTC(start + std::chrono::seconds(i)), i % 3 == 0, 0, nullptr, nullptr);
          if (!r.ok()) return r.error();
        }
        return nullptr;
      });
      if (e) {
        std::fprintf(stderr, "archive: %s\n", e.Message().c_str());
        std::exit(1);
      }
    }
  }
  std::map<int, std::string> dirs_;
};

Archives& archives() {
  static Archives a;
  return a;
}

void BM_Messages(benchmark::State& state, bool by_chat) {
  const int rows = int(state.range(0));
  auto m = sc::Manager::New(archives().Get(rows), nullptr);
  if (!m.ok()) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  sc::MessagesQuery q;
  q.Limit = 50;
  if (by_chat) q.Chat = ChatJID(7);
  for (auto _ : state) {
    auto r = (*m)->Messages(q);
    if (!r.ok() || r->size() != 50) {
      state.SkipWithError("query failed");
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK_CAPTURE(BM_Messages, newest, false)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Messages, one_chat, true)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Process start up to the first "status" reply; the process's shutdown is not timed.
void StartToFirstStatus(benchmark::State& state, const std::string& binary) {
  const std::string& dir = archives().Get(int(state.range(0)));
  for (auto _ : state) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string bin = binary, flag = "--state-dir", d = dir;
    char* argv[] = {bin.data(), flag.data(), d.data(), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      state.SkipWithError("spawn");
      return;
    }
    const std::string req = "{\"id\":1,\"method\":\"status\"}\n";
    if (write(in[1], req.data(), req.size()) != ssize_t(req.size())) state.SkipWithError("write");
    std::string reply;
    char buf[4096];
    while (reply.find('\n') == std::string::npos) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, size_t(n));
    }
    state.PauseTiming();
    close(in[1]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (reply.rfind("{\"id\":1,", 0) != 0) state.SkipWithError("no status reply");
    state.ResumeTiming();
  }
}
void BM_StartToFirstStatus(benchmark::State& state) { StartToFirstStatus(state, SIDECAR_BINARY); }
BENCHMARK(BM_StartToFirstStatus)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Other builds of the sidecar timed in the same run, for a before/after pair on a machine whose
// speed drifts: ARCHIVE_BENCH_SIDECARS="name=path,name=path" (run with
// --benchmark_enable_random_interleaving=true and repetitions).
void RegisterOtherSidecars() {
  const char* list = std::getenv("ARCHIVE_BENCH_SIDECARS");
  if (list == nullptr) return;
  std::string rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = item.substr(0, eq), path = item.substr(eq + 1);
    benchmark::RegisterBenchmark(("BM_StartToFirstStatus_" + name).c_str(),
                                 [path](benchmark::State& state) { StartToFirstStatus(state, path); })
        ->Arg(1000)
        ->Arg(1000000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterOtherSidecars();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
