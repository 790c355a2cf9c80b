#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "dovrel/plugins/whatsapp/sidecar/fakesession_test.hpp"
#include "dovrel/plugins/whatsapp/sidecar/testutil.hpp"
#include "orvane/util/base/tasks.hpp"

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

using orvane::base::NewError;
using testing::FakeOptions;
using testing::FakeWorld;
using testing::ManagerTest;
namespace ev = sessionevents;

TEST_F(ManagerTest, NewCreatesDatabaseAndMediaFolderOwnerOnly) {
  auto m = Open();
  ASSERT_TRUE(m);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/whatsapp.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"/media", "/media/whatsapp"}) {
    ASSERT_EQ(stat((dir_.path() + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(m->mediaDir(), dir_.path() + "/media/whatsapp");
}

// The client's scratch folder is private and starts empty: what a crash left there (plaintext of
// a history chunk being read) does not survive the next start.
TEST_F(ManagerTest, ScratchFolderIsPrivateAndEmptiedAtStart) {
  const std::string scratch = ScratchDir(dir_.path());
  std::filesystem::create_directories(scratch + "/left/over");
  {
    FILE* f = fopen((scratch + "/orvane-media-1-0").c_str(), "w");
    fclose(f);
  }
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  auto m = Open();
  ASSERT_TRUE(m);
  struct stat st {};
  ASSERT_EQ(stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST_F(ManagerTest, StartingTwiceKeepsTheArchive) {
  {
    auto m = Open();
    ASSERT_TRUE(m);
    Message msg;
    msg.ID = "A";
    msg.TS = "2024-05-01T10:00:00Z";
    ASSERT_FALSE(m->storeMessage(msg));
  }
  auto m = Open();
  ASSERT_TRUE(m);
  auto r = m->Messages({});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "A");
}

TEST_F(ManagerTest, NewFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> setup;
    std::string state_dir;  // empty: the test's directory
    std::string want_prefix;
  };
  testing::TempDir other;
  const Case cases[] = {
      {"missing directory", nullptr, other.path() + "/missing", "whatsapp: open db: "},
      {"upgrade", [](FakeWorld& w) { w.upgrade_error = NewError("boom"); }, "", "whatsapp: migrate session store: boom"},
      {"device", [](FakeWorld& w) { w.device_error = NewError("bad row"); }, "", "whatsapp: load device: bad row"},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    if (c.setup) c.setup(w);
    auto m = Manager::New(c.state_dir.empty() ? dir_.path() : c.state_dir, nullptr, FakeOptions(&w));
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << m.error().Message();
  }
  // A file where the media folder belongs.
  testing::TempDir blocked;
  std::filesystem::create_directories(blocked.path() + "/media");
  { FILE* f = fopen((blocked.path() + "/media/whatsapp").c_str(), "w"); fclose(f); }
  FakeWorld w;
  auto m = Manager::New(blocked.path(), nullptr, FakeOptions(&w));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message().rfind("whatsapp: create media dir: ", 0), 0u) << m.error().Message();
}

TEST_F(ManagerTest, StatusComputesPairedAndConnection) {
  Pair("123@s.whatsapp.net", "Me");
  auto m = Open();
  ASSERT_TRUE(m);
  Status s = m->Status();
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.Paired);
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.JID, "123@s.whatsapp.net");
  EXPECT_EQ(s.PushName, "Me");

  // Connected but not yet logged in counts as not connected.
  {
    std::lock_guard lk(world_.mu);
    world_.connected = true;
  }
  EXPECT_FALSE(m->Status().Connected);
  {
    std::lock_guard lk(world_.mu);
    world_.logged_in = true;
  }
  EXPECT_TRUE(m->Status().Connected);
  EXPECT_TRUE(m->Status().LoggedIn);
}

TEST_F(ManagerTest, ConnectOnlyWhenPaired) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Connect());
  EXPECT_EQ(world_.connects, 0);
  Pair("1@s.whatsapp.net", "");
  world_.connect_error = NewError("dial failed");
  // The connect runs in the background: start-up never waits for the network.
  EXPECT_FALSE(m->Connect());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(world_.connects, 1);
  EXPECT_TRUE(logs_.Contains("whatsapp: connect: dial failed"));
}

TEST_F(ManagerTest, EventsWriteTheStatus) {
  Pair("1@s.whatsapp.net", "Me");
  auto m = Open();
  ASSERT_TRUE(m);

  world_.Emit(ev::StreamReplaced{});
  EXPECT_EQ(m->Status().Error,
            "another device is using this WhatsApp session — re-pair this machine as its own linked device, or stop the "
            "other one");
  EXPECT_TRUE(logs_.Contains("whatsapp: stream replaced (session in use elsewhere)"));

  // Disconnected changes nothing but the log.
  world_.Emit(ev::Disconnected{});
  EXPECT_NE(m->Status().Error, "");
  EXPECT_TRUE(logs_.Contains("whatsapp: disconnected (auto-reconnect will retry unless the session was replaced)"));

  {
    std::lock_guard lk(world_.mu);
    world_.push_name = "New name";
  }
  world_.Emit(ev::Connected{});
  Status s = m->Status();
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.PushName, "New name");
  EXPECT_TRUE(logs_.Contains("whatsapp: connected as 1@s.whatsapp.net"));

  {
    std::lock_guard lk(world_.mu);
    world_.push_name = "Renamed";
  }
  world_.Emit(ev::PushNameSetting{});
  EXPECT_EQ(m->Status().PushName, "Renamed");

  // The client deletes the identity before it reports the remote logout.
  {
    std::lock_guard lk(world_.mu);
    world_.has_id = false;
  }
  world_.Emit(ev::LoggedOut{});
  s = m->Status();
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.JID, "");
  EXPECT_EQ(s.PushName, "");
  EXPECT_EQ(s.Error, "logged out (unlinked from phone) — re-pair to reconnect");
  EXPECT_TRUE(logs_.Contains("whatsapp: logged out by remote"));

  // Linking again saves the device before its success event arrives: a status in between already
  // shows the address, never "paired" without one.
  {
    std::lock_guard lk(world_.mu);
    world_.has_id = true;
    world_.own_address = "2@s.whatsapp.net";
  }
  s = m->Status();
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.JID, "2@s.whatsapp.net");
  world_.Emit(ev::PairSuccess{"2@s.whatsapp.net"});
  EXPECT_EQ(m->Status().JID, "2@s.whatsapp.net");
}

TEST_F(ManagerTest, LogoutPaths) {
  struct Case {
    const char* name;
    bool paired;
    Error logout_error;
    Error delete_error;
    std::string want_error;
    int want_logouts, want_deletes, want_disconnects;
  };
  const Error server = NewError("server said no");
  const Error disk = NewError("disk full");
  const Case cases[] = {
      {"unpaired", false, nullptr, nullptr, "", 0, 0, 1},
      {"server ok", true, nullptr, nullptr, "", 1, 0, 0},
      {"server fails", true, server, nullptr, "", 1, 1, 1},
      {"both fail", true, server, disk, "whatsapp: logout: server said no; local session delete: disk full", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeWorld w;
    w.has_id = c.paired;
    w.own_address = "1@s.whatsapp.net";
    w.push_name = "Me";
    w.logout_error = c.logout_error;
    w.delete_error = c.delete_error;
    testing::LogSink logs;
    auto m = Manager::New(dir.path(), logs.func(), FakeOptions(&w));
    ASSERT_TRUE(m.ok());
    w.Emit(ev::StreamReplaced{});
    const int disconnects_before = w.disconnects;
    Error e = (*m)->Logout();
    EXPECT_EQ(w.logouts, c.want_logouts);
    EXPECT_EQ(w.deletes, c.want_deletes);
    EXPECT_EQ(w.disconnects - disconnects_before, c.want_disconnects);
    Status s = (*m)->Status();
    if (c.want_error.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(s.JID, "");
      EXPECT_EQ(s.PushName, "");
      EXPECT_EQ(s.Error, "");
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.want_error);
      EXPECT_TRUE(orvane::base::Is(e, disk));
      // Nothing changed.
      EXPECT_EQ(s.JID, "1@s.whatsapp.net");
      EXPECT_NE(s.Error, "");
    }
    if (c.logout_error) {
      EXPECT_TRUE(logs.Contains("whatsapp: server logout failed (server said no); deleting local session anyway"));
    }
  }
}

TEST_F(ManagerTest, CloseOnceAndAfterward) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(world_.store_closes, 1);
  EXPECT_EQ(world_.client_closes, 1);
  EXPECT_FALSE(m->Status().Available);
  EXPECT_EQ(m->StartPairing().Message(), "whatsapp: manager closed");
  // The database is closed: queries fail instead of touching freed state.
  EXPECT_FALSE(m->Messages({}).ok());
  m.reset();
  EXPECT_EQ(world_.store_closes, 1);
}

TEST_F(ManagerTest, CloseStopsTheClientBeforeTheDatabase) {
  Pair("1@s.whatsapp.net", "Me");
  world_.background_events = true;
  auto m = Open();
  ASSERT_TRUE(m);
  world_.WaitForBackgroundEvent();
  Error e = m->Close();
  EXPECT_FALSE(e) << e.Message();
  std::lock_guard lk(world_.mu);
  EXPECT_EQ(world_.order, (std::vector<std::string>{"client closed", "store closed"}));
  EXPECT_FALSE(world_.event_after_store_close);
}

TEST_F(ManagerTest, ClientThatDoesNotStopIsReportedAndTheDatabaseStillCloses) {
  world_.close_error = orvane::base::ErrDeadlineExceeded;
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Close(), orvane::base::ErrDeadlineExceeded);
  EXPECT_TRUE(logs_.Contains("whatsapp: client did not stop: context deadline exceeded"));
  EXPECT_EQ(world_.order, (std::vector<std::string>{"client closed", "store closed"}));
  EXPECT_FALSE(m->Close()) << "reported once";
}

TEST_F(ManagerTest, StateDirectoryBelongsToOneManagerAtATime) {
  auto first = Open();
  ASSERT_TRUE(first);
  auto second = Manager::New(dir_.path(), logs_.func(), FakeOptions(&world_));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "state directory " + dir_.path() + " is in use by another process");
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/whatsapp.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The failed start changed nothing of the running one.
  EXPECT_TRUE(first->Status().Available);
  EXPECT_TRUE(first->Messages({}).ok());

  EXPECT_FALSE(first->Close());
  auto third = Manager::New(dir_.path(), logs_.func(), FakeOptions(&world_));
  ASSERT_TRUE(third.ok()) << third.error().Message();
}

TEST_F(ManagerTest, ClientMayDeliverEventsUntilDestroyed) {
  world_.emit_on_destroy = true;
  auto m = Open();
  ASSERT_TRUE(m);
  m.reset();
  EXPECT_TRUE(logs_.Contains("whatsapp: stream replaced (session in use elsewhere)"));
}

TEST_F(ManagerTest, SubscribeAndDispatch) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::vector<std::string> got;
  auto unsub_a = m->Subscribe([&](const Message& msg) { got.push_back("a:" + msg.ID); });
  std::function<void()> unsub_b;
  // A subscriber may unsubscribe itself while being called.
  unsub_b = m->Subscribe([&](const Message& msg) {
    got.push_back("b:" + msg.ID);
    unsub_b();
  });
  Message msg;
  msg.ID = "1";
  m->dispatch(msg);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:1"}));
  got.clear();
  msg.ID = "2";
  m->dispatch(msg);
  EXPECT_EQ(got, (std::vector<std::string>{"a:2"}));
  unsub_a();
  got.clear();
  m->dispatch(msg);
  EXPECT_TRUE(got.empty());
}

TEST_F(ManagerTest, ConcurrentEventsStatusAndDispatch) {
  Pair("1@s.whatsapp.net", "Me");
  auto m = Open();
  ASSERT_TRUE(m);
  std::atomic<int> delivered{0};
  auto unsub = m->Subscribe([&](const Message&) { delivered++; });
  constexpr int kRounds = 200;
  {
    orvane::base::TaskGroup tasks;
    tasks.Go("events-a", [&] {
      for (int i = 0; i < kRounds; i++) {
        world_.Emit(ev::Connected{});
        world_.Emit(ev::StreamReplaced{});
      }
    });
    tasks.Go("events-b", [&] {
      for (int i = 0; i < kRounds; i++) {
        world_.Emit(ev::PushNameSetting{});
        world_.Emit(ev::PairSuccess{"1@s.whatsapp.net"});
      }
    });
    tasks.Go("dispatch", [&] {
      Message msg;
      for (int i = 0; i < kRounds; i++) m->dispatch(msg);
    });
    tasks.Go("subscribe", [&] {
      for (int i = 0; i < kRounds; i++) m->Subscribe([](const Message&) {})();
    });
    for (int i = 0; i < kRounds; i++) {
      Status s = m->Status();
      EXPECT_EQ(s.JID, "1@s.whatsapp.net");
    }
    tasks.Wait();
  }
  EXPECT_EQ(delivered.load(), kRounds);
}

TEST(QuietLogger, ForwardsOnlyWarningsAndErrors) {
  testing::LogSink sink;
  auto root = std::make_shared<quietLogger>(sink.func(), "client");
  auto sub = root->Sub("QRChannel");
  root->Infof("hidden {}", 1);
  root->Debugf("hidden {}", 2);
  root->Warnf("careful {}", 3);
  sub->Errorf("broken {}", "x");
  sub->Sub("Deep")->Warnf("deep");
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"whatsapp[client] WARN: careful 3",
                                                    "whatsapp[client/QRChannel] ERROR: broken x",
                                                    "whatsapp[client/QRChannel/Deep] WARN: deep"}));
}

// Asks for the status until pred holds; fails the test after 10 s.
Status StatusUntil(Manager& m, const std::function<bool(const Status&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Status s = m.Status();
  while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s = m.Status();
  }
  EXPECT_TRUE(pred(s)) << "pairing " << s.Pairing << " qr " << s.QRCode << " error " << s.Error;
  return s;
}

bool Ended(const Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ctx.Done();
}

orvane::pairing::QRChannelItem Code(std::string code) { return {.Event = "code", .Code = std::move(code)}; }

TEST_F(ManagerTest, PairingRunCopiesItsQueueIntoTheStatus) {
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->StartPairing());
  Status s = m->Status();
  EXPECT_TRUE(s.Pairing);
  EXPECT_EQ(s.QRCode, "");
  // One run at a time: a second "pair" changes nothing.
  ASSERT_FALSE(m->StartPairing());
  ASSERT_EQ(world_.queues.size(), 1u);
  EXPECT_EQ(world_.connects, 1);
  auto q = world_.queues[0];
  EXPECT_FALSE(world_.queue_ctxs[0].Deadline().has_value());

  ASSERT_FALSE(q->Send(Context(), Code("first")));
  StatusUntil(*m, [](const Status& s) { return s.QRCode == "first"; });
  ASSERT_FALSE(q->Send(Context(), Code("second")));
  StatusUntil(*m, [](const Status& s) { return s.QRCode == "second"; });

  // A failure report does not end the loop: a later success takes effect again.
  ASSERT_FALSE(q->Send(Context(), {.Event = "passkey-request"}));
  s = StatusUntil(*m, [](const Status& s) { return !s.Error.empty(); });
  EXPECT_EQ(s.Error, "pairing failed: passkey-request");
  EXPECT_FALSE(s.Pairing);
  EXPECT_EQ(s.QRCode, "");
  Pair("5511999990000@s.whatsapp.net", "Ann");
  ASSERT_FALSE(q->Send(Context(), orvane::pairing::QRChannelSuccess));
  s = StatusUntil(*m, [](const Status& s) { return s.Error.empty(); });
  EXPECT_EQ(s.JID, "5511999990000@s.whatsapp.net");
  EXPECT_EQ(s.PushName, "Ann");
  EXPECT_TRUE(s.Paired);
  EXPECT_TRUE(logs_.Contains("whatsapp: pairing failed: passkey-request"));
  EXPECT_TRUE(logs_.Contains("whatsapp: pairing successful"));

  // The producer closes the queue; the run releases its context.
  q->Close();
  EXPECT_TRUE(Ended(world_.queue_ctxs[0]));
  EXPECT_EQ(m->StartPairing().Message(), "whatsapp: already paired; log out before pairing");
  EXPECT_EQ(world_.queues.size(), 1u);
}

TEST_F(ManagerTest, PairingRunEndings) {
  struct Case {
    const char* name;
    std::optional<orvane::pairing::QRChannelItem> last;  // none: the queue closes without a final item
    std::string want_error, want_log;
  };
  const Case cases[] = {
      {"timeout", orvane::pairing::QRChannelTimeout, "pairing timed out", "whatsapp: pairing timed out"},
      {"error", orvane::pairing::QRChannelItem{.Event = "error", .Error = NewError("bad hmac")}, "pairing failed: bad hmac",
       "whatsapp: pairing failed: bad hmac"},
      {"bare error", orvane::pairing::QRChannelItem{.Event = "error"}, "pairing failed", "whatsapp: pairing failed"},
      {"outdated", orvane::pairing::QRChannelClientOutdated, "pairing failed: err-client-outdated",
       "whatsapp: pairing failed: err-client-outdated"},
      {"closed", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::LogSink logs;
    FakeWorld w;
    auto m = Manager::New(dir.path(), logs.func(), FakeOptions(&w));
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE((*m)->StartPairing());
    auto q = w.queues.at(0);
    ASSERT_FALSE(q->Send(Context(), Code("c")));
    if (c.last) {
      ASSERT_FALSE(q->Send(Context(), *c.last));
    }
    q->Close();
    ASSERT_TRUE(Ended(w.queue_ctxs[0]));
    Status s = StatusUntil(**m, [](const Status& s) { return !s.Pairing; });
    EXPECT_EQ(s.QRCode, "");
    EXPECT_EQ(s.Error, c.want_error);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(logs.Contains(c.want_log));
    }
  }
}

TEST_F(ManagerTest, PairingThatCannotStart) {
  struct Case {
    const char* name;
    Error qr_error, connect_error;
    std::string want;
  };
  const Case cases[] = {
      {"queue", NewError("already connected"), nullptr, "whatsapp: start pairing: already connected"},
      {"connect", nullptr, NewError("network down"), "whatsapp: connect for pairing: network down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeWorld w;
    w.qr_error = c.qr_error;
    w.connect_error = c.connect_error;
    w.connected = true;  // a connected client is disconnected before the queue opens
    auto m = Manager::New(dir.path(), nullptr, FakeOptions(&w));
    ASSERT_TRUE(m.ok());
    Error e = (*m)->StartPairing();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(w.disconnects, 1);
    Status s = (*m)->Status();
    EXPECT_FALSE(s.Pairing);
    EXPECT_EQ(s.Error, c.want);
    for (const auto& ctx : w.queue_ctxs) EXPECT_TRUE(ctx.Done());
    // Nothing is left running: the next attempt starts afresh.
    w.qr_error = w.connect_error = nullptr;
    EXPECT_FALSE((*m)->StartPairing());
    EXPECT_TRUE((*m)->Status().Pairing);
  }
}

TEST_F(ManagerTest, EndingRunLeavesALaterRunAlone) {
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->StartPairing());
  auto first = world_.queues.at(0);
  ASSERT_FALSE(first->Send(Context(), orvane::pairing::QRChannelTimeout));
  StatusUntil(*m, [](const Status& s) { return !s.Pairing; });
  // The first queue is still open when the host pairs again: that run is ended (its producer
  // closes the queue) before the next one opens its own.
  ASSERT_FALSE(m->StartPairing());
  ASSERT_EQ(world_.queues.size(), 2u);
  EXPECT_TRUE(world_.queue_ctxs[0].Done());
  EXPECT_FALSE(world_.queue_ctxs[1].Done());
  EXPECT_TRUE(m->Status().Pairing);
  ASSERT_FALSE(world_.queues[1]->Send(Context(), Code("again")));
  StatusUntil(*m, [](const Status& s) { return s.QRCode == "again"; });

  // "logout" in the middle of a run ends it; the next "pair" works.
  ASSERT_FALSE(m->Logout());
  EXPECT_TRUE(Ended(world_.queue_ctxs[1]));
  Status s = m->Status();
  EXPECT_FALSE(s.Pairing);
  EXPECT_EQ(s.QRCode, "");
  ASSERT_FALSE(m->StartPairing());
  EXPECT_EQ(world_.queues.size(), 3u);
  // Closing in the middle of a run ends it too, without waiting for the producer.
  EXPECT_FALSE(m->Close());
  EXPECT_TRUE(world_.queue_ctxs[2].Done());
}

TEST_F(ManagerTest, DeletedDeviceIsReplacedSoThatPairingWorksAgain) {
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "removed by the account" : "logout");
    testing::TempDir dir;
    FakeWorld w;
    w.has_id = true;
    w.own_address = "1@s.whatsapp.net";
    auto m = Manager::New(dir.path(), nullptr, FakeOptions(&w));
    ASSERT_TRUE(m.ok());
    if (remote) {
      {
        std::lock_guard lk(w.mu);
        w.has_id = false;
        w.deleted_through = 0;
      }
      w.Emit(ev::LoggedOut{});
    } else {
      ASSERT_FALSE((*m)->Logout());
    }
    ASSERT_FALSE((*m)->StartPairing());
    EXPECT_EQ(w.devices_made, 2);
    EXPECT_EQ(w.clients_made, 2);
    EXPECT_EQ(w.client_closes, 1);  // the old client stopped before the new one took over
    EXPECT_EQ(w.queues.size(), 1u);
    // Late events of the old client no longer reach the status.
    w.handlers.at(0)(ev::PairSuccess{"9@s.whatsapp.net"});
    EXPECT_EQ((*m)->Status().JID, "");
    w.handlers.at(1)(ev::PairSuccess{"2@s.whatsapp.net"});
    EXPECT_EQ((*m)->Status().JID, "2@s.whatsapp.net");
  }
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
