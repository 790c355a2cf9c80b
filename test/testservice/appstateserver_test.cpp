// The service's answers to app state requests, read the way a device reads them: the snapshot
// from its blob, the patches from the answer, verified by the client's decoder.
#include "test/testservice/appstateserver.hpp"

#include <gtest/gtest.h>

#include <map>

#include "orvane/appstate/appstate.hpp"
#include "orvane/binary/attrs.hpp"
#include "test/testservice/mediacrypt.hpp"

namespace orvane::testservice {
namespace {

using binary::Node;

class Keys : public store::AppStateSyncKeyStore {
 public:
  explicit Keys(AppStateKey k) : k_(std::move(k)) {}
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
  AppStateKey k_;
};

const Node* Child(const Node& n, std::string_view tag) {
  for (const Node& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

std::string BytesOf(const Node& n) { return std::string(n.Content.Get<binary::Bytes>()->view()); }

class AppStateServerTest : public ::testing::Test {
 protected:
  AppStateServerTest() {
    server.SetBlobStore([this](std::string blob) {
      const std::string path = "/v/t62/" + std::to_string(host.size());
      host[path] = std::move(blob);
      return path;
    });
  }

  static Node Request(const std::string& name, bool snapshot, uint64_t version) {
    binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
    if (!snapshot) attrs["version"] = version;
    return Node{"iq",
                {{"id", "1"}, {"xmlns", "w:sync:app:state"}, {"type", "set"}, {"to", types::ServerJID}},
                binary::MakeNodes(
                    Node{"sync", {}, binary::MakeNodes(Node{"collection", std::move(attrs), nullptr})})};
  }

  // The answer's collection as a device reads it: the snapshot downloaded, external mutations
  // put back.
  std::optional<appstate::PatchList> Read(const Node& answer) {
    const Node* sync = Child(answer, "sync");
    const Node* coll = sync ? Child(*sync, "collection") : nullptr;
    if (coll == nullptr) return std::nullopt;
    auto ag = coll->AttrGetter();
    appstate::PatchList list;
    list.Name = ag.OptionalString("name");
    list.HasMorePatches = ag.OptionalBool("has_more_patches");
    if (const Node* snap = Child(*coll, "snapshot")) {
      WAServerSync::ExternalBlobReference ref;
      EXPECT_TRUE(ref.ParseFromString(BytesOf(*snap)));
      auto plain = OpenMedia(host.at(ref.directpath()), ref.mediakey(), "WhatsApp App State Keys");
      EXPECT_TRUE(plain.ok());
      EXPECT_TRUE(list.Snapshot.emplace().ParseFromString(*plain));
    }
    if (const Node* patches = Child(*coll, "patches")) {
      for (const Node& p : patches->GetChildren()) {
        auto& patch = list.Patches.emplace_back();
        EXPECT_TRUE(patch.ParseFromString(BytesOf(p)));
        if (patch.has_externalmutations()) {
          const auto& ref = patch.externalmutations();
          auto plain = OpenMedia(host.at(ref.directpath()), ref.mediakey(), "WhatsApp App State Keys");
          EXPECT_TRUE(plain.ok());
          EXPECT_FALSE(appstate::AddExternalMutations(patch, *plain));
        }
      }
    }
    return list;
  }

  appstate::DecodedPatches Apply(const appstate::PatchList& list) {
    auto out = proc.DecodePatches(base::Context(), list, state, [this](const std::string& ix) {
      auto it = rows.find(ix);
      return base::Result<std::optional<std::string>>(it == rows.end() ? std::nullopt
                                                                       : std::optional(it->second));
    });
    for (const auto& a : out.Applied) {
      if (a.Snapshot) rows.clear();
      for (const auto& ix : a.RemovedIndexMACs) rows.erase(ix);
      for (const auto& m : a.AddedMACs) rows[m.IndexMAC] = m.ValueMAC;
    }
    state = out.State;
    return out;
  }

  // Five versions of "regular": v1 with three records, then one change per version.
  void Fill() {
    server.Edit("regular", [](AppStateCollection& c) {
      for (int i = 0; i < 3; i++) c.Set({"pin_v1", std::to_string(i) + "@s.whatsapp.net"}, {});
      c.Commit();
    });
    server.MarkSnapshot("regular");
    for (int v = 2; v <= 5; v++)
      server.Edit("regular", [v](AppStateCollection& c) {
        c.Set({"archive", std::to_string(v) + "@s.whatsapp.net"}, {});
        c.Commit();
      });
  }

  AppStateServer server;
  std::map<std::string, std::string> host;
  std::shared_ptr<Keys> keys = std::make_shared<Keys>(server.Key());
  appstate::Processor proc{[k = keys] { return k; }, log::Noop()};
  appstate::HashState state;
  std::map<std::string, std::string> rows;
};

TEST_F(AppStateServerTest, SnapshotThenPagesOfPatches) {
  Fill();
  server.SetAnswering("regular", {.PageSize = 2});
  auto first = Read(*server.Answer(Request("regular", true, 0)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Snapshot);
  EXPECT_EQ(first->Snapshot->version().version(), 1u);
  EXPECT_EQ(first->Patches.size(), 2u);
  EXPECT_TRUE(first->HasMorePatches);
  ASSERT_FALSE(Apply(*first).Err);
  EXPECT_EQ(state.Version, 3u);

  auto second = Read(*server.Answer(Request("regular", false, state.Version)));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Snapshot);
  EXPECT_FALSE(second->HasMorePatches);
  ASSERT_FALSE(Apply(*second).Err);
  EXPECT_EQ(state.Version, 5u);
  server.Edit("regular", [&](AppStateCollection& c) { EXPECT_EQ(state.Hash, c.Hash()); });

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].ReturnSnapshot);
  EXPECT_FALSE(reqs[0].Version);
  EXPECT_EQ(reqs[1].Version, std::optional<uint64_t>(3));
  EXPECT_FALSE(server.Answer(Node{"iq", {{"xmlns", "w:p"}, {"type", "get"}}, nullptr}));
}

TEST_F(AppStateServerTest, AnswersBrokenOnDemand) {
  Fill();
  server.SetAnswering("regular", {.Missing = true});
  EXPECT_FALSE(Read(*server.Answer(Request("regular", true, 0))));

  server.SetAnswering("regular", {.Endless = true});
  auto endless = Read(*server.Answer(Request("regular", false, 2)));
  ASSERT_TRUE(endless);
  EXPECT_TRUE(endless->HasMorePatches);
  EXPECT_TRUE(endless->Patches.empty());

  server.SetAnswering("regular", {.UnaskedSnapshot = true});
  EXPECT_TRUE(Read(*server.Answer(Request("regular", false, 2)))->Snapshot);

  server.SetAnswering("regular", {.SnapshotFault = AppStateFault::SnapshotMAC});
  EXPECT_TRUE(base::Is(Apply(*Read(*server.Answer(Request("regular", true, 0)))).Err,
                       appstate::ErrMismatchingLTHash));

  server.SetAnswering("regular", {.PatchFault = AppStateFault::PatchMAC, .ExternalMutations = true});
  auto broken = Read(*server.Answer(Request("regular", true, 0)));
  auto out = Apply(*broken);
  EXPECT_TRUE(base::Is(out.Err, appstate::ErrMismatchingPatchMAC)) << out.Err.Message();
  EXPECT_EQ(state.Version, 1u);

  // Once the service is right, the device goes on from where it stopped.
  server.SetAnswering("regular", {.ExternalMutations = true});
  ASSERT_FALSE(Apply(*Read(*server.Answer(Request("regular", false, state.Version)))).Err);
  EXPECT_EQ(state.Version, 5u);
}

}  // namespace
}  // namespace orvane::testservice
