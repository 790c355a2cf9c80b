// Two notifications, each from the decoded stanza to the end of its handling, on a client that
// never connects: a group change adding 50,000 participants to a cached group of 50,000 members
// (the member cache update), and a device-list notification with 1,000 changes to a cached list
// (each change checked against its list hash). Goal: under 50 ms each.
// Run: build/bench/notifications/notifications_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "orvane/core/clientcore.hpp"
#include "orvane/notifications/notifications.hpp"
#include "orvane/store/device.hpp"

namespace orvane {
namespace {

const base::Context kCtx;

types::JID J(const std::string& text) { return *types::ParseJID(text); }
types::JID Member(int i) { return J("55" + std::to_string(1100000000 + i) + "@s.whatsapp.net"); }

const types::JID kGroup = J("120363000000000001@g.us");
const types::JID kBob = J("5511888880002@s.whatsapp.net");

struct Client {
  Client()
      : core(Device(), nullptr),
        prekeys(core),
        tokens(core),
        users(core, tokens),
        groups(core),
        media(core),
        pairing(core),
        sessions(core),
        sender(core, sessions, prekeys, users, tokens, groups),
        receipts(core, sessions, sender, prekeys, groups),
        notifications(core, receipts, sessions, sender, prekeys, users, tokens, groups, media, pairing) {}
  ~Client() { core.Close(); }

  static std::shared_ptr<store::Device> Device() {
    auto d = std::make_shared<store::Device>();
    d->ID.Store(J("5511999990000:7@s.whatsapp.net"));
    d->SetAllStores(std::make_shared<store::NoopStore>(nullptr));
    return d;
  }

  core::ClientCore core;
  prekeys::PreKeys prekeys;
  directory::PrivacyTokens tokens;
  directory::Users users;
  groups::Groups groups;
  media::Media media;
  pairing::Pairing pairing;
  messaging::Sessions sessions;
  messaging::Sender sender;
  messaging::Receipts receipts;
  notifications::Notifications notifications;
};

void BM_GroupAdds50000To50000(benchmark::State& state) {
  Client cli;
  types::GroupInfo info;
  info.JID = kGroup;
  for (int i = 0; i < 50000; i++) info.Participants.push_back({.JID = Member(i)});
  binary::Nodes added;
  for (int i = 50000; i < 100000; i++) added.push_back(binary::Node("participant", {{"jid", Member(i)}}));
  const binary::Node node(
      "notification",
      {{"from", kGroup}, {"type", "w:gp2"}, {"id", "B1"}, {"t", int64_t{1700000000}}, {"participant", kBob}},
      binary::MakeNodes(binary::Node("add", {}, std::move(added))));
  for (auto _ : state) {
    state.PauseTiming();
    (void)cli.groups.cacheGroupInfo(info);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cli.notifications.handleGroupNotification(kCtx, node));
  }
  auto cached = cli.groups.getCachedGroupData(kCtx, kGroup);
  if (!cached.ok() || cached->Members.size() != 100000) state.SkipWithError("the cache did not follow");
}
BENCHMARK(BM_GroupAdds50000To50000)->Unit(benchmark::kMillisecond);

void BM_DeviceListWith1000Changes(benchmark::State& state) {
  Client cli;
  types::JID b0 = kBob, b1 = kBob;
  b1.Device = 1;
  const std::string with = directory::participantListHashV2({b0, b1});
  const std::string without = directory::participantListHashV2({b0});
  binary::Nodes changes;
  for (int i = 0; i < 1000; i++) {
    const bool add = i % 2 == 0;
    changes.push_back(binary::Node(add ? "add" : "remove", {{"device_hash", add ? with : without}},
                                   binary::MakeNodes(binary::Node("device", {{"jid", b1}}))));
  }
  const binary::Node node("notification", {{"from", kBob}, {"type", "devices"}, {"id", "B2"}},
                          binary::Nodes(std::move(changes)));
  for (auto _ : state) {
    state.PauseTiming();
    cli.users.EditCachedDevices({kBob}, [&](auto& lists) {
      lists[0] = directory::Users::deviceCache{{b0}, without};
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(cli.notifications.handleDeviceNotification(kCtx, node));
  }
  bool kept = false;
  cli.users.EditCachedDevices({kBob}, [&](auto& lists) { kept = lists[0] && lists[0]->devices.size() == 1; });
  if (!kept) state.SkipWithError("the list was dropped");
}
BENCHMARK(BM_DeviceListWith1000Changes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
BENCHMARK_MAIN();
