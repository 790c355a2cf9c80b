// The real binary against the loopback test service: a paired state directory logs in at start,
// follows drops and the service's connection events, and keeps its pre-key stock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "orvane/util/base/context.hpp"
#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/blackhole.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/testservice.hpp"

namespace {

using e2e::kSanitized;
using e2e::ProcStatus;

using namespace std::chrono_literals;

const std::string kLoggedOutText = "logged out (unlinked from phone) \xE2\x80\x94 re-pair to reconnect";
const std::string kReplacedText =
    "another device is using this WhatsApp session \xE2\x80\x94 re-pair this machine as its own linked device, or "
    "stop the other one";

class ConnectionE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    device_ = orvane::testservice::DefaultPairedDevice();
    ASSERT_FALSE(orvane::testservice::CreatePairedState(StateDir(), device_));
    service_->AddDevice(device_.ID, device_.LID);
  }

  orvane::testservice::PairedDevice device_;
};

TEST_F(ConnectionE2E, PairedStateLogsInAtStartAndFillsThePreKeyStock) {
  Start();
  const std::string s = Online();
  EXPECT_TRUE(Has(s, "\"paired\":true")) << s;
  EXPECT_TRUE(Has(s, "\"jid\":\"5511999990000@s.whatsapp.net\"")) << s;
  // The first login finds no keys anywhere and uploads the initial batch, numbered from 1.
  for (int i = 0; i < 600 && service_->PreKeyCount(device_.ID) < 812; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service_->PreKeyCount(device_.ID), 812u);
  auto uploads = service_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].IDs.front(), 1u);
  EXPECT_EQ(uploads[0].IDs.back(), 812u);

  // The service runs low (peers took keys): the next login refills with numbers never given out.
  auto conn = NextConn();
  ASSERT_TRUE(conn);
  {
    // The login ends with the passive iq, sent once the client has recorded the batch as
    // uploaded; a drop before that makes it send the same batch again on the next connection.
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
    auto passive = conn->WaitNode(ctx, orvane::testservice::IsIQ("passive", "set"));
    cancel();
    ASSERT_TRUE(passive.ok()) << passive.error().Message();
  }
  orvane::testservice::DeviceKeys low;
  service_->SetDeviceKeys(device_.ID, low);
  conn->Drop();
  // The first reconnect comes at once: the next connection, then the login on it.
  ASSERT_TRUE(NextConn());
  Online();
  for (int i = 0; i < 600 && service_->Uploads().size() < 2; i++) std::this_thread::sleep_for(50ms);
  uploads = service_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[1].IDs.size(), 50u);
  EXPECT_GT(uploads[1].IDs.front(), 812u);
}

TEST_F(ConnectionE2E, DropsAndRestartRequestsReconnect) {
  Start();
  Online();
  auto first = NextConn();
  first->Drop();
  auto second = NextConn();
  Online();
  ASSERT_TRUE(second);
  // 515: the client closes and connects again at once.
  ASSERT_FALSE(second->SendStreamError("515"));
  auto third = NextConn();
  ASSERT_TRUE(third);
  Online();
  EXPECT_TRUE(Has(sidecar_->Err(), "whatsapp: disconnected (auto-reconnect will retry unless the session was replaced)"));
}

TEST_F(ConnectionE2E, ReplacedSessionShowsItsTextAndStaysDown) {
  Start();
  Online();
  auto conn = NextConn();
  ASSERT_FALSE(conn->SendStreamError("", "replaced"));
  const std::string s = StatusUntil([](const std::string& l) { return Has(l, kReplacedText); });
  EXPECT_TRUE(Has(s, "\"connected\":false")) << s;
  const size_t accepted = service_->Accepted();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service_->Accepted(), accepted);  // no reconnect
}

TEST_F(ConnectionE2E, RemovedDeviceIsLoggedOutAndForgotten) {
  for (bool atLogin : {true, false}) {
    SCOPED_TRACE(atLogin ? "failure 401 at login" : "stream error 401 device_removed");
    if (atLogin) {
      orvane::testservice::Behaviour b;
      b.Scripted = true;
      b.LoginFailure = 401;
      service_->SetBehaviour(b);
    }
    Start();
    if (!atLogin) {
      Online();
      auto conn = NextConn();
      ASSERT_FALSE(conn->SendStreamError("401", "device_removed"));
    }
    // The event and the deletion of the device come in either order.
    const std::string s =
        StatusUntil([](const std::string& l) { return Has(l, kLoggedOutText) && Has(l, "\"paired\":false"); });
    EXPECT_TRUE(Has(s, kLoggedOutText)) << s;
    EXPECT_FALSE(Has(s, "\"jid\"")) << s;
    if (atLogin) {
      EXPECT_TRUE(NextConn());  // the refused one, taken so the next round sees its own
    }
    sidecar_.reset();
    EXPECT_EQ(DeviceRows(), 0);
    // Set up a paired device again for the next round.
    std::filesystem::remove_all(StateDir());
    ASSERT_FALSE(orvane::testservice::CreatePairedState(StateDir(), device_));
    orvane::testservice::Behaviour b;
    b.Scripted = true;
    service_->SetBehaviour(b);
  }
}

TEST_F(ConnectionE2E, StartedWhileTheServiceIsDownConnectsOnceItIsUp) {
  service_->Stop();
  Start();
  // Start-up does not wait for the network.
  const std::string s = sidecar_->Call(++id_, "status");
  EXPECT_TRUE(Has(s, "\"connected\":false")) << s;
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(service_->Restart());
  Online();
}

TEST_F(ConnectionE2E, StatusAnswersAtOnceWhileTheConnectWaitsOnABlackHole) {
  orvane::testservice::BlackHole hole;
  sidecar_ = std::make_unique<e2e::SidecarProcess>(
      std::vector<std::string>{"--state-dir", StateDir()},
      std::vector<std::string>{"WHATSAPP_SIDECAR_CHAT_URL=" + hole.URL(),
                               "WHATSAPP_SIDECAR_ROOT_KEY=" + Hex(service_->RootKey()),
                               "WHATSAPP_SIDECAR_CA_FILE=" + dir_ + "/ca.pem"});
  ASSERT_TRUE(hole.WaitAccepted(1, 30s)) << sidecar_->Err();
  // The handshake waits on the black hole for seconds; "status" must not wait behind it. The
  // bound is loose on purpose (a loaded machine); a wait behind the connect takes far longer.
  std::chrono::nanoseconds slowest{0};
  for (int i = 0; i < 20; i++) {
    const auto start = std::chrono::steady_clock::now();
    const std::string s = sidecar_->Call(++id_, "status");
    slowest = std::max<std::chrono::nanoseconds>(slowest, std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(Has(s, "\"connected\":false")) << s;
  }
  EXPECT_LT(slowest, 1s) << "slowest status: " << slowest.count() / 1000 << " us";
  RecordProperty("slowest_status_us", std::to_string(slowest.count() / 1000));
  // Exit is not held up by the connect either.
  sidecar_->CloseIn();
  ASSERT_TRUE(sidecar_->WaitFor(20s)) << sidecar_->Err();
  EXPECT_EQ(sidecar_->ExitStatus(), 0) << sidecar_->Err();
}

// Stanzas in the burst: quick in the regular run; ORV_BURST_STANZAS=10000 for the full one.
int BurstStanzas() {
  const char* v = std::getenv("ORV_BURST_STANZAS");
  return v ? std::atoi(v) : 1000;
}

// The names of the process's threads that are not worker-pool or connection threads and were
// started per stanza ("ack", "push-name", ...), as seen now.
std::set<std::string> PerStanzaThreads(pid_t pid) {
  static const std::set<std::string> kPerStanza = {"ack", "push-name", "business-name", "retry-receipt"};
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (kPerStanza.count(name)) out.insert(name);
  }
  return out;
}

class BurstE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    using namespace e2e::people;
    StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}}},
                 {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}, {3}}}});
  }
};

TEST_F(BurstE2E, ABurstOfIncomingStanzasIsNotifiedOnceWithBoundedThreadsAndMemory) {
  using namespace e2e::people;
  WaitPreKeysPublished();
  auto& senders = service_->Senders();
  const orvane::types::JID annPhone = Dev(kAnn, 3);
  senders.AddSender(annPhone, Dev(kAnnLID, 3));
  orvane::testservice::PeerSendOptions opts;
  opts.PushName = "Ann";
  ASSERT_FALSE(PeerWrites(annPhone, "before the burst", opts).line.empty());
  const pid_t pid = sidecar_->Pid();
  const int64_t threadsBefore = ProcStatus(pid, "Threads");
  const int64_t rssBefore = ProcStatus(pid, "VmRSS");
  const int64_t anonBefore = ProcStatus(pid, "RssAnon");

  const int n = BurstStanzas();
  const auto start = std::chrono::steady_clock::now();
  orvane::base::Error sendErr;
  std::thread writer([&] {
    for (int i = 0; i < n && !sendErr; i++) {
      sendErr = senders.SendText(annPhone, kOwnPN, "burst " + std::to_string(i), opts).error();
    }
  });
  std::set<std::string> ids;
  int lines = 0;
  int64_t peakThreads = threadsBefore;
  std::set<std::string> perStanza;
  while (lines < n) {
    std::optional<std::string> line = NextMessageLine();
    if (!line) break;
    lines++;
    ids.insert(Member(*line, "id"));
    if (lines % 50 == 0) peakThreads = std::max(peakThreads, ProcStatus(pid, "Threads"));
    if (lines % 5 == 0) perStanza.merge(PerStanzaThreads(pid));
  }
  writer.join();
  ASSERT_FALSE(sendErr) << sendErr.Message();
  const auto took = std::chrono::steady_clock::now() - start;
  // Nothing is notified twice: no further line follows.
  EXPECT_FALSE(NextMessageLine(std::chrono::seconds(2))) << "a message was notified again";
  EXPECT_EQ(lines, n) << sidecar_->Err().substr(0, 4000);
  EXPECT_EQ(ids.size(), size_t(n));
  const int64_t threadsAfter = ProcStatus(pid, "Threads");
  const int64_t rssEnd = ProcStatus(pid, "VmRSS");
  // The worker pool (16) and the connection's own loops, not a thread per stanza.
  EXPECT_LE(peakThreads, threadsBefore + 20);
  EXPECT_TRUE(perStanza.empty()) << "a thread per stanza: " << *perStanza.begin();
  // Held memory goes back to near its level once the sidecar has been quiet for a while. A
  // sanitizer's allocator keeps freed memory in quarantine, so the figure means something only in
  // a plain build.
  constexpr int64_t kReturnedKiB = 8 * 1024;
  int64_t rssAfter = rssEnd;
  for (int i = 0; i < 600 && !kSanitized && rssAfter - rssBefore >= kReturnedKiB; i++) {
    std::this_thread::sleep_for(100ms);
    rssAfter = ProcStatus(pid, "VmRSS");
  }
  if (!kSanitized) EXPECT_LT(rssAfter - rssBefore, kReturnedKiB) << "KiB";
  const std::string figures = "stanzas=" + std::to_string(n) +
                              " seconds=" + std::to_string(std::chrono::duration<double>(took).count()) +
                              " threads before/peak/after=" + std::to_string(threadsBefore) + "/" +
                              std::to_string(peakThreads) + "/" + std::to_string(threadsAfter) +
                              " rss KiB before/end/after=" + std::to_string(rssBefore) + "/" +
                              std::to_string(rssEnd) + "/" + std::to_string(rssAfter) +
                              " anon KiB before/after=" + std::to_string(anonBefore) + "/" +
                              std::to_string(ProcStatus(pid, "RssAnon"));
  RecordProperty("figures", figures);
  std::printf("burst: %s\n", figures.c_str());
}

}  // namespace
