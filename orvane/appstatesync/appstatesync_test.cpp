// App state sync against the test service's phone and app state server: full and incremental
// syncs with their store effects and events, every breakage the server can play, missing keys,
// recovery, the blob cap, and a store that fails part-way through an applied list.
#include "orvane/appstatesync/appstatesync.hpp"

#include <gtest/gtest.h>

#include "orvane/messaging/receive/messagingrig_test.hpp"
#include "orvane/types/events/appstate.hpp"
#include "test/testservice/appstateserver.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace orvane::appstatesync {
namespace {

using namespace clientrig::people;
using base::Error;
using clientrig::Dev;
using clientrig::kBound;
using testservice::AppStateAnswering;
using testservice::AppStateCollection;
using testservice::AppStateFault;
using WASyncAction::SyncActionValue;
namespace E2E = WAWebProtobufsE2E;
using namespace std::chrono_literals;

struct SyncRig : clientrig::MessagingRig {
  SyncRig() : MessagingRig(true) {}
  media::Media& media = Add<media::Media>(*client);
  AppStateSync& sync = Add<AppStateSync>(*client, media, sender);
};

SyncActionValue Contact(const std::string& full, const std::string& first) {
  SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_contactaction()->set_fullname(full);
  v.mutable_contactaction()->set_firstname(first);
  return v;
}

SyncActionValue PushName(const std::string& name) {
  SyncActionValue v;
  v.mutable_pushnamesetting()->set_name(name);
  return v;
}

// The app state events a client dispatched, as copies. A sync dispatches on the caller's thread
// before it returns, so nothing needs waiting for.
class Recorder {
 public:
  void Add(const events::Event& ev) {
    auto copy = Copy<events::AppState, events::AppStateSyncComplete, events::AppStateSyncError,
                     events::PushNameSetting, events::Mute, events::Pin, events::Archive, events::Contact,
                     events::Star>(ev);
    std::lock_guard lk(mu_);
    if (copy) events_.push_back(std::move(copy));
  }
  // The n-th (from 1) event of type T; null when there is none.
  template <class T>
  std::shared_ptr<const T> Get(int n = 1) const {
    std::lock_guard lk(mu_);
    for (const auto& e : events_) {
      if (auto p = std::dynamic_pointer_cast<const T>(e); p && --n == 0) return p;
    }
    return nullptr;
  }

 private:
  template <class... T>
  static std::shared_ptr<const events::Event> Copy(const events::Event& ev) {
    std::shared_ptr<const events::Event> out;
    (void)((events::As<T>(ev) ? (out = std::make_shared<T>(*events::As<T>(ev)), true) : false) || ...);
    return out;
  }
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const events::Event>> events_;  // guarded by mu_
};

class AppStateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.service->World().AddAccount({.PN = kOwnPN, .LID = kOwnLID, .Devices = {{7}}});
    rig.service->Senders().AddSender(Dev(kOwnPN, 0), Dev(kOwnLID, 0));
    rig.client->AddEventHandler([this](const events::Event& ev) { rec.Add(ev); });
    ASSERT_FALSE(rig.client->Connect());
    ASSERT_TRUE(rig.events.Wait<events::Connected>());
    ShareKey(server().Key());
  }

  // The own phone writes once, so that the client holds a session to send it key requests on.
  void HearFromPhone() {
    auto sent = rig.service->Senders().SendText(Dev(kOwnPN, 0), kAnn, "hello", {.FromLID = true});
    ASSERT_TRUE(sent.ok());
    auto [c, cancel] = base::WithTimeout(ctx, kBound);
    ASSERT_TRUE(rig.service->Senders().WaitAcknowledged(c, clientrig::Attr(*sent, "id")).ok());
    cancel();
  }
  void TearDown() override { rig.CloseClient(); }

  testservice::AppStateServer& server() { return rig.service->AppState(); }

  void ShareKey(const testservice::AppStateKey& k) {
    ASSERT_FALSE(rig.device->AppStateKeys.Load()->PutAppStateSyncKey(ctx, k.ID, {k.Data, "", k.Timestamp}));
  }

  void Edit(const std::string& name, const std::function<void(AppStateCollection&)>& fn) {
    server().Edit(name, [&](AppStateCollection& c) {
      fn(c);
      c.Commit();
    });
  }

  Error Fetch(const std::string& name, bool full = false) {
    return rig.sync.FetchAppState(ctx, name, full, false);
  }

  uint64_t StoredVersion(const std::string& name) {
    auto v = rig.device->AppState.Load()->GetAppStateVersion(ctx, name);
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->Version : 0;
  }

  int64_t Count(const std::string& sql) {
    auto row = rig.db->QueryRow(ctx, sql);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }

  store::ContactInfo ContactOf(const types::JID& j) {
    auto c = rig.device->Contacts.Load()->GetContact(ctx, j);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : store::ContactInfo{};
  }

  template <class T>
  std::vector<std::string> NamesOf() {
    std::vector<std::string> out;
    for (const auto& n : rig.events.Names())
      if (n == T().TypeName()) out.push_back(n);
    return out;
  }

  Recorder rec;  // before the rig: its handler writes here until the client is closed
  SyncRig rig;
  base::Context ctx;
};

// A first sync is a full one: the snapshot's contacts go in with one bulk write, each contact with
// its last name, and raise no events; the own push name still reaches the program.
TEST_F(AppStateSyncTest, FullSyncStoresContactsAndAnnouncesThePushName) {
  Edit("critical_unblock_low", [](AppStateCollection& c) {
    c.Set({"contact", kAnn.String()}, Contact("Ann Old", "Ann"));
    c.Set({"contact", kBob.String()}, Contact("Bob Jones", "Bob"));
  });
  Edit("critical_unblock_low", [](AppStateCollection& c) {
    c.Set({"contact", kAnn.String()}, Contact("Ann Smith", "Ann"));
  });
  Edit("critical_block", [](AppStateCollection& c) { c.Set({"setting_pushName"}, PushName("Own Name")); });

  ASSERT_FALSE(Fetch("critical_unblock_low"));
  ASSERT_FALSE(Fetch("critical_block"));

  EXPECT_EQ(ContactOf(kAnn).FullName, "Ann Smith");
  EXPECT_EQ(ContactOf(kBob).FullName, "Bob Jones");
  EXPECT_EQ(StoredVersion("critical_unblock_low"), 2u);
  EXPECT_EQ(rig.device->PushName.Load(), "Own Name");
  auto push = rec.Get<events::PushNameSetting>();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->Action, "Own Name");
  EXPECT_TRUE(push->FromFullSync);
  EXPECT_TRUE(NamesOf<events::Contact>().empty());
  EXPECT_TRUE(NamesOf<events::AppState>().empty());
  EXPECT_EQ(NamesOf<events::AppStateSyncComplete>().size(), 2u);
  // The device row carries the name too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_device WHERE push_name='Own Name'"), 1);
  // A full sync asks for the snapshot once, in its first round.
  auto reqs = server().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(reqs[0].ReturnSnapshot);
}

// After the first sync, each kind of record has its effect and its event.
TEST_F(AppStateSyncTest, PatchesApplyTheDispatchTable) {
  Edit("regular_high", [](AppStateCollection& c) { c.Set({"pin_v1", kBob.String()}, {}); });
  ASSERT_FALSE(Fetch("regular_high"));

  SyncActionValue muteForever, muteUntil, pin, archive, salt, star;
  muteForever.mutable_muteaction()->set_muted(true);
  muteForever.mutable_muteaction()->set_muteendtimestamp(-1);
  muteUntil.mutable_muteaction()->set_muted(true);
  muteUntil.mutable_muteaction()->set_muteendtimestamp(1800000000000);
  pin.mutable_pinaction()->set_pinned(true);
  archive.mutable_archivechataction()->set_archived(true);
  salt.mutable_nctsaltsyncaction()->set_salt("salt-bytes");
  star.mutable_staraction()->set_starred(true);
  Edit("regular_high", [&](AppStateCollection& c) {
    c.Set({"mute", kAnn.String()}, muteForever);
    c.Set({"mute", kBob.String()}, muteUntil);
    c.Set({"pin_v1", kAnn.String()}, pin);
    c.Set({"archive", kAnn.String()}, archive);
    c.Set({"contact", kAnn.String()}, Contact("Ann Smith", "Ann"));
    c.Set({"nct_salt_sync"}, salt);
    c.Set({"star", kAnn.String(), "MSG1", "1", "0"}, star);
    c.Set({"no_such_action", kAnn.String()}, {});
    c.Set({"mute", "not a jid@@"}, muteForever);  // passed over with a log line
  });
  ASSERT_FALSE(Fetch("regular_high"));

  EXPECT_EQ(Count("SELECT muted_until FROM orvane_chat_settings WHERE chat_jid='" + kAnn.String() + "'"), -1);
  EXPECT_EQ(Count("SELECT muted_until FROM orvane_chat_settings WHERE chat_jid='" + kBob.String() + "'"),
            1800000000);
  EXPECT_EQ(
      Count("SELECT pinned + archived FROM orvane_chat_settings WHERE chat_jid='" + kAnn.String() + "'"), 2);
  EXPECT_EQ(ContactOf(kAnn).FirstName, "Ann");
  auto stored = rig.device->NCTSalt.Load()->GetNCTSalt(ctx);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->value_or(""), "salt-bytes");

  auto mute = rec.Get<events::Mute>();
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->JID, kAnn);
  EXPECT_FALSE(mute->FromFullSync);
  auto starred = rec.Get<events::Star>();
  ASSERT_TRUE(starred);
  EXPECT_EQ(starred->MessageID, "MSG1");
  EXPECT_TRUE(starred->IsFromMe);
  EXPECT_TRUE(rec.Get<events::Contact>());
  EXPECT_TRUE(rec.Get<events::Pin>());
  EXPECT_TRUE(rec.Get<events::Archive>());
  // Every SET is an AppState event, the unknown one included.
  EXPECT_EQ(NamesOf<events::AppState>().size(), 9u);

  // REMOVE clears the salt; other REMOVEs change nothing.
  Edit("regular_high", [&](AppStateCollection& c) {
    c.Remove({"nct_salt_sync"});
    c.Remove({"pin_v1", kAnn.String()});
  });
  ASSERT_FALSE(Fetch("regular_high"));
  stored = rig.device->NCTSalt.Load()->GetNCTSalt(ctx);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(Count("SELECT pinned FROM orvane_chat_settings WHERE chat_jid='" + kAnn.String() + "'"), 1);
}

// Two SETs of one index in a patch, and a SET of an index stored before, leave one row each.
TEST_F(AppStateSyncTest, RepeatedSetsLeaveOneRowPerRecord) {
  Edit("regular", [](AppStateCollection& c) { c.Set({"pin_v1", kAnn.String()}, {}); });
  ASSERT_FALSE(Fetch("regular"));
  Edit("regular", [](AppStateCollection& c) {
    c.Set({"pin_v1", kBob.String()}, {});
    c.Set({"pin_v1", kBob.String()}, {}, 3);
    c.Set({"pin_v1", kAnn.String()}, {}, 4);
  });
  Edit("regular", [](AppStateCollection& c) { c.Set({"pin_v1", kBob.String()}, {}, 5); });
  ASSERT_FALSE(Fetch("regular"));
  EXPECT_EQ(StoredVersion("regular"), 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_app_state_mutation_macs WHERE name='regular'"), 2);
  // The stored rows are the server's records.
  for (const auto& who : {kAnn, kBob}) {
    std::pair<std::string, std::string> macs;
    server().Edit("regular", [&](AppStateCollection& c) { macs = c.RecordMACs({"pin_v1", who.String()}); });
    auto stored = rig.device->AppState.Load()->GetAppStateMutationMAC(ctx, "regular", macs.first);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->value_or(""), macs.second);
  }
}

// Each breakage leaves the collection at its last good version with an AppStateSyncError; the
// next sync is a full one and heals the collection once the server is right again.
TEST_F(AppStateSyncTest, BrokenAnswersKeepTheVersionAndHealWithAFullSync) {
  struct Case {
    const char* name;
    AppStateFault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"patch MAC", AppStateFault::PatchMAC, "mismatching patch MAC"},
      {"snapshot MAC", AppStateFault::SnapshotMAC, "mismatching LTHash"},
      {"LT-hash", AppStateFault::LTHash, "mismatching LTHash"},
      {"index MAC", AppStateFault::IndexMAC, "mismatching index MAC"},
      {"content MAC", AppStateFault::ContentMAC, "mismatching content MAC"},
      {"truncated value", AppStateFault::TruncatedValue, "value blob too short"},
  };
  Edit("regular_low", [](AppStateCollection& c) { c.Set({"pin_v1", kAnn.String()}, {}); });
  ASSERT_FALSE(Fetch("regular_low"));
  uint64_t version = 1;
  int errors = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A record the collection did not hold, so that the index MAC fault hits it.
    Edit("regular_low", [&](AppStateCollection& c) {
      c.Set({"archive", std::to_string(++errors) + "@s.whatsapp.net"}, {});
    });
    server().SetAnswering("regular_low", {.PatchFault = tc.fault});
    Error err = Fetch("regular_low");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.error), std::string::npos) << err.Message();
    EXPECT_EQ(StoredVersion("regular_low"), version);
    auto ev = rec.Get<events::AppStateSyncError>(errors);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Name, "regular_low");
    EXPECT_FALSE(ev->FullSync);

    server().SetAnswering("regular_low", {});
    const size_t before = server().Requests().size();
    ASSERT_FALSE(Fetch("regular_low"));
    auto reqs = server().Requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_TRUE(reqs[before].ReturnSnapshot);
    version = StoredVersion("regular_low");
    // Once healed, later patches apply as patches.
    Edit("regular_low", [&](AppStateCollection& c) { c.Set({"pin_v1", kBob.String()}, {}, errors + 1); });
    ASSERT_FALSE(Fetch("regular_low"));
    EXPECT_FALSE(server().Requests().back().ReturnSnapshot);
    EXPECT_EQ(StoredVersion("regular_low"), ++version);
  }
}

// Answers the sync refuses outright.
TEST_F(AppStateSyncTest, RefusedAnswers) {
  Edit("regular", [](AppStateCollection& c) { c.Set({"pin_v1", kAnn.String()}, {}); });
  ASSERT_FALSE(Fetch("regular"));
  Edit("regular", [](AppStateCollection& c) { c.Set({"pin_v1", kBob.String()}, {}); });
  struct Case {
    const char* name;
    AppStateAnswering answering;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unasked snapshot",
       {.UnaskedSnapshot = true},
       "server unexpectedly returned snapshot for regular without asking"},
      {"no collection", {.Missing = true}, "collection"},
      {"endless", {.Endless = true}, "without advancing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().SetAnswering("regular", tc.answering);
    Error err = Fetch("regular");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.error), std::string::npos) << err.Message();
  }
  server().SetAnswering("regular", {});
  ASSERT_FALSE(Fetch("regular"));
  EXPECT_EQ(StoredVersion("regular"), 2u);
}

// Paged answers, external mutation lists and the blob cap.
TEST_F(AppStateSyncTest, PagesExternalMutationsAndTheBlobCap) {
  for (int v = 0; v < 5; v++)
    Edit("regular", [&](AppStateCollection& c) {
      c.Set({"pin_v1", std::to_string(v) + "@s.whatsapp.net"}, {});
    });
  server().MarkSnapshot("regular");
  for (int v = 0; v < 5; v++)
    Edit("regular", [&](AppStateCollection& c) {
      c.Set({"archive", std::to_string(v) + "@s.whatsapp.net"}, {});
    });

  rig.sync.MaxBlobSize = 64;
  Error err = Fetch("regular");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, media::ErrMediaTooLarge)) << err.Message();
  EXPECT_EQ(StoredVersion("regular"), 0u);

  rig.sync.MaxBlobSize = kDefaultMaxBlobSize;
  server().SetAnswering("regular", {.PageSize = 2, .ExternalMutations = true});
  ASSERT_FALSE(Fetch("regular"));
  EXPECT_EQ(StoredVersion("regular"), 10u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_app_state_mutation_macs WHERE name='regular'"), 10);
  EXPECT_GE(server().Requests().size(), 3u);
}

// A key the device lacks is asked for once per id and day, with no error event; the sync resumes
// once the key is there.
TEST_F(AppStateSyncTest, MissingKeyIsRequestedOncePerDay) {
  HearFromPhone();
  const auto fresh = testservice::NewAppStateKey(2);
  server().SetKey(fresh);
  Edit("regular", [](AppStateCollection& c) { c.Set({"pin_v1", kAnn.String()}, {}); });

  auto keyRequests = [&] {
    std::vector<std::string> ids;
    for (const auto& m : rig.service->Senders().FromClientMessages()) {
      if (!m.Message.protocolmessage().has_appstatesynckeyrequest()) continue;
      for (const auto& k : m.Message.protocolmessage().appstatesynckeyrequest().keyids())
        ids.push_back(k.keyid());
    }
    return ids;
  };
  auto waitRequests = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + kBound;
         keyRequests().size() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    return keyRequests();
  };

  Error err = Fetch("regular");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, appstate::ErrKeyNotFound)) << err.Message();
  EXPECT_EQ(waitRequests(1), std::vector<std::string>{fresh.ID});

  // Within the day: no second request.
  ASSERT_TRUE(Fetch("regular"));
  rig.clock.Advance(23h);
  ASSERT_TRUE(Fetch("regular"));
  // After it: one more.
  rig.clock.Advance(2h);
  ASSERT_TRUE(Fetch("regular"));
  EXPECT_EQ(waitRequests(2).size(), 2u);
  EXPECT_TRUE(rig.sync.WasAnyKeyRequested({fresh.ID}));
  EXPECT_TRUE(NamesOf<events::AppStateSyncError>().empty());

  ShareKey(fresh);
  ASSERT_FALSE(Fetch("regular"));
  EXPECT_EQ(StoredVersion("regular"), 1u);
  rig.CloseClient();
  EXPECT_EQ(keyRequests().size(), 2u);
}

// The primary's plain records rebuild a collection only when they are newer than what is stored.
TEST_F(AppStateSyncTest, RecoveryRebuildsOnlyANewerCollection) {
  Edit("regular_high", [](AppStateCollection& c) { c.Set({"pin_v1", kAnn.String()}, {}); });
  Edit("regular_high", [](AppStateCollection& c) { c.Set({"pin_v1", kBob.String()}, {}); });
  ASSERT_FALSE(Fetch("regular_high"));

  auto recovery = [&](uint64_t version) {
    WASyncAction::SyncdSnapshotRecovery r;
    r.mutable_version()->set_version(version);
    r.set_collectionname("regular_high");
    AppStateCollection coll("regular_high", server().Key());
    SyncActionValue pin;
    pin.mutable_pinaction()->set_pinned(true);
    coll.Set({"pin_v1", kCarol.String()}, pin);
    coll.Commit();
    auto* rec = r.add_mutationrecords();
    rec->mutable_value()->set_index("[\"pin_v1\",\"" + kCarol.String() + "\"]");
    *rec->mutable_value()->mutable_value() = pin;
    rec->mutable_value()->set_version(2);
    rec->set_keyid(server().Key().ID);
    rec->set_mac(coll.RecordMACs({"pin_v1", kCarol.String()}).second);
    const auto hash = coll.Hash();
    r.set_collectionlthash(std::string(hash.begin(), hash.end()));
    return r;
  };

  ASSERT_FALSE(rig.sync.ApplyRecovery(ctx, recovery(2)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_chat_settings WHERE chat_jid='" + kCarol.String() + "'"), 0);
  EXPECT_TRUE(
      rig.log->Has(log::Level::kInfo,
                   "Ignoring app state recovery response for regular_high as current version 2 is newer "
                   "than or equal to recovery version 2"));

  ASSERT_FALSE(rig.sync.ApplyRecovery(ctx, recovery(7)));
  EXPECT_EQ(StoredVersion("regular_high"), 7u);
  EXPECT_EQ(Count("SELECT pinned FROM orvane_chat_settings WHERE chat_jid='" + kCarol.String() + "'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orvane_app_state_mutation_macs WHERE name='regular_high'"), 1);
  auto done = rec.Get<events::AppStateSyncComplete>(2);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Recovery);
}

// A store that fails its Nth write while an applied list is stored leaves either the old version
// with none of the list's effects or the new one with all of them, also once reopened.
TEST_F(AppStateSyncTest, AFailedWriteLeavesAllOrNothing) {
  Edit("critical_block", [](AppStateCollection& c) { c.Set({"setting_pushName"}, PushName("Before")); });
  ASSERT_FALSE(Fetch("critical_block"));
  Edit("critical_block", [](AppStateCollection& c) {
    c.Set({"setting_pushName"}, PushName("After"));
    c.Set({"contact", kAnn.String()}, Contact("Ann Smith", "Ann"));
  });
  Edit("critical_block", [](AppStateCollection& c) {
    SyncActionValue mute;
    mute.mutable_muteaction()->set_muted(true);
    mute.mutable_muteaction()->set_muteendtimestamp(-1);
    c.Set({"mute", kAnn.String()}, mute);
  });

  // Writes to the tables a list touches count down; the one that reaches zero fails.
  ASSERT_FALSE(rig.db->Exec(ctx, "CREATE TABLE fault (n INTEGER)").error());
  ASSERT_FALSE(rig.db->Exec(ctx, "INSERT INTO fault VALUES (0)").error());
  for (const char* table : {"orvane_app_state_version", "orvane_app_state_mutation_macs", "orvane_contacts",
                            "orvane_chat_settings", "orvane_device"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      const std::string sql = fmt::format(
          "CREATE TRIGGER fault_{0}_{1} BEFORE {1} ON {0} BEGIN UPDATE fault SET n = n - 1; "
          "SELECT RAISE(ABORT, 'injected fault') WHERE (SELECT n FROM fault) = 0; END",
          table, op);
      ASSERT_FALSE(rig.db->Exec(ctx, sql).error()) << sql;
    }
  }
  bool done = false;
  for (int n = 1; n <= 30 && !done; n++) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(rig.db->Exec(ctx, "UPDATE fault SET n = $1", n).error());
    Error err = Fetch("critical_block");
    const uint64_t version = StoredVersion("critical_block");
    const auto ann = ContactOf(kAnn);
    const int64_t muted =
        Count("SELECT COUNT(*) FROM orvane_chat_settings WHERE chat_jid='" + kAnn.String() + "'");
    const int64_t pushAfter = Count("SELECT COUNT(*) FROM orvane_device WHERE push_name='After'");
    if (err) {
      EXPECT_EQ(version, 1u);
      EXPECT_FALSE(ann.Found);
      EXPECT_EQ(muted, 0);
      EXPECT_EQ(pushAfter, 0);
      EXPECT_EQ(rig.device->PushName.Load(), "Before");
    } else {
      EXPECT_EQ(version, 3u);
      EXPECT_EQ(ann.FullName, "Ann Smith");
      EXPECT_EQ(muted, 1);
      EXPECT_EQ(pushAfter, 1);
      EXPECT_EQ(rig.device->PushName.Load(), "After");
      done = true;
    }
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace orvane::appstatesync
