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
// Storing what was decoded (the MAC rows and the effects, in one transaction) belongs to the
// client's side: a benchmark of it adds a Store step to Input's users and a bare multi-row insert
// next to it.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <unordered_map>

#include "orvane/appstate/appstate.hpp"
#include "test/testservice/appstatebuilder.hpp"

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

BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSnapshotCrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePatchCrypto)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
