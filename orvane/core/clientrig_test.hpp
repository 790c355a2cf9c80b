// A client core on a paired device store, connected to the project's loopback test service, with
// a clock the test moves, a log the test can wait on and a record of the events the core
// dispatched. For tests of what the core, and the components a test builds on it, do on the
// service's nodes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::clientrig {

using base::Error;
using core::ClientCore;

using namespace std::chrono_literals;

// The fake clock's wall time: 2023-11-14 22:13:20 UTC.
inline constexpr int64_t kNow = 1700000000;

// A bound on waits that should end at once, so that a hang fails one test instead of the run.
inline constexpr auto kBound = 30s;

// An address from its text; a text that does not parse fails the test.
inline types::JID J(std::string_view text) {
  auto j = types::ParseJID(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : types::JID();
}

// The address of one device of a user.
inline types::JID Dev(const types::JID& user, uint16_t device) {
  types::JID d = user;
  d.Device = device;
  return d;
}

// The people the client tests write with and hear from, by phone-number and LID address.
namespace people {
inline const types::JID kOwnPN = J("5511999990000@s.whatsapp.net");
inline const types::JID kOwnLID = J("100000000000001@lid");
inline const types::JID kAnn = J("5511888880001@s.whatsapp.net");
inline const types::JID kAnnLID = J("200000000000001@lid");
inline const types::JID kBob = J("5511888880002@s.whatsapp.net");
inline const types::JID kBobLID = J("200000000000002@lid");
inline const types::JID kCarol = J("5511888880003@s.whatsapp.net");
inline const types::JID kCarolLID = J("200000000000003@lid");
inline const types::JID kGroup = J("120363000000000001@g.us");
}  // namespace people

// An attribute of a node as text; empty when absent.
inline std::string Attr(const binary::Node& n, std::string_view key) {
  const binary::Value* v = n.Attrs.Find(key);
  return v ? binary::FormatValue(*v) : "";
}

// Keeps every line and lets a test wait for one.
class WaitingLogger final : public log::Logger, public std::enable_shared_from_this<WaitingLogger> {
 public:
  void Log(log::Level level, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(text)});
    cv_.notify_all();
  }
  log::LoggerPtr Sub(std::string_view) override { return shared_from_this(); }

  bool Has(log::Level level, const std::string& text) const {
    std::lock_guard lk(mu_);
    return HasLocked(level, text);
  }
  // Every line so far, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }
  // Waits until the line has been logged at that level.
  bool WaitFor(log::Level level, const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return HasLocked(level, text); });
  }

 private:
  struct Line {
    log::Level level;
    std::string text;
  };
  bool HasLocked(log::Level level, const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;  // guarded by mu_
};

// The events a client dispatched, in order, as copies.
class EventLog {
 public:
  void Add(const events::Event& ev) {
    std::shared_ptr<const events::Event> copy = Copy<events::Connected, events::Disconnected, events::LoggedOut,
                                                     events::StreamReplaced, events::TemporaryBan,
                                                     events::ClientOutdated, events::ConnectFailure,
                                                     events::StreamError, events::CATRefreshError,
                                                     events::ManualLoginReconnect, events::OfflineSyncPreview,
                                                     events::OfflineSyncCompleted,
                                                     events::QRScannedWithoutMultidevice>(ev);
    std::lock_guard lk(mu_);
    names_.emplace_back(ev.TypeName());
    if (copy) events_.push_back(std::move(copy));
    cv_.notify_all();
  }

  // The n-th (from 1) event of type T, waiting for it; null when it does not come.
  template <class T>
  std::shared_ptr<const T> Wait(int n = 1) {
    std::unique_lock lk(mu_);
    std::shared_ptr<const T> found;
    cv_.wait_for(lk, kBound, [&] {
      int seen = 0;
      for (const auto& e : events_) {
        if (auto p = std::dynamic_pointer_cast<const T>(e); p && ++seen == n) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Type names of every event so far, in order.
  std::vector<std::string> Names() const {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  template <class... T>
  static std::shared_ptr<const events::Event> Copy(const events::Event& ev) {
    std::shared_ptr<const events::Event> out;
    (void)((events::As<T>(ev) ? (out = std::make_shared<T>(*events::As<T>(ev)), true) : false) || ...);
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;                           // guarded by mu_
  std::vector<std::shared_ptr<const events::Event>> events_;  // guarded by mu_
};

// One service, one paired device store and one client core on them. Scripted: the service logs
// the device in and answers the client's requests; raw: the test plays the service through the
// connections it takes with NextConn. The components a test builds on the core with Add live
// until the core is closed, so no handler of theirs runs after they are gone.
class Rig {
 public:
  explicit Rig(bool scripted, const std::function<void(testservice::Behaviour&)>& behave = nullptr) {
    static std::atomic<int> seq{0};
    dir = std::filesystem::temp_directory_path() /
          ("orvane-rig-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1)));
    std::filesystem::remove_all(dir);
    testservice::Behaviour b;
    b.Scripted = scripted;
    if (behave) behave(b);
    auto svc = testservice::TestService::Start(b);
    if (!svc.ok()) throw std::runtime_error("start test service: " + svc.error().Message());
    service = std::move(*svc);
    if (Error err = testservice::CreatePairedState(dir.string(), paired)) {
      throw std::runtime_error("create paired state: " + err.Message());
    }
    service->AddDevice(paired.ID, paired.LID);
    std::ofstream(dir / "ca.pem") << service->CertificatePEM();

    auto opened = sqldb::DB::Open((dir / "whatsapp.db").string());
    if (!opened.ok()) throw std::runtime_error("open database: " + opened.error().Message());
    db = *opened;
    auto c = store::sqlstore::Container::NewWithDB(db, "sqlite", log::Noop());
    if (!c.ok()) throw std::runtime_error("open container: " + c.error().Message());
    container = *c;
    auto dev = container->GetFirstDevice(base::Context());
    if (!dev.ok() || !(*dev)->ID.Load()) throw std::runtime_error("no paired device in the state directory");
    device = *dev;

    client = std::make_unique<ClientCore>(device, log, Settings());
    client->Time = &clock;
    client->AddEventHandler([this](const events::Event& ev) { events.Add(ev); });
  }

  ~Rig() {
    if (client) {
      EXPECT_TRUE(client->Close(10s));
    }
    // Last built, first freed; the core goes after them (its handlers call into them).
    while (!parts.empty()) parts.pop_back();
    client.reset();
    if (container) container->Close();
    service.reset();
    std::filesystem::remove_all(dir);
  }

  // The settings that point a core at this rig's service.
  core::ServiceSettings Settings() const {
    core::ServiceSettings settings;
    settings.ChatURL = service->URL();
    settings.RootKey = service->RootKey();
    settings.CAFile = (dir / "ca.pem").string();
    return settings;
  }

  // Builds a component on the core (or anything else that must outlive the core's threads).
  template <class T, class... Args>
  T& Add(Args&&... args) {
    auto part = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *part;
    parts.push_back(std::move(part));
    return ref;
  }

  // Ends the client: every event it was going to dispatch has been dispatched.
  void CloseClient() { EXPECT_TRUE(client->Close(10s)); }

  std::shared_ptr<testservice::ServerConn> NextConn() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto c = service->NextConn(ctx);
    cancel();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // The next node the client sends on a raw connection.
  binary::Node Recv(testservice::ServerConn& conn) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto n = conn.RecvNode(ctx);
    cancel();
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : binary::Node();
  }

  // The next node of a scripted connection that matches pred.
  binary::Node WaitNode(testservice::ServerConn& conn, const testservice::NodePredicate& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto n = conn.WaitNode(ctx, pred);
    cancel();
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : binary::Node();
  }

  // Device rows in the database.
  int64_t DeviceRows() {
    auto row = db->QueryRow(base::Context(), "SELECT COUNT(*) FROM orvane_device");
    EXPECT_TRUE(row.ok());
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }

  std::filesystem::path dir;
  testservice::PairedDevice paired = testservice::DefaultPairedDevice();
  std::unique_ptr<testservice::TestService> service;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  base::FakeTime clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::shared_ptr<WaitingLogger> log = std::make_shared<WaitingLogger>();
  EventLog events;
  std::unique_ptr<ClientCore> client;
  std::vector<std::shared_ptr<void>> parts;
};

}  // namespace orvane::clientrig
