// The offline backlog through the binary: N direct messages from four peers, encrypted and queued
// at the loopback service while the sidecar is stopped, are delivered at its next login; timed
// from the login to the host's last "message" notification, with the sidecar's CPU time and peak
// resident memory at that moment. Beside it, in the same run, the floor: bare decryptions of the
// same ciphertexts on a copy of the same store, and the insert of each plaintext, all in one
// transaction. Goal: at least 5,000 messages/s, and within twice the floor.
//
//   BACKLOG_BENCH_N=1000 backlog_bench    (N defaults to 10,000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/testservice.hpp"
#include "test/testservice/world.hpp"

extern char** environ;

namespace {

namespace ts = orvane::testservice;
using orvane::base::Context;
using orvane::types::JID;

JID J(const char* s) { return *orvane::types::ParseJID(s); }
JID Dev(JID user, uint16_t device) {
  user.Device = device;
  return user;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "backlog_bench: %s\n", why.c_str());
  std::exit(1);
}

size_t BacklogSize() {
  const char* n = std::getenv("BACKLOG_BENCH_N");
  return n != nullptr && std::atol(n) > 0 ? size_t(std::atol(n)) : 10000;
}

std::string Hex(const orvane::keys::Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A started sidecar: its id and the bench's ends of standard input and output.
struct Sidecar {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  // The next line of standard output; empty at its end or after a minute of silence.
  std::string ReadLine() {
    for (;;) {
      if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[65536];
      const ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, size_t(n));
    }
  }
  // Closing standard input is the host's way to stop it; waits for the exit.
  void Stop() {
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
  }
};

// The loopback service with four peers who write to the paired sidecar, the sidecar's state
// directory, and the backlog: N stanzas queued while the sidecar was stopped.
class Backlog {
 public:
  Backlog() : n_(BacklogSize()) {
    ts::Behaviour b;
    b.Scripted = true;
    auto svc = ts::TestService::Start(b);
    if (!svc.ok()) Fail(svc.error().Message());
    service_ = std::move(*svc);
    std::string tmpl = (std::filesystem::temp_directory_path() / "backlog-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::ofstream(dir_ + "/ca.pem") << service_->CertificatePEM();

    const auto device = ts::DefaultPairedDevice();
    if (ts::CreatePairedState(StateDir(), device)) Fail("paired state");
    service_->AddDevice(device.ID, device.LID);
    service_->AddPeerAccount(
        {.PN = J("5511999990000@s.whatsapp.net"), .LID = J("100000000000001@lid"), .Devices = {{0}, {7}}});
    for (int i = 0; i < 4; i++) {
      const JID pn = J(("551198888000" + std::to_string(i) + "@s.whatsapp.net").c_str());
      const JID lid = J(("10000000000001" + std::to_string(i) + "@lid").c_str());
      service_->AddPeerAccount({.PN = pn, .LID = lid, .Devices = {{0}}});
      service_->Senders().AddSender(Dev(pn, 0), Dev(lid, 0));
      senders_.push_back({Dev(pn, 0), Dev(lid, 0), "Peer " + std::to_string(i)});
    }

    // A first login publishes the pre-keys the peers encrypt to; then the sidecar stops.
    Sidecar first = Start();
    for (int i = 0; i < 1200 && service_->PreKeyCount(device.ID) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (service_->PreKeyCount(device.ID) == 0) Fail("no pre-keys published\n" + Log());
    first.Stop();

    for (size_t i = 0; i < n_; i++) {
      const Peer& p = senders_[i % senders_.size()];
      ts::PeerSendOptions opts;
      opts.PushName = p.name;
      auto st = service_->Senders().SendText(
          p.pn, device.ID.ToNonAD(), "backlog message " + std::to_string(i) + " from " + p.name, opts);
      if (!st.ok()) Fail(st.error().Message());
      stanzas_.push_back({p.lid, std::move(*st)});
    }
    // The floor decrypts the same ciphertexts on the store as it is before the run.
    std::filesystem::copy(StateDir(), dir_ + "/floor", std::filesystem::copy_options::recursive);
  }
  ~Backlog() {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string StateDir() const { return dir_ + "/state"; }
  std::string Log() const {
    std::ifstream f(dir_ + "/sidecar.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  Sidecar Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string log = dir_ + "/sidecar.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args{SIDECAR_BINARY, "--state-dir", StateDir()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"WHATSAPP_SIDECAR_CHAT_URL=" + service_->URL(),
                                 "WHATSAPP_SIDECAR_ROOT_KEY=" + Hex(service_->RootKey()),
                                 "WHATSAPP_SIDECAR_CA_FILE=" + dir_ + "/ca.pem"};
    for (char** e = environ; *e; e++) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Sidecar s;
    if (posix_spawn(&s.pid, SIDECAR_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) Fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    s.in = in[1];
    s.out = out[0];
    return s;
  }

  // The login's connection, once its handshake completed.
  void WaitLogin() {
    auto [ctx, cancel] = orvane::base::WithTimeout(Context(), std::chrono::seconds(60));
    auto c = service_->NextConn(ctx);
    cancel();
    if (!c.ok()) Fail("no login: " + c.error().Message() + "\n" + Log());
  }

  struct Queued {
    JID from;  // the LID device the client keeps the session under
    orvane::binary::Node stanza;
  };
  size_t n_;
  std::unique_ptr<ts::TestService> service_;
  std::string dir_;
  struct Peer {
    JID pn, lid;
    std::string name;
  };
  std::vector<Peer> senders_;
  std::vector<Queued> stanzas_;
};

Backlog& TheBacklog() {
  static Backlog* b = new Backlog();
  return *b;
}

// utime + stime of a process in seconds, and its peak resident memory in KiB.
std::pair<double, double> CpuAndPeak(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  const double ticks = double(sysconf(_SC_CLK_TCK));
  const double cpu = f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / ticks : 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6));
  }
  return {cpu, peak};
}

void BM_BacklogThroughSidecar(benchmark::State& state) {
  Backlog& b = TheBacklog();
  for (auto _ : state) {
    Sidecar s = b.Start();
    b.WaitLogin();
    const auto start = std::chrono::steady_clock::now();
    size_t notified = 0;
    while (notified < b.n_) {
      const std::string line = s.ReadLine();
      if (line.empty()) break;
      notified += line.find("\"method\":\"message\"") != std::string::npos;
    }
    const auto end = std::chrono::steady_clock::now();
    const auto [cpu, peak] = CpuAndPeak(s.pid);
    s.Stop();
    if (notified != b.n_) {
      state.SkipWithError(("notified " + std::to_string(notified) + " of " + std::to_string(b.n_)).c_str());
      std::fprintf(stderr, "%s\n", b.Log().c_str());
      return;
    }
    const double secs = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(secs);
    state.counters["msgs_per_s"] = double(b.n_) / secs;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MiB"] = peak / 1024;
  }
  state.SetItemsProcessed(int64_t(b.n_) * state.iterations());
}
BENCHMARK(BM_BacklogThroughSidecar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same ciphertexts decrypted with bare library calls on a copy of the store as it was before
// the run, and each plaintext inserted, all in one transaction.
void BM_FloorDecryptAndInsert(benchmark::State& state) {
  Backlog& b = TheBacklog();
  const Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = b.dir_ + "/floor-run";
    std::filesystem::remove_all(dir);
    std::filesystem::copy(b.dir_ + "/floor", dir, std::filesystem::copy_options::recursive);
    auto db = orvane::sqldb::DB::Open(dir + "/whatsapp.db");
    if (!db.ok()) Fail(db.error().Message());
    auto c = orvane::store::sqlstore::Container::NewWithDB(*db, "sqlite", nullptr);
    if (!c.ok()) Fail(c.error().Message());
    auto device = (*c)->GetFirstDevice(ctx);
    if (!device.ok() || !*device) Fail("no device in the copied store");
    if ((*db)->Exec(ctx, "CREATE TABLE floor_rows (id INTEGER PRIMARY KEY, body BLOB)").error())
      Fail("table");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    orvane::base::Error err = (*db)->Transaction(ctx, [&](const Context& tx) -> orvane::base::Error {
      orvane::store::SignalStore signal(**device, tx);
      for (const Backlog::Queued& q : b.stanzas_) {
        auto enc = q.stanza.GetOptionalChildByTag("enc");
        const auto* bytes = enc.node.Content.Get<orvane::binary::Bytes>();
        if (!enc.ok || bytes == nullptr) return orvane::base::NewError("no enc");
        const bool preKey = enc.node.AttrGetter().OptionalString("type") == "pkmsg";
        const auto address = q.from.SignalAddress();
        const signal_protocol_address addr{address.Name.c_str(), address.Name.size(),
                                           static_cast<int32_t>(address.DeviceID)};
        const auto* data = reinterpret_cast<const uint8_t*>(bytes->view().data());
        const size_t len = bytes->view().size();
        std::lock_guard<std::recursive_mutex> g(orvane::keys::SignalMutex());
        session_cipher* cipher = nullptr;
        if (session_cipher_create(&cipher, signal.Get(), &addr, orvane::keys::SignalContext()) < 0) {
          return orvane::base::NewError("cipher");
        }
        signal_buffer* out = nullptr;
        int rc;
        if (preKey) {
          pre_key_signal_message* m = nullptr;
          rc = pre_key_signal_message_deserialize(&m, data, len, orvane::keys::SignalContext());
          if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &out);
          if (m) SIGNAL_UNREF(m);
        } else {
          signal_message* m = nullptr;
          rc = signal_message_deserialize(&m, data, len, orvane::keys::SignalContext());
          if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &out);
          if (m) SIGNAL_UNREF(m);
        }
        session_cipher_free(cipher);
        if (rc < 0) return orvane::base::Errorf("decrypt: {}", rc);
        std::string plain(reinterpret_cast<const char*>(signal_buffer_data(out)), signal_buffer_len(out));
        signal_buffer_free(out);
        ORV_TRY(plain, orvane::messaging::unpadMessage(std::move(plain), 2));
        if (auto r = (*db)->Exec(tx, "INSERT INTO floor_rows (body) VALUES ($1)", orvane::sqldb::Blob{plain});
            !r.ok()) {
          return r.error();
        }
      }
      return nullptr;
    });
    const auto end = std::chrono::steady_clock::now();
    if (err) Fail(err.Message());
    const double secs = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(secs);
    state.counters["msgs_per_s"] = double(b.n_) / secs;
    state.PauseTiming();
    (*c)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(b.n_) * state.iterations());
}
BENCHMARK(BM_FloorDecryptAndInsert)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
