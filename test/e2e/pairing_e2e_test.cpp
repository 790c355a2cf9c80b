// Linking the real binary to an account of the loopback test service: "pair", the code shown in
// "status", the phone's scan, the login that follows, a restart, "logout" and a second link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "orvane/util/base/context.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/phone.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::testservice::PairAccount;
using orvane::testservice::PairFault;

class PairingE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    std::filesystem::create_directories(StateDir());
  }

  // Starts a run with "pair" and waits for the first code in "status".
  std::string PairAndShowCode() {
    const std::string reply = sidecar_->Call(++id_, "pair");
    EXPECT_TRUE(Has(reply, "\"pairing\":true")) << reply;
    // A second "pair" during the run changes nothing.
    EXPECT_TRUE(Has(sidecar_->Call(++id_, "pair"), "\"pairing\":true"));
    return Member(StatusUntil([](const std::string& s) { return Has(s, "\"qrCode\":\""); }), "qrCode");
  }
  orvane::base::Result<orvane::testservice::PairReply> Scan(const std::string& code, const PairAccount& account,
                                                            PairFault fault = PairFault::None) {
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), 30s);
    auto reply = service_->PrimaryPhone().ScanQR(ctx, code, account, fault);
    cancel();
    return reply;
  }
};

TEST_F(PairingE2E, LinkRestartUnlinkAndLinkAgain) {
  Start();
  const std::string code = PairAndShowCode();
  ASSERT_FALSE(code.empty());
  const PairAccount account = orvane::testservice::DefaultPairAccount();
  auto reply = Scan(code, account);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_TRUE(reply->Accepted);
  std::string s = StatusUntil([](const std::string& l) { return Has(l, "\"paired\":true"); });
  EXPECT_TRUE(Has(s, "\"jid\":\"5511999990000@s.whatsapp.net\"")) << s;
  s = Online();
  EXPECT_TRUE(Has(s, "\"pairing\":false")) << s;
  EXPECT_FALSE(Has(s, "\"qrCode\"")) << s;
  EXPECT_FALSE(Has(s, "\"error\"")) << s;
  EXPECT_TRUE(Has(sidecar_->Err(), "whatsapp: pairing successful"));

  // A restart logs in with the stored identity.
  sidecar_.reset();
  Start();
  s = Online();
  EXPECT_TRUE(Has(s, "\"jid\":\"5511999990000@s.whatsapp.net\"")) << s;
  EXPECT_TRUE(Has(sidecar_->Call(++id_, "pair"), "whatsapp: already paired; log out before pairing"));

  // "logout" unlinks at the service and forgets the device.
  s = sidecar_->Call(++id_, "logout");
  EXPECT_TRUE(Has(s, "\"paired\":false")) << s;
  EXPECT_FALSE(Has(s, "\"jid\"")) << s;
  auto removed = service_->RemoveRequests();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Device, account.ID);
  EXPECT_EQ(DeviceRows(), 0);

  // Linking again needs no restart; the second link logs in.
  PairAccount second = account;
  second.ID = *orvane::types::ParseJID("5511999990000:10@s.whatsapp.net");
  second.LID = *orvane::types::ParseJID("100000000000001:10@lid");
  reply = Scan(PairAndShowCode(), second);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_TRUE(reply->Accepted);
  s = Online();
  EXPECT_TRUE(Has(s, "\"jid\":\"5511999990000@s.whatsapp.net\"")) << s;
  EXPECT_EQ(DeviceRows(), 1);

  // The account removes this device: linking again still needs no restart.
  auto conn = LatestConn();  // the second link's login
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendStreamError("401", "device_removed"));
  StatusUntil([](const std::string& l) { return Has(l, "\"paired\":false") && Has(l, "re-pair to reconnect"); });
  PairAccount third = account;
  third.ID = *orvane::types::ParseJID("5511999990000:11@s.whatsapp.net");
  third.LID = *orvane::types::ParseJID("100000000000001:11@lid");
  reply = Scan(PairAndShowCode(), third);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_TRUE(reply->Accepted);
  s = Online();
  EXPECT_FALSE(Has(s, "\"error\"")) << s;
}

TEST_F(PairingE2E, LogoutDuringARunEndsItAndTheNextPairWorks) {
  Start();
  ASSERT_FALSE(PairAndShowCode().empty());
  std::string s = sidecar_->Call(++id_, "logout");
  EXPECT_TRUE(Has(s, "\"pairing\":false")) << s;
  EXPECT_FALSE(Has(s, "\"qrCode\"")) << s;
  const std::string code = PairAndShowCode();
  auto reply = Scan(code, orvane::testservice::DefaultPairAccount());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_TRUE(reply->Accepted);
  Online();
}

TEST_F(PairingE2E, RefusedLinksStoreNothingAndShowTheirReason) {
  struct Case {
    PairFault fault;
    std::string error;
  };
  const Case cases[] = {
      {PairFault::WrongHMAC, "pairing failed: invalid device identity HMAC in pair success message"},
      {PairFault::ShortAccountSignature, "pairing failed: invalid device signature in pair success message"},
      {PairFault::WrongAccountSignature, "pairing failed: invalid device signature in pair success message"},
      {PairFault::WrongKeyIndex, "pairing failed: invalid device signature in pair success message"},
      {PairFault::UndecodableIdentity,
       "pairing failed: failed to parse device identity container in pair success message: invalid protobuf"},
  };
  Start();
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string code = PairAndShowCode();
    shown.push_back(code);
    auto reply = Scan(code, orvane::testservice::DefaultPairAccount(), c.fault);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_FALSE(reply->Accepted);
    const std::string s = StatusUntil([](const std::string& l) { return Has(l, "\"pairing\":false"); });
    EXPECT_EQ(Member(s, "error"), c.error) << s;
    EXPECT_TRUE(Has(s, "\"paired\":false")) << s;
    EXPECT_EQ(DeviceRows(), 0);
  }
  // The codes are secrets while shown: none of them, nor its pairing secret, reaches the log.
  const std::string err = sidecar_->Err();
  for (const std::string& code : shown) {
    EXPECT_FALSE(Has(err, code));
    const size_t hash = code.find('#');
    ASSERT_NE(hash, std::string::npos);
    size_t start = hash + 1;
    for (size_t comma; (comma = code.find(',', start)) != std::string::npos; start = comma + 1) {
      EXPECT_FALSE(Has(err, code.substr(start, comma - start)));
    }
  }
}

TEST_F(PairingE2E, SecretRefreshDuringARunChangesTheCodeWhoseScanLinks) {
  Start();
  const std::string first = PairAndShowCode();
  ASSERT_FALSE(first.empty());
  auto conn = LatestConn();
  ASSERT_TRUE(conn);
  // The code's fourth field is the pairing secret.
  auto secret = [](const std::string& code) {
    size_t start = 0;
    for (int i = 0; i < 3 && start != std::string::npos; i++) start = code.find(',', start + 1);
    return start == std::string::npos ? "" : code.substr(start + 1, code.find(',', start + 1) - start - 1);
  };
  ASSERT_FALSE(secret(first).empty()) << first;
  ASSERT_FALSE(conn->SendNode(orvane::binary::Node(
      "notification",
      {{"from", orvane::types::ServerJID}, {"type", "companion_reg_refresh"}, {"id", "refresh"}},
      orvane::binary::MakeNodes(orvane::binary::Node("companion_reg_refresh")))));
  const std::string fresh = Member(StatusUntil([&](const std::string& l) {
                                     const std::string code = Member(l, "qrCode");
                                     return !code.empty() && secret(code) != secret(first);
                                   }),
                                   "qrCode");
  auto reply = Scan(fresh, orvane::testservice::DefaultPairAccount());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_TRUE(reply->Accepted);
  Online();
}

// A port on which nothing listens: bound once to learn a free number, then released.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(PairingE2E, PairWithoutAReachableServiceAnswersWithTheCause) {
  sidecar_ = std::make_unique<e2e::SidecarProcess>(
      std::vector<std::string>{"--state-dir", StateDir()},
      std::vector<std::string>{
          "WHATSAPP_SIDECAR_CHAT_URL=wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/ws/chat",
          "WHATSAPP_SIDECAR_ROOT_KEY=" + Hex(service_->RootKey()),
          "WHATSAPP_SIDECAR_CA_FILE=" + dir_ + "/ca.pem"});
  const std::string reply = sidecar_->Call(++id_, "pair");
  const std::string error = Member(reply, "message");
  EXPECT_EQ(error.rfind("whatsapp: connect for pairing: ", 0), 0u) << reply;
  EXPECT_TRUE(Has(error, "refused")) << reply;
  const std::string s = sidecar_->Call(++id_, "status");
  EXPECT_TRUE(Has(s, "\"pairing\":false")) << s;
  EXPECT_EQ(Member(s, "error"), error) << s;
}

TEST_F(PairingE2E, AConnectionLostBeforeTheFirstCodeIsAFailureNotATimeout) {
  // The test plays the service: it takes the connection and drops it before any code.
  orvane::testservice::Behaviour raw;
  raw.Scripted = false;
  service_->SetBehaviour(raw);
  Start();
  EXPECT_TRUE(Has(sidecar_->Call(++id_, "pair"), "\"pairing\":true"));
  auto conn = NextConn();
  ASSERT_TRUE(conn);
  conn->Drop();
  const std::string s = StatusUntil([](const std::string& l) { return Has(l, "\"pairing\":false"); });
  EXPECT_EQ(Member(s, "error").rfind("pairing failed: connection lost before the first code: ", 0), 0u) << s;
  EXPECT_FALSE(Has(s, "timed out")) << s;
}

TEST_F(PairingE2E, ExitDuringARunEndsCleanly) {
  Start();
  ASSERT_FALSE(PairAndShowCode().empty());
  // End of input in the middle of a run: the process exits on its own, promptly.
  sidecar_->CloseIn();
  ASSERT_TRUE(sidecar_->WaitFor(20s)) << sidecar_->Err();
  EXPECT_EQ(sidecar_->ExitStatus(), 0) << sidecar_->Err();
}

}  // namespace
