#include "test/testservice/appstatebuilder.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "test/testservice/mediacrypt.hpp"

namespace orvane::testservice {

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// A broken OpenSSL or a test asking for a patch that was never made: nothing sensible to answer.
void Must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("app state builder: ") + what);
}

std::string HKDF(std::string_view ikm, std::string_view info, size_t n) {
  std::string okm(n, '\0');
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> k(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                EVP_PKEY_CTX_free);
  size_t len = n;
  Must(k && EVP_PKEY_derive_init(k.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(k.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set1_hkdf_key(k.get(), U(ikm), static_cast<int>(ikm.size())) == 1 &&
           EVP_PKEY_CTX_add1_hkdf_info(k.get(), U(info), static_cast<int>(info.size())) == 1 &&
           EVP_PKEY_derive(k.get(), reinterpret_cast<unsigned char*>(okm.data()), &len) == 1,
       "HKDF failed");
  return okm;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[64];
  unsigned int n = 0;
  Must(HMAC(md, key.data(), static_cast<int>(key.size()), U(data), data.size(), out, &n) != nullptr,
       "HMAC failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string BigEndian64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}

struct Keys {
  std::string index, valueEncryption, valueMAC, snapshotMAC, patchMAC;
};

Keys Expand(const AppStateKey& key) {
  const std::string okm = HKDF(key.Data, "WhatsApp Mutation Keys", 160);
  return {okm.substr(0, 32), okm.substr(32, 32), okm.substr(64, 32), okm.substr(96, 32), okm.substr(128, 32)};
}

std::string ValueMACOf(const std::string& blob) {
  return blob.substr(blob.size() < 32 ? 0 : blob.size() - 32);
}

std::string IndexText(const std::vector<std::string>& index) { return nlohmann::json(index).dump(); }

std::string SnapshotMAC(const Keys& k, const store::AppStateHash& hash, uint64_t version,
                        const std::string& name) {
  return Hmac(
      EVP_sha256(), k.snapshotMAC,
      std::string(reinterpret_cast<const char*>(hash.data()), hash.size()) + BigEndian64(version) + name);
}

void SetPatchMAC(const Keys& k, const std::string& name, WAServerSync::SyncdPatch& p) {
  std::string input = p.snapshotmac();
  for (const auto& m : p.mutations()) input += ValueMACOf(m.record().value().blob());
  p.set_patchmac(Hmac(EVP_sha256(), k.patchMAC, input + BigEndian64(p.version().version()) + name));
}

const std::string kUnknownKeyID("\xde\xad\xbe\xef\x00\x01", 6);

}  // namespace

AppStateKey NewAppStateKey(int64_t timestamp) { return {Random(6), Random(32), timestamp}; }

AppStateCollection::AppStateCollection(std::string name, AppStateKey key)
    : name_(std::move(name)), key_(std::move(key)) {}

void AppStateCollection::Set(const std::vector<std::string>& index,
                             const WASyncAction::SyncActionValue& value, int32_t version) {
  staged_.push_back({true, IndexText(index), value, version});
}

void AppStateCollection::Remove(const std::vector<std::string>& index) {
  staged_.push_back({false, IndexText(index), {}, 0});
}

WAServerSync::SyncdMutation AppStateCollection::Seal(const Staged& s) const {
  const Keys k = Expand(key_);
  WASyncAction::SyncActionData data;
  data.set_index(s.index);
  *data.mutable_value() = s.value;
  data.set_padding(Random(static_cast<size_t>(static_cast<unsigned char>(Random(1)[0]) % 16)));
  data.set_version(s.version);
  const std::string plain = data.SerializeAsString();

  const std::string iv = Random(16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  std::string ct(plain.size() + 16, '\0');
  int n = 0, m = 0;
  Must(c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, U(k.valueEncryption), U(iv)) == 1 &&
           EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(ct.data()), &n, U(plain),
                             static_cast<int>(plain.size())) == 1 &&
           EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(ct.data()) + n, &m) == 1,
       "AES-CBC failed");
  ct.resize(static_cast<size_t>(n + m));

  const char op = s.set ? 1 : 2;
  const std::string content = iv + ct;
  const std::string valueMAC =
      Hmac(EVP_sha512(), k.valueMAC, std::string(1, op) + key_.ID + content + BigEndian64(key_.ID.size() + 1))
          .substr(0, 32);

  WAServerSync::SyncdMutation out;
  out.set_operation(s.set ? WAServerSync::SyncdMutation::SET : WAServerSync::SyncdMutation::REMOVE);
  auto* r = out.mutable_record();
  r->mutable_index()->set_blob(Hmac(EVP_sha256(), k.index, s.index));
  r->mutable_value()->set_blob(content + valueMAC);
  r->mutable_keyid()->set_id(key_.ID);
  return out;
}

void AppStateCollection::Reseal(WAServerSync::SyncdPatch& p, const store::AppStateHash& hash) const {
  const Keys k = Expand(key_);
  p.set_snapshotmac(SnapshotMAC(k, hash, p.version().version(), name_));
  SetPatchMAC(k, name_, p);
}

WAServerSync::SyncdPatch AppStateCollection::Commit() {
  Sealed s;
  std::set<std::string> touched;
  for (const Staged& st : staged_) {
    WAServerSync::SyncdMutation m = Seal(st);
    const std::string& ix = m.record().index().blob();
    if (st.set && s.firstFreshSet < 0 && !records_.count(ix) && !touched.count(ix))
      s.firstFreshSet = s.patch.mutations_size();
    touched.insert(ix);
    if (st.set) {
      records_[ix] = Record{st.index, ix, m.record().value().blob(), key_.ID};
    } else {
      records_.erase(ix);
    }
    *s.patch.add_mutations() = std::move(m);
  }
  staged_.clear();
  version_++;
  s.patch.mutable_version()->set_version(version_);
  s.patch.mutable_keyid()->set_id(key_.ID);
  s.after = Hash();
  Reseal(s.patch, s.after);
  history_.push_back(s);
  return s.patch;
}

std::vector<WAServerSync::SyncdPatch> AppStateCollection::PatchesSince(uint64_t v) const {
  std::vector<WAServerSync::SyncdPatch> out;
  for (const Sealed& s : history_) {
    if (s.patch.version().version() > v) out.push_back(s.patch);
  }
  return out;
}

WAServerSync::SyncdPatch AppStateCollection::Broken(uint64_t version, AppStateFault fault) const {
  const Sealed* found = nullptr;
  for (const Sealed& s : history_) {
    if (s.patch.version().version() == version) found = &s;
  }
  Must(found != nullptr, "no patch of that version");
  WAServerSync::SyncdPatch p = found->patch;
  auto first = [&](int i) -> WAServerSync::SyncdRecord* {
    return p.mutations_size() > i ? p.mutable_mutations(i)->mutable_record() : nullptr;
  };
  switch (fault) {
    case AppStateFault::None:
      break;
    case AppStateFault::PatchMAC:
      p.mutable_patchmac()->back() ^= 1;
      break;
    case AppStateFault::SnapshotMAC:
      // The patch MAC is made over the wrong snapshot MAC, so that only the hash check fails.
      p.mutable_snapshotmac()->back() ^= 1;
      SetPatchMAC(Expand(key_), name_, p);
      break;
    case AppStateFault::LTHash: {
      store::AppStateHash off = found->after;
      off[0]++;
      Reseal(p, off);
      break;
    }
    case AppStateFault::IndexMAC:
      if (auto* r = first(std::max(found->firstFreshSet, 0))) r->mutable_index()->mutable_blob()->back() ^= 1;
      break;
    case AppStateFault::ContentMAC:
      if (auto* r = first(0)) (*r->mutable_value()->mutable_blob())[20] ^= 1;
      break;
    case AppStateFault::UnknownKey:
      p.mutable_keyid()->set_id(kUnknownKeyID);
      for (auto& m : *p.mutable_mutations()) m.mutable_record()->mutable_keyid()->set_id(kUnknownKeyID);
      break;
    case AppStateFault::TruncatedValue:
      if (auto* r = first(0)) r->mutable_value()->mutable_blob()->resize(40);
      break;
  }
  return p;
}

WAServerSync::SyncdSnapshot AppStateCollection::Snapshot(AppStateFault fault) const {
  const Keys k = Expand(key_);
  WAServerSync::SyncdSnapshot s;
  s.mutable_version()->set_version(version_);
  s.mutable_keyid()->set_id(key_.ID);
  for (const auto& [ix, r] : records_) {
    auto* out = s.add_records();
    out->mutable_index()->set_blob(r.indexMAC);
    out->mutable_value()->set_blob(r.blob);
    out->mutable_keyid()->set_id(r.keyID);
  }
  store::AppStateHash hash = Hash();
  if (fault == AppStateFault::LTHash) hash[0]++;
  s.set_mac(SnapshotMAC(k, hash, version_, name_));
  WAServerSync::SyncdRecord* first = s.records_size() > 0 ? s.mutable_records(0) : nullptr;
  switch (fault) {
    case AppStateFault::SnapshotMAC:
      s.mutable_mac()->back() ^= 1;
      break;
    case AppStateFault::IndexMAC:
      if (first) first->mutable_index()->mutable_blob()->back() ^= 1;
      break;
    case AppStateFault::ContentMAC:
      if (first) (*first->mutable_value()->mutable_blob())[20] ^= 1;
      break;
    case AppStateFault::UnknownKey:
      s.mutable_keyid()->set_id(kUnknownKeyID);
      for (auto& r : *s.mutable_records()) r.mutable_keyid()->set_id(kUnknownKeyID);
      break;
    case AppStateFault::TruncatedValue:
      if (first) first->mutable_value()->mutable_blob()->resize(40);
      break;
    case AppStateFault::None:
    case AppStateFault::PatchMAC:
    case AppStateFault::LTHash:
      break;
  }
  return s;
}

store::AppStateHash AppStateCollection::Hash() const {
  // 64 little-endian 16-bit words, summed modulo 2^16 over every record's expanded value MAC.
  std::array<uint16_t, 64> words{};
  for (const auto& [ix, r] : records_) {
    const std::string item = HKDF(ValueMACOf(r.blob), "WhatsApp Patch Integrity", 128);
    for (size_t i = 0; i < 64; i++) {
      const auto lo = static_cast<unsigned char>(item[2 * i]);
      const auto hi = static_cast<unsigned char>(item[2 * i + 1]);
      words[i] = static_cast<uint16_t>(words[i] + (lo | hi << 8));
    }
  }
  store::AppStateHash out;
  for (size_t i = 0; i < 64; i++) {
    out[2 * i] = static_cast<uint8_t>(words[i] & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return out;
}

std::pair<std::string, std::string> AppStateCollection::RecordMACs(
    const std::vector<std::string>& index) const {
  const std::string ix = Hmac(EVP_sha256(), Expand(key_).index, IndexText(index));
  auto it = records_.find(ix);
  if (it == records_.end()) return {};
  return {ix, ValueMACOf(it->second.blob)};
}

WAServerSync::ExternalBlobReference PutAppStateBlob(std::string_view plaintext,
                                                    const std::function<std::string(std::string blob)>& put) {
  SealedMedia sealed = SealMedia(plaintext, "WhatsApp App State Keys");
  WAServerSync::ExternalBlobReference ref;
  ref.set_mediakey(sealed.MediaKey);
  ref.set_filesizebytes(sealed.FileLength);
  ref.set_filesha256(sealed.FileSHA256);
  ref.set_fileencsha256(sealed.FileEncSHA256);
  ref.set_directpath(put(std::move(sealed.Blob)));
  return ref;
}

WAServerSync::SyncdPatch ExternalizeMutations(WAServerSync::SyncdPatch patch,
                                              const std::function<std::string(std::string blob)>& put) {
  WAServerSync::SyncdMutations list;
  *list.mutable_mutations() = std::move(*patch.mutable_mutations());
  patch.clear_mutations();
  *patch.mutable_externalmutations() = PutAppStateBlob(list.SerializeAsString(), put);
  return patch;
}

}  // namespace orvane::testservice
