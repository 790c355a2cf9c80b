// Fan-out encryption of one message for 256 recipient devices, next to 256 bare Signal library
// encryptions of the same plaintext on sessions held in memory, in the same run: once with
// sessions in place (the usual send) and once with every session built from a pre-key bundle
// (the first message to 256 new devices). The fan-out figure includes reading and writing the
// sessions in the device store; the bare one includes nothing but the library.
//
// Compare the per-iteration times of each pair: Fanout256/Existing against Bare256/Existing,
// Fanout256/FromBundles against Bare256/FromBundles. Bare256/ExistingDurable adds to the bare
// encryptions the one durable write of their sessions that no send may skip.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "orvane/core/clientcore.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "test/testservice/pairedstate.hpp"

namespace {

using namespace orvane;
using messaging::Sender;
using messaging::Sessions;
using prekeys::PreKeyBundle;
using prekeys::PublicPreKey;
using types::JID;

constexpr int kDevices = 256;

// What a peer device publishes, with the key pairs kept so nothing else is needed.
struct Peer {
  JID jid;
  PreKeyBundle bundle;
};

std::vector<Peer> MakePeers(const std::string& userBase) {
  std::vector<Peer> out;
  for (int i = 0; i < kDevices; i++) {
    const keys::KeyPair identity = keys::NewKeyPair();
    const keys::PreKey spk = identity.CreateSignedPreKey(1);
    const keys::PreKey otk = keys::NewPreKey(100);
    Peer p;
    p.jid = types::NewJID(userBase + std::to_string(i / 4), types::LIDServer);
    p.jid.Device = static_cast<uint16_t>(i % 4);
    p.bundle.RegistrationID = 1000 + i;
    p.bundle.DeviceID = p.jid.Device;
    p.bundle.PreKey = PublicPreKey{otk.KeyID, otk.Pair.Pub, std::nullopt};
    p.bundle.SignedPreKey = PublicPreKey{spk.KeyID, spk.Pair.Pub, spk.Sig};
    p.bundle.IdentityKey = identity.Pub;
    out.push_back(std::move(p));
  }
  return out;
}

// A client core that never connects, with the sender and what it sends through, on a fresh paired
// device store; nothing here touches the network.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<core::ClientCore> core;
  std::unique_ptr<prekeys::PreKeys> prekeys;
  std::unique_ptr<directory::PrivacyTokens> tokens;
  std::unique_ptr<directory::Users> users;
  std::unique_ptr<groups::Groups> groups;
  std::unique_ptr<Sessions> sessions;
  std::unique_ptr<Sender> sender;

  explicit Setup(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    if (testservice::CreatePairedState(dir.string())) std::abort();
    db = *sqldb::DB::Open((dir / "whatsapp.db").string());
    container = *store::sqlstore::Container::NewWithDB(db, "sqlite", log::Noop());
    device = *container->GetFirstDevice(base::Context());
    core = std::make_unique<core::ClientCore>(device, nullptr);
    prekeys = std::make_unique<prekeys::PreKeys>(*core);
    tokens = std::make_unique<directory::PrivacyTokens>(*core);
    users = std::make_unique<directory::Users>(*core, *tokens);
    groups = std::make_unique<groups::Groups>(*core);
    sessions = std::make_unique<Sessions>(*core);
    sender = std::make_unique<Sender>(*core, *sessions, *prekeys, *users, *tokens, *groups);
  }
  ~Setup() {
    core->Close();
    sender.reset();
    sessions.reset();
    groups.reset();
    users.reset();
    tokens.reset();
    prekeys.reset();
    core.reset();
    container->Close();
    std::filesystem::remove_all(dir);
  }

  // Builds the sessions from the bundles as one send would, and stores them.
  void BuildSessions(const std::vector<Peer>& peers, const std::string& plaintext) {
    std::vector<std::string> addresses;
    for (const Peer& p : peers) addresses.push_back(p.jid.SignalAddress().String());
    base::MutexLock lk(sessions->Lock());
    auto cached = device->WithCachedSessions(base::Context(), addresses);
    if (!cached.ok()) std::abort();
    for (const Peer& p : peers) {
      auto enc = sessions->encryptMessageForDeviceAndWrap(cached->Ctx, plaintext, p.jid, p.jid, p.bundle, {},
                                                        &cached->Found);
      if (!enc.ok()) std::abort();
    }
    if (device->PutCachedSessions(cached->Ctx)) std::abort();
  }
};

// The library alone, on sessions in memory.
struct BareStore {
  std::map<std::string, std::string> sessions;
  keys::KeyPair identity = keys::NewKeyPair();
  signal_protocol_store_context* store = nullptr;

  static std::string Key(const signal_protocol_address* a) {
    return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
  }
  static BareStore* Self(void* ud) { return static_cast<BareStore*>(ud); }

  BareStore() {
    signal_protocol_store_context_create(&store, keys::SignalContext());
    signal_protocol_session_store ss{};
    ss.load_session_func = [](signal_buffer** rec, signal_buffer** user, const signal_protocol_address* a,
                              void* ud) -> int {
      if (user) *user = nullptr;
      auto it = Self(ud)->sessions.find(Key(a));
      if (it == Self(ud)->sessions.end()) return 0;
      *rec = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
      return 1;
    };
    ss.get_sub_device_sessions_func = [](signal_int_list** s, const char*, size_t, void*) -> int {
      *s = signal_int_list_alloc();
      return 0;
    };
    ss.store_session_func = [](const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t,
                               void* ud) -> int {
      Self(ud)->sessions[Key(a)] = std::string(reinterpret_cast<const char*>(rec), len);
      return 0;
    };
    ss.contains_session_func = [](const signal_protocol_address* a, void* ud) -> int {
      return Self(ud)->sessions.count(Key(a)) ? 1 : 0;
    };
    ss.delete_session_func = [](const signal_protocol_address*, void*) -> int { return 0; };
    ss.delete_all_sessions_func = [](const char*, size_t, void*) -> int { return 0; };
    ss.user_data = this;
    signal_protocol_store_context_set_session_store(store, &ss);
    signal_protocol_identity_key_store is{};
    is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* ud) -> int {
      uint8_t p[33];
      p[0] = keys::DjbType;
      std::memcpy(p + 1, Self(ud)->identity.Pub.data(), 32);
      *pub = signal_buffer_create(p, sizeof p);
      *priv = signal_buffer_create(Self(ud)->identity.Priv.data(), 32);
      return 0;
    };
    is.get_local_registration_id = [](void*, uint32_t* id) -> int {
      *id = 1;
      return 0;
    };
    is.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) -> int { return 0; };
    is.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) -> int { return 1; };
    is.user_data = this;
    signal_protocol_store_context_set_identity_key_store(store, &is);
  }
  ~BareStore() { signal_protocol_store_context_destroy(store); }

  void Encrypt(const Peer& p, const std::string& padded) {
    const std::string name = p.jid.SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(p.jid.Device)};
    session_cipher* cipher = nullptr;
    ciphertext_message* msg = nullptr;
    if (session_cipher_create(&cipher, store, &addr, keys::SignalContext()) < 0) std::abort();
    if (session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(), &msg) <
        0)
      std::abort();
    benchmark::DoNotOptimize(ciphertext_message_get_serialized(msg));
    SIGNAL_UNREF(msg);
    session_cipher_free(cipher);
  }

  void Process(const Peer& p) {
    const std::string name = p.jid.SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(p.jid.Device)};
    auto point = [](const keys::Key& k) {
      uint8_t b[33];
      b[0] = keys::DjbType;
      std::memcpy(b + 1, k.data(), 32);
      ec_public_key* out = nullptr;
      curve_decode_point(&out, b, sizeof b, keys::SignalContext());
      return out;
    };
    ec_public_key* pre = point(p.bundle.PreKey->Pub);
    ec_public_key* spk = point(p.bundle.SignedPreKey.Pub);
    ec_public_key* id = point(p.bundle.IdentityKey);
    session_pre_key_bundle* bundle = nullptr;
    session_pre_key_bundle_create(&bundle, p.bundle.RegistrationID, p.bundle.DeviceID, p.bundle.PreKey->KeyID,
                                  pre, p.bundle.SignedPreKey.KeyID, spk, p.bundle.SignedPreKey.Sig->data(),
                                  64, id);
    session_builder* builder = nullptr;
    session_builder_create(&builder, store, &addr, keys::SignalContext());
    if (session_builder_process_pre_key_bundle(builder, bundle) < 0) std::abort();
    session_builder_free(builder);
    SIGNAL_UNREF(bundle);
    SIGNAL_UNREF(pre);
    SIGNAL_UNREF(spk);
    SIGNAL_UNREF(id);
  }
};

std::string Plaintext() {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("see you at 8, and bring the cake from the bakery on the corner");
  return m.SerializeAsString();
}

void BM_Fanout256_Existing(benchmark::State& state) {
  Setup s("send-bench-existing");
  const auto peers = MakePeers("300000000");
  const std::string plaintext = Plaintext();
  s.BuildSessions(peers, plaintext);
  std::vector<JID> devices;
  for (const Peer& p : peers) devices.push_back(p.jid);
  for (auto _ : state) {
    auto enc = s.sender->encryptMessageForDevices(base::Context(), devices, "3EB0BENCH", plaintext,
                                                  std::nullopt, {});
    if (!enc.ok() || enc->toNodes.size() != kDevices) {
      state.SkipWithError("fan-out failed");
      break;
    }
  }
}
BENCHMARK(BM_Fanout256_Existing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bare256_Existing(benchmark::State& state) {
  BareStore bare;
  const auto peers = MakePeers("300000000");
  for (const Peer& p : peers) bare.Process(p);
  const std::string plaintext = Plaintext();
  for (auto _ : state) {
    const std::string padded = messaging::padMessage(plaintext);
    for (const Peer& p : peers) bare.Encrypt(p, padded);
  }
}
BENCHMARK(BM_Bare256_Existing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor a fan-out cannot go under while a session's new state is stored before the message
// goes out: the bare encryptions, then their 256 records written in one durable commit to a device
// store like the fan-out's.
void BM_Bare256_ExistingDurable(benchmark::State& state) {
  Setup s("send-bench-durable");
  BareStore bare;
  const auto peers = MakePeers("300000000");
  for (const Peer& p : peers) bare.Process(p);
  const std::string plaintext = Plaintext();
  auto sessions = s.device->Sessions.Load();
  for (auto _ : state) {
    const std::string padded = messaging::padMessage(plaintext);
    for (const Peer& p : peers) bare.Encrypt(p, padded);
    if (sessions->PutManySessions(base::Context(), bare.sessions)) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_Bare256_ExistingDurable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fanout256_FromBundles(benchmark::State& state) {
  Setup s("send-bench-bundles");
  const std::string plaintext = Plaintext();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // New devices every round: no session, every bundle processed.
    const auto peers = MakePeers(fmt::format("4{}000", 100000 + round++));
    std::vector<std::string> addresses;
    for (const Peer& p : peers) addresses.push_back(p.jid.SignalAddress().String());
    state.ResumeTiming();
    base::MutexLock lk(s.sessions->Lock());
    auto cached = s.device->WithCachedSessions(base::Context(), addresses);
    for (const Peer& p : peers) {
      auto enc = s.sessions->encryptMessageForDeviceAndWrap(cached->Ctx, plaintext, p.jid, p.jid, p.bundle, {},
                                                          &cached->Found);
      if (!enc.ok()) std::abort();
    }
    if (s.device->PutCachedSessions(cached->Ctx)) std::abort();
  }
}
BENCHMARK(BM_Fanout256_FromBundles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Bare256_FromBundles(benchmark::State& state) {
  const std::string plaintext = Plaintext();
  for (auto _ : state) {
    state.PauseTiming();
    auto bare = std::make_unique<BareStore>();
    const auto peers = MakePeers("500000000");
    state.ResumeTiming();
    const std::string padded = messaging::padMessage(plaintext);
    for (const Peer& p : peers) {
      bare->Process(p);
      bare->Encrypt(p, padded);
    }
    state.PauseTiming();
    bare.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Bare256_FromBundles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
BENCHMARK_MAIN();
