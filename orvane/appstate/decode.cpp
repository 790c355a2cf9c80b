#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <deque>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "orvane/appstate/appstate.hpp"
#include "orvane/appstate/hmac.hpp"
#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/cbcutil/cbcutil.hpp"

namespace orvane::appstate {

using base::Error;
using base::Result;

const Error ErrKeyNotFound = base::NewError("didn't find app state key");
const Error ErrMismatchingContentMAC = base::NewError("mismatching content MAC");
const Error ErrMismatchingIndexMAC = base::NewError("mismatching index MAC");
const Error ErrMismatchingLTHash = base::NewError("mismatching LTHash");
const Error ErrMismatchingPatchMAC = base::NewError("mismatching patch MAC");
const Error ErrMissingPreviousSetValueOperation =
    base::NewError("missing value MAC of previous SET operation");
const Error ErrValueBlobTooShort = base::NewError("value blob too short");
const Error ErrInvalidIndex = base::NewError("index is not a JSON array of texts");

namespace {

constexpr size_t kIVSize = 16;
constexpr size_t kMACSize = 32;
// IV, at least one cipher block, value MAC.
constexpr size_t kMinValueBlob = kIVSize + cbcutil::kBlockSize + kMACSize;

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Str(const MAC& m) { return std::string(reinterpret_cast<const char*>(m.data()), m.size()); }

// Unpadded standard base64, the key cache's key.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

appstate::Operation OperationOf(const WAServerSync::SyncdMutation& m) {
  return m.operation() == WAServerSync::SyncdMutation::REMOVE ? Operation::Remove : Operation::Set;
}

}  // namespace

std::string HexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A strict reader for the one shape an index has. (A general JSON reader builds a document first
// and costs a tenth of a whole patch's decoding.)
Result<std::vector<std::string>> ParseIndex(std::string_view json) {
  size_t i = 0;
  auto fail = [&](std::string_view why) {
    return base::Errorf("{} ({} at byte {})", ErrInvalidIndex, why, i);
  };
  auto space = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) i++;
  };
  auto hex4 = [&](uint32_t& out) {
    if (json.size() - i < 4) return false;
    out = 0;
    for (int k = 0; k < 4; k++) {
      const char c = json[i++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  };
  auto appendUTF8 = [](std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };

  std::vector<std::string> out;
  space();
  if (i >= json.size() || json[i] != '[') return fail("not an array");
  i++;
  space();
  if (i < json.size() && json[i] == ']') {
    i++;
  } else {
    while (true) {
      space();
      if (i >= json.size() || json[i] != '"') return fail("an element is not a text");
      i++;
      std::string& text = out.emplace_back();
      while (true) {
        if (i >= json.size()) return fail("unterminated text");
        const char c = json[i];
        if (c == '"') break;
        if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a text");
        if (c != '\\') {
          // A run of plain characters in one go.
          size_t j = i + 1;
          while (j < json.size() && json[j] != '"' && json[j] != '\\' &&
                 static_cast<unsigned char>(json[j]) >= 0x20)
            j++;
          text.append(json.data() + i, j - i);
          i = j;
          continue;
        }
        if (++i >= json.size()) return fail("unterminated escape");
        switch (json[i++]) {
          case '"':
            text.push_back('"');
            break;
          case '\\':
            text.push_back('\\');
            break;
          case '/':
            text.push_back('/');
            break;
          case 'b':
            text.push_back('\b');
            break;
          case 'f':
            text.push_back('\f');
            break;
          case 'n':
            text.push_back('\n');
            break;
          case 'r':
            text.push_back('\r');
            break;
          case 't':
            text.push_back('\t');
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!hex4(cp)) return fail("bad \\u escape");
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low = 0;
              if (json.substr(i, 2) != "\\u") return fail("unpaired surrogate");
              i += 2;
              if (!hex4(low)) return fail("bad \\u escape");
              if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUTF8(text, cp);
            break;
          }
          default:
            return fail("bad escape");
        }
      }
      i++;  // the closing quote
      if (!base::ValidUTF8(text)) return fail("a text is not UTF-8");
      space();
      if (i < json.size() && json[i] == ',') {
        i++;
        continue;
      }
      if (i < json.size() && json[i] == ']') {
        i++;
        break;
      }
      return fail("expected ',' or ']'");
    }
  }
  space();
  if (i != json.size()) return fail("trailing data");
  return out;
}

Error AddExternalMutations(WAServerSync::SyncdPatch& patch, std::string_view encoded) {
  WAServerSync::SyncdMutations list;
  if (!list.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return base::NewError("failed to unmarshal external mutations: not a mutation list");
  for (auto& m : *list.mutable_mutations()) *patch.add_mutations() = std::move(m);
  return nullptr;
}

std::vector<std::string> KeyIDsOf(const PatchList& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  };
  if (list.Snapshot) {
    add(list.Snapshot->keyid().id());
    for (const auto& r : list.Snapshot->records()) add(r.keyid().id());
  }
  for (const auto& p : list.Patches) {
    add(p.keyid().id());
    for (const auto& m : p.mutations()) add(m.record().keyid().id());
  }
  return out;
}

Processor::Processor(KeyStoreGetter keys, log::LoggerPtr log) : keys_(std::move(keys)), log_(std::move(log)) {
  if (!log_) log_ = log::Noop();
}

Result<ExpandedAppStateKeys> Processor::GetAppStateKey(const Context& ctx, std::string_view keyID) {
  const std::string cacheKey = Base64(keyID);
  std::lock_guard<std::mutex> lock(keyCacheLock_);
  if (auto it = keyCache_.find(cacheKey); it != keyCache_.end()) return it->second;
  std::shared_ptr<store::AppStateSyncKeyStore> keys = keys_ ? keys_() : nullptr;
  if (!keys) return ErrKeyNotFound;
  ORV_TRY(auto stored, keys->GetAppStateSyncKey(ctx, std::string(keyID)));
  if (!stored) return ErrKeyNotFound;
  ORV_TRY(ExpandedAppStateKeys expanded, ExpandAppStateKeys(stored->Data));
  keyCache_.emplace(cacheKey, expanded);
  return expanded;
}

// The work of one DecodePatches or DecodeRecovery call, with MAC and cipher contexts kept for
// its length: one set per key id it meets.
class Decoder {
 public:
  Decoder(Processor& p, const Context& ctx, std::string_view name) : p_(p), ctx_(ctx), name_(name) {}

  struct KeyCtx {
    ExpandedAppStateKeys keys;
    Hmac index;
    Hmac value;
    cbcutil::KeyedDecrypter cipher;
  };

  Result<KeyCtx*> Key(const std::string& keyID) {
    if (auto it = keys_.find(keyID); it != keys_.end()) return it->second.get();
    ORV_TRY(ExpandedAppStateKeys k, p_.GetAppStateKey(ctx_, keyID));
    ORV_TRY(Hmac index, Hmac::New(Hmac::Digest::SHA256, k.Index));
    ORV_TRY(Hmac value, Hmac::New(Hmac::Digest::SHA512, k.ValueMAC));
    ORV_TRY(cbcutil::KeyedDecrypter cipher, cbcutil::KeyedDecrypter::New(k.ValueEncryption));
    auto kc = std::make_unique<KeyCtx>(KeyCtx{k, std::move(index), std::move(value), std::move(cipher)});
    KeyCtx* raw = kc.get();
    keys_.emplace(keyID, std::move(kc));
    return raw;
  }

  Result<AppStateHash> Expand(std::string_view valueMAC) {
    if (!expander_) {
      ORV_TRY(IntegrityExpander e, IntegrityExpander::New());
      expander_.emplace(std::move(e));
    }
    return expander_->Expand(valueMAC);
  }

  Result<MAC> IndexMACOf(KeyCtx& k, std::string_view index) {
    MAC out;
    ORV_CHECK(k.index.Update(index));
    ORV_CHECK(k.index.Final(out));
    return out;
  }

  // The value MAC a blob must end with.
  Result<MAC> ValueMACOf(KeyCtx& k, Operation op, std::string_view keyID, std::string_view ivAndCiphertext) {
    const uint8_t opByte = static_cast<uint8_t>(op) + 1;
    uint64_t n = keyID.size() + 1;
    std::array<uint8_t, 8> length;
    for (int i = 7; i >= 0; i--, n >>= 8) length[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
    ORV_CHECK(k.value.Update(std::span(&opByte, 1)));
    ORV_CHECK(k.value.Update(keyID));
    ORV_CHECK(k.value.Update(ivAndCiphertext));
    ORV_CHECK(k.value.Update(length));
    std::array<uint8_t, 64> full;
    ORV_CHECK(k.value.Final(full));
    MAC out;
    std::copy_n(full.begin(), out.size(), out.begin());
    return out;
  }

  // Decodes mutation number `n` (from 1).
  Result<Mutation> DecodeMutation(Operation op, const WAServerSync::SyncdRecord& record, size_t n,
                                  uint64_t patchVersion) {
    const std::string& keyID = record.keyid().id();
    auto key = Key(keyID);
    if (!key.ok())
      return base::Errorf("failed to get key {} to decode mutation: {}", HexUpper(keyID), key.error());
    KeyCtx& k = **key;

    const std::string_view blob = record.value().blob();
    if (blob.size() < kMinValueBlob)
      return base::Errorf("failed to decode mutation #{}: {} ({} bytes)", n, ErrValueBlobTooShort,
                          blob.size());
    const std::string_view content = blob.substr(0, blob.size() - kMACSize);
    const std::string_view valueMAC = blob.substr(blob.size() - kMACSize);
    ORV_TRY(MAC want, ValueMACOf(k, op, keyID, content));
    if (!EqualMAC(valueMAC, want))
      return base::Errorf("failed to verify mutation #{}: {}", n, ErrMismatchingContentMAC);

    if (Error e = k.cipher.Decrypt(Span(content.substr(0, kIVSize)), Span(content.substr(kIVSize)), plain_))
      return base::Errorf("failed to decrypt mutation #{}: {}", n, e);
    // Parsed into one reused message, whose strings keep their buffers from record to record.
    WASyncAction::SyncActionData& data = data_;
    if (!data.ParseFromArray(plain_.data(), static_cast<int>(plain_.size())))
      return base::Errorf("failed to unmarshal mutation #{}: {}", n, base::NewError("invalid protobuf data"));

    ORV_TRY(MAC indexMAC, IndexMACOf(k, data.index()));
    if (!EqualMAC(record.index().blob(), indexMAC))
      return base::Errorf("failed to verify mutation #{}: {}", n, ErrMismatchingIndexMAC);
    auto index = ParseIndex(data.index());
    if (!index.ok()) return base::Errorf("failed to unmarshal index of mutation #{}: {}", n, index.error());

    Mutation m;
    m.KeyID = keyID;
    m.Operation = op;
    m.Action = std::move(*data.mutable_value());
    m.Version = data.version();
    m.Index = std::move(*index);
    m.IndexMAC = Str(indexMAC);
    m.ValueMAC = std::string(valueMAC);
    m.PatchVersion = patchVersion;
    return m;
  }

  Result<KeyCtx*> KeyForMACs(const std::string& keyID, uint64_t version) {
    auto key = Key(keyID);
    if (!key.ok())
      return base::Errorf("failed to get key {} to verify patch v{} MACs: {}", HexUpper(keyID), version,
                          key.error());
    return *key;
  }

  const Context& ctx() const { return ctx_; }
  const std::string& name() const { return name_; }

 private:
  Processor& p_;
  const Context& ctx_;
  const std::string name_;
  std::unordered_map<std::string, std::unique_ptr<KeyCtx>> keys_;
  std::optional<IntegrityExpander> expander_;
  cbcutil::Bytes plain_;               // the last record's plaintext
  WASyncAction::SyncActionData data_;  // and its action data
};

namespace {

// The live value MACs that earlier entries of the same list left, by index MAC (none: removed).
// After a snapshot the store holds nothing of the collection that counts.
struct Overlay {
  std::unordered_map<std::string, std::optional<std::string>> values;
  bool replaced = false;
};

// Checks that every value blob can hold a value MAC and more; the hash and MACs read the last
// 32 bytes of each before anything is decrypted.
template <class Records, class Get>
Error CheckValueBlobs(const Records& records, Get get) {
  size_t n = 0;
  for (const auto& r : records) {
    n++;
    const size_t size = get(r).value().blob().size();
    if (size < kMinValueBlob)
      return base::Errorf("failed to decode mutation #{}: {} ({} bytes)", n, ErrValueBlobTooShort, size);
  }
  return nullptr;
}

std::string_view ValueMACOfBlob(const std::string& blob) {
  return std::string_view(blob).substr(blob.size() - kMACSize);
}

// The MAC rows of a set of mutations in order: the last SET of each index, unless a later
// REMOVE ended it.
std::vector<store::AppStateMutationMAC> LastSets(const std::vector<Mutation>& mutations) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < mutations.size(); i++) last[mutations[i].IndexMAC] = i;
  std::vector<store::AppStateMutationMAC> out;
  for (size_t i = 0; i < mutations.size(); i++) {
    const Mutation& m = mutations[i];
    if (last[m.IndexMAC] == i && m.Operation == Operation::Set) out.push_back({m.IndexMAC, m.ValueMAC});
  }
  return out;
}

Error ApplySnapshot(Decoder& d, const WAServerSync::SyncdSnapshot& snap, AppliedPatch& out) {
  const uint64_t version = snap.version().version();
  ORV_CHECK_WRAP(CheckValueBlobs(
                     snap.records(), [](const auto& r) -> const auto& { return r; }),
                 fmt::format("failed to decode snapshot of v{}", version));
  AppStateHash hash{};
  for (const auto& r : snap.records()) {
    ORV_TRY(AppStateHash item, d.Expand(ValueMACOfBlob(r.value().blob())));
    LTHashAdd(hash, item);
  }
  ORV_TRY(Decoder::KeyCtx * key, d.KeyForMACs(snap.keyid().id(), version));
  ORV_TRY(MAC want, SnapshotMAC(key->keys.SnapshotMAC, hash, version, d.name()));
  if (!EqualMAC(snap.mac(), want))
    return base::Errorf("failed to verify snapshot: {}",
                        base::Errorf("failed to verify patch v{}: {}", version, ErrMismatchingLTHash));

  out.Snapshot = true;
  out.State = {version, hash};
  out.Mutations.reserve(static_cast<size_t>(snap.records_size()));
  size_t n = 0;
  for (const auto& r : snap.records()) {
    auto m = d.DecodeMutation(Operation::Set, r, ++n, version);
    if (!m.ok()) return base::Errorf("failed to decode snapshot of v{}: {}", version, m.error());
    out.Mutations.push_back(std::move(*m));
  }
  out.AddedMACs = LastSets(out.Mutations);
  return nullptr;
}

Error ApplyPatch(Decoder& d, log::Logger& log, const WAServerSync::SyncdPatch& patch, const HashState& before,
                 const Overlay& overlay, const PreviousValueMAC& previous, AppliedPatch& out) {
  const uint64_t version = patch.version().version();
  ORV_CHECK_WRAP(CheckValueBlobs(
                     patch.mutations(), [](const auto& m) -> const auto& { return m.record(); }),
                 fmt::format("failed to decode patch v{}", version));

  // The previous SET of each index: the latest among the earlier mutations of this patch (a
  // REMOVE there means none); for an index the patch has not named yet, what was live before
  // it: in an earlier entry of the list, else in the store.
  struct Latest {
    Operation op;
    std::string_view valueMAC;
    size_t first, last;    // positions of the index's first and last mutation
    bool dropRow = false;  // a record was live before the patch, or the patch REMOVEs it
  };
  const auto n = static_cast<size_t>(patch.mutations_size());
  // Nodes come from one pool that goes away with the patch, not one allocation each.
  std::pmr::monotonic_buffer_resource pool;
  std::pmr::unordered_map<std::string_view, Latest> inPatch(&pool);
  inPatch.reserve(n);
  std::deque<std::string> fromStore;  // owns the looked-up MACs that `removed` points into
  std::vector<std::string_view> removed, added;
  removed.reserve(n);
  added.reserve(n);
  std::vector<std::string> warnings;
  size_t pos = 0;
  for (const auto& m : patch.mutations()) {
    const std::string& indexMAC = m.record().index().blob();
    const std::string_view valueMAC = ValueMACOfBlob(m.record().value().blob());
    const Operation op = OperationOf(m);
    std::optional<std::string_view> prev;
    auto [it, first] = inPatch.try_emplace(indexMAC, Latest{op, valueMAC, pos, pos});
    Latest& latest = it->second;
    if (!first) {
      if (latest.op == Operation::Set) prev = latest.valueMAC;
    } else {
      if (auto ov = overlay.values.find(indexMAC); ov != overlay.values.end()) {
        if (ov->second) prev = *ov->second;
      } else if (!overlay.replaced && previous) {
        auto stored = previous(indexMAC);
        if (!stored.ok())
          return base::Errorf(
              "failed to update hash of patch v{}: {}", version,
              base::Errorf("failed to get value MAC of previous SET operation: {}", stored.error()));
        if (*stored) prev = fromStore.emplace_back(std::move(**stored));
      }
      latest.dropRow = prev.has_value();
    }
    if (prev) {
      removed.push_back(*prev);
    } else if (op == Operation::Remove) {
      warnings.push_back(fmt::format("{} for {}", ErrMissingPreviousSetValueOperation, HexUpper(indexMAC)));
    }
    if (op == Operation::Set) added.push_back(valueMAC);
    latest.op = op;
    latest.valueMAC = valueMAC;
    latest.last = pos++;
    if (op == Operation::Remove) latest.dropRow = true;
  }

  HashState after = before;
  after.Version = version;
  for (std::string_view mac : removed) {
    ORV_TRY(AppStateHash item, d.Expand(mac));
    LTHashSubtract(after.Hash, item);
  }
  for (std::string_view mac : added) {
    ORV_TRY(AppStateHash item, d.Expand(mac));
    LTHashAdd(after.Hash, item);
  }

  ORV_TRY(Decoder::KeyCtx * key, d.KeyForMACs(patch.keyid().id(), version));
  ORV_TRY(MAC snapshotMAC, SnapshotMAC(key->keys.SnapshotMAC, after.Hash, version, d.name()));
  if (!EqualMAC(patch.snapshotmac(), snapshotMAC)) {
    if (!warnings.empty())
      log.Warnf("Warnings while updating hash for {}: {}", d.name(), fmt::join(warnings, "; "));
    return base::Errorf("failed to verify patch v{}: {}", version, ErrMismatchingLTHash);
  }
  std::vector<std::string_view> valueMACs;
  valueMACs.reserve(static_cast<size_t>(patch.mutations_size()));
  for (const auto& m : patch.mutations()) valueMACs.push_back(ValueMACOfBlob(m.record().value().blob()));
  ORV_TRY(MAC patchMAC, PatchMAC(key->keys.PatchMAC, patch.snapshotmac(), valueMACs, version, d.name()));
  if (!EqualMAC(patch.patchmac(), patchMAC))
    return base::Errorf("failed to verify patch v{}: {}", version, ErrMismatchingPatchMAC);

  out.Snapshot = false;
  out.State = after;
  out.Mutations.reserve(n);
  size_t number = 0;
  for (const auto& m : patch.mutations()) {
    auto decoded = d.DecodeMutation(OperationOf(m), m.record(), ++number, version);
    if (!decoded.ok()) return base::Errorf("failed to decode patch v{}: {}", version, decoded.error());
    out.Mutations.push_back(std::move(*decoded));
  }
  // Rows to drop: every record the patch replaced or ended, and what it REMOVEs (which may
  // have left a row behind that the hash no longer counts). Rows to add: the last SET of each
  // index. (Decoding verified that each record's index MAC is the one the map is keyed by.)
  for (size_t i = 0; i < out.Mutations.size(); i++) {
    const Mutation& m = out.Mutations[i];
    const Latest& latest = inPatch.at(m.IndexMAC);
    if (latest.first == i && latest.dropRow) out.RemovedIndexMACs.push_back(m.IndexMAC);
    if (latest.last == i && m.Operation == Operation::Set) out.AddedMACs.push_back({m.IndexMAC, m.ValueMAC});
  }
  return nullptr;
}

}  // namespace

DecodedPatches Processor::DecodePatches(const Context& ctx, const PatchList& list, const HashState& initial,
                                        const PreviousValueMAC& previous) {
  DecodedPatches out;
  out.State = initial;
  Decoder d(*this, ctx, list.Name);
  Overlay overlay;
  auto adopt = [&](AppliedPatch a, bool more) {
    if (more) {
      for (const std::string& ix : a.RemovedIndexMACs) overlay.values[ix] = std::nullopt;
      for (const auto& mac : a.AddedMACs) overlay.values[mac.IndexMAC] = mac.ValueMAC;
    }
    out.State = a.State;
    out.Applied.push_back(std::move(a));
  };
  if (list.Snapshot) {
    AppliedPatch a;
    if (Error e = ApplySnapshot(d, *list.Snapshot, a)) {
      out.Err = e;
      return out;
    }
    overlay.replaced = true;
    adopt(std::move(a), !list.Patches.empty());
  }
  for (size_t i = 0; i < list.Patches.size(); i++) {
    const auto& patch = list.Patches[i];
    if (Error e = ctx.Err()) {
      out.Err = e;
      return out;
    }
    AppliedPatch a;
    if (Error e = ApplyPatch(d, *log_, patch, out.State, overlay, previous, a)) {
      out.Err = e;
      return out;
    }
    adopt(std::move(a), i + 1 < list.Patches.size());
  }
  return out;
}

Result<Recovery> Processor::DecodeRecovery(const Context& ctx,
                                           const WASyncAction::SyncdSnapshotRecovery& recovery) {
  Recovery out;
  out.Name = recovery.collectionname();
  const uint64_t version = recovery.version().version();
  const std::string& hash = recovery.collectionlthash();
  if (hash.size() != out.State.Hash.size())
    return base::Errorf("recovery of {} v{} has a {}-byte hash", out.Name, version, hash.size());
  out.State.Version = version;
  std::copy(hash.begin(), hash.end(), out.State.Hash.begin());

  Decoder d(*this, ctx, out.Name);
  size_t n = 0;
  for (const auto& r : recovery.mutationrecords()) {
    n++;
    auto key = d.Key(r.keyid());
    if (!key.ok())
      return base::Errorf("failed to get key {} to decode recovery record #{}: {}", HexUpper(r.keyid()), n,
                          key.error());
    if (r.mac().size() != kMACSize)
      return base::Errorf("recovery record #{} has a {}-byte value MAC", n, r.mac().size());
    ORV_TRY(MAC indexMAC, d.IndexMACOf(**key, r.value().index()));
    auto index = ParseIndex(r.value().index());
    if (!index.ok())
      return base::Errorf("failed to unmarshal index of recovery record #{}: {}", n, index.error());
    Mutation m;
    m.KeyID = r.keyid();
    m.Operation = Operation::Set;
    m.Action = r.value().value();
    m.Version = r.value().version();
    m.Index = std::move(*index);
    m.IndexMAC = Str(indexMAC);
    m.ValueMAC = r.mac();
    m.PatchVersion = version;
    out.Mutations.push_back(std::move(m));
  }
  out.MACs = LastSets(out.Mutations);
  return out;
}

FullSyncContacts SplitFullSyncContacts(std::vector<Mutation> mutations) {
  FullSyncContacts out;
  std::unordered_map<types::JID, size_t> entry;  // contact -> its place in out.Contacts
  for (Mutation& m : mutations) {
    if (m.Index.size() < 2 || m.Index[0] != "contact") {
      out.Rest.push_back(std::move(m));
      continue;
    }
    if (m.Operation != Operation::Set) continue;
    auto jid = types::ParseJID(m.Index[1]);
    if (!jid.ok()) {
      out.BadJIDs.push_back(m.Index[1]);
      continue;
    }
    const auto& action = m.Action.contactaction();
    auto [it, fresh] = entry.emplace(*jid, out.Contacts.size());
    if (fresh) out.Contacts.push_back({*jid, {}, {}});
    out.Contacts[it->second].FirstName = action.firstname();
    out.Contacts[it->second].FullName = action.fullname();
  }
  return out;
}

}  // namespace orvane::appstate
