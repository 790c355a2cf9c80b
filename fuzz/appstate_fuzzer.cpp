// Feeds arbitrary patch lists through the app state decoder with one known key, so that inputs
// built with that key (the seeds) reach decryption and index parsing, and checks what a
// verified list promises: one row per index in each patch's MACs, states in version order.
//
// Input: one flags byte (bit 0: the first piece is a snapshot; bit 1: the first piece is a
// recovery collection instead), then pieces, each a 2-byte big-endian length and that many
// bytes: the snapshot or recovery, then encoded patches. With bit 2 the rest is a record index
// instead, read both by the decoder's own index reader and by a general JSON reader, which must
// agree.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "orvane/appstate/appstate.hpp"

namespace {

using namespace orvane;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// The key the seeds were sealed with: id "fuzz-key", data 32 bytes of 0x42.
class OneKey : public store::AppStateSyncKeyStore {
 public:
  base::Error PutAppStateSyncKey(const base::Context&, const std::string&,
                                 const store::AppStateSyncKey&) override {
    return nullptr;
  }
  base::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const base::Context&,
                                                                         const std::string& id) override {
    if (id != "fuzz-key") return std::optional<store::AppStateSyncKey>();
    return std::optional(store::AppStateSyncKey{std::string(32, '\x42'), "", 1});
  }
};

appstate::Processor& Proc() {
  static auto keys = std::make_shared<OneKey>();
  static appstate::Processor p([] { return keys; }, log::Noop());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  if (flags & 4) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The general reader skips a byte-order mark and takes a NUL byte for the end of its input;
    // neither belongs in JSON.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
    auto ours = appstate::ParseIndex(text);
    const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> want;
    bool flat = !theirs.is_discarded() && theirs.is_array();
    for (size_t i = 0; flat && i < theirs.size(); i++) {
      if (!theirs[i].is_string())
        flat = false;
      else
        want.push_back(theirs[i].get<std::string>());
    }
    if (ours.ok() != flat) Fail("index readers disagree on", std::string(text));
    if (ours.ok() && *ours != want) Fail("index readers read different texts from", std::string(text));
    return 0;
  }
  std::vector<std::string> pieces;
  for (size_t i = 1; i + 2 <= size;) {
    const size_t n = static_cast<size_t>(data[i]) << 8 | data[i + 1];
    i += 2;
    if (n > size - i) break;
    pieces.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  if (pieces.empty()) return 0;
  base::Context ctx;

  if (flags & 2) {
    WASyncAction::SyncdSnapshotRecovery rec;
    if (!rec.ParseFromString(pieces[0])) return 0;
    auto out = Proc().DecodeRecovery(ctx, rec);
    if (out.ok()) {
      std::set<std::string> seen;
      for (const auto& m : out->MACs) {
        if (!seen.insert(m.IndexMAC).second) Fail("recovery has two rows for one index", "");
      }
    }
    return 0;
  }

  appstate::PatchList list;
  list.Name = "regular";
  size_t next = 0;
  if (flags & 1) {
    list.Snapshot.emplace();
    if (!list.Snapshot->ParseFromString(pieces[next++])) return 0;
  }
  for (; next < pieces.size(); next++) {
    if (!list.Patches.emplace_back().ParseFromString(pieces[next])) return 0;
  }
  // A store holding one record, so that patches that name it take the stored path.
  std::map<std::string, std::string> stored = {{std::string(32, '\x01'), std::string(32, '\x02')}};
  appstate::DecodedPatches out = Proc().DecodePatches(
      ctx, list, {}, [&](const std::string& ix) -> base::Result<std::optional<std::string>> {
        auto it = stored.find(ix);
        if (it == stored.end()) return std::optional<std::string>();
        return std::optional(it->second);
      });

  const size_t entries = list.Patches.size() + (list.Snapshot ? 1 : 0);
  if (!out.Err && out.Applied.size() != entries) Fail("a list without error left entries out", "");
  if (out.Err && out.Applied.size() >= entries) Fail("a failed list applied everything", out.Err.Message());
  for (const appstate::AppliedPatch& a : out.Applied) {
    std::set<std::string> seen;
    for (const auto& m : a.AddedMACs) {
      if (!seen.insert(m.IndexMAC).second) Fail("two rows for one index", "");
      if (m.IndexMAC.size() != 32 || m.ValueMAC.size() != 32) Fail("a row with a MAC of the wrong size", "");
    }
  }
  if (!out.Applied.empty() && !(out.State == out.Applied.back().State))
    Fail("final state is not the last applied", "");
  return 0;
}
