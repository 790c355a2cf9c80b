// Device store costs: sessions per operation, a full pre-key batch, contact cache hits and misses.
// Run: build/bench/store/store_bench
#include <benchmark/benchmark.h>

#include <filesystem>

#include "orvane/store/sqlstore/container.hpp"
#include "orvane/types/jid_sql.hpp"

namespace orvane::store::sqlstore {
namespace {

const base::Context kCtx;

struct Env {
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto db = sqldb::DB::Open(dir + "/bench.db");
    if (!db.ok()) std::abort();
    c = *Container::NewWithDB(*db, "sqlite", nullptr);
    if (c->Upgrade(kCtx)) std::abort();
    dev = c->NewDevice();
    dev->ID.Store(*types::ParseJID("1000@s.whatsapp.net"));
    WAAdv::ADVSignedDeviceIdentity account;
    account.set_details("d");
    account.set_accountsignature(std::string(64, 'a'));
    account.set_accountsignaturekey(std::string(32, 'k'));
    account.set_devicesignature(std::string(64, 'd'));
    dev->Account.Store(account);
    if (dev->Save(kCtx)) std::abort();
  }
  ~Env() {
    c->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<store::Device> dev;
};

// A session record of a typical size.
const std::string kRecord(1200, 'r');

void BM_PutSession(benchmark::State& state) {
  Env env;
  auto sessions = env.dev->Sessions.Load();
  int i = 0;
  for (auto _ : state) {
    if (sessions->PutSession(kCtx, fmt::format("{}:0", i++ % 64), kRecord)) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PutSession);

void BM_GetSession(benchmark::State& state) {
  Env env;
  auto sessions = env.dev->Sessions.Load();
  for (int i = 0; i < 64; i++) (void)sessions->PutSession(kCtx, fmt::format("{}:0", i), kRecord);
  int i = 0;
  for (auto _ : state) {
    auto got = sessions->GetSession(kCtx, fmt::format("{}:0", i++ % 64));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetSession);

// One send's worth of sessions: one prefetch query and one write transaction for 32 devices.
void BM_ManySessions32(benchmark::State& state) {
  Env env;
  auto sessions = env.dev->Sessions.Load();
  std::vector<std::string> addrs;
  std::map<std::string, std::string> records;
  for (int i = 0; i < 32; i++) {
    addrs.push_back(fmt::format("{}:0", i));
    records[addrs.back()] = kRecord;
  }
  for (auto _ : state) {
    auto got = sessions->GetManySessions(kCtx, addrs);
    benchmark::DoNotOptimize(got);
    if (sessions->PutManySessions(kCtx, records)) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_ManySessions32);

void BM_GenerateAndStore812PreKeys(benchmark::State& state) {
  Env env;
  auto prekeys = env.dev->PreKeys.Load();
  for (auto _ : state) {
    state.PauseTiming();
    (void)env.c->DB().Exec(kCtx, "DELETE FROM orvane_pre_keys");
    state.ResumeTiming();
    auto got = prekeys->GetOrGenPreKeys(kCtx, 812);
    if (!got.ok() || got->size() != 812) state.SkipWithError("generation failed");
  }
}
BENCHMARK(BM_GenerateAndStore812PreKeys)->Unit(benchmark::kMillisecond);

void BM_ContactCacheHit(benchmark::State& state) {
  Env env;
  auto contacts = env.dev->Contacts.Load();
  const auto user = *types::ParseJID("555@s.whatsapp.net");
  (void)contacts->PutPushName(kCtx, user, "Name");
  for (auto _ : state) {
    auto got = contacts->GetContact(kCtx, user);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ContactCacheHit);

void BM_ContactCacheMiss(benchmark::State& state) {
  Env env;
  auto contacts = env.dev->Contacts.Load();
  uint64_t i = 0;
  for (auto _ : state) {
    // A user never asked for before: the lookup goes to the database.
    auto got = contacts->GetContact(kCtx, types::NewJID(std::to_string(1000000 + i++), types::PhoneNumberServer));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ContactCacheMiss);

}  // namespace
}  // namespace orvane::store::sqlstore

BENCHMARK_MAIN();
