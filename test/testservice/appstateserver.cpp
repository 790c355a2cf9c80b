#include "test/testservice/appstateserver.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/types/jid.hpp"

namespace orvane::testservice {

using binary::Node;

AppStateServer::AppStateServer() : key_(NewAppStateKey()) {}

void AppStateServer::SetBlobStore(std::function<std::string(std::string blob)> put) {
  std::lock_guard lk(mu_);
  put_ = std::move(put);
}

AppStateKey AppStateServer::Key() const {
  std::lock_guard lk(mu_);
  return key_;
}

void AppStateServer::SetKey(AppStateKey key) {
  std::lock_guard lk(mu_);
  key_ = std::move(key);
  for (auto& [name, e] : entries_)
    if (e.coll) e.coll->SetKey(key_);
}

AppStateServer::Entry& AppStateServer::EntryOf(const std::string& name) {
  Entry& e = entries_[name];
  if (!e.coll) e.coll.emplace(name, key_);
  return e;
}

void AppStateServer::Edit(const std::string& name, const std::function<void(AppStateCollection&)>& fn) {
  std::lock_guard lk(mu_);
  fn(*EntryOf(name).coll);
}

void AppStateServer::MarkSnapshot(const std::string& name) {
  std::lock_guard lk(mu_);
  Entry& e = EntryOf(name);
  e.marked.emplace(*e.coll);
}

void AppStateServer::SetAnswering(const std::string& name, AppStateAnswering a) {
  std::lock_guard lk(mu_);
  EntryOf(name).answering = a;
}

std::vector<AppStateRequest> AppStateServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::optional<Node> AppStateServer::AnswerCollection(const AppStateRequest& r) {
  Entry& e = EntryOf(r.Name);
  const AppStateAnswering& a = e.answering;
  if (a.Missing) return std::nullopt;
  const uint64_t from = r.Version.value_or(0);
  if (a.Endless)
    return Node{"collection", {{"name", r.Name}, {"version", from}, {"has_more_patches", true}}, nullptr};

  binary::Nodes children;
  uint64_t version = from;
  if (r.ReturnSnapshot || a.UnaskedSnapshot) {
    const WAServerSync::SyncdSnapshot snap = (e.marked ? *e.marked : *e.coll).Snapshot(a.SnapshotFault);
    version = snap.version().version();
    const std::string ref =
        put_ ? PutAppStateBlob(snap.SerializeAsString(), put_).SerializeAsString() : std::string();
    children.push_back(Node{"snapshot", {}, binary::Bytes(ref)});
  }
  std::vector<WAServerSync::SyncdPatch> patches = e.coll->PatchesSince(version);
  bool more = false;
  if (a.PageSize != 0 && patches.size() > a.PageSize) {
    patches.resize(a.PageSize);
    more = true;
  }
  if (!patches.empty() && a.PatchFault != AppStateFault::None)
    patches[0] = e.coll->Broken(patches[0].version().version(), a.PatchFault);
  binary::Nodes patchNodes;
  for (auto& p : patches) {
    if (a.ExternalMutations && put_) p = ExternalizeMutations(std::move(p), put_);
    version = p.version().version();
    patchNodes.push_back(Node{"patch", {}, binary::Bytes(p.SerializeAsString())});
  }
  if (!patchNodes.empty()) children.push_back(Node{"patches", {}, std::move(patchNodes)});
  binary::AttrMap attrs{{"name", r.Name}, {"version", version}};
  if (more) attrs["has_more_patches"] = true;
  return Node{"collection", std::move(attrs), std::move(children)};
}

std::optional<Node> AppStateServer::Answer(const Node& iq) {
  auto ag = iq.AttrGetter();
  if (iq.Tag != "iq" || ag.OptionalString("xmlns") != "w:sync:app:state" ||
      ag.OptionalString("type") != "set")
    return std::nullopt;
  const std::string id = ag.OptionalString("id");
  binary::Nodes collections;
  std::lock_guard lk(mu_);
  for (const Node& sync : iq.GetChildren()) {
    if (sync.Tag != "sync") continue;
    for (const Node& c : sync.GetChildren()) {
      if (c.Tag != "collection") continue;
      auto cag = c.AttrGetter();
      AppStateRequest r;
      r.Name = cag.OptionalString("name");
      r.ReturnSnapshot = cag.OptionalBool("return_snapshot");
      if (auto [v, present] = cag.GetUint64("version", false); present) r.Version = v;
      requests_.push_back(r);
      if (auto answer = AnswerCollection(r)) collections.push_back(std::move(*answer));
    }
  }
  return Node{"iq",
              {{"from", types::ServerJID}, {"id", id}, {"type", "result"}},
              binary::MakeNodes(Node{"sync", {}, std::move(collections)})};
}

}  // namespace orvane::testservice
