// Info-query round trips of a logged-in client core against the loopback test service: the whole
// path from building the request through the noise socket, the service's answer and the waiter.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "orvane/core/clientcore.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/testservice.hpp"

namespace {

using namespace orvane;

void BM_SendIQRoundTrip(benchmark::State& state) {
  testservice::Behaviour b;
  b.Scripted = true;
  auto svc = testservice::TestService::Start(b);
  if (!svc.ok()) return state.SkipWithError(svc.error().Message().c_str());
  const auto dir = std::filesystem::temp_directory_path() / ("client-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto device = testservice::DefaultPairedDevice();
  if (testservice::CreatePairedState(dir.string(), device)) return state.SkipWithError("paired state");
  (*svc)->AddDevice(device.ID, device.LID);
  auto db = sqldb::DB::Open((dir / "whatsapp.db").string());
  auto container = store::sqlstore::Container::NewWithDB(*db, "sqlite", log::Noop());
  auto dev = (*container)->GetFirstDevice(base::Context());
  core::ServiceSettings settings;
  settings.ChatURL = (*svc)->URL();
  settings.RootKey = (*svc)->RootKey();
  settings.CAPEM = (*svc)->CertificatePEM();
  {
    core::ClientCore cli(*dev, nullptr, settings);
    if (cli.Connect() || !cli.WaitForConnection(std::chrono::seconds(20))) {
      state.SkipWithError("no login");
    } else {
      core::infoQuery ping;
      ping.Namespace = "w:p";
      ping.Type = "get";
      ping.To = types::ServerJID;
      for (auto _ : state) {
        auto r = cli.sendIQ(base::Context(), ping);
        if (!r.ok()) {
          state.SkipWithError(r.error().Message().c_str());
          break;
        }
      }
      state.SetItemsProcessed(state.iterations());
    }
    cli.Close();
  }
  (*container)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendIQRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
