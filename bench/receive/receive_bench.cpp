// The receive path of one 200-byte text, from the decrypted frame to the dispatched event
// (decoding the node, reading the stanza, the Signal decryption with its session read and write
// in the device's SQLite store, unpadding, decoding the message and the dispatch), against its
// floor measured in the same run: one bare Signal decryption on the same store plus one SQLite
// insert of the same size. Goal: the receive path at most twice the floor.
// Run: build/bench/receive/receive_bench
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <cstring>
#include <deque>
#include <filesystem>

#include "orvane/binary/codec.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/messaging/receive/receive.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane {
namespace {

const base::Context kCtx;

types::JID J(const char* text) { return *types::ParseJID(text); }

std::string Text200() {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(std::string(196, 'x'));
  std::string out;
  m.SerializeToString(&out);
  return out;  // 200 bytes
}

ec_public_key* Point(const keys::Key& k) {
  uint8_t pub[33];
  pub[0] = keys::DjbType;
  std::memcpy(pub + 1, k.data(), 32);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, pub, sizeof pub, keys::SignalContext()) != 0) std::abort();
  return out;
}

struct Cipher {
  bool preKey = false;
  std::string bytes;
};

// Library calls on a device's own store, as the client makes them.
struct Signal {
  static void Bundle(store::Device& from, const types::JID& to, store::Device& toDevice) {
    auto pk = toDevice.PreKeys.Load()->GenOnePreKey(kCtx);
    if (!pk.ok()) std::abort();
    store::SignalStore signal(from, kCtx);
    std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
    ec_public_key* one = Point(pk->Pair.Pub);
    ec_public_key* spk = Point(toDevice.SignedPreKey.Pair.Pub);
    ec_public_key* id = Point(toDevice.IdentityKey.Pub);
    session_pre_key_bundle* bundle = nullptr;
    if (session_pre_key_bundle_create(&bundle, toDevice.RegistrationID, to.Device, pk->KeyID, one,
                                      toDevice.SignedPreKey.KeyID, spk, toDevice.SignedPreKey.Sig->data(),
                                      toDevice.SignedPreKey.Sig->size(), id) < 0) {
      std::abort();
    }
    const std::string name = to.SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(to.Device)};
    session_builder* builder = nullptr;
    if (session_builder_create(&builder, signal.Get(), &addr, keys::SignalContext()) < 0 ||
        session_builder_process_pre_key_bundle(builder, bundle) < 0) {
      std::abort();
    }
    session_builder_free(builder);
    SIGNAL_UNREF(bundle);
    SIGNAL_UNREF(one);
    SIGNAL_UNREF(spk);
    SIGNAL_UNREF(id);
  }

  static Cipher Encrypt(store::Device& from, const types::JID& to, const std::string& plaintext) {
    store::SignalStore signal(from, kCtx);
    const std::string name = to.SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(to.Device)};
    std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
    session_cipher* cipher = nullptr;
    ciphertext_message* msg = nullptr;
    if (session_cipher_create(&cipher, signal.Get(), &addr, keys::SignalContext()) < 0 ||
        session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg) < 0) {
      std::abort();
    }
    session_cipher_free(cipher);
    signal_buffer* b = ciphertext_message_get_serialized(msg);
    Cipher out{ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE,
               std::string(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b))};
    SIGNAL_UNREF(msg);
    return out;
  }

  static std::string Decrypt(store::Device& at, const types::JID& from, const Cipher& c) {
    store::SignalStore signal(at, kCtx);
    const std::string name = from.SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(from.Device)};
    std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
    session_cipher* cipher = nullptr;
    if (session_cipher_create(&cipher, signal.Get(), &addr, keys::SignalContext()) < 0) std::abort();
    signal_buffer* out = nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    int rc;
    if (c.preKey) {
      pre_key_signal_message* m = nullptr;
      rc = pre_key_signal_message_deserialize(&m, data, c.bytes.size(), keys::SignalContext());
      if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &out);
      if (m) SIGNAL_UNREF(m);
    } else {
      signal_message* m = nullptr;
      rc = signal_message_deserialize(&m, data, c.bytes.size(), keys::SignalContext());
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &out);
      if (m) SIGNAL_UNREF(m);
    }
    session_cipher_free(cipher);
    if (rc < 0) std::abort();
    std::string plain(reinterpret_cast<const char*>(signal_buffer_data(out)), signal_buffer_len(out));
    signal_buffer_free(out);
    return plain;
  }
};

// The client's device and two senders in one SQLite database; each sender has a confirmed
// session with the client (a pre-key message and an answer), so what they send is plain msg.
struct Env {
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-receive-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = *sqldb::DB::Open(dir + "/bench.db");
    c = *store::sqlstore::Container::NewWithDB(db, "sqlite", nullptr);
    if (c->Upgrade(kCtx)) std::abort();
    client = Make(clientID, clientLID);
    a = Make(senderA, types::JID());
    b = Make(senderB, types::JID());
    for (auto& [dev, jid] : {std::pair{a, senderA}, std::pair{b, senderB}}) {
      Signal::Bundle(*dev, clientID, *client);
      (void)Signal::Decrypt(*client, jid, Signal::Encrypt(*dev, clientID, "hello"));
      (void)Signal::Decrypt(*dev, clientID, Signal::Encrypt(*client, jid, "hi"));
    }
    if (db->Exec(kCtx, "CREATE TABLE floor_rows (id INTEGER PRIMARY KEY, body BLOB)").error()) std::abort();
  }
  ~Env() {
    c->Close();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<store::Device> Make(const types::JID& id, const types::JID& lid) {
    auto d = c->NewDevice();
    d->ID.Store(id);
    if (!lid.IsEmpty()) d->LID.Store(lid);
    WAAdv::ADVSignedDeviceIdentity account;
    account.set_details("d");
    account.set_accountsignature(std::string(64, 'a'));
    account.set_accountsignaturekey(std::string(32, 'k'));
    account.set_devicesignature(std::string(64, 'd'));
    d->Account.Store(account);
    if (d->Save(kCtx)) std::abort();
    return d;
  }

  const types::JID clientID = J("5511999990000:7@s.whatsapp.net");
  const types::JID clientLID = J("100000000000001:7@lid");
  const types::JID senderA = J("200000000000002@lid");
  const types::JID senderB = J("200000000000003@lid");
  std::string dir;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::sqlstore::Container> c;
  std::shared_ptr<store::Device> client, a, b;
};

Env& TheEnv() {
  static Env* env = new Env();
  return *env;
}

constexpr int kBatch = 256;

// The receiving side of a client that never connects: the core and the messaging components.
struct Receiving {
  explicit Receiving(std::shared_ptr<store::Device> device)
      : core(std::move(device), nullptr),
        prekeys(core),
        tokens(core),
        users(core, tokens),
        groups(core),
        sessions(core),
        sender(core, sessions, prekeys, users, tokens, groups),
        receipts(core, sessions, sender, prekeys, groups),
        receiver(core, sessions, receipts) {}
  ~Receiving() { core.Close(); }

  core::ClientCore core;
  prekeys::PreKeys prekeys;
  directory::PrivacyTokens tokens;
  directory::Users users;
  groups::Groups groups;
  messaging::Sessions sessions;
  messaging::Sender sender;
  messaging::Receipts receipts;
  messaging::Receiver receiver;
};

void BM_ReceiveTextToEvent(benchmark::State& state) {
  Env& env = TheEnv();
  Receiving cli(env.client);
  cli.receipts.SynchronousAck.store(true);  // the receipt attempt runs in line (and fails: no connection)
  size_t dispatched = 0;
  cli.core.AddEventHandler([&](const events::Event& ev) { dispatched += events::As<events::Message>(ev) != nullptr; });
  const std::string plaintext = messaging::padMessage(Text200());
  std::deque<binary::Bytes> frames;
  int64_t seq = 0;
  for (auto _ : state) {
    if (frames.empty()) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; i++) {
        Cipher ct = Signal::Encrypt(*env.a, env.clientID, plaintext);
        binary::Node n("message",
                       {{"from", env.senderA}, {"id", "BENCH" + std::to_string(++seq)}, {"t", int64_t{1700000000}},
                        {"type", "text"}},
                       binary::MakeNodes(binary::Node("enc", {{"v", 2}, {"type", ct.preKey ? "pkmsg" : "msg"}},
                                                      binary::Bytes(std::move(ct.bytes)))));
        auto packed = binary::Marshal(n);
        if (!packed.ok()) std::abort();
        frames.emplace_back(std::move(*packed));
      }
      state.ResumeTiming();
    }
    auto body = binary::Unpack(frames.front());
    auto node = binary::Unmarshal(*body);
    cli.receiver.handleEncryptedMessage(kCtx, *node);
    frames.pop_front();
  }
  if (dispatched != static_cast<size_t>(state.iterations())) state.SkipWithError("not every message was dispatched");
  state.SetItemsProcessed(state.iterations());
  cli.core.Close();
}
BENCHMARK(BM_ReceiveTextToEvent)->MinTime(2.0);

void BM_FloorDecryptAndInsert(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string plaintext = messaging::padMessage(Text200());
  std::deque<Cipher> cts;
  for (auto _ : state) {
    if (cts.empty()) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; i++) cts.push_back(Signal::Encrypt(*env.b, env.clientID, plaintext));
      state.ResumeTiming();
    }
    const std::string plain = Signal::Decrypt(*env.client, env.senderB, cts.front());
    if (env.db->Exec(kCtx, "INSERT INTO floor_rows (body) VALUES ($1)", sqldb::Blob{plain}).error()) std::abort();
    cts.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorDecryptAndInsert)->MinTime(2.0);

}  // namespace
}  // namespace orvane
BENCHMARK_MAIN();
