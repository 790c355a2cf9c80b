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

#include "dovrel/internal/localtime/localtime.hpp"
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
                 {.PN = kBob, .LID = kBobLID, .Devices = {{0}}}});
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

TEST_F(PhoneSyncE2E, HistoryFillsSideDataWithoutNotifyingOrArchiving) {
  auto& media = service_->Media();
  HistoryBuilder chunk;
  chunk.PNToLID(kBob.String(), kBobLID.String())
      .Conversation(kBobLID.String(), "bob-token", 1700000000, 1700000000)
      .Message("HIST0001", false, "old history text", 1690000000, std::string(32, 's'));
  const auto onHost = chunk.OnHost([&](std::string blob) { return media.PutBlob(std::move(blob)); });
  HistoryBuilder names(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  names.PushName(kBob.String(), "Bobby");

  const std::string hostID = PeerSends(kPhone, HistoryMessage(onHost));
  const std::string inlineID = PeerSends(kPhone, HistoryMessage(names.Inline()));
  for (const std::string& id : {hostID, inlineID}) {
    auto [ctx, cancel] = orvane::base::WithTimeout(Context(), std::chrono::seconds(30));
    auto receipt = service_->Senders().WaitFromClient(ctx, [&](const Node& n) {
      auto ag = n.AttrGetter();
      return n.Tag == "receipt" && ag.OptionalString("type") == "hist_sync" && ag.OptionalString("id") == id;
    });
    cancel();
    EXPECT_TRUE(receipt.ok()) << id << "\n" << sidecar_->Err();
  }
  // The blob is deleted once its data is stored; the inline chunk has none to delete.
  EXPECT_TRUE(Eventually([&] { return !media.Blob(onHost.directpath()); })) << sidecar_->Err();
  EXPECT_EQ(MediaRequests("DELETE").size(), 1u);
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT COUNT(*) FROM orvane_contacts WHERE push_name = 'Bobby'") == 1;
  })) << sidecar_->Err();

  // Named by his LID alone: only the history's pair tells the phone number. The first message
  // notification is this one, so history raised none.
  PeerSendOptions byLID;
  byLID.FromLID = true;
  byLID.NoAltAddress = true;
  const auto fromLID = PeerWrites(kBobPhone, "new from Bob", byLID);
  EXPECT_TRUE(Has(fromLID.line, "\"text\":\"new from Bob\"")) << fromLID.line;
  EXPECT_TRUE(Has(fromLID.line, "\"chatId\":\"5511977770000@s.whatsapp.net\"")) << fromLID.line;

  const std::string sent = Send("5511977770000", "hi Bob");
  EXPECT_TRUE(Has(sent, "\"chatName\":\"Bobby\"")) << sent;
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  EXPECT_FALSE(Has(listed, "old history text")) << listed;
  EXPECT_FALSE(Has(listed, "HIST0001")) << listed;
}

TEST_F(PhoneSyncE2E, UnavailableMessageArrivesOnceWhenThePhoneSendsItAgain) {
  // The phone's first message gives the sidecar a session with it to ask over.
  ShareKeys();
  auto& senders = service_->Senders();
  auto unavailable = senders.SendUnavailable(kAnnPhone, kOwnPN, "view_once");
  ASSERT_TRUE(unavailable.ok()) << unavailable.error().Message();
  const std::string id = unavailable->AttrGetter().OptionalString("id");

  std::string requestID;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : senders.FromClientMessages()) {
      const auto& req = m.Message.protocolmessage().peerdataoperationrequestmessage();
      if (req.peerdataoperationrequesttype() == WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND &&
          req.placeholdermessageresendrequest_size() == 1 &&
          req.placeholdermessageresendrequest(0).messagekey().id() == id) {
        requestID = m.ID;
        return true;
      }
    }
    return false;
  })) << sidecar_->Err();

  WAWebProtobufsWeb::WebMessageInfo web;
  web.mutable_key()->set_remotejid(kAnn.String());
  web.mutable_key()->set_fromme(false);
  web.mutable_key()->set_id(id);
  web.mutable_message()->set_conversation("the words that were lost");
  web.set_messagetimestamp(1700000000);
  web.set_pushname("Ann");
  PeerSends(kPhone, ResendAnswerMessage(requestID, {web}));

  const auto line = NextMessageLine();
  ASSERT_TRUE(line) << sidecar_->Err();
  EXPECT_TRUE(Has(*line, "\"id\":\"" + id + "\"")) << *line;
  EXPECT_TRUE(Has(*line, "\"chatId\":\"5511988880000@s.whatsapp.net\"")) << *line;
  EXPECT_TRUE(Has(*line, "\"senderId\":\"5511988880000@s.whatsapp.net\"")) << *line;
  EXPECT_TRUE(Has(*line, "\"text\":\"the words that were lost\"")) << *line;
  EXPECT_TRUE(Has(*line, "\"ts\":\"" + dovrel::internal::localtime::Reformat("2023-11-14T22:13:20Z") + "\""))
      << *line;
  EXPECT_TRUE(Has(*line, "\"fromMe\":false")) << *line;
  const std::string listed = sidecar_->Call(++id_, "messages", "{}");
  const size_t first = listed.find("\"id\":\"" + id + "\"");
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"id\":\"" + id + "\"", first + 1), std::string::npos) << listed;
}

TEST_F(PhoneSyncE2E, KeysHistoryAndMappingsFromAnotherUserChangeNothing) {
  auto& media = service_->Media();
  HistoryBuilder chunk;
  chunk.PNToLID("5511966660000@s.whatsapp.net", "100000000000009@lid").NCTSalt(std::string(32, 'n'));
  const auto onHost = chunk.OnHost([&](std::string blob) { return media.PutBlob(std::move(blob)); });
  PeerSends(kAnnPhone, KeyShareMessage({service_->AppState().Key()}));
  const std::string historyID = PeerSends(kAnnPhone, HistoryMessage(onHost));
  PeerSends(kAnnPhone, LIDSyncMessage({{5511966660000, 100000000000009}}, 1700000000));
  // The phone's own mapping comes after them and is taken in.
  PeerSends(kPhone, LIDSyncMessage({{5511955550000, 100000000000008}}));
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT COUNT(*) FROM orvane_lid_map WHERE lid LIKE '100000000000008%'") == 1;
  })) << sidecar_->Err();

  EXPECT_EQ(Query("SELECT COUNT(*) FROM orvane_lid_map WHERE lid LIKE '100000000000009%'"), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM orvane_app_state_sync_keys"), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM orvane_nct_salt"), 0);
  EXPECT_TRUE(service_->AppState().Requests().empty());
  EXPECT_TRUE(MediaRequests("GET").empty());
  EXPECT_TRUE(media.Blob(onHost.directpath()));
  for (const Node& r : service_->Senders().Receipts())
    EXPECT_FALSE(r.AttrGetter().OptionalString("id") == historyID &&
                 r.AttrGetter().OptionalString("type") == "hist_sync")
        << r.XMLString();
}

}  // namespace
