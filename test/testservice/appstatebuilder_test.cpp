// The phone's app state and history, as the test service builds them with its own code, read
// back with the client's decoders: two independent readings of one format must agree.
#include "test/testservice/appstatebuilder.hpp"

#include <gtest/gtest.h>

#include <map>

#include "orvane/appstate/appstate.hpp"
#include "orvane/util/zlibutil/zlibutil.hpp"
#include "test/testservice/historybuilder.hpp"
#include "test/testservice/mediacrypt.hpp"

namespace orvane::testservice {
namespace {

using appstate::AppliedPatch;
using appstate::DecodedPatches;
using appstate::HashState;
using appstate::PatchList;

class KeyStore : public store::AppStateSyncKeyStore {
 public:
  base::Error PutAppStateSyncKey(const base::Context&, const std::string& id,
                                 const store::AppStateSyncKey& k) override {
    keys[id] = k;
    return nullptr;
  }
  base::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const base::Context&,
                                                                         const std::string& id) override {
    auto it = keys.find(id);
    if (it == keys.end()) return std::optional<store::AppStateSyncKey>();
    return std::optional(it->second);
  }
  std::map<std::string, store::AppStateSyncKey> keys;
};

// The device's side: its state and MAC rows after committing what it decoded.
struct Device {
  HashState state;
  std::map<std::string, std::string> rows;  // index MAC -> value MAC

  appstate::PreviousValueMAC Lookup() {
    return [this](const std::string& ix) -> base::Result<std::optional<std::string>> {
      auto it = rows.find(ix);
      if (it == rows.end()) return std::optional<std::string>();
      return std::optional(it->second);
    };
  }
  void Commit(const DecodedPatches& d) {
    for (const AppliedPatch& a : d.Applied) {
      if (a.Snapshot) rows.clear();
      for (const auto& ix : a.RemovedIndexMACs) rows.erase(ix);
      for (const auto& m : a.AddedMACs) rows[m.IndexMAC] = m.ValueMAC;
      state = a.State;
    }
  }
};

class AppStateBuilderTest : public ::testing::Test {
 protected:
  AppStateBuilderTest() {
    keys->keys[key.ID] = {key.Data, "", key.Timestamp};
    ann.mutable_contactaction()->set_fullname("Ann");
    ann.mutable_contactaction()->set_firstname("Ann");
    annSmith.mutable_contactaction()->set_fullname("Ann Smith");
    annSmith.mutable_contactaction()->set_firstname("Ann");
    pushName.mutable_pushnamesetting()->set_name("Me");
    muted.mutable_muteaction()->set_muted(true);
    muted.mutable_muteaction()->set_muteendtimestamp(-1);
  }

  // A snapshot at v1 of three records, then v2: a new index, a rename of a stored one and a
  // REMOVE of another, and v3: two SETs of one index.
  void Build() {
    coll.Set({"contact", "5511911110001@s.whatsapp.net"}, ann);
    coll.Set({"setting_pushName"}, pushName);
    coll.Set({"mute", "5511911110002@s.whatsapp.net"}, muted);
    coll.Commit();
    snapshot = coll.Snapshot();
    coll.Set({"pin_v1", "5511911110003@s.whatsapp.net"}, {});
    coll.Set({"contact", "5511911110001@s.whatsapp.net"}, annSmith);
    coll.Remove({"mute", "5511911110002@s.whatsapp.net"});
    coll.Commit();
    coll.Set({"archive", "5511911110004@s.whatsapp.net"}, {});
    coll.Set({"archive", "5511911110004@s.whatsapp.net"}, muted);
    coll.Commit();
  }

  DecodedPatches Decode(std::optional<WAServerSync::SyncdSnapshot> snap,
                        std::vector<WAServerSync::SyncdPatch> patches) {
    PatchList list{.Name = coll.Name(), .Patches = std::move(patches), .Snapshot = std::move(snap)};
    DecodedPatches out = proc.DecodePatches(ctx, list, device.state, device.Lookup());
    device.Commit(out);
    return out;
  }

  base::Context ctx;
  AppStateKey key = NewAppStateKey();
  std::shared_ptr<KeyStore> keys = std::make_shared<KeyStore>();
  appstate::Processor proc{[k = keys] { return k; }, log::Noop()};
  AppStateCollection coll{"critical_unblock_low", key};
  WASyncAction::SyncActionValue ann, annSmith, pushName, muted;
  WAServerSync::SyncdSnapshot snapshot;
  Device device;
};

TEST_F(AppStateBuilderTest, SnapshotAndPatchesVerify) {
  Build();
  DecodedPatches out = Decode(snapshot, coll.PatchesSince(1));
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_EQ(out.Applied.size(), 3u);
  EXPECT_EQ(out.State.Version, 3u);
  EXPECT_EQ(out.State.Hash, coll.Hash());
  EXPECT_EQ(device.rows.size(), coll.RecordCount());
  const auto [annIndexMAC, annValueMAC] = coll.RecordMACs({"contact", "5511911110001@s.whatsapp.net"});
  EXPECT_EQ(device.rows[annIndexMAC], annValueMAC);

  const auto& v2 = out.Applied[1].Mutations;
  ASSERT_EQ(v2.size(), 3u);
  EXPECT_EQ(v2[1].Index, (std::vector<std::string>{"contact", "5511911110001@s.whatsapp.net"}));
  EXPECT_EQ(v2[1].Action.contactaction().fullname(), "Ann Smith");
  EXPECT_EQ(v2[2].Operation, appstate::Operation::Remove);
  EXPECT_EQ(out.Applied[2].AddedMACs.size(), 1u);

  // Patch by patch, against the committed rows, gives the same.
  Device stepwise;
  std::swap(device, stepwise);
  ASSERT_FALSE(Decode(snapshot, {}).Err);
  for (auto& p : coll.PatchesSince(1)) ASSERT_FALSE(Decode(std::nullopt, {p}).Err);
  EXPECT_EQ(device.state, stepwise.state);
  EXPECT_EQ(device.rows, stepwise.rows);
}

TEST_F(AppStateBuilderTest, ExternalSnapshotAndMutations) {
  Build();
  std::map<std::string, std::string> host;
  auto put = [&](std::string blob) {
    const std::string path = "/v/app-state/" + std::to_string(host.size());
    host[path] = std::move(blob);
    return path;
  };
  auto fetch = [&](const WAServerSync::ExternalBlobReference& ref) {
    auto plain = OpenMedia(host.at(ref.directpath()), ref.mediakey(), "WhatsApp App State Keys");
    EXPECT_TRUE(plain.ok());
    EXPECT_EQ(SHA256Of(*plain), ref.filesha256());
    return *plain;
  };
  const WAServerSync::ExternalBlobReference snapRef = PutAppStateBlob(snapshot.SerializeAsString(), put);
  std::vector<WAServerSync::SyncdPatch> patches = coll.PatchesSince(1);
  patches[0] = ExternalizeMutations(patches[0], put);
  ASSERT_EQ(patches[0].mutations_size(), 0);

  WAServerSync::SyncdSnapshot fetched;
  ASSERT_TRUE(fetched.ParseFromString(fetch(snapRef)));
  ASSERT_FALSE(appstate::AddExternalMutations(patches[0], fetch(patches[0].externalmutations())));
  DecodedPatches out = Decode(fetched, patches);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.State.Hash, coll.Hash());
}

// Each fault the phone can play is refused with its error and leaves the device's state; the
// correct patch then applies.
TEST_F(AppStateBuilderTest, EveryFaultIsRefused) {
  struct Case {
    AppStateFault fault;
    base::Error want;
    bool inSnapshot;
  };
  const Case cases[] = {
      {AppStateFault::PatchMAC, appstate::ErrMismatchingPatchMAC, false},
      {AppStateFault::SnapshotMAC, appstate::ErrMismatchingLTHash, true},
      {AppStateFault::LTHash, appstate::ErrMismatchingLTHash, true},
      {AppStateFault::IndexMAC, appstate::ErrMismatchingIndexMAC, true},
      {AppStateFault::ContentMAC, appstate::ErrMismatchingContentMAC, true},
      {AppStateFault::UnknownKey, appstate::ErrKeyNotFound, true},
      {AppStateFault::TruncatedValue, appstate::ErrValueBlobTooShort, true},
  };
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    device = {};
    if (c.inSnapshot) {
      DecodedPatches out = Decode(coll.Snapshot(c.fault), {});
      EXPECT_TRUE(base::Is(out.Err, c.want)) << out.Err.Message();
      EXPECT_TRUE(out.Applied.empty());
    }
    ASSERT_FALSE(Decode(snapshot, {}).Err);
    const HashState before = device.state;
    DecodedPatches out = Decode(std::nullopt, {coll.Broken(2, c.fault)});
    EXPECT_TRUE(base::Is(out.Err, c.want)) << out.Err.Message();
    EXPECT_TRUE(out.Applied.empty());
    EXPECT_EQ(device.state, before);
    out = Decode(std::nullopt, coll.PatchesSince(1));
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(device.state.Hash, coll.Hash());
  }
}

TEST(HistoryBuilderTest, ChunksReadBack) {
  HistoryBuilder b(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP, 3);
  b.Conversation("100000000000002@lid", "token", 1700000000, 1700000100)
      .Message("M1", false, "hi", 1700000001, std::string(32, 's'), "", "Bob")
      .Message("M2", true, "hello", 1700000002)
      .PushName("5511922220002@s.whatsapp.net", "Bob")
      .PNToLID("5511922220002@s.whatsapp.net", "100000000000002@lid")
      .NCTSalt("salt")
      .LIDMigrationTime(1690000000)
      .CompanionNonce("nonce");

  std::map<std::string, std::string> host;
  auto notif = b.OnHost([&](std::string blob) {
    host["/h"] = std::move(blob);
    return std::string("/h");
  });
  EXPECT_EQ(notif.synctype(), WAWebProtobufsE2E::HistorySyncNotification::INITIAL_BOOTSTRAP);
  EXPECT_EQ(notif.chunkorder(), 3u);
  auto blob = OpenMedia(host.at(notif.directpath()), notif.mediakey(), "WhatsApp History Keys");
  ASSERT_TRUE(blob.ok()) << blob.error().Message();
  EXPECT_EQ(SHA256Of(host["/h"]), notif.fileencsha256());

  for (const std::string& deflated : {*blob, b.Inline().initialhistbootstrapinlinepayload()}) {
    auto plain = zlibutil::Inflate(deflated, zlibutil::kDefaultMaxSize, zlibutil::Format::Zlib);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    WAWebProtobufsHistorySync::HistorySync h;
    ASSERT_TRUE(h.ParseFromString(*plain));
    ASSERT_EQ(h.conversations_size(), 1);
    const auto& c = h.conversations(0);
    EXPECT_EQ(c.tctoken(), "token");
    EXPECT_EQ(c.tctokensendertimestamp(), 1700000100u);
    ASSERT_EQ(c.messages_size(), 2);
    EXPECT_EQ(c.messages(0).message().messagesecret(), std::string(32, 's'));
    EXPECT_EQ(c.messages(0).message().key().remotejid(), "100000000000002@lid");
    EXPECT_TRUE(c.messages(1).message().key().fromme());
    EXPECT_EQ(h.pushnames(0).pushname(), "Bob");
    EXPECT_EQ(h.phonenumbertolidmappings(0).lidjid(), "100000000000002@lid");
    EXPECT_EQ(h.nctsalt(), "salt");
    EXPECT_EQ(h.globalsettings().chatdblidmigrationtimestamp(), 1690000000);
    EXPECT_EQ(h.companionmetanonce(), "nonce");
  }
}

}  // namespace
}  // namespace orvane::testservice
