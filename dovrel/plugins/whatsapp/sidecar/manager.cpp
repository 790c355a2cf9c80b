#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <type_traits>

#include "dovrel/plugins/whatsapp/sidecar/archive.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;
using orvane::base::NewError;

namespace {

constexpr auto kStartupTimeout = std::chrono::seconds(30);
constexpr auto kLogoutTimeout = std::chrono::seconds(30);
// How long Close waits for the client's threads.
constexpr auto kCloseTimeout = std::chrono::seconds(10);

constexpr char kLoggedOutText[] = "logged out (unlinked from phone) \xE2\x80\x94 re-pair to reconnect";
constexpr char kStreamReplacedText[] =
    "another device is using this WhatsApp session \xE2\x80\x94 re-pair this machine as its own linked device, "
    "or stop the other one";

// Creates dir and its missing parents, each owner-only.
Error MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0) {
      const int err = errno;
      struct stat st {};
      if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return NewError(fmt::format("mkdir {}: {}", part, std::strerror(err)));
    }
  }
  return nullptr;
}

// The client stages downloaded history and app state there (plaintext while it is read), owner-only
// and under the state directory rather than the system's temporary folder. What a crash left
// behind is removed at start, while the state directory's lock is held.
Error ResetScratchDir(const std::string& dir) {
  if (Error e = MakeDirs(dir)) return e;
  if (::chmod(dir.c_str(), 0700) != 0)
    return NewError(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return NewError(fmt::format("remove {}: {}", entry.path().string(), ec.message()));
  }
  if (ec) return NewError(fmt::format("read {}: {}", dir, ec.message()));
  return nullptr;
}

// Locks stateDir for this manager: an exclusive lock on its lock file, held as long as the
// returned descriptor is open. The file is owner-only, like everything else there.
Result<int> LockStateDir(const std::string& stateDir) {
  const std::string path = stateDir + "/whatsapp.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return Errorf("whatsapp: lock state directory: open {}: {}", path, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Errorf("state directory {} is in use by another process", stateDir);
    return Errorf("whatsapp: lock state directory: {}: {}", path, std::strerror(err));
  }
  return fd;
}

}  // namespace

void quietLogger::Log(orvane::log::Level level, std::string_view text) {
  if (level == orvane::log::Level::kWarn) {
    logf_(fmt::format("whatsapp[{}] WARN: {}", module_, text));
  } else if (level == orvane::log::Level::kError) {
    logf_(fmt::format("whatsapp[{}] ERROR: {}", module_, text));
  }
}

orvane::log::LoggerPtr quietLogger::Sub(std::string_view name) {
  return std::make_shared<quietLogger>(logf_, module_ + "/" + std::string(name));
}

Result<std::unique_ptr<Manager>> Manager::New(const std::string& stateDir, LogFunc logf) {
  return New(stateDir, std::move(logf), Options{});
}

Result<std::unique_ptr<Manager>> Manager::New(const std::string& stateDir, LogFunc logf, Options opts) {
  if (!logf) logf = [](std::string_view) {};
  // A plain file name, never a URI: a "?" or "#" in the state directory must not change which file
  // is opened or how.
  auto opened = orvane::sqldb::DB::Open(stateDir + "/whatsapp.db");
  if (!opened.ok()) return Errorf("whatsapp: open db: {}", opened.error());
  std::shared_ptr<orvane::sqldb::DB> db = *opened;
  // Before anything is changed: another process may be running on this directory.
  auto locked = LockStateDir(stateDir);
  if (!locked.ok()) {
    db->Close();
    return locked.error();
  }
  const int lockFd = *locked;
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kStartupTimeout);
  struct Release {
    orvane::base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  const auto fail = [&](Error err) -> Error {
    db->Close();
    ::close(lockFd);
    return err;
  };

  auto store = opts.backend.NewStore(db, std::make_shared<quietLogger>(logf, "db"));
  if (!store.ok()) return fail(Errorf("whatsapp: migrate session store: {}", store.error()));
  std::unique_ptr<SessionStore> container = std::move(*store);
  if (Error e = container->Upgrade(ctx)) return fail(Errorf("whatsapp: migrate session store: {}", e));

  if (Error e = createArchiveSchema(*db, ctx)) return fail(e);

  const std::string mediaDir = stateDir + "/media/whatsapp";
  if (Error e = MakeDirs(mediaDir)) return fail(Errorf("whatsapp: create media dir: {}", e));
  if (Error e = ResetScratchDir(ScratchDir(stateDir)))
    return fail(Errorf("whatsapp: prepare scratch dir: {}", e));

  auto device = container->GetFirstDevice(ctx);
  if (!device.ok()) return fail(Errorf("whatsapp: load device: {}", device.error()));

  std::unique_ptr<Manager> m(new Manager());
  m->logf_ = std::move(logf);
  m->db_ = db;
  m->container_ = std::move(container);
  m->newClient_ = std::move(opts.backend.NewClient);
  m->mediaDir_ = mediaDir;
  m->lockFd_ = lockFd;
  m->now_ = std::move(opts.now);
  m->time_ = opts.time != nullptr ? opts.time : &orvane::base::RealTime();
  m->media_ = opts.media;
  m->killAt_ = opts.killAt;
  m->sendTimeout_ = opts.sendTimeout;
  std::tie(m->life_, m->endLife_) = orvane::base::WithCancel(orvane::base::Context::Background());
  m->status_.Available = true;
  if ((*device)->HasID()) {
    m->status_.JID = (*device)->OwnAddress();
    m->status_.PushName = (*device)->PushName();
  }
  m->installSession(std::move(*device));
  (void)m->watchers_.Go("memory-trim", [mp = m.get()] { mp->trimWhenQuiet(); });
  return m;
}

void Manager::trimWhenQuiet() {
  for (;;) {
    if (busy_.Wait(life_)) return;
    busy_.Clear();
    // On the real clock whatever time_ is: this serves the machine, not the session's timing.
    orvane::base::TimeSource& clock = orvane::base::RealTime();
    for (;;) {
      const orvane::base::TimePoint last{orvane::base::Duration(lastEvent_.load())};
      const orvane::base::Duration left = last + kTrimQuiet - clock.Now();
      if (left <= orvane::base::Duration::zero()) break;
      if (clock.Sleep(life_, left)) return;
    }
    db_->ReleaseMemory();
#ifdef __GLIBC__
    // Freed memory stays in the allocator's arenas (one per thread that was busy), out of reach
    // of the system, until it is trimmed.
    malloc_trim(0);
#endif
  }
}

Manager::~Manager() {
  (void)Close();
  // The clients go first: their threads may still be delivering events to this manager until
  // their destructors have joined them.
  std::shared_ptr<SessionClient> current;
  {
    std::lock_guard lk(sessionMu_);
    current = std::move(client_);
  }
  current.reset();
  retired_.clear();
}

std::shared_ptr<SessionDevice> Manager::device() const {
  std::lock_guard lk(sessionMu_);
  return device_;
}

std::shared_ptr<SessionClient> Manager::client() const {
  std::lock_guard lk(sessionMu_);
  return client_;
}

void Manager::installSession(std::shared_ptr<SessionDevice> device) {
  std::shared_ptr<SessionClient> client = newClient_(device, std::make_shared<quietLogger>(logf_, "client"));
  uint64_t gen;
  {
    std::lock_guard lk(sessionMu_);
    gen = ++sessionGen_;
    device_ = std::move(device);
    client_ = client;
  }
  client->AddEventHandler([this, gen](const SessionEvent& ev) {
    {
      std::lock_guard lk(sessionMu_);
      if (gen != sessionGen_) return true;  // a replaced client's late event
    }
    return handleEvent(ev);
  });
}

sidecar::Status Manager::Status() const {
  sidecar::Status s;
  {
    std::lock_guard lk(mu_);
    s = status_;
  }
  auto dev = device();
  s.Paired = dev->HasID();
  // Linking saves the device before its success event reaches this manager: a status in between
  // is already paired, and shows the address it is paired as.
  if (s.Paired && s.JID.empty()) s.JID = dev->OwnAddress();
  auto cli = client();
  const bool up = cli->IsConnected() && cli->IsLoggedIn();
  s.Connected = up;
  s.LoggedIn = up;
  return s;
}

std::function<void()> Manager::Subscribe(std::function<void(const Message&)> fn) {
  int64_t id;
  {
    std::lock_guard lk(subMu_);
    id = ++subSeq_;
    subs_[id] = std::move(fn);
  }
  return [this, id] {
    std::lock_guard lk(subMu_);
    subs_.erase(id);
  };
}

void Manager::dispatch(const Message& message) {
  std::vector<std::function<void(const Message&)>> fns;
  {
    std::lock_guard lk(subMu_);
    for (const auto& [id, fn] : subs_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(message);
}

Error Manager::Connect() {
  if (!device()->HasID()) return nullptr;
  // Start-up and "status" never wait for the network; a failed first attempt retries on its own.
  connecting_.Go("connect", [this, cli = client()] {
    if (Error e = cli->Connect()) logf("whatsapp: connect: {}", e);
  });
  return nullptr;
}

Error Manager::Logout() {
  {
    std::lock_guard lk(mu_);
    if (pairCancel_) {
      (*pairCancel_)();
      pairCancel_.reset();
    }
  }
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kLogoutTimeout);
  struct Release {
    orvane::base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  auto dev = device();
  auto cli = client();
  if (dev->HasID()) {
    if (Error err = cli->Logout(ctx)) {
      logf("whatsapp: server logout failed ({}); deleting local session anyway", err);
      cli->Disconnect();
      if (Error del = dev->Delete(ctx)) {
        return Errorf("whatsapp: logout: {}; local session delete: {}", err.Message(), del);
      }
    }
  } else {
    cli->Disconnect();
  }
  renewDeletedSession();

  std::lock_guard lk(mu_);
  status_.Pairing = false;
  status_.QRCode.clear();
  status_.JID.clear();
  status_.PushName.clear();
  status_.Error.clear();
  return nullptr;
}

Error Manager::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    if (pairCancel_) {
      (*pairCancel_)();
      pairCancel_.reset();
    }
    status_.Available = false;
  }
  // A download may hold the client's handler for many minutes; the client could not stop in time
  // behind it.
  endLife_();
  // The client stops first: until its threads are joined they may deliver events, which reach the
  // archive and the subscribers. Only then may the database close.
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kCloseTimeout);
  Error stopped = client()->Close(ctx);
  cancel();
  if (stopped) logf("whatsapp: client did not stop: {}", stopped);
  watchers_.Close();
  watchers_.Wait();
  connecting_.Wait();
  // A backfill still waiting for a group's name ends with the client; the database outlives it.
  backfills_.Close();
  backfills_.Wait();
  // The client's end closed the queue of a running pairing, so its loop has ended or is ending.
  pairing_.Wait();
  if (Error e = container_->Close()) logf("whatsapp: close db: {}", e);
  ::close(lockFd_);
  lockFd_ = -1;
  return stopped;
}

bool Manager::handleEvent(const SessionEvent& event) {
  namespace ev = sessionevents;
  lastEvent_.store(orvane::base::RealTime().Now().time_since_epoch().count());
  if (!busy_.IsSet()) busy_.Set();
  if (std::holds_alternative<ev::MessageBatchBegin>(event)) {
    beginBatch();
    return true;
  }
  if (std::holds_alternative<ev::MessageBatchEnd>(event)) return endBatch();
  if (const auto* m = std::get_if<ev::Message>(&event)) {
    const orvane::types::JID chat = hostChat(m->Chat);
    if (chat == m->Chat) return handleMessage(*m);
    ev::Message mapped = *m;
    mapped.Chat = chat;
    return handleMessage(mapped);
  }
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Connected>) {
          {
            std::lock_guard lk(mu_);
            status_.Pairing = false;
            status_.QRCode.clear();
            status_.Error.clear();
            auto dev = device();
            if (dev->HasID()) status_.JID = dev->OwnAddress();
            status_.PushName = dev->PushName();
          }
          logf("whatsapp: connected as {}", Status().JID);
          backfills_.Go("backfill-group-names", [this] { backfillGroupNames(); });
        } else if constexpr (std::is_same_v<E, ev::PairSuccess>) {
          std::lock_guard lk(mu_);
          status_.JID = e.ID;
        } else if constexpr (std::is_same_v<E, ev::PushNameSetting>) {
          std::lock_guard lk(mu_);
          status_.PushName = device()->PushName();
        } else if constexpr (std::is_same_v<E, ev::LoggedOut>) {
          {
            std::lock_guard lk(mu_);
            status_.Pairing = false;
            status_.QRCode.clear();
            status_.JID.clear();
            status_.PushName.clear();
            status_.Error = kLoggedOutText;
          }
          logf("whatsapp: logged out by remote");
        } else if constexpr (std::is_same_v<E, ev::Disconnected>) {
          logf("whatsapp: disconnected (auto-reconnect will retry unless the session was replaced)");
        } else if constexpr (std::is_same_v<E, ev::GroupNamed>) {
          setGroupName(e.JID, e.Name);
        } else if constexpr (std::is_same_v<E, ev::StreamReplaced>) {
          {
            std::lock_guard lk(mu_);
            status_.Error = kStreamReplacedText;
          }
          logf("whatsapp: stream replaced (session in use elsewhere)");
        }
      },
      event);
  return true;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
