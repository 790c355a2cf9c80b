#include "orvane/appstate/appstate.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <functional>
#include <map>
#include <random>

#include "orvane/util/cbcutil/cbcutil.hpp"

namespace orvane::appstate {
namespace {

using base::Error;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return Hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
template <size_t N>
std::string Str(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}
const std::string kKeyID("\x00\x01key", 5);
std::string KeyData() {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<char>(i);
  return k;
}

class FakeKeys : public store::AppStateSyncKeyStore {
 public:
  Error PutAppStateSyncKey(const Context&, const std::string& id,
                           const store::AppStateSyncKey& key) override {
    keys[id] = key;
    return nullptr;
  }
  base::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const Context&,
                                                                         const std::string& id) override {
    reads++;
    if (auto it = keys.find(id); it != keys.end()) return std::optional(it->second);
    return std::optional<store::AppStateSyncKey>();
  }
  std::map<std::string, store::AppStateSyncKey> keys;
  int reads = 0;
};

// The expected values were computed outside this code, with python3's hmac and hashlib (HKDF
// written out as RFC 5869 extract and expand, the LT-hash with struct "<64H" words): key data
// 00..1f; index '["contact","123@s.whatsapp.net"]'; key id 00 01 "key" and IV+ciphertext
// 00..2f for the value MAC; value MACs 32 x a1, 32 x b2, 32 x c3 for the hash, which adds the
// first two and subtracts the third; version 7 and name "regular" for the snapshot and patch
// MACs (the patch MAC over the snapshot MAC and the first two value MACs).
TEST(AppStateHashTest, KnownAnswers) {
  auto keys = ExpandAppStateKeys(KeyData());
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(Hex(keys->Index), "61387bcf643616a68bd611a45516b3980418323087d78bf08c615645549434b4");
  EXPECT_EQ(Hex(keys->ValueEncryption), "900ba2843ba5fb0cee55cf2a4de9503dce68187d3f6b95b420b008bde66f5a20");
  EXPECT_EQ(Hex(keys->ValueMAC), "d0879f6b61f0bcba79faad3f47a8a768fd7fc04a6cc8b3ecefedfa087413226f");
  EXPECT_EQ(Hex(keys->SnapshotMAC), "69b2e91be6587307c43c29b027a71fdd55be25f07ca726714115430d23093071");
  EXPECT_EQ(Hex(keys->PatchMAC), "693845bdd996652aca9ca0b96d0f081abf29943303c5eb19bdb84f38b24c32ab");

  EXPECT_EQ(Hex(*IndexMAC(keys->Index, R"(["contact","123@s.whatsapp.net"])")),
            "a3a9b0db19641c4ab1f9fde2c4a53ec50249fba863a2e929fa3afeb0c81ee0c7");
  std::string content(48, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i);
  EXPECT_EQ(Hex(*ValueMAC(keys->ValueMAC, Operation::Set, kKeyID, content)),
            "8a77653c00b6264685ebe57de9fff1f7423e76e73e1c7140827f3da2716f3c13");
  EXPECT_EQ(Hex(*ValueMAC(keys->ValueMAC, Operation::Remove, kKeyID, content)),
            "9edc1f19b17913c50d4c1bc92c602aa8e7e6c04b9b4ebc1b1d98b4a63de38659");

  const std::string m1(32, '\xa1'), m2(32, '\xb2'), m3(32, '\xc3');
  EXPECT_EQ(Hex(*ExpandValueMAC(m1)),
            "78a6fadffcf187b4ba62a74fb2ec994fedf755fc4a5cb4e21399f1e780cda45ba55450dfc7ecbea6993bb4e41f888c8e"
            "dafb3a87e"
            "df05e86e7a7b2f9728ccebfdf0a4a14a4ed36f87b710360e6e047fb90879bfe18a7bd3bbd1448c459ae7114fe5578302"
            "d6c42e4c4b"
            "e108c83d7ac34089c6f46b5c762a498ee1440ef01b369");
  AppStateHash hash{};
  LTHashAdd(hash, *ExpandValueMAC(m1));
  LTHashAdd(hash, *ExpandValueMAC(m2));
  LTHashSubtract(hash, *ExpandValueMAC(m3));
  EXPECT_EQ(Hex(hash),
            "8ada4ee1b96dacced8230019e8758b20d51b10d64c3264ed28854c2b99485911230a74a50677c33a874206a56d07f29b"
            "074c543328"
            "5eb97255f6d0a0d13a53da62c7e4481e839a692b92efcb8964e6edd3e7a0f4e59ff4039279ebf2e0211925d208a3d299"
            "eec791f9b6"
            "40873723676645d7aaa6ed7bf4af1fff46d17274801a");
  auto snap = SnapshotMAC(keys->SnapshotMAC, hash, 7, "regular");
  EXPECT_EQ(Hex(*snap), "6db8c6fc0f32fc41a67b01369479461092192303871e24cae6aa4e8c4c751d0c");
  const std::string_view macs[] = {m1, m2};
  EXPECT_EQ(Hex(*PatchMAC(keys->PatchMAC, Str(*snap), macs, 7, "regular")),
            "f3c8cab9ecbfa8acea23172d9bb54c9ef7f0239b5b1fede4245268dd4392ed60");

  // Only an exact MAC of the right length matches.
  EXPECT_TRUE(EqualMAC(Str(*snap), *snap));
  EXPECT_FALSE(EqualMAC("", *snap));
  EXPECT_FALSE(EqualMAC(Str(*snap).substr(0, 31), *snap));
  EXPECT_FALSE(EqualMAC(Str(*snap) + "x", *snap));
}

// A phone-side model of one collection for building patches: the live records by index MAC,
// and an LT-hash always recomputed from all of them.
struct Model {
  std::string name = "regular";
  std::string keyID = kKeyID;
  ExpandedAppStateKeys keys = *ExpandAppStateKeys(KeyData());
  std::map<std::string, std::string> live;  // index MAC -> value MAC
  uint64_t version = 0;

  struct Recipe {
    Operation op = Operation::Set;
    std::string index{};                                 // JSON text
    std::optional<std::string> plaintext{};              // instead of a SyncActionData
    std::function<void(std::string&)> editCiphertext{};  // before the value MAC is taken
    std::function<void(std::string&)> editBlob{};        // after
    std::string keyID{};                                 // the model's when empty
  };

  static std::string Index(const std::vector<std::string>& parts) {
    std::string s = "[";
    for (size_t i = 0; i < parts.size(); i++) s += (i ? ",\"" : "\"") + parts[i] + "\"";
    return s + "]";
  }

  WAServerSync::SyncdMutation Mutation(const Recipe& recipe,
                                       const WASyncAction::SyncActionValue& value = {}) const {
    std::string plain;
    if (recipe.plaintext) {
      plain = *recipe.plaintext;
    } else {
      WASyncAction::SyncActionData data;
      data.set_index(recipe.index);
      *data.mutable_value() = value;
      data.set_padding(std::string(3, '\0'));
      data.set_version(2);
      plain = data.SerializeAsString();
    }
    std::string iv(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
    auto ct =
        cbcutil::Encrypt(keys.ValueEncryption, std::span(reinterpret_cast<const uint8_t*>(iv.data()), 16),
                         std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    std::string content = iv + std::string(ct->begin(), ct->end());
    if (recipe.editCiphertext) recipe.editCiphertext(content);
    const std::string kid = recipe.keyID.empty() ? keyID : recipe.keyID;
    std::string blob = content + Str(*ValueMAC(keys.ValueMAC, recipe.op, kid, content));
    if (recipe.editBlob) recipe.editBlob(blob);
    WAServerSync::SyncdMutation m;
    m.set_operation(recipe.op == Operation::Set ? WAServerSync::SyncdMutation::SET
                                                : WAServerSync::SyncdMutation::REMOVE);
    m.mutable_record()->mutable_index()->set_blob(Str(*IndexMAC(keys.Index, recipe.index)));
    m.mutable_record()->mutable_value()->set_blob(blob);
    m.mutable_record()->mutable_keyid()->set_id(kid);
    return m;
  }

  WAServerSync::SyncdMutation Set(const std::vector<std::string>& index,
                                  const WASyncAction::SyncActionValue& v = {}) {
    return Mutation({.op = Operation::Set, .index = Index(index)}, v);
  }
  WAServerSync::SyncdMutation Remove(const std::vector<std::string>& index) {
    return Mutation({.op = Operation::Remove, .index = Index(index)});
  }

  AppStateHash ScratchHash() const {
    AppStateHash h{};
    for (const auto& [ix, vm] : live) LTHashAdd(h, *ExpandValueMAC(vm));
    return h;
  }

  // Applies the mutations to the records and seals them as the next version.
  WAServerSync::SyncdPatch Patch(std::vector<WAServerSync::SyncdMutation> muts) {
    WAServerSync::SyncdPatch p;
    std::vector<std::string_view> valueMACs;
    for (auto& m : muts) {
      const std::string& blob = m.record().value().blob();
      const std::string_view valueMAC =
          std::string_view(blob).substr(blob.size() < 32 ? 0 : blob.size() - 32);
      valueMACs.push_back(valueMAC);
      if (m.operation() == WAServerSync::SyncdMutation::SET)
        live[m.record().index().blob()] = std::string(valueMAC);
      else
        live.erase(m.record().index().blob());
      *p.add_mutations() = m;
    }
    version++;
    p.mutable_version()->set_version(version);
    p.mutable_keyid()->set_id(keyID);
    p.set_snapshotmac(Str(*SnapshotMAC(keys.SnapshotMAC, ScratchHash(), version, name)));
    p.set_patchmac(Str(*PatchMAC(keys.PatchMAC, p.snapshotmac(), valueMACs, version, name)));
    return p;
  }

  // The records as a snapshot of version v (SETs only).
  WAServerSync::SyncdSnapshot Snapshot(const std::vector<WAServerSync::SyncdMutation>& records, uint64_t v) {
    live.clear();
    WAServerSync::SyncdSnapshot s;
    for (const auto& m : records) {
      live[m.record().index().blob()] =
          m.record().value().blob().substr(m.record().value().blob().size() - 32);
      *s.add_records() = m.record();
    }
    version = v;
    s.mutable_version()->set_version(v);
    s.mutable_keyid()->set_id(keyID);
    s.set_mac(Str(*SnapshotMAC(keys.SnapshotMAC, ScratchHash(), v, name)));
    return s;
  }
};

// The caller's side: MAC rows as the SQL table keeps them, keyed by (index MAC, version), which
// refuses a second row for the same pair.
struct Rows {
  std::map<std::pair<std::string, uint64_t>, std::string> rows;
  HashState state;

  PreviousValueMAC Lookup() {
    return [this](const std::string& ix) -> base::Result<std::optional<std::string>> {
      auto it = rows.lower_bound({ix, 0});
      std::optional<std::string> newest;
      for (; it != rows.end() && it->first.first == ix; ++it) newest = it->second;
      return newest;
    };
  }
  void Commit(const AppliedPatch& a) {
    if (a.Snapshot) rows.clear();
    for (const std::string& ix : a.RemovedIndexMACs) {
      for (auto it = rows.lower_bound({ix, 0}); it != rows.end() && it->first.first == ix;)
        it = rows.erase(it);
    }
    for (const auto& mac : a.AddedMACs) {
      ASSERT_TRUE(rows.emplace(std::pair(mac.IndexMAC, a.State.Version), mac.ValueMAC).second)
          << "two rows for one index at one version";
    }
    state = a.State;
  }
  std::map<std::string, std::string> Live() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : rows) {
      EXPECT_FALSE(out.count(k.first)) << "more than one row for a live record";
      out[k.first] = v;
    }
    return out;
  }
};

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() { keys->keys[kKeyID] = {KeyData(), "", 1}; }
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  Processor proc{[k = keys] { return k; }, log::Noop()};
  Context ctx;
};

// Random patch lists over a few indexes, so that SETs and REMOVEs repeat within a patch, across
// patches of one list and across lists: the incrementally kept hash equals the one recomputed
// from all live records (else the snapshot MAC check fails), and the committed rows are exactly
// the live records, one row each.
TEST_F(AppStateTest, IncrementalHashMatchesRecomputedOne) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    std::mt19937 rng(seed);
    Model model;
    Rows rows;
    auto randomMutation = [&] {
      const std::vector<std::string> index = {"mute", fmt::format("{}@s.whatsapp.net", rng() % 10)};
      WASyncAction::SyncActionValue v;
      v.set_timestamp(rng());
      return rng() % 10 < 7 ? model.Set(index, v) : model.Remove(index);
    };
    for (int round = 0; round < 6; round++) {
      PatchList list;
      list.Name = model.name;
      if (round == 0 && seed % 2 == 0) {
        std::vector<WAServerSync::SyncdMutation> records;
        for (int i = 0; i < 5; i++)
          records.push_back(model.Set({"pin_v1", fmt::format("{}@lid", rng() % 4 + 10 * i)}));
        list.Snapshot = model.Snapshot(records, 10);
      }
      const int patches = 1 + static_cast<int>(rng() % 3);
      for (int p = 0; p < patches; p++) {
        std::vector<WAServerSync::SyncdMutation> muts;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; i++) muts.push_back(randomMutation());
        list.Patches.push_back(model.Patch(std::move(muts)));
      }
      DecodedPatches out = proc.DecodePatches(ctx, list, rows.state, rows.Lookup());
      ASSERT_FALSE(out.Err) << "seed " << seed << " round " << round << ": " << out.Err.Message();
      ASSERT_EQ(out.Applied.size(), list.Patches.size() + (list.Snapshot ? 1 : 0));
      for (const AppliedPatch& a : out.Applied) rows.Commit(a);
      EXPECT_EQ(out.State.Version, model.version);
      EXPECT_EQ(out.State.Hash, model.ScratchHash()) << "seed " << seed << " round " << round;
      EXPECT_EQ(rows.Live(), model.live) << "seed " << seed << " round " << round;
    }
  }
}

TEST_F(AppStateTest, TwoSetsOfOneIndexLeaveOneRow) {
  Model model;
  Rows rows;
  WASyncAction::SyncActionValue first, second;
  first.mutable_contactaction()->set_fullname("Ann");
  second.mutable_contactaction()->set_fullname("Ann Smith");
  PatchList list{.Name = model.name};
  list.Patches.push_back(model.Patch(
      {model.Set({"contact", "1@s.whatsapp.net"}, first), model.Set({"contact", "1@s.whatsapp.net"}, second),
       model.Set({"contact", "2@s.whatsapp.net"}, first), model.Remove({"contact", "2@s.whatsapp.net"})}));
  DecodedPatches out = proc.DecodePatches(ctx, list, rows.state, rows.Lookup());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_EQ(out.Applied.size(), 1u);
  const AppliedPatch& a = out.Applied[0];
  ASSERT_EQ(a.Mutations.size(), 4u);
  EXPECT_EQ(a.Mutations[1].Action.contactaction().fullname(), "Ann Smith");
  EXPECT_EQ(a.Mutations[1].Index, (std::vector<std::string>{"contact", "1@s.whatsapp.net"}));
  EXPECT_EQ(a.Mutations[3].Operation, Operation::Remove);
  EXPECT_EQ(a.Mutations[0].PatchVersion, 1u);
  ASSERT_EQ(a.AddedMACs.size(), 1u);
  EXPECT_EQ(a.AddedMACs[0].IndexMAC, a.Mutations[1].IndexMAC);
  EXPECT_EQ(a.AddedMACs[0].ValueMAC, a.Mutations[1].ValueMAC);
  rows.Commit(a);
  EXPECT_EQ(rows.Live(), model.live);
  const std::string annIndexMAC = a.Mutations[1].IndexMAC;

  // The next list sets the index again and finds the stored row to replace.
  list.Patches = {model.Patch({model.Set({"contact", "1@s.whatsapp.net"}, first)})};
  out = proc.DecodePatches(ctx, list, rows.state, rows.Lookup());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied[0].RemovedIndexMACs, std::vector<std::string>{annIndexMAC});
  rows.Commit(out.Applied[0]);
  EXPECT_EQ(rows.Live(), model.live);
}

TEST_F(AppStateTest, FirstFailureStopsTheList) {
  Model model;
  Rows rows;
  PatchList list{.Name = model.name};
  list.Patches.push_back(model.Patch({model.Set({"pin_v1", "1@s.whatsapp.net"})}));
  list.Patches.push_back(model.Patch({model.Set({"pin_v1", "2@s.whatsapp.net"})}));
  list.Patches.push_back(model.Patch({model.Set({"pin_v1", "3@s.whatsapp.net"})}));
  list.Patches[1].mutable_patchmac()->back() ^= 1;
  DecodedPatches out = proc.DecodePatches(ctx, list, rows.state, rows.Lookup());
  EXPECT_TRUE(base::Is(out.Err, ErrMismatchingPatchMAC));
  EXPECT_EQ(out.Err.Message(), "failed to verify patch v2: mismatching patch MAC");
  ASSERT_EQ(out.Applied.size(), 1u);
  EXPECT_EQ(out.State, out.Applied[0].State);
  EXPECT_EQ(out.State.Version, 1u);
}

TEST_F(AppStateTest, SnapshotThenPatchesSeeTheSnapshotNotTheStore) {
  Model model;
  Rows rows;
  PatchList list{.Name = model.name};
  list.Snapshot = model.Snapshot(
      {model.Set({"archive", "1@s.whatsapp.net"}), model.Set({"archive", "2@s.whatsapp.net"})}, 5);
  list.Patches.push_back(model.Patch({model.Remove({"archive", "1@s.whatsapp.net"})}));
  bool asked = false;
  DecodedPatches out = proc.DecodePatches(ctx, list, rows.state, [&](const std::string&) {
    asked = true;
    return base::Result<std::optional<std::string>>(std::optional<std::string>());
  });
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_FALSE(asked);
  ASSERT_EQ(out.Applied.size(), 2u);
  EXPECT_TRUE(out.Applied[0].Snapshot);
  EXPECT_EQ(out.Applied[0].AddedMACs.size(), 2u);
  EXPECT_EQ(out.State.Version, 6u);
  EXPECT_EQ(out.State.Hash, model.ScratchHash());

  list.Patches.clear();
  list.Snapshot->mutable_mac()->front() ^= 1;
  out = proc.DecodePatches(ctx, list, rows.state, rows.Lookup());
  EXPECT_EQ(out.Err.Message(), "failed to verify snapshot: failed to verify patch v5: mismatching LTHash");
  EXPECT_TRUE(out.Applied.empty());
}

// One bad patch (v1, one mutation) per row: each is refused with its error, and nothing of it
// is applied.
TEST_F(AppStateTest, BadInputIsRefused) {
  using Edit = std::function<void(std::string&)>;
  using PatchEdit = std::function<void(WAServerSync::SyncdPatch&)>;
  struct Case {
    std::string name;
    Model::Recipe recipe;
    PatchEdit editPatch;
    Error want;
    std::string text;
  };
  const std::string okIndex = Model::Index({"star", "1@s.whatsapp.net", "ABC", "0", "0"});
  auto flipLast = [](std::string& s) { s.back() ^= 1; };
  std::vector<Case> cases;
  for (size_t len = 0; len < 64; len++) {
    cases.push_back(
        {fmt::format("value blob of {} bytes", len),
         {.index = okIndex, .editBlob = [len](std::string& b) { b.resize(len); }},
         nullptr,
         ErrValueBlobTooShort,
         fmt::format("failed to decode patch v1: failed to decode mutation #1: value blob too short ({} "
                     "bytes)",
                     len)});
  }
  // One block whose last plaintext byte (0x20) claims more padding than there is.
  cases.push_back({"bad padding",
                   {.index = okIndex,
                    .plaintext = std::string(15, 'x') + "\x20",
                    .editCiphertext = [](std::string& c) { c.resize(c.size() - 16); }},
                   nullptr,
                   nullptr,
                   "failed to decode patch v1: failed to decrypt mutation #1: padding is greater then the "
                   "length: 32 / 16"});
  for (std::string junk : {std::string("\x0f"), std::string("\xff\xff\xff\xff\xff"),
                           std::string("\x0a\x05"
                                       "ab")}) {
    cases.push_back({"action data is not protobuf " + Hex(junk),
                     {.index = okIndex, .plaintext = junk},
                     nullptr,
                     nullptr,
                     "failed to decode patch v1: failed to unmarshal mutation #1: invalid protobuf data"});
  }
  for (std::string index :
       {std::string("not json"), std::string(R"({"star":"x"})"), std::string(R"([["star"]])"),
        std::string(R"(["star",1])"), std::string(R"("star")"), std::string(R"(["star")"),
        std::string(R"(["star", null])"), std::string("[\"\xff\"]")}) {
    cases.push_back(
        {"index " + index,
         {.index = index},
         nullptr,
         ErrInvalidIndex,
         "failed to decode patch v1: failed to unmarshal index of mutation #1: index is not a JSON array"});
  }
  cases.push_back({"content MAC",
                   {.index = okIndex, .editBlob = [](std::string& b) { b[20] ^= 1; }},
                   nullptr,
                   ErrMismatchingContentMAC,
                   "failed to decode patch v1: failed to verify mutation #1: mismatching content MAC"});
  for (const auto& [what, anEdit] :
       std::vector<std::pair<std::string, Edit>>{{"flipped", flipLast},
                                                 {"missing", [](std::string& s) { s.clear(); }},
                                                 {"short", [](std::string& s) { s.pop_back(); }}}) {
    const Edit edit = anEdit;  // a named copy the cases' lambdas can capture
    cases.push_back({"index MAC " + what,
                     {.index = okIndex},
                     [edit](WAServerSync::SyncdPatch& p) {
                       edit(*p.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob());
                     },
                     ErrMismatchingIndexMAC,
                     "failed to decode patch v1: failed to verify mutation #1: mismatching index MAC"});
    cases.push_back({"patch MAC " + what,
                     {.index = okIndex},
                     [edit](WAServerSync::SyncdPatch& p) { edit(*p.mutable_patchmac()); },
                     ErrMismatchingPatchMAC,
                     "failed to verify patch v1: mismatching patch MAC"});
    cases.push_back({"snapshot MAC " + what,
                     {.index = okIndex},
                     [edit](WAServerSync::SyncdPatch& p) { edit(*p.mutable_snapshotmac()); },
                     ErrMismatchingLTHash,
                     "failed to verify patch v1: mismatching LTHash"});
  }
  cases.push_back({"unknown patch key",
                   {.index = okIndex},
                   [](WAServerSync::SyncdPatch& p) { p.mutable_keyid()->set_id("nope"); },
                   ErrKeyNotFound,
                   "failed to get key 6E6F7065 to verify patch v1 MACs: didn't find app state key"});
  cases.push_back({"unknown record key",
                   {.index = okIndex, .keyID = "nope"},
                   nullptr,
                   ErrKeyNotFound,
                   "failed to decode patch v1: failed to get key 6E6F7065 to decode mutation: didn't find "
                   "app state key"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    PatchList list{.Name = model.name};
    list.Patches.push_back(model.Patch({model.Mutation(c.recipe)}));
    if (c.editPatch) c.editPatch(list.Patches[0]);
    Rows rows;
    DecodedPatches out = proc.DecodePatches(ctx, list, rows.state, rows.Lookup());
    ASSERT_TRUE(out.Err);
    if (c.want) {
      EXPECT_TRUE(base::Is(out.Err, c.want)) << out.Err.Message();
    }
    EXPECT_EQ(out.Err.Message().substr(0, c.text.size()), c.text);
    EXPECT_TRUE(out.Applied.empty());
    EXPECT_EQ(out.State, HashState{});
  }
}

TEST_F(AppStateTest, StoreLookupFailureStopsThePatch) {
  Model model;
  PatchList list{.Name = model.name};
  list.Patches.push_back(model.Patch({model.Set({"mute", "1@s.whatsapp.net"})}));
  const Error broken = base::NewError("disk on fire");
  DecodedPatches out = proc.DecodePatches(
      ctx, list, {}, [&](const std::string&) { return base::Result<std::optional<std::string>>(broken); });
  EXPECT_TRUE(base::Is(out.Err, broken));
  EXPECT_EQ(
      out.Err.Message(),
      "failed to update hash of patch v1: failed to get value MAC of previous SET operation: disk on fire");
  EXPECT_TRUE(out.Applied.empty());
}

TEST_F(AppStateTest, KeysAreReadOnceAndMissesAreNotCached) {
  Model model;
  PatchList list{.Name = model.name};
  for (int i = 0; i < 3; i++) list.Patches.push_back(model.Patch({model.Set({"star", std::to_string(i)})}));
  ASSERT_FALSE(proc.DecodePatches(ctx, list, {}, nullptr).Err);
  EXPECT_EQ(keys->reads, 1);

  EXPECT_TRUE(base::Is(proc.GetAppStateKey(ctx, "later").error(), ErrKeyNotFound));
  keys->keys["later"] = {KeyData(), "", 2};
  EXPECT_TRUE(proc.GetAppStateKey(ctx, "later").ok());
}

TEST_F(AppStateTest, RecoveryRebuildsFromPlainRecords) {
  Model model;
  WASyncAction::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(42);
  rec.set_collectionname("regular_low");
  rec.set_collectionlthash(std::string(128, '\x07'));
  auto add = [&](const std::string& index, const std::string& name, char mac) {
    auto* r = rec.add_mutationrecords();
    r->mutable_value()->set_index(index);
    r->mutable_value()->mutable_value()->mutable_pushnamesetting()->set_name(name);
    r->mutable_value()->set_version(3);
    r->set_keyid(kKeyID);
    r->set_mac(std::string(32, mac));
  };
  add(R"(["setting_pushName"])", "Old", 'a');
  add(R"(["pin_v1","1@s.whatsapp.net"])", "", 'b');
  add(R"(["setting_pushName"])", "New", 'c');
  auto out = proc.DecodeRecovery(ctx, rec);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Name, "regular_low");
  EXPECT_EQ(out->State.Version, 42u);
  EXPECT_EQ(
      out->State.Hash, AppStateHash{} = [] {
        AppStateHash h;
        h.fill(7);
        return h;
      }());
  ASSERT_EQ(out->Mutations.size(), 3u);
  EXPECT_EQ(out->Mutations[2].Action.pushnamesetting().name(), "New");
  EXPECT_EQ(out->Mutations[0].IndexMAC, Str(*IndexMAC(model.keys.Index, R"(["setting_pushName"])")));
  ASSERT_EQ(out->MACs.size(), 2u);
  EXPECT_EQ(out->MACs[1].ValueMAC, std::string(32, 'c'));

  rec.set_collectionlthash(std::string(127, '\x07'));
  EXPECT_EQ(proc.DecodeRecovery(ctx, rec).error().Message(),
            "recovery of regular_low v42 has a 127-byte hash");
  rec.set_collectionlthash(std::string(128, '\x07'));
  rec.mutable_mutationrecords(1)->set_mac("short");
  EXPECT_EQ(proc.DecodeRecovery(ctx, rec).error().Message(), "recovery record #2 has a 5-byte value MAC");
  rec.mutable_mutationrecords(1)->set_mac(std::string(32, 'b'));
  rec.mutable_mutationrecords(1)->mutable_value()->set_index("[1]");
  EXPECT_TRUE(base::Is(proc.DecodeRecovery(ctx, rec).error(), ErrInvalidIndex));
  rec.mutable_mutationrecords(1)->set_keyid("nope");
  EXPECT_TRUE(base::Is(proc.DecodeRecovery(ctx, rec).error(), ErrKeyNotFound));
}

TEST(AppStateContactsTest, FullSyncContactsTakeTheLastSet) {
  auto m = [](Operation op, std::vector<std::string> index, std::string first, std::string full) {
    Mutation out;
    out.Operation = op;
    out.Index = std::move(index);
    out.Action.mutable_contactaction()->set_firstname(first);
    out.Action.mutable_contactaction()->set_fullname(full);
    return out;
  };
  std::vector<Mutation> in = {
      m(Operation::Set, {"contact", "1@s.whatsapp.net"}, "Ann", "Ann"),
      m(Operation::Set, {"contact", "2@s.whatsapp.net"}, "Bob", "Bob Jones"),
      m(Operation::Set, {"mute", "1@s.whatsapp.net"}, "", ""),
      m(Operation::Set, {"contact", "1@s.whatsapp.net"}, "Ann", "Ann Smith"),
      m(Operation::Remove, {"contact", "2@s.whatsapp.net"}, "", ""),
      m(Operation::Remove, {"contact", "3@s.whatsapp.net"}, "", ""),
      m(Operation::Set, {"contact", "a:b:c@s.whatsapp.net"}, "X", "X"),
      m(Operation::Set, {"contact"}, "", ""),
  };
  FullSyncContacts out = SplitFullSyncContacts(std::move(in));
  ASSERT_EQ(out.Contacts.size(), 2u);
  EXPECT_EQ(out.Contacts[0].JID.String(), "1@s.whatsapp.net");
  EXPECT_EQ(out.Contacts[0].FullName, "Ann Smith");
  EXPECT_EQ(out.Contacts[1].JID.String(), "2@s.whatsapp.net");
  EXPECT_EQ(out.Contacts[1].FullName, "Bob Jones");
  ASSERT_EQ(out.Rest.size(), 2u);
  EXPECT_EQ(out.Rest[0].Index[0], "mute");
  EXPECT_EQ(out.Rest[1].Index, std::vector<std::string>{"contact"});
  EXPECT_EQ(out.BadJIDs, std::vector<std::string>{"a:b:c@s.whatsapp.net"});
}

TEST(AppStateIndexTest, FlatArraysOfTextsOnly) {
  struct Case {
    std::string json;
    std::vector<std::string> want;  // ignored when bad
    bool bad = false;
  };
  const Case cases[] = {
      {R"(["contact","1@s.whatsapp.net"])", {"contact", "1@s.whatsapp.net"}},
      {" [ \"a\" ,\n\"b\" ] \t", {"a", "b"}},
      {"[]", {}},
      {R"(["q\"\\\/\b\f\n\r\t"])", {"q\"\\/\b\f\n\r\t"}},
      {R"(["\u00e9\u20AC\ud83d\ude00\u0000"])",
       {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(1, '\0')}},
      {"[\"\xc3\xa9\"]", {"\xc3\xa9"}},
      {"", {}, true},
      {"[", {}, true},
      {"[\"a\",]", {}, true},
      {"[\"a\"] x", {}, true},
      {"[\"a\" \"b\"]", {}, true},
      {"[\"a\nb\"]", {}, true},
      {R"(["\x"])", {}, true},
      {R"(["\u12"])", {}, true},
      {R"(["\ud83d"])", {}, true},
      {R"(["\ude00"])", {}, true},
      {R"(["\ud83d\u0041"])", {}, true},
      {"[\"\xc3\"]", {}, true},
      {R"([["a"]])", {}, true},
      {R"({"a":"b"})", {}, true},
      {"[null]", {}, true},
  };
  for (const Case& c : cases) {
    auto r = ParseIndex(c.json);
    if (c.bad) {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidIndex)) << Hex(c.json);
    } else {
      ASSERT_TRUE(r.ok()) << Hex(c.json) << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << Hex(c.json);
    }
  }
}

TEST(AppStateIndexTest, KeyIDsAndExternalMutations) {
  PatchList list;
  list.Snapshot.emplace();
  list.Snapshot->mutable_keyid()->set_id("a");
  list.Snapshot->add_records()->mutable_keyid()->set_id("b");
  list.Snapshot->add_records()->mutable_keyid()->set_id("a");
  auto& p = list.Patches.emplace_back();
  p.mutable_keyid()->set_id("c");
  p.add_mutations()->mutable_record()->mutable_keyid()->set_id("b");
  p.add_mutations();  // no key id at all

  WAServerSync::SyncdMutations external;
  external.add_mutations()->mutable_record()->mutable_keyid()->set_id("d");
  ASSERT_FALSE(AddExternalMutations(p, external.SerializeAsString()));
  EXPECT_EQ(KeyIDsOf(list), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(AddExternalMutations(p, "\x0f"));
}

}  // namespace
}  // namespace orvane::appstate
