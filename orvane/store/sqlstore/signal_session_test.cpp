// Two devices, each with its own database file, talk through the Signal-protocol library with
// nothing but their stores: pairwise sessions from a pre-key bundle, sender-key groups, and a
// restart (both files reopened) in between.
#include <gtest/gtest.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>

#include <atomic>
#include <cstring>

#include "orvane/store/signalstore.hpp"
#include "orvane/store/sqlstore/testutil.hpp"
#include "orvane/util/base/tasks.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::store::sqlstore {
namespace {

const base::Context kCtx;

// A peer as the library addresses it; keeps the name alive for the address's pointer.
struct Peer {
  explicit Peer(std::string n) : name(std::move(n)) {
    addr.name = name.c_str();
    addr.name_len = name.size();
    addr.device_id = 0;
  }
  Peer(const Peer&) = delete;
  std::string name;
  signal_protocol_address addr{};
};

std::string Bytes(signal_buffer* b) {
  return std::string(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b));
}
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

ec_public_key* PublicKey(const keys::Key& k) {
  uint8_t buf[33];
  buf[0] = keys::DjbType;
  std::memcpy(buf + 1, k.data(), 32);
  ec_public_key* out = nullptr;
  EXPECT_EQ(curve_decode_point(&out, buf, sizeof buf, keys::SignalContext()), 0);
  return out;
}

// The pre-key bundle another device would fetch for `dev`, built from its stored keys.
session_pre_key_bundle* BundleOf(store::Device& dev) {
  auto pre = dev.PreKeys.Load()->GetOrGenPreKeys(kCtx, 1);
  EXPECT_TRUE(pre.ok());
  ec_public_key* prePub = PublicKey(pre->front().Pair.Pub);
  ec_public_key* signedPub = PublicKey(dev.SignedPreKey.Pair.Pub);
  ec_public_key* identity = PublicKey(dev.IdentityKey.Pub);
  session_pre_key_bundle* bundle = nullptr;
  EXPECT_EQ(session_pre_key_bundle_create(&bundle, dev.RegistrationID, 0, pre->front().KeyID, prePub,
                                          dev.SignedPreKey.KeyID, signedPub, dev.SignedPreKey.Sig->data(), 64,
                                          identity),
            0);
  SIGNAL_UNREF(prePub);
  SIGNAL_UNREF(signedPub);
  SIGNAL_UNREF(identity);
  return bundle;
}

// Encrypts for `to`; returns (message type, serialized message) or fails the test.
std::pair<int, std::string> Encrypt(store::Device& from, const base::Context& ctx, const Peer& to,
                                    const std::string& text) {
  store::SignalStore st(from, ctx);
  session_cipher* cipher = nullptr;
  EXPECT_EQ(session_cipher_create(&cipher, st.Get(), &to.addr, keys::SignalContext()), 0);
  ciphertext_message* msg = nullptr;
  int rc = session_cipher_encrypt(cipher, U8(text), text.size(), &msg);
  session_cipher_free(cipher);
  EXPECT_EQ(rc, 0) << st.Wrap(rc).Message();
  if (rc < 0) return {0, ""};
  std::pair<int, std::string> out{ciphertext_message_get_type(msg), Bytes(ciphertext_message_get_serialized(msg))};
  SIGNAL_UNREF(msg);
  return out;
}

base::Result<std::string> Decrypt(store::Device& at, const Peer& from, int type, const std::string& data) {
  store::SignalStore st(at, kCtx);
  session_cipher* cipher = nullptr;
  EXPECT_EQ(session_cipher_create(&cipher, st.Get(), &from.addr, keys::SignalContext()), 0);
  signal_buffer* plain = nullptr;
  int rc;
  if (type == CIPHERTEXT_PREKEY_TYPE) {
    pre_key_signal_message* m = nullptr;
    rc = pre_key_signal_message_deserialize(&m, U8(data), data.size(), keys::SignalContext());
    if (rc == 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
    if (m) SIGNAL_UNREF(m);
  } else {
    signal_message* m = nullptr;
    rc = signal_message_deserialize(&m, U8(data), data.size(), keys::SignalContext());
    if (rc == 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
    if (m) SIGNAL_UNREF(m);
  }
  session_cipher_free(cipher);
  if (rc < 0) return st.Wrap(rc);
  std::string out = Bytes(plain);
  signal_buffer_free(plain);
  return out;
}

struct Devices {
  std::shared_ptr<Container> ca, cb;
  std::shared_ptr<store::Device> alice, bob;
};

Devices Open(const testing::TempDir& dir, bool create) {
  Devices d;
  d.ca = testing::OpenContainer(dir.File("alice.db"));
  d.cb = testing::OpenContainer(dir.File("bob.db"));
  if (create) {
    d.alice = testing::PairedDevice(*d.ca, "1000@s.whatsapp.net");
    d.bob = testing::PairedDevice(*d.cb, "2000@s.whatsapp.net");
  } else {
    d.alice = *d.ca->GetFirstDevice(kCtx);
    d.bob = *d.cb->GetFirstDevice(kCtx);
  }
  return d;
}

TEST(SignalSessionTest, PairwiseMessagesBothWaysAcrossARestart) {
  testing::TempDir dir;
  Peer alice("1000"), bob("2000");
  {
    Devices d = Open(dir, true);
    store::SignalStore st(*d.alice, kCtx);
    session_builder* builder = nullptr;
    ASSERT_EQ(session_builder_create(&builder, st.Get(), &bob.addr, keys::SignalContext()), 0);
    session_pre_key_bundle* bundle = BundleOf(*d.bob);
    ASSERT_EQ(session_builder_process_pre_key_bundle(builder, bundle), 0);
    SIGNAL_UNREF(bundle);
    session_builder_free(builder);

    auto [type, data] = Encrypt(*d.alice, kCtx, bob, "hello bob");
    EXPECT_EQ(type, CIPHERTEXT_PREKEY_TYPE);
    auto plain = Decrypt(*d.bob, alice, type, data);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(*plain, "hello bob");
    // The pre-key message used up Bob's one-time pre-key.
    EXPECT_FALSE(d.bob->PreKeys.Load()->GetPreKey(kCtx, 1)->has_value());

    auto reply = Encrypt(*d.bob, kCtx, alice, "hi alice");
    EXPECT_EQ(reply.first, CIPHERTEXT_SIGNAL_TYPE);
    plain = Decrypt(*d.alice, bob, reply.first, reply.second);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(*plain, "hi alice");
  }
  Devices d = Open(dir, false);
  for (int i = 0; i < 3; i++) {
    auto m = Encrypt(*d.alice, kCtx, bob, "again " + std::to_string(i));
    EXPECT_EQ(m.first, CIPHERTEXT_SIGNAL_TYPE);
    EXPECT_EQ(*Decrypt(*d.bob, alice, m.first, m.second), "again " + std::to_string(i));
    auto r = Encrypt(*d.bob, kCtx, alice, "back " + std::to_string(i));
    EXPECT_EQ(*Decrypt(*d.alice, bob, r.first, r.second), "back " + std::to_string(i));
  }
  // A replay is refused by the library, not by a crash.
  auto m = Encrypt(*d.alice, kCtx, bob, "once");
  ASSERT_TRUE(Decrypt(*d.bob, alice, m.first, m.second).ok());
  auto replay = Decrypt(*d.bob, alice, m.first, m.second);
  ASSERT_FALSE(replay.ok());
  EXPECT_TRUE(base::Is(replay.error(), store::NewSignalError(SG_ERR_DUPLICATE_MESSAGE)));
}

TEST(SignalSessionTest, GroupMessagesWithSenderKeysAcrossARestart) {
  testing::TempDir dir;
  Peer alice("1000");
  const std::string group = "120363000000000000@g.us";
  signal_protocol_sender_key_name name{group.c_str(), group.size(), alice.addr};
  auto groupEncrypt = [&](store::Device& dev, const std::string& text) {
    store::SignalStore st(dev, kCtx);
    group_cipher* gc = nullptr;
    EXPECT_EQ(group_cipher_create(&gc, st.Get(), &name, keys::SignalContext()), 0);
    ciphertext_message* msg = nullptr;
    int rc = group_cipher_encrypt(gc, U8(text), text.size(), &msg);
    group_cipher_free(gc);
    EXPECT_EQ(rc, 0) << st.Wrap(rc).Message();
    EXPECT_EQ(ciphertext_message_get_type(msg), CIPHERTEXT_SENDERKEY_TYPE);
    std::string out = Bytes(ciphertext_message_get_serialized(msg));
    SIGNAL_UNREF(msg);
    return out;
  };
  auto groupDecrypt = [&](store::Device& dev, const std::string& data) -> base::Result<std::string> {
    store::SignalStore st(dev, kCtx);
    sender_key_message* m = nullptr;
    EXPECT_EQ(sender_key_message_deserialize(&m, U8(data), data.size(), keys::SignalContext()), 0);
    group_cipher* gc = nullptr;
    EXPECT_EQ(group_cipher_create(&gc, st.Get(), &name, keys::SignalContext()), 0);
    signal_buffer* plain = nullptr;
    int rc = group_cipher_decrypt(gc, m, nullptr, &plain);
    group_cipher_free(gc);
    SIGNAL_UNREF(m);
    if (rc < 0) return st.Wrap(rc);
    std::string out = Bytes(plain);
    signal_buffer_free(plain);
    return out;
  };
  {
    Devices d = Open(dir, true);
    // Without the distribution message Bob has no sender key for Alice.
    std::string early;
    {
      store::SignalStore st(*d.alice, kCtx);
      group_session_builder* gb = nullptr;
      ASSERT_EQ(group_session_builder_create(&gb, st.Get(), keys::SignalContext()), 0);
      sender_key_distribution_message* dist = nullptr;
      ASSERT_EQ(group_session_builder_create_session(gb, &dist, &name), 0);
      early = Bytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(dist)));
      SIGNAL_UNREF(dist);
      group_session_builder_free(gb);
    }
    const std::string before = groupEncrypt(*d.alice, "too early");
    auto none = groupDecrypt(*d.bob, before);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(base::Is(none.error(), store::NewSignalError(SG_ERR_NO_SESSION)));

    store::SignalStore st(*d.bob, kCtx);
    group_session_builder* gb = nullptr;
    ASSERT_EQ(group_session_builder_create(&gb, st.Get(), keys::SignalContext()), 0);
    sender_key_distribution_message* dist = nullptr;
    ASSERT_EQ(sender_key_distribution_message_deserialize(&dist, U8(early), early.size(), keys::SignalContext()), 0);
    ASSERT_EQ(group_session_builder_process_session(gb, &name, dist), 0);
    SIGNAL_UNREF(dist);
    group_session_builder_free(gb);

    EXPECT_EQ(*groupDecrypt(*d.bob, groupEncrypt(*d.alice, "hello group")), "hello group");
  }
  Devices d = Open(dir, false);
  EXPECT_EQ(*groupDecrypt(*d.bob, groupEncrypt(*d.alice, "after restart")), "after restart");
  auto stored = d.bob->SenderKeys.Load()->GetSenderKey(kCtx, group, "1000:0");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->has_value());
}

TEST(SignalSessionTest, ChangedIdentityIsUntrusted) {
  testing::TempDir dir;
  Peer bob("2000");
  Devices d = Open(dir, true);
  auto process = [&](store::Device& peer) {
    store::SignalStore st(*d.alice, kCtx);
    session_builder* builder = nullptr;
    EXPECT_EQ(session_builder_create(&builder, st.Get(), &bob.addr, keys::SignalContext()), 0);
    session_pre_key_bundle* bundle = BundleOf(peer);
    int rc = session_builder_process_pre_key_bundle(builder, bundle);
    SIGNAL_UNREF(bundle);
    session_builder_free(builder);
    return rc;
  };
  ASSERT_EQ(process(*d.bob), 0);
  testing::TempDir other;
  auto c2 = testing::OpenContainer(other.File("bob2.db"));
  auto newBob = testing::PairedDevice(*c2, "2000@s.whatsapp.net");
  EXPECT_EQ(process(*newBob), SG_ERR_UNTRUSTED_IDENTITY);
}

// Sending under a session cache: one prefetch, nothing written until PutCachedSessions.
TEST(SignalSessionTest, CachedSendWritesSessionsOnlyAtTheEnd) {
  testing::TempDir dir;
  Peer alice("1000"), bob("2000");
  Devices d = Open(dir, true);
  auto cached = d.alice->WithCachedSessions(kCtx, {"2000:0"});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Found, (std::map<std::string, bool>{{"2000:0", false}}));
  {
    store::SignalStore st(*d.alice, cached->Ctx);
    session_builder* builder = nullptr;
    ASSERT_EQ(session_builder_create(&builder, st.Get(), &bob.addr, keys::SignalContext()), 0);
    session_pre_key_bundle* bundle = BundleOf(*d.bob);
    ASSERT_EQ(session_builder_process_pre_key_bundle(builder, bundle), 0);
    SIGNAL_UNREF(bundle);
    session_builder_free(builder);
    // The cache is not consulted for "contains", and nothing reached the database.
    EXPECT_EQ(st.ContainsSession("2000:0"), 0);
  }
  auto m = Encrypt(*d.alice, cached->Ctx, bob, "cached");
  EXPECT_EQ(m.first, CIPHERTEXT_PREKEY_TYPE);
  EXPECT_FALSE(*d.alice->Sessions.Load()->HasSession(kCtx, "2000:0"));
  ASSERT_FALSE(d.alice->PutCachedSessions(cached->Ctx));
  EXPECT_TRUE(*d.alice->Sessions.Load()->HasSession(kCtx, "2000:0"));
  EXPECT_EQ(*Decrypt(*d.bob, alice, m.first, m.second), "cached");
}

// Pairs of devices talking at the same time: the library's lock and the stores under it.
TEST(SignalSessionTest, PairsTalkInParallel) {
  testing::TempDir dir;
  std::atomic<int> failures{0};
  {
    base::TaskGroup tasks;
    for (int t = 0; t < 3; t++) {
      tasks.Go("pair", [&, t] {
        auto ca = testing::OpenContainer(dir.File(fmt::format("a{}.db", t)));
        auto cb = testing::OpenContainer(dir.File(fmt::format("b{}.db", t)));
        auto a = testing::PairedDevice(*ca, "1000@s.whatsapp.net");
        auto b = testing::PairedDevice(*cb, "2000@s.whatsapp.net");
        Peer pa("1000"), pb("2000");
        {
          store::SignalStore st(*a, kCtx);
          session_builder* builder = nullptr;
          session_builder_create(&builder, st.Get(), &pb.addr, keys::SignalContext());
          session_pre_key_bundle* bundle = BundleOf(*b);
          if (session_builder_process_pre_key_bundle(builder, bundle) != 0) failures++;
          SIGNAL_UNREF(bundle);
          session_builder_free(builder);
        }
        for (int i = 0; i < 5; i++) {
          auto m = Encrypt(*a, kCtx, pb, "ping");
          auto got = Decrypt(*b, pa, m.first, m.second);
          if (!got.ok() || *got != "ping") failures++;
          auto r = Encrypt(*b, kCtx, pa, "pong");
          got = Decrypt(*a, pb, r.first, r.second);
          if (!got.ok() || *got != "pong") failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

keys::Key KeyOf(char fill) {
  keys::Key k;
  k.fill(static_cast<uint8_t>(fill));
  return k;
}

class SignalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = testing::OpenContainer(dir.File("a.db"));
    dev = testing::PairedDevice(*c, "1000@s.whatsapp.net");
  }
  testing::TempDir dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<store::Device> dev;
};

TEST_F(SignalStoreTest, EmptyPrefetchChangesNothing) {
  auto cached = dev->WithCachedSessions(kCtx, {});
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->Found.empty());
  EXPECT_FALSE(dev->PutCachedSessions(cached->Ctx));
  // The context carries no cache: a store through it goes straight to the database.
  store::SignalStore st(*dev, cached->Ctx);
  EXPECT_EQ(st.StoreSession("5:0", "x"), 0);
  EXPECT_TRUE(*dev->Sessions.Load()->HasSession(kCtx, "5:0"));
}

TEST_F(SignalStoreTest, PutCachedSessionsWithoutChangesWritesNothingAndEmptiesTheCache) {
  auto cached = dev->WithCachedSessions(kCtx, {"5:0"});
  ASSERT_TRUE(cached.ok());
  ASSERT_TRUE(c->DB().Exec(kCtx, "CREATE TRIGGER refuse BEFORE INSERT ON orvane_sessions BEGIN SELECT RAISE(ABORT, "
                                 "'no writes expected'); END").ok());
  EXPECT_FALSE(dev->PutCachedSessions(cached->Ctx));
  ASSERT_TRUE(c->DB().Exec(kCtx, "DROP TRIGGER refuse").ok());
  // With the cache emptied, the session stored meanwhile is read from the database.
  session_record* rec = nullptr;
  ASSERT_EQ(session_record_create(&rec, nullptr, keys::SignalContext()), 0);
  signal_buffer* buf = nullptr;
  ASSERT_EQ(session_record_serialize(&buf, rec), 0);
  const std::string stored = Bytes(buf);
  signal_buffer_free(buf);
  SIGNAL_UNREF(rec);
  ASSERT_FALSE(dev->Sessions.Load()->PutSession(kCtx, "5:0", stored));
  store::SignalStore st(*dev, cached->Ctx);
  std::string record;
  EXPECT_EQ(st.LoadSession("5:0", &record), 1);
  EXPECT_EQ(record, stored);
}

TEST_F(SignalStoreTest, FailedPutCachedSessionsKeepsTheCache) {
  auto cached = dev->WithCachedSessions(kCtx, {"5:0"});
  store::SignalStore st(*dev, cached->Ctx);
  ASSERT_EQ(st.StoreSession("5:0", "new"), 0);
  ASSERT_TRUE(c->DB().Exec(kCtx, "CREATE TRIGGER refuse BEFORE INSERT ON orvane_sessions BEGIN SELECT RAISE(ABORT, "
                                 "'refused'); END").ok());
  Error err = dev->PutCachedSessions(cached->Ctx);
  EXPECT_EQ(err.Message().rfind("failed to store cached sessions: refused", 0), 0u) << err.Message();
  ASSERT_TRUE(c->DB().Exec(kCtx, "DROP TRIGGER refuse").ok());
  ASSERT_FALSE(dev->PutCachedSessions(cached->Ctx));
  EXPECT_EQ(**dev->Sessions.Load()->GetSession(kCtx, "5:0"), "new");
}

TEST_F(SignalStoreTest, IdentitiesSavedThroughTheCacheAreStoredWithItsSessionsOrNotAtAll) {
  // As the library hands keys over: the key type, then the key.
  const std::string a = "\x05" + std::string(32, 'a'), b = "\x05" + std::string(32, 'b');
  auto identities = dev->Identities.Load();
  auto cached = dev->WithCachedSessions(kCtx, {"5:0"});
  ASSERT_TRUE(cached.ok());
  store::SignalStore st(*dev, cached->Ctx);
  ASSERT_EQ(st.SaveIdentity("5:0", a), 0);
  ASSERT_EQ(st.StoreSession("5:0", "new"), 0);
  // Not stored yet, but the send that saved it already trusts it and nothing else.
  EXPECT_TRUE(*identities->IsTrustedIdentity(kCtx, "5:0", KeyOf('b')));
  EXPECT_EQ(st.IsTrustedIdentity("5:0", a), 1);
  EXPECT_EQ(st.IsTrustedIdentity("5:0", b), 0);

  for (const char* table : {"orvane_sessions", "orvane_identity_keys"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(c->DB()
                    .Exec(kCtx, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON {} BEGIN SELECT "
                                            "RAISE(ABORT, 'refused'); END",
                                            table))
                    .ok());
    Error err = dev->PutCachedSessions(cached->Ctx);
    EXPECT_EQ(err.Message().rfind("failed to store cached sessions: refused", 0), 0u) << err.Message();
    ASSERT_TRUE(c->DB().Exec(kCtx, "DROP TRIGGER refuse").ok());
    EXPECT_FALSE(dev->Sessions.Load()->GetSession(kCtx, "5:0")->has_value());
    EXPECT_TRUE(*identities->IsTrustedIdentity(kCtx, "5:0", KeyOf('b')));
  }
  ASSERT_FALSE(dev->PutCachedSessions(cached->Ctx));
  EXPECT_EQ(**dev->Sessions.Load()->GetSession(kCtx, "5:0"), "new");
  EXPECT_TRUE(*identities->IsTrustedIdentity(kCtx, "5:0", KeyOf('a')));
  EXPECT_FALSE(*identities->IsTrustedIdentity(kCtx, "5:0", KeyOf('b')));
}

TEST_F(SignalStoreTest, UndecodableSessionIsLeftOutAndFailsToLoad) {
  ASSERT_FALSE(dev->Sessions.Load()->PutSession(kCtx, "9:0", "\xff\xff not a record"));
  auto cached = dev->WithCachedSessions(kCtx, {"9:0", "7:0"});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Found, (std::map<std::string, bool>{{"7:0", false}}));
  store::SignalStore st(*dev, cached->Ctx);
  std::string record;
  EXPECT_EQ(st.LoadSession("9:0", &record), store::kSignalStoreFailed);
  Error err = st.TakeError();
  EXPECT_EQ(err.Message().rfind("failed to deserialize session with 9:0: signal error ", 0), 0u) << err.Message();
  EXPECT_EQ(st.LoadSession("7:0", &record), 0);
}

TEST_F(SignalStoreTest, RecordReplacedAfterACachedSendIsDecodedAgain) {
  // A send writes a good record through the cache; later the row is overwritten. Whatever the
  // prefetch remembers of the good record must not vouch for what replaced it.
  session_record* rec = nullptr;
  ASSERT_EQ(session_record_create(&rec, nullptr, keys::SignalContext()), 0);
  signal_buffer* buf = nullptr;
  ASSERT_EQ(session_record_serialize(&buf, rec), 0);
  const std::string good = Bytes(buf);
  signal_buffer_free(buf);
  SIGNAL_UNREF(rec);
  {
    auto cached = dev->WithCachedSessions(kCtx, {"9:0"});
    ASSERT_TRUE(cached.ok());
    store::SignalStore st(*dev, cached->Ctx);
    ASSERT_EQ(st.StoreSession("9:0", good), 0);
    ASSERT_FALSE(dev->PutCachedSessions(cached->Ctx));
  }
  auto again = dev->WithCachedSessions(kCtx, {"9:0"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Found, (std::map<std::string, bool>{{"9:0", true}}));
  ASSERT_FALSE(dev->PutCachedSessions(again->Ctx));

  const std::string bad[] = {"\xff\xff not a record", good.substr(0, good.size() - 1) + "\xff"};
  for (const std::string& b : bad) {
    SCOPED_TRACE(b.size());
    ASSERT_FALSE(dev->Sessions.Load()->PutSession(kCtx, "9:0", b));
    auto cached = dev->WithCachedSessions(kCtx, {"9:0"});
    ASSERT_TRUE(cached.ok());
    EXPECT_TRUE(cached->Found.empty());
    store::SignalStore st(*dev, cached->Ctx);
    std::string record;
    EXPECT_EQ(st.LoadSession("9:0", &record), store::kSignalStoreFailed);
    Error err = st.TakeError();
    EXPECT_EQ(err.Message().rfind("failed to deserialize session with 9:0: signal error ", 0), 0u) << err.Message();
  }
  // The good record back in place reads as before.
  ASSERT_FALSE(dev->Sessions.Load()->PutSession(kCtx, "9:0", good));
  auto back = dev->WithCachedSessions(kCtx, {"9:0"});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Found, (std::map<std::string, bool>{{"9:0", true}}));
}

TEST_F(SignalStoreTest, KeysForTheLibrary) {
  store::SignalStore st(*dev, kCtx);
  std::string record;
  EXPECT_EQ(st.LoadSignedPreKey(dev->SignedPreKey.KeyID + 1, &record), SG_ERR_INVALID_KEY_ID);
  EXPECT_EQ(st.LoadSignedPreKey(dev->SignedPreKey.KeyID, &record), SG_SUCCESS);
  session_signed_pre_key* spk = nullptr;
  ASSERT_EQ(session_signed_pre_key_deserialize(&spk, U8(record), record.size(), keys::SignalContext()), 0);
  EXPECT_EQ(session_signed_pre_key_get_id(spk), dev->SignedPreKey.KeyID);
  EXPECT_EQ(session_signed_pre_key_get_timestamp(spk), 0u);
  SIGNAL_UNREF(spk);

  EXPECT_EQ(st.LoadPreKey(42, &record), SG_ERR_INVALID_KEY_ID);
  auto pre = dev->PreKeys.Load()->GetOrGenPreKeys(kCtx, 1);
  EXPECT_EQ(st.LoadPreKey(pre->front().KeyID, &record), SG_SUCCESS);
  EXPECT_EQ(st.RemovePreKey(pre->front().KeyID), 0);
  EXPECT_EQ(st.LoadPreKey(pre->front().KeyID, &record), SG_ERR_INVALID_KEY_ID);

  // Identities arrive with the key-type byte; the store keeps the 32-byte key.
  std::string serialized = std::string(1, '\x05') + std::string(32, '\x07');
  EXPECT_EQ(st.IsTrustedIdentity("3:0", serialized), 1);
  EXPECT_EQ(st.SaveIdentity("3:0", serialized), 0);
  keys::Key k;
  k.fill(7);
  EXPECT_TRUE(*dev->Identities.Load()->IsTrustedIdentity(kCtx, "3:0", k));
  EXPECT_EQ(st.IsTrustedIdentity("3:0", std::string(1, '\x05') + std::string(32, '\x08')), 0);
}

TEST_F(SignalStoreTest, StoreErrorsReachTheCallerWithTheAddress) {
  ASSERT_FALSE(dev->Delete(kCtx));
  store::SignalStore st(*dev, kCtx);
  struct Case {
    std::function<int()> call;
    std::string error;
  };
  std::string record;
  const Case cases[] = {
      {[&] { return st.ContainsSession("4:1"); },
       "failed to check if store has session for 4:1: invalid use of deleted device"},
      {[&] { return st.LoadSession("4:1", &record); }, "failed to load session with 4:1: invalid use of deleted device"},
      {[&] { return st.StoreSession("4:1", "x"); }, "failed to store session with 4:1: invalid use of deleted device"},
      {[&] { return st.SaveIdentity("4:1", std::string(33, '\x05')); },
       "failed to save identity of 4:1: invalid use of deleted device"},
      {[&] { return st.IsTrustedIdentity("4:1", std::string(33, '\x05')); },
       "failed to check if 4:1's identity is trusted: invalid use of deleted device"},
      {[&] { return st.LoadPreKey(5, &record); }, "failed to load prekey 5: invalid use of deleted device"},
      {[&] { return st.RemovePreKey(5); }, "failed to remove prekey 5: invalid use of deleted device"},
      {[&] { return st.StoreSenderKey("g@g.us", "4:1", "x"); },
       "failed to store sender key from 4:1 for g@g.us: invalid use of deleted device"},
      {[&] { return st.LoadSenderKey("g@g.us", "4:1", &record); },
       "failed to load sender key from 4:1 for g@g.us: invalid use of deleted device"},
  };
  for (const auto& tc : cases) {
    int rc = tc.call();
    EXPECT_EQ(rc, store::kSignalStoreFailed);
    Error err = st.Wrap(rc);
    EXPECT_EQ(err.Message(), tc.error);
    EXPECT_TRUE(base::Is(err, store::ErrDeviceDeleted));
  }
  EXPECT_EQ(st.Wrap(SG_ERR_NO_SESSION).Message(), "signal error -1008");
}

}  // namespace
}  // namespace orvane::store::sqlstore
