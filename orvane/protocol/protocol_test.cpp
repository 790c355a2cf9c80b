// Messages between the account's own devices, sent by the test service's phone and by others:
// key shares that start the app state syncs, LID mapping syncs, history chunks (inline and on the
// media host) with their side data, answers to resend requests, and message secrets.
#include "orvane/protocol/protocol.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "orvane/messaging/receive/messagingrig_test.hpp"
#include "orvane/proto/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "test/testservice/appstatebuilder.hpp"
#include "test/testservice/appstateserver.hpp"
#include "test/testservice/historybuilder.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace orvane::protocol {
namespace {

using namespace clientrig::people;
using base::Error;
using clientrig::Attr;
using clientrig::Dev;
using clientrig::kBound;
using messaging::ProtocolOutcome;
using testservice::HistoryBuilder;
namespace E2E = WAWebProtobufsE2E;
namespace HS = WAWebProtobufsHistorySync;
using namespace std::chrono_literals;

struct ProtocolRig : clientrig::MessagingRig {
  ProtocolRig() : MessagingRig(true) { receiver.SetProtocolMessageHandler(&protocol); }
  media::Media& media = Add<media::Media>(*client);
  appstatesync::AppStateSync& sync = Add<appstatesync::AppStateSync>(*client, media, sender);
  ProtocolMessages& protocol = Add<ProtocolMessages>(*client, media, receipts, sync);
};

// Message and HistorySync events, as copies.
class Recorder {
 public:
  bool Add(const events::Event& ev) {
    std::lock_guard lk(mu_);
    if (auto* m = events::As<events::Message>(ev)) {
      messages_.push_back(*m);
      cv_.notify_all();
      return !failMessages_;
    }
    if (auto* h = events::As<events::HistorySync>(ev)) history_.push_back(*h);
    cv_.notify_all();
    return true;
  }
  void FailMessages(bool fail) {
    std::lock_guard lk(mu_);
    failMessages_ = fail;
  }
  std::vector<events::Message> Messages(size_t n = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<events::HistorySync> History(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return history_.size() >= n; });
    return history_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool failMessages_ = false;                 // guarded by mu_
  std::vector<events::Message> messages_;     // guarded by mu_
  std::vector<events::HistorySync> history_;  // guarded by mu_
};

E2E::Message Protocol(const std::function<void(E2E::ProtocolMessage&)>& fill) {
  E2E::Message m;
  fill(*m.mutable_protocolmessage());
  return m;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.service->World().AddAccount({.PN = kOwnPN, .LID = kOwnLID, .Devices = {{7}}});
    rig.service->World().AddAccount({.PN = kAnn, .LID = kAnnLID});
    senders().AddSender(Dev(kOwnPN, 0), Dev(kOwnLID, 0));
    senders().AddSender(Dev(kAnn, 0), Dev(kAnnLID, 0));
    rig.client->AddEventHandlerWithSuccessStatus([this](const events::Event& ev) { return rec.Add(ev); });
    ASSERT_FALSE(rig.client->Connect());
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
  }
  void TearDown() override { rig.CloseClient(); }

  testservice::PeerSenders& senders() { return rig.service->Senders(); }

  // Sends from a device and waits for the client to acknowledge it; the stanza.
  binary::Node Deliver(const types::JID& from, const E2E::Message& m) {
    auto sent = senders().Send(from, kOwnPN, m);
    EXPECT_TRUE(sent.ok()) << sent.error().Message();
    if (!sent.ok()) return {};
    auto [c, cancel] = base::WithTimeout(ctx, kBound);
    EXPECT_TRUE(senders().WaitAcknowledged(c, Attr(*sent, "id")).ok());
    cancel();
    return *sent;
  }

  binary::Node WaitReceipt(const std::string& type) {
    auto [c, cancel] = base::WithTimeout(ctx, kBound);
    auto n = senders().WaitFromClient(c, [&](const binary::Node& n) { return Attr(n, "type") == type; });
    cancel();
    EXPECT_TRUE(n.ok()) << "no " << type << " receipt";
    return n.ok() ? *n : binary::Node();
  }

  E2E::Message KeyShare(const testservice::AppStateKey& k) {
    return Protocol([&](E2E::ProtocolMessage& pm) {
      pm.set_type(E2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
      auto* key = pm.mutable_appstatesynckeyshare()->add_keys();
      key->mutable_keyid()->set_keyid(k.ID);
      key->mutable_keydata()->set_keydata(k.Data);
      key->mutable_keydata()->set_timestamp(k.Timestamp);
    });
  }

  std::optional<store::AppStateSyncKey> StoredKey(const std::string& id) {
    auto k = rig.device->AppStateKeys.Load()->GetAppStateSyncKey(ctx, id);
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : std::nullopt;
  }

  Recorder rec;  // before the rig: its handler writes here until the client is closed
  ProtocolRig rig;
  base::Context ctx;
};

// The own phone's key share is stored and starts a sync of each collection; one from anybody else
// is content and stores nothing; keys without an id or data are skipped.
TEST_F(ProtocolTest, KeySharesFromTheOwnPhoneOnly) {
  const auto key = rig.service->AppState().Key();
  Deliver(Dev(kAnn, 0), KeyShare(key));
  EXPECT_FALSE(StoredKey(key.ID));
  EXPECT_EQ(rec.Messages(1).size(), 1u);

  auto share = KeyShare(key);
  auto* empty = share.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  empty->mutable_keydata()->set_keydata("data without an id");
  auto* noData = share.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  noData->mutable_keyid()->set_keyid("id-without-data");
  Deliver(Dev(kOwnPN, 0), share);
  for (auto end = std::chrono::steady_clock::now() + kBound;
       rig.service->AppState().Requests().size() < 5 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(StoredKey(key.ID));
  EXPECT_EQ(StoredKey(key.ID)->Data, key.Data);
  EXPECT_FALSE(StoredKey("id-without-data"));
  EXPECT_FALSE(StoredKey(""));
  auto reqs = rig.service->AppState().Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i = 0; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].Name, appstate::AllPatchNames[i]);
    EXPECT_TRUE(reqs[i].ReturnSnapshot);
  }
}

// A LID mapping sync from the own phone stores its pairs and the migration time once.
TEST_F(ProtocolTest, LIDMappingSyncs) {
  auto mapping = [](uint64_t pn, uint64_t lid, uint64_t ts) {
    WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload p;
    auto* m = p.add_pntolidmappings();
    m->set_pn(pn);
    m->set_assignedlid(lid);
    p.set_chatdbmigrationtimestamp(ts);
    return Protocol([&](E2E::ProtocolMessage& pm) {
      pm.set_type(E2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
      pm.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(p.SerializeAsString());
    });
  };
  Deliver(Dev(kAnn, 0), mapping(5511888880002, 200000000000002, 1700000000));
  auto lid = rig.device->LIDs.Load()->GetLIDForPN(ctx, kBob);
  ASSERT_TRUE(lid.ok());
  EXPECT_TRUE(lid->IsEmpty());
  EXPECT_EQ(rig.device->LIDMigrationTimestamp.Load(), 0);

  Deliver(Dev(kOwnPN, 0), mapping(5511888880002, 200000000000002, 1700000000));
  lid = rig.device->LIDs.Load()->GetLIDForPN(ctx, kBob);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, kBobLID);
  EXPECT_EQ(rig.device->LIDMigrationTimestamp.Load(), 1700000000);
  Deliver(Dev(kOwnPN, 0), mapping(5511888880003, 200000000000003, 1800000000));
  EXPECT_EQ(rig.device->LIDMigrationTimestamp.Load(), 1700000000);
}

// History chunks from the own phone: side data stored, then the HistorySync event, then the
// blob's deletion; the hist_sync receipt goes out. Bad chunks store nothing.
TEST_F(ProtocolTest, HistoryChunksStoreTheirSideData) {
  auto& host = rig.service->Media();
  auto put = [&](std::string blob) { return host.PutBlob(std::move(blob)); };

  HistoryBuilder chunk;
  chunk.Conversation(kAnnLID.String(), "ann-token", 1700000000, 1700000001)
      .Message("ANN1", false, "hi", 1700000000, "secret-1")
      .Message("OWN1", true, "hey", 1700000001, "secret-2")
      .PNToLID(kBob.String(), kBobLID.String())
      .PNToLID("not a jid@@", kCarolLID.String())
      .NCTSalt("history-salt")
      .CompanionNonce("nonce-1");
  auto announce = [](const E2E::HistorySyncNotification& n) {
    return Protocol([&](E2E::ProtocolMessage& pm) {
      pm.set_type(E2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
      *pm.mutable_historysyncnotification() = n;
    });
  };
  const auto onHost = chunk.OnHost(put);
  auto stanza = Deliver(Dev(kOwnPN, 0), announce(onHost));
  auto history = rec.History(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Data->conversations_size(), 1);
  EXPECT_EQ(Attr(WaitReceipt("hist_sync"), "id"), Attr(stanza, "id"));

  auto secret = rig.device->MsgSecrets.Load()->GetMessageSecret(ctx, kAnnLID, kAnnLID, "ANN1");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->Secret.value_or(""), "secret-1");
  secret = rig.device->MsgSecrets.Load()->GetMessageSecret(ctx, kAnnLID, kOwnPN, "OWN1");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->Secret.value_or(""), "secret-2");
  auto token = rig.device->PrivacyTokens.Load()->GetPrivacyToken(ctx, kAnnLID);
  ASSERT_TRUE(token.ok() && token->has_value());
  EXPECT_EQ((*token)->Token, "ann-token");
  auto lid = rig.device->LIDs.Load()->GetLIDForPN(ctx, kBob);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, kBobLID);
  EXPECT_EQ(rig.device->CompanionMetaNonce.Load(), "nonce-1");
  auto salt = rig.device->NCTSalt.Load()->GetNCTSalt(ctx);
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(salt->value_or(""), "history-salt");
  // The blob is deleted once stored and told.
  bool deleted = false;
  for (auto end = std::chrono::steady_clock::now() + kBound;
       !deleted && std::chrono::steady_clock::now() < end;) {
    for (const auto& r : host.Requests())
      if (r.Method == "DELETE") deleted = true;
    if (!deleted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(deleted);

  // A PUSH_NAME chunk stores names only ("-" is no name).
  HistoryBuilder names(HS::HistorySync::PUSH_NAME);
  names.PushName(kBob.String(), "Bob P").PushName(kCarol.String(), "-");
  names.Conversation(kCarol.String()).Message("C1", false, "x", 1, "secret-3");
  Deliver(Dev(kOwnPN, 0), announce(names.Inline()));
  ASSERT_EQ(rec.History(2).size(), 2u);
  auto bob = rig.device->Contacts.Load()->GetContact(ctx, kBob);
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(bob->PushName, "Bob P");
  auto carol = rig.device->Contacts.Load()->GetContact(ctx, kCarol);
  ASSERT_TRUE(carol.ok());
  EXPECT_EQ(carol->PushName, "");
  secret = rig.device->MsgSecrets.Load()->GetMessageSecret(ctx, kCarol, kCarol, "C1");
  ASSERT_TRUE(secret.ok());
  EXPECT_FALSE(secret->Secret);

  // Broken chunks: each logged, nothing stored, no event.
  rig.protocol.MaxBlobSize = 4096;
  std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    E2E::HistorySyncNotification n;
    std::string log;
  };
  HistoryBuilder salted;
  salted.NCTSalt("must-not-be-stored");
  auto badHash = salted.OnHost(put);
  badHash.set_fileencsha256(std::string(32, '\1'));
  const std::vector<Case> cases = {
      {"bad hash", badHash, "failed to download"},
      {"not deflate", salted.OnHost(put, std::string("not deflate at all")), "failed to decompress"},
      {"past the cap", salted.OnHost(put, testservice::DeflateZlib(big)), "failed to decompress"},
      {"not history", salted.OnHost(put, testservice::DeflateZlib(std::string("\xff\xff\xff", 3))),
       "failed to unmarshal"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = rig.protocol.DownloadHistorySync(ctx, tc.n);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(tc.log), std::string::npos) << r.error().Message();
  }
  salt = rig.device->NCTSalt.Load()->GetNCTSalt(ctx);
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(salt->value_or(""), "history-salt");

  // From anybody else an announcement is content: nothing is downloaded.
  const size_t requests = host.Requests().size(), messages = rec.Messages().size();
  Deliver(Dev(kAnn, 0), announce(chunk.OnHost(put)));
  EXPECT_EQ(rec.Messages(messages + 1).size(), messages + 1);
  EXPECT_EQ(host.Requests().size(), requests);
}

// The phone's answer to a resend request becomes the message it stands for; a handler that fails
// on it leaves the carrying stanza unacknowledged.
TEST_F(ProtocolTest, PlaceholderResendAnswers) {
  auto answer = [](const std::string& requestID, const std::vector<std::optional<std::string>>& items) {
    return Protocol([&](E2E::ProtocolMessage& pm) {
      pm.set_type(E2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
      auto* r = pm.mutable_peerdataoperationrequestresponsemessage();
      r->set_peerdataoperationrequesttype(E2E::PLACEHOLDER_MESSAGE_RESEND);
      r->set_stanzaid(requestID);
      for (const auto& item : items) {
        auto* res = r->add_peerdataoperationresult();
        if (item) res->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(*item);
      }
    });
  };
  WAWebProtobufsWeb::WebMessageInfo web;
  web.mutable_key()->set_remotejid(kAnn.String());
  web.mutable_key()->set_id("RESENT1");
  web.mutable_message()->set_conversation("the text");
  web.set_messagetimestamp(1700000123);
  WAWebProtobufsWeb::WebMessageInfo edit = web;
  edit.mutable_key()->set_id("EDIT1");
  auto* pm = edit.mutable_message()->mutable_protocolmessage();
  pm->set_type(E2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_key()->set_id("RESENT0");
  pm->mutable_editedmessage()->set_conversation("edited");

  Deliver(Dev(kOwnPN, 0), answer("REQ1", {web.SerializeAsString(), std::nullopt, std::string("\xff\xff", 2),
                                          edit.SerializeAsString()}));
  auto msgs = rec.Messages(2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Info.ID, "RESENT1");
  EXPECT_EQ(msgs[0].Info.Chat, kAnn);
  EXPECT_EQ(msgs[0].Info.Sender, kAnn);
  EXPECT_EQ(msgs[0].Message.conversation(), "the text");
  EXPECT_EQ(msgs[0].Info.Timestamp, events::Time(std::chrono::seconds(1700000123)));
  EXPECT_EQ(msgs[0].UnavailableRequestID, "REQ1");
  ASSERT_TRUE(msgs[0].SourceWebMsg);
  EXPECT_EQ(msgs[0].SourceWebMsg->key().id(), "RESENT1");
  EXPECT_EQ(msgs[1].Info.ID, "RESENT0");
  EXPECT_EQ(msgs[1].Message.conversation(), "edited");
  EXPECT_TRUE(rig.log->Has(log::Level::kWarn, "Missing response in item #2 of response to REQ1"));

  rec.FailMessages(true);
  auto sent = senders().Send(Dev(kOwnPN, 0), kOwnPN, answer("REQ2", {web.SerializeAsString()}));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(rec.Messages(3).size(), 3u);
  rig.CloseClient();
  for (const auto& s : senders().Stanzas())
    if (s.ID == Attr(*sent, "id")) EXPECT_FALSE(s.Acknowledged);
}

// An own message that hands out a root secret stores it under the chat it names; the same from
// anybody else stays under the stanza's chat.
TEST_F(ProtocolTest, RootSecretsNameTheirChat) {
  const auto bot = clientrig::J("867051314767696@bot");
  E2E::Message m;
  m.set_conversation("with a secret");
  m.mutable_messagecontextinfo()->set_messagesecret("root-secret");
  m.mutable_rootsecretdistributemessage()->set_chatjid(bot.String());
  auto own = Deliver(Dev(kOwnPN, 0), m);
  auto fromAnn = Deliver(Dev(kAnn, 0), m);
  auto secrets = rig.device->MsgSecrets.Load();
  auto got = secrets->GetMessageSecret(ctx, bot, Dev(kOwnPN, 0), Attr(own, "id"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Secret.value_or(""), "root-secret");
  got = secrets->GetMessageSecret(ctx, bot, Dev(kAnn, 0), Attr(fromAnn, "id"));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Secret);
}

// A snapshot recovery rebuilds a collection only when the own phone (device 0) sends it; from
// another own device it is content. A payload that is not gzip is logged and changes nothing.
TEST_F(ProtocolTest, SnapshotRecoveryFromTheOwnPhoneOnly) {
  senders().AddSender(Dev(kOwnPN, 3), Dev(kOwnLID, 3));
  const auto key = rig.service->AppState().Key();
  ASSERT_FALSE(rig.device->AppStateKeys.Load()->PutAppStateSyncKey(
      ctx, key.ID, store::AppStateSyncKey{key.Data, "", key.Timestamp}));

  WASyncAction::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(9);
  r.set_collectionname("regular_high");
  testservice::AppStateCollection coll("regular_high", key);
  WASyncAction::SyncActionValue pin;
  pin.mutable_pinaction()->set_pinned(true);
  coll.Set({"pin_v1", kCarol.String()}, pin);
  coll.Commit();
  auto* rec = r.add_mutationrecords();
  rec->mutable_value()->set_index("[\"pin_v1\",\"" + kCarol.String() + "\"]");
  *rec->mutable_value()->mutable_value() = pin;
  rec->mutable_value()->set_version(2);
  rec->set_keyid(key.ID);
  rec->set_mac(coll.RecordMACs({"pin_v1", kCarol.String()}).second);
  const auto hash = coll.Hash();
  r.set_collectionlthash(std::string(hash.begin(), hash.end()));

  auto gzip = [](const std::string& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  auto response = [&](const std::string& snapshot, bool compressed) {
    return Protocol([&](E2E::ProtocolMessage& pm) {
      pm.set_type(E2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
      auto* resp = pm.mutable_peerdataoperationrequestresponsemessage();
      resp->set_peerdataoperationrequesttype(E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
      resp->set_stanzaid("RECOVER1");
      auto* res = resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
      res->set_collectionsnapshot(snapshot);
      res->set_iscompressed(compressed);
    });
  };
  auto version = [&] {
    auto v = rig.device->AppState.Load()->GetAppStateVersion(ctx, "regular_high");
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->Version : 0;
  };
  const uint64_t before = version();
  ASSERT_LT(before, 9u);

  Deliver(Dev(kOwnPN, 3), response(gzip(r.SerializeAsString()), true));
  Deliver(Dev(kOwnPN, 0), response("not gzip at all", true));
  const auto lines = rig.log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Failed to decompress app state recovery of RECOVER1: ");
  }));
  EXPECT_EQ(version(), before);

  Deliver(Dev(kOwnPN, 0), response(gzip(r.SerializeAsString()), true));
  EXPECT_EQ(version(), 9u);
}

}  // namespace
}  // namespace orvane::protocol
