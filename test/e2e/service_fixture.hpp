// The real binary against the loopback test service: a fixture that starts the service, gives the
// sidecar a state directory and the settings that point it at the service, and asks "status"
// until it shows what a test waits for.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/sqldb/sqldb.hpp"
#include "test/e2e/sidecar_process.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/testservice.hpp"
#include "test/testservice/world.hpp"

namespace e2e {

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    orvane::testservice::Behaviour b;
    b.Scripted = true;
    auto svc = orvane::testservice::TestService::Start(b);
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    service_ = std::move(*svc);
    std::string tmpl = (std::filesystem::temp_directory_path() / "sidecar-e2e-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::ofstream(dir_ + "/ca.pem") << service_->CertificatePEM();
  }
  void TearDown() override {
    sidecar_.reset();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string StateDir() const { return dir_ + "/state"; }

  SidecarProcess& Start(std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env{"WHATSAPP_SIDECAR_CHAT_URL=" + service_->URL(),
                                 "WHATSAPP_SIDECAR_ROOT_KEY=" + Hex(service_->RootKey()),
                                 "WHATSAPP_SIDECAR_CA_FILE=" + dir_ + "/ca.pem"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    sidecar_ = std::make_unique<SidecarProcess>(std::vector<std::string>{"--state-dir", StateDir()}, env);
    return *sidecar_;
  }

  // Asks "status" until pred holds for its reply line, up to the limit.
  std::string StatusUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = sidecar_->Call(++id_, "status");
      if (pred(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "status never matched; last: " << last << "\nstderr:\n" << sidecar_->Err();
    return last;
  }
  static bool Has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
  }
  std::string Online() {
    return StatusUntil([](const std::string& s) { return Has(s, "\"connected\":true,\"loggedIn\":true"); });
  }
  std::string Offline() {
    return StatusUntil([](const std::string& s) { return Has(s, "\"connected\":false"); });
  }
  std::shared_ptr<orvane::testservice::ServerConn> NextConn() {
    auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::seconds(30));
    auto c = service_->NextConn(ctx);
    cancel();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // The newest connection the service accepted so far (after taking every older one); none when
  // there is none left to take.
  std::shared_ptr<orvane::testservice::ServerConn> LatestConn() {
    std::shared_ptr<orvane::testservice::ServerConn> latest;
    for (;;) {
      auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), std::chrono::milliseconds(300));
      auto c = service_->NextConn(ctx);
      cancel();
      if (!c.ok()) return latest;
      latest = *c;
    }
  }

  // The service's default device, paired in the state directory and known to the service, the
  // given people as the service's accounts, and the sidecar started on it (with extraEnv in its
  // environment) and online.
  void StartPaired(const std::vector<orvane::testservice::Account>& accounts,
                   std::vector<std::string> extraEnv = {}) {
    const auto device = orvane::testservice::DefaultPairedDevice();
    ASSERT_FALSE(orvane::testservice::CreatePairedState(StateDir(), device));
    service_->AddDevice(device.ID, device.LID);
    for (const auto& a : accounts) service_->AddPeerAccount(a);
    Start(std::move(extraEnv));
    Online();
  }

  // Waits (bounded) until the paired device has published its pre-keys, which it does right
  // after its first login: a peer needs them to write to it.
  void WaitPreKeysPublished() {
    const auto self = orvane::testservice::DefaultPairedDevice().ID;
    for (int i = 0; i < 600 && service_->PreKeyCount(self) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The next "message" notification line, skipping other lines; none when the output ends or
  // stays silent first.
  std::optional<std::string> NextMessageLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<std::string> line;
    while ((line = sidecar_->ReadLine(timeout)) && !Has(*line, "\"method\":\"message\"")) {
    }
    return line;
  }

  // A text from a sending peer's device to the sidecar's account: the stanza's id and the
  // "message" notification line it gave; both empty (and the test failed) when either is missing.
  struct Written {
    std::string id;
    std::string line;
  };
  Written PeerWrites(const orvane::types::JID& from, const std::string& text,
                     const orvane::testservice::PeerSendOptions& opts = {}) {
    auto stanza = service_->Senders().SendText(from, orvane::testservice::DefaultPairedDevice().ID.ToNonAD(),
                                               text, opts);
    if (!stanza.ok()) {
      ADD_FAILURE() << stanza.error().Message();
      return {};
    }
    std::optional<std::string> line = NextMessageLine();
    if (!line) {
      ADD_FAILURE() << "no message notification\nstderr:\n" << sidecar_->Err();
      return {};
    }
    return {stanza->AttrGetter().OptionalString("id"), *line};
  }

  // Rows of the device table, or -1 when the database cannot be read.
  int64_t DeviceRows() {
    auto db = orvane::sqldb::DB::Open(StateDir() + "/whatsapp.db");
    if (!db.ok()) return -1;
    int64_t n = -1;
    auto row = (*db)->QueryRow(orvane::base::Context(), "SELECT COUNT(*) FROM orvane_device");
    if (row.ok() && *row) n = (*row)->Int(0);
    (*db)->Close();
    return n;
  }

  // The text of the first string member called name in a reply line; empty when there is none.
  static std::string Member(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
  }

  static std::string Hex(const orvane::keys::Key& k) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : k) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }

  std::unique_ptr<orvane::testservice::TestService> service_;
  std::string dir_;
  std::unique_ptr<SidecarProcess> sidecar_;
  int id_ = 0;
};

}  // namespace e2e
