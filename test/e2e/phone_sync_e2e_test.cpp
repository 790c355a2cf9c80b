// What the account's phone tells the sidecar through the real binary: its app state keys (then the
// contact names and the own push name of the synced collections), the history it pushes after
// linking, and the messages it sends again when asked. The same kinds of messages from anyone else
// change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/binary/attrs.hpp"
#include "orvane/util/sqldb/sqldb.hpp"
#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/appstateserver.hpp"
#include "test/testservice/historybuilder.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/phonesync.hpp"
#include "test/testservice/world.hpp"

namespace {

using orvane::base::Context;
using orvane::binary::Node;
using orvane::types::JID;
using namespace e2e::people;
using namespace orvane::testservice;
using Message = WAWebProtobufsE2E::Message;

const JID kPhone = Dev(kOwnPN, 0);
const JID kAnnPhone = Dev(kAnn, 3);
const JID kBobPhone = Dev(kBob, 2);

WASyncAction::SyncActionValue Contact(const std::string& fullName) {
  WASyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_contactaction()->set_fullname(fullName);
  return v;
}

class PhoneSyncE2E : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    // The own phone writes here as a sending device, so it is no peer device of the service.
    StartPaired({{.PN = kOwnPN, .LID = kOwnLID, .Devices = {}},
                 {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}}},
                 {.PN = kBob, .LID = kBobLID, .Devices = {{0}}}},
                {"TZ=UTC"});
    WaitPreKeysPublished();
    auto& senders = service_->Senders();
    senders.AddSender(kPhone, Dev(kOwnLID, 0));
    senders.AddSender(kAnnPhone, Dev(kAnnLID, 3));
    senders.AddSender(kBobPhone, Dev(kBobLID, 2));
  }

  // Sends a protocol message as a peer message of the account's devices and waits until the
  // sidecar acknowledged it; the stanza's id.
  std::string PeerSends(const JID& from, const Message& m) {
    PeerSendOptions opts;
    opts.Peer = true;
    auto stanza = service_->Senders().Send(from, kOwnPN, m, opts);
    if (!stanza.ok()) {
      ADD_FAILURE() << stanza.error().Message();
      return "";
    }
    const std::string id = stanza->AttrGetter().OptionalString("id");
    auto [ctx, cancel] = orvane::base::WithTimeout(Context(), std::chrono::seconds(30));
    auto acked = service_->Senders().WaitAcknowledged(ctx, id);
    cancel();
    EXPECT_TRUE(acked.ok()) << acked.error().Message() << "\n" << sidecar_->Err();
    return id;
  }

  // The phone shares the key the service seals the collections with.
  void ShareKeys() { PeerSends(kPhone, KeyShareMessage({service_->AppState().Key()})); }

  // The first integer of a query on the state database; -1 when it cannot be read.
  int64_t Query(const std::string& sql) {
    auto db = orvane::sqldb::DB::Open(StateDir() + "/whatsapp.db");
    if (!db.ok()) return -1;
    int64_t n = -1;
    auto row = (*db)->QueryRow(Context(), sql);
    if (row.ok() && *row) n = (*row)->Int(0);
    (*db)->Close();
    return n;
  }

  // Waits (bounded) until cond holds; whether it did.
  bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }

  std::vector<MediaHost::Request> MediaRequests(const std::string& method) {
    std::vector<MediaHost::Request> out;
    for (auto& r : service_->Media().Requests())
      if (r.Method == method) out.push_back(std::move(r));
    return out;
  }

  std::string Send(const std::string& to, const std::string& text) {
    return sidecar_->Call(++id_, "send", "{\"chat\":\"" + to + "\",\"text\":\"" + text + "\"}");
  }
};

TEST_F(PhoneSyncE2E, SharedKeysSyncNamesAndOwnPushName) {
  auto& state = service_->AppState();
  state.Edit("critical_unblock_low", [](AppStateCollection& c) {
    c.Set({"contact", kAnn.String()}, Contact("Ann Smith"));
    c.Set({"contact", kBob.String()}, Contact("Bob Old"));
    c.Commit();
  });
  state.MarkSnapshot("critical_unblock_low");
  // Renamed after the snapshot: the same full sync brings the snapshot and this patch.
  state.Edit("critical_unblock_low", [](AppStateCollection& c) {
    c.Set({"contact", kBob.String()}, Contact("Bob Jones"));
    c.Commit();
  });
  state.Edit("critical_block", [](AppStateCollection& c) {
    WASyncAction::SyncActionValue v;
    v.mutable_pushnamesetting()->set_name("Zoe Own");
    c.Set({"setting_pushName"}, v);
    c.Commit();
  });
  const size_t connections = service_->Accepted();

  ShareKeys();
  const char* names[] = {"critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"};
  EXPECT_TRUE(Eventually([&] {
    size_t full = 0;
    for (const auto& r : state.Requests()) full += r.ReturnSnapshot;
    return full >= 5;
  })) << sidecar_->Err();
  for (const char* name : names) {
    size_t full = 0;
    for (const auto& r : state.Requests()) full += r.Name == name && r.ReturnSnapshot;
    EXPECT_EQ(full, 1u) << name;
  }

  // Shown on the connection it came on, with no reconnect.
  const std::string status =
      StatusUntil([](const std::string& s) { return Has(s, "\"pushName\":\"Zoe Own\""); });
  EXPECT_TRUE(Has(status, "\"connected\":true")) << status;
  EXPECT_EQ(service_->Accepted(), connections);

  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT COUNT(*) FROM orvane_contacts WHERE full_name IN ('Ann Smith', 'Bob Jones')") == 2;
  })) << sidecar_->Err();
  const auto ann = PeerWrites(kAnnPhone, "hello from Ann");
  EXPECT_TRUE(Has(ann.line, "\"chatName\":\"Ann Smith\"")) << ann.line;
  const auto bob = PeerWrites(kBobPhone, "hello from Bob");
  EXPECT_TRUE(Has(bob.line, "\"chatName\":\"Bob Jones\"")) << bob.line;
  const std::string found = sidecar_->Call(++id_, "messages", "{\"chat\":\"smith\"}");
  EXPECT_TRUE(Has(found, "hello from Ann")) << found;
  EXPECT_FALSE(Has(found, "hello from Bob")) << found;
}

}  // namespace
