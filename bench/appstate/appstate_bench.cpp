// App state decoding against the bare crypto it cannot avoid, on the same bytes in the same run:
// a 10,000-record snapshot, and a 1,000-mutation patch on top of it (600 SETs replacing stored
// records, 300 new SETs, 100 REMOVEs). The input is sealed by the test service's phone, not by
// the code under test.
//
// Bare crypto per record: HMAC-SHA512 (value MAC), AES-256-CBC (value), HMAC-SHA256 (index MAC)
// and HKDF-SHA256 to 128 bytes (LT-hash item); for the patch also the HKDF of every value MAC it
// replaces or removes, which the hash has to subtract. All with reused OpenSSL contexts; the
// snapshot and patch MACs once per run.
//
// Store-inclusive: the client's whole sync of one collection against the loopback test service
// (the request, the snapshot blob's download, decoding, and the versions, MAC rows and contacts
// written in one transaction), next to the bare crypto over the same bytes plus bare multi-row
// inserts of the same rows in one transaction: a full sync of a 10,000-contact snapshot, and an
// incremental sync of a 1,000-mutation patch on top (a new one, sealed outside the timing, per
// iteration). Compare SyncSnapshot with BareSnapshotStored and SyncPatch with BarePatchStored.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <unordered_map>

#include "orvane/appstate/appstate.hpp"
#include "orvane/appstatesync/appstatesync.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "test/testservice/appstatebuilder.hpp"
#include "test/testservice/appstateserver.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane {
namespace {

using testservice::AppStateCollection;

constexpr int kRecords = 10000;
constexpr int kPatchSets = 600, kPatchNew = 300, kPatchRemoves = 100;

class Keys : public store::AppStateSyncKeyStore {
 public:
  explicit Keys(testservice::AppStateKey k) : k_(std::move(k)) {}
  base::Error PutAppStateSyncKey(const base::Context&, const std::string&,
                                 const store::AppStateSyncKey&) override {
    return nullptr;
  }
  base::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const base::Context&,
                                                                         const std::string& id) override {
    if (id != k_.ID) return std::optional<store::AppStateSyncKey>();
    return std::optional(store::AppStateSyncKey{k_.Data, "", k_.Timestamp});
  }

 private:
  testservice::AppStateKey k_;
};

std::string Jid(int i) { return fmt::format("55119{:08d}@s.whatsapp.net", i); }

struct Input {
  testservice::AppStateKey key = testservice::NewAppStateKey();
  WAServerSync::SyncdSnapshot snapshot;
  WAServerSync::SyncdPatch patch;
  appstate::HashState afterSnapshot;
  std::unordered_map<std::string, std::string> rows;  // after the snapshot: index MAC -> value MAC
  std::vector<std::string> snapshotIndexes;           // plaintext index of each snapshot record
  std::vector<std::string> patchIndexes;
  std::vector<std::string> replacedValueMACs;  // what the patch's hash update subtracts
  std::shared_ptr<Keys> keys = std::make_shared<Keys>(key);
  appstate::Processor proc{[k = keys] { return k; }, log::Noop()};

  Input() {
    AppStateCollection coll("critical_unblock_low", key);
    std::mt19937 rng(1);
    for (int i = 0; i < kRecords; i++) {
      WASyncAction::SyncActionValue v;
      v.set_timestamp(1700000000000 + i);
      v.mutable_contactaction()->set_fullname(fmt::format("Contact Number {}", i));
      v.mutable_contactaction()->set_firstname("Contact");
      coll.Set({"contact", Jid(i)}, v);
    }
    coll.Commit();
    snapshot = coll.Snapshot();
    std::vector<int> order(kRecords);
    for (int i = 0; i < kRecords; i++) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < kPatchSets + kPatchRemoves; i++) {
      const int who = order[static_cast<size_t>(i)];
      replacedValueMACs.push_back(coll.RecordMACs({"contact", Jid(who)}).second);
      if (i < kPatchSets) {
        WASyncAction::SyncActionValue v;
        v.mutable_contactaction()->set_fullname(fmt::format("Renamed {}", who));
        coll.Set({"contact", Jid(who)}, v);
      } else {
        coll.Remove({"contact", Jid(who)});
      }
    }
    for (int i = 0; i < kPatchNew; i++) {
      WASyncAction::SyncActionValue v;
      v.mutable_contactaction()->set_fullname(fmt::format("New {}", i));
      coll.Set({"contact", Jid(kRecords + i)}, v);
    }
    patch = coll.Commit();

    // What the device holds after the snapshot, and the plaintext indexes for the bare side.
    appstate::PatchList list{.Name = "critical_unblock_low", .Snapshot = snapshot};
    auto out = proc.DecodePatches(base::Context(), list, {}, nullptr);
    if (out.Err) std::abort();
    afterSnapshot = out.State;
    for (const auto& m : out.Applied[0].AddedMACs) rows[m.IndexMAC] = m.ValueMAC;
    for (const auto& m : out.Applied[0].Mutations) snapshotIndexes.push_back(IndexText(m.Index));
    list = {.Name = "critical_unblock_low", .Patches = {patch}};
    out = proc.DecodePatches(base::Context(), list, afterSnapshot, Lookup());
    if (out.Err) std::abort();
    for (const auto& m : out.Applied[0].Mutations) patchIndexes.push_back(IndexText(m.Index));
  }

  static std::string IndexText(const std::vector<std::string>& index) {
    std::string s = "[";
    for (size_t i = 0; i < index.size(); i++) s += (i ? ",\"" : "\"") + index[i] + "\"";
    return s + "]";
  }

  appstate::PreviousValueMAC Lookup() const {
    return [this](const std::string& ix) -> base::Result<std::optional<std::string>> {
      auto it = rows.find(ix);
      if (it == rows.end()) return std::optional<std::string>();
      return std::optional(it->second);
    };
  }
};

Input& TheInput() {
  static Input in;
  return in;
}

void BM_DecodeSnapshot(benchmark::State& state) {
  Input& in = TheInput();
  const appstate::PatchList list{.Name = "critical_unblock_low", .Snapshot = in.snapshot};
  for (auto _ : state) {
    auto out = in.proc.DecodePatches(base::Context(), list, {}, nullptr);
    if (out.Err) state.SkipWithError(out.Err.Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_DecodePatch(benchmark::State& state) {
  Input& in = TheInput();
  const appstate::PatchList list{.Name = "critical_unblock_low", .Patches = {in.patch}};
  for (auto _ : state) {
    auto out = in.proc.DecodePatches(base::Context(), list, in.afterSnapshot, in.Lookup());
    if (out.Err) state.SkipWithError(out.Err.Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * (kPatchSets + kPatchNew + kPatchRemoves));
}

// The crypto alone, with contexts made once.
class Bare {
 public:
  explicit Bare(const appstate::ExpandedAppStateKeys& k) : keys_(k) {
    macAlg_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    kdfAlg_ = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    sha512_ = NewMac("SHA512", k.ValueMAC);
    sha256_ = NewMac("SHA256", k.Index);
    snapMac_ = NewMac("SHA256", k.SnapshotMAC);
    kdf_ = EVP_KDF_CTX_new(kdfAlg_);
    static char digest[] = "SHA256";
    static char info[] = "WhatsApp Patch Integrity";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
                           OSSL_PARAM_construct_end()};
    EVP_KDF_CTX_set_params(kdf_, params);
    aes_ = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(aes_, EVP_aes_256_cbc(), nullptr, k.ValueEncryption.data(), nullptr);
    plain_.resize(4096);
  }
  ~Bare() {
    EVP_MAC_CTX_free(sha512_);
    EVP_MAC_CTX_free(sha256_);
    EVP_MAC_CTX_free(snapMac_);
    EVP_KDF_CTX_free(kdf_);
    EVP_CIPHER_CTX_free(aes_);
    EVP_MAC_free(macAlg_);
    EVP_KDF_free(kdfAlg_);
  }

  void Record(const WAServerSync::SyncdRecord& r, const std::string& index, uint8_t op) {
    const std::string& blob = r.value().blob();
    const std::string& keyID = r.keyid().id();
    const size_t contentLen = blob.size() - 32;
    uint8_t len[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(keyID.size() + 1)};
    uint8_t out[64];
    size_t n = 0;
    EVP_MAC_init(sha512_, nullptr, 0, nullptr);
    EVP_MAC_update(sha512_, &op, 1);
    EVP_MAC_update(sha512_, reinterpret_cast<const uint8_t*>(keyID.data()), keyID.size());
    EVP_MAC_update(sha512_, reinterpret_cast<const uint8_t*>(blob.data()), contentLen);
    EVP_MAC_update(sha512_, len, 8);
    EVP_MAC_final(sha512_, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);

    int a = 0, b = 0;
    EVP_DecryptInit_ex(aes_, nullptr, nullptr, nullptr, reinterpret_cast<const uint8_t*>(blob.data()));
    EVP_DecryptUpdate(aes_, plain_.data(), &a, reinterpret_cast<const uint8_t*>(blob.data()) + 16,
                      static_cast<int>(contentLen - 16));
    EVP_DecryptFinal_ex(aes_, plain_.data() + a, &b);
    benchmark::DoNotOptimize(plain_.data());

    EVP_MAC_init(sha256_, nullptr, 0, nullptr);
    EVP_MAC_update(sha256_, reinterpret_cast<const uint8_t*>(index.data()), index.size());
    EVP_MAC_final(sha256_, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);

    Expand(std::string_view(blob).substr(contentLen));
  }

  void Expand(std::string_view valueMAC) { benchmark::DoNotOptimize(Item(valueMAC)); }

  // The LT-hash item of one value MAC.
  store::AppStateHash Item(std::string_view valueMAC) {
    // Digest and info were set once; each item sets only its key.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_KEY, const_cast<char*>(valueMAC.data()), valueMAC.size()),
                           OSSL_PARAM_construct_end()};
    store::AppStateHash item;
    EVP_KDF_derive(kdf_, item.data(), item.size(), params);
    return item;
  }

  void SnapshotMAC(const appstate::HashState& s) {
    uint8_t out[32];
    size_t n = 0;
    EVP_MAC_init(snapMac_, nullptr, 0, nullptr);
    EVP_MAC_update(snapMac_, s.Hash.data(), s.Hash.size());
    EVP_MAC_final(snapMac_, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }

 private:
  EVP_MAC_CTX* NewMac(const char* digest, const appstate::Key& key) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(macAlg_);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(c, key.data(), key.size(), params);
    return c;
  }

  appstate::ExpandedAppStateKeys keys_;
  EVP_MAC* macAlg_ = nullptr;
  EVP_KDF* kdfAlg_ = nullptr;
  EVP_MAC_CTX *sha512_ = nullptr, *sha256_ = nullptr, *snapMac_ = nullptr;
  EVP_KDF_CTX* kdf_ = nullptr;
  EVP_CIPHER_CTX* aes_ = nullptr;
  std::vector<uint8_t> plain_;
};

// The bare side computes what the decoder does, or its figure means nothing.
void CheckBare(Bare& bare, benchmark::State& state) {
  const std::string mac(32, '\x5a');
  if (bare.Item(mac) != *appstate::ExpandValueMAC(mac))
    state.SkipWithError("bare HKDF differs from the decoder's");
}

void BM_BareSnapshotCrypto(benchmark::State& state) {
  Input& in = TheInput();
  Bare bare(*in.proc.GetAppStateKey(base::Context(), in.key.ID));
  CheckBare(bare, state);
  for (auto _ : state) {
    for (int i = 0; i < in.snapshot.records_size(); i++)
      bare.Record(in.snapshot.records(i), in.snapshotIndexes[static_cast<size_t>(i)], 1);
    bare.SnapshotMAC(in.afterSnapshot);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_BarePatchCrypto(benchmark::State& state) {
  Input& in = TheInput();
  Bare bare(*in.proc.GetAppStateKey(base::Context(), in.key.ID));
  CheckBare(bare, state);
  for (auto _ : state) {
    for (int i = 0; i < in.patch.mutations_size(); i++) {
      const auto& m = in.patch.mutations(i);
      bare.Record(m.record(), in.patchIndexes[static_cast<size_t>(i)],
                  static_cast<uint8_t>(m.operation() + 1));
    }
    for (const std::string& mac : in.replacedValueMACs) bare.Expand(mac);
    bare.SnapshotMAC(in.afterSnapshot);
    bare.SnapshotMAC(in.afterSnapshot);  // and the patch MAC
  }
  state.SetItemsProcessed(state.iterations() * (kPatchSets + kPatchNew + kPatchRemoves));
}

// --- Store-inclusive ---

constexpr std::string_view kName = "critical_unblock_low";

WASyncAction::SyncActionValue ContactValue(const std::string& full) {
  WASyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_contactaction()->set_fullname(full);
  v.mutable_contactaction()->set_firstname("Contact");
  return v;
}

// A paired device store on a fresh state folder.
struct Store {
  std::filesystem::path dir;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::string own;

  explicit Store(const std::string& name, const testservice::PairedDevice& paired) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    if (testservice::CreatePairedState(dir.string(), paired)) std::abort();
    db = *sqldb::DB::Open((dir / "whatsapp.db").string());
    container = *store::sqlstore::Container::NewWithDB(db, "sqlite", log::Noop());
    device = *container->GetFirstDevice(base::Context());
    own = device->ID.Load()->String();
  }
  ~Store() {
    container->Close();
    std::filesystem::remove_all(dir);
  }
};

// The client, logged in to the loopback service, whose phone holds one collection of kRecords
// contacts; the key is already shared.
struct Online {
  std::unique_ptr<testservice::TestService> svc;
  std::unique_ptr<Store> store;
  std::unique_ptr<core::ClientCore> core;
  std::unique_ptr<prekeys::PreKeys> prekeys;
  std::unique_ptr<directory::PrivacyTokens> tokens;
  std::unique_ptr<directory::Users> users;
  std::unique_ptr<groups::Groups> groups;
  std::unique_ptr<messaging::Sessions> sessions;
  std::unique_ptr<messaging::Sender> sender;
  std::unique_ptr<media::Media> media;
  std::unique_ptr<appstatesync::AppStateSync> sync;
  int nextNew = kRecords;  // the next contact a patch adds
  int nextTouched = 0;     // where the next patch's renames and removals start

  Online() {
    testservice::Behaviour b;
    b.Scripted = true;
    svc = std::move(*testservice::TestService::Start(b));
    (void)svc->Media();
    const auto paired = testservice::DefaultPairedDevice();
    svc->AddDevice(paired.ID, paired.LID);
    store = std::make_unique<Store>("appstate-bench-client", paired);
    const testservice::AppStateKey key = svc->AppState().Key();
    if (store->device->AppStateKeys.Load()->PutAppStateSyncKey(base::Context(), key.ID,
                                                               {key.Data, "", key.Timestamp}))
      std::abort();
    svc->AppState().Edit(std::string(kName), [](AppStateCollection& c) {
      for (int i = 0; i < kRecords; i++)
        c.Set({"contact", Jid(i)}, ContactValue(fmt::format("Contact Number {}", i)));
      c.Commit();
    });
    core::ServiceSettings settings;
    settings.ChatURL = svc->URL();
    settings.RootKey = svc->RootKey();
    settings.CAPEM = svc->CertificatePEM();
    core = std::make_unique<core::ClientCore>(store->device, nullptr, settings);
    prekeys = std::make_unique<prekeys::PreKeys>(*core);
    tokens = std::make_unique<directory::PrivacyTokens>(*core);
    users = std::make_unique<directory::Users>(*core, *tokens);
    groups = std::make_unique<groups::Groups>(*core);
    sessions = std::make_unique<messaging::Sessions>(*core);
    sender = std::make_unique<messaging::Sender>(*core, *sessions, *prekeys, *users, *tokens, *groups);
    media = std::make_unique<media::Media>(*core);
    sync = std::make_unique<appstatesync::AppStateSync>(*core, *media, *sender);
    if (core->Connect() || !core->WaitForConnection(std::chrono::seconds(20))) std::abort();
  }
  ~Online() {
    core->Close();
    sync.reset();
    media.reset();
    sender.reset();
    sessions.reset();
    groups.reset();
    users.reset();
    tokens.reset();
    prekeys.reset();
    core.reset();
    store.reset();
    svc.reset();
  }

  // Records the collection holds: each patch added kPatchNew and removed kPatchRemoves.
  int64_t Live() const { return nextNew - kPatchRemoves * (nextTouched / (kPatchSets + kPatchRemoves)); }

  // Seals the next patch as the bare side's patch was: 600 renames, 300 new contacts, 100
  // removals.
  WAServerSync::SyncdPatch NextPatch() {
    WAServerSync::SyncdPatch out;
    svc->AppState().Edit(std::string(kName), [&](AppStateCollection& c) {
      for (int i = 0; i < kPatchSets + kPatchRemoves; i++) {
        const int who = nextTouched++;
        if (i < kPatchSets) {
          c.Set({"contact", Jid(who)}, ContactValue(fmt::format("Renamed {}", who)));
        } else {
          c.Remove({"contact", Jid(who)});
        }
      }
      for (int i = 0; i < kPatchNew; i++) {
        const int who = nextNew++;
        c.Set({"contact", Jid(who)}, ContactValue(fmt::format("New {}", who)));
      }
      out = c.Commit();
    });
    return out;
  }
};

Online& TheClient() {
  static Online o;
  return o;
}

void BM_SyncSnapshot(benchmark::State& state) {
  Online& o = TheClient();
  for (auto _ : state) {
    if (base::Error e = o.sync->FetchAppState(base::Context(), kName, true, false)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  // The client stored what the bare side inserts, or the figures mean nothing.
  auto rows = o.store->db->QueryRow(base::Context(), "SELECT COUNT(*) FROM orvane_app_state_mutation_macs");
  if (!rows.ok() || !*rows || (*rows)->Int(0) != o.Live())
    state.SkipWithError("the client did not store every MAC row");
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_SyncPatch(benchmark::State& state) {
  Online& o = TheClient();
  if (base::Error e = o.sync->FetchAppState(base::Context(), kName, false, false))
    return state.SkipWithError(e.Message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    o.NextPatch();
    state.ResumeTiming();
    if (base::Error e = o.sync->FetchAppState(base::Context(), kName, false, false)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kPatchSets + kPatchNew + kPatchRemoves));
}

// Inserts rows of `columns` values each, up to 300 rows a statement.
base::Error InsertRows(sqldb::DB& db, const base::Context& tx, const std::string& head, size_t columns,
                       const std::string& tail, const std::vector<sqldb::Value>& values) {
  constexpr size_t kRowsPerStatement = 300;
  const size_t rows = values.size() / columns;
  for (size_t start = 0; start < rows; start += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, rows - start);
    std::string sql = head;
    std::vector<sqldb::Value> args(values.begin() + static_cast<ptrdiff_t>(start * columns),
                                   values.begin() + static_cast<ptrdiff_t>((start + n) * columns));
    for (size_t r = 0; r < n; r++) {
      sql += r ? ",(" : "(";
      for (size_t k = 0; k < columns; k++) sql += fmt::format("{}${}", k ? "," : "", r * columns + k + 1);
      sql += ")";
    }
    sql += tail;
    if (auto res = db.ExecValues(tx, sql, std::move(args)); !res.ok()) return res.error();
  }
  return nullptr;
}

// The rows a collection's records make: MAC rows and contacts.
struct Rows {
  std::vector<sqldb::Value> macs, contacts;
};

Rows RowsOf(const Store& s, const appstate::AppliedPatch& a, uint64_t version) {
  Rows r;
  for (const auto& m : a.AddedMACs)
    r.macs.insert(r.macs.end(), {s.own, std::string(kName), static_cast<int64_t>(version),
                                 sqldb::Blob{m.IndexMAC}, sqldb::Blob{m.ValueMAC}});
  for (const auto& m : a.Mutations) {
    if (m.Operation != appstate::Operation::Set) continue;
    r.contacts.insert(r.contacts.end(), {s.own, m.Index[1], m.Action.contactaction().firstname(),
                                         m.Action.contactaction().fullname()});
  }
  return r;
}

const std::string kContactsHead =
    "INSERT INTO orvane_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
const std::string kContactsTail =
    " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
    "full_name=excluded.full_name";
const std::string kMACsHead =
    "INSERT INTO orvane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";

base::Error PutVersion(Store& s, const base::Context& tx, const appstate::HashState& st) {
  auto r =
      s.db->Exec(tx,
                 "INSERT INTO orvane_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
                 "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
                 s.own, std::string(kName), static_cast<int64_t>(st.Version),
                 sqldb::Blob{std::string(reinterpret_cast<const char*>(st.Hash.data()), st.Hash.size())});
  return r.ok() ? nullptr : r.error();
}

void BM_BareSnapshotStored(benchmark::State& state) {
  Input& in = TheInput();
  Store s("appstate-bench-bare", testservice::DefaultPairedDevice());
  Bare bare(*in.proc.GetAppStateKey(base::Context(), in.key.ID));
  CheckBare(bare, state);
  const appstate::PatchList list{.Name = std::string(kName), .Snapshot = in.snapshot};
  auto decoded = in.proc.DecodePatches(base::Context(), list, {}, nullptr);
  const Rows rows = RowsOf(s, decoded.Applied[0], decoded.State.Version);
  for (auto _ : state) {
    for (int i = 0; i < in.snapshot.records_size(); i++)
      bare.Record(in.snapshot.records(i), in.snapshotIndexes[static_cast<size_t>(i)], 1);
    bare.SnapshotMAC(in.afterSnapshot);
    base::Error err = s.db->Transaction(base::Context(), [&](const base::Context& tx) -> base::Error {
      if (auto r = s.db->Exec(tx, "DELETE FROM orvane_app_state_version WHERE jid=$1 AND name=$2", s.own,
                              std::string(kName));
          !r.ok())
        return r.error();
      ORV_CHECK(PutVersion(s, tx, decoded.State));
      ORV_CHECK(InsertRows(*s.db, tx, kMACsHead, 5, "", rows.macs));
      return InsertRows(*s.db, tx, kContactsHead, 4, kContactsTail, rows.contacts);
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_BarePatchStored(benchmark::State& state) {
  Input& in = TheInput();
  Store s("appstate-bench-bare", testservice::DefaultPairedDevice());
  Bare bare(*in.proc.GetAppStateKey(base::Context(), in.key.ID));
  CheckBare(bare, state);
  appstate::PatchList list{.Name = std::string(kName), .Snapshot = in.snapshot};
  auto afterSnap = in.proc.DecodePatches(base::Context(), list, {}, nullptr);
  list = {.Name = std::string(kName), .Patches = {in.patch}};
  auto decoded = in.proc.DecodePatches(base::Context(), list, in.afterSnapshot, in.Lookup());
  const Rows snapRows = RowsOf(s, afterSnap.Applied[0], afterSnap.State.Version);
  const Rows rows = RowsOf(s, decoded.Applied[0], decoded.State.Version);
  std::vector<sqldb::Value> removed;
  for (const auto& ix : decoded.Applied[0].RemovedIndexMACs) removed.push_back(sqldb::Blob{ix});
  const std::string removeSQL =
      "DELETE FROM orvane_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (" +
      sqldb::Placeholders(3, 300) + ")";
  for (auto _ : state) {
    // Back to the snapshot's rows, outside the timing.
    state.PauseTiming();
    base::Error reset = s.db->Transaction(base::Context(), [&](const base::Context& tx) -> base::Error {
      if (auto r = s.db->Exec(tx, "DELETE FROM orvane_app_state_version WHERE jid=$1", s.own); !r.ok())
        return r.error();
      ORV_CHECK(PutVersion(s, tx, afterSnap.State));
      ORV_CHECK(InsertRows(*s.db, tx, kMACsHead, 5, "", snapRows.macs));
      return InsertRows(*s.db, tx, kContactsHead, 4, kContactsTail, snapRows.contacts);
    });
    if (reset) std::abort();
    state.ResumeTiming();

    for (int i = 0; i < in.patch.mutations_size(); i++) {
      const auto& m = in.patch.mutations(i);
      bare.Record(m.record(), in.patchIndexes[static_cast<size_t>(i)],
                  static_cast<uint8_t>(m.operation() + 1));
    }
    for (const std::string& mac : in.replacedValueMACs) bare.Expand(mac);
    bare.SnapshotMAC(in.afterSnapshot);
    bare.SnapshotMAC(in.afterSnapshot);
    base::Error err = s.db->Transaction(base::Context(), [&](const base::Context& tx) -> base::Error {
      ORV_CHECK(PutVersion(s, tx, decoded.State));
      for (size_t start = 0; start < removed.size(); start += 300) {
        std::vector<sqldb::Value> args{s.own, std::string(kName)};
        for (size_t i = 0; i < 300; i++)
          args.push_back(start + i < removed.size() ? removed[start + i] : sqldb::Value{});
        if (auto r = s.db->ExecValues(tx, removeSQL, std::move(args)); !r.ok()) return r.error();
      }
      ORV_CHECK(InsertRows(*s.db, tx, kMACsHead, 5, "", rows.macs));
      return InsertRows(*s.db, tx, kContactsHead, 4, kContactsTail, rows.contacts);
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * (kPatchSets + kPatchNew + kPatchRemoves));
}

BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSnapshotCrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePatchCrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSnapshotStored)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncPatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePatchStored)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
