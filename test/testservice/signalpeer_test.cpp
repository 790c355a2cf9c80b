#include "test/testservice/signalpeer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "orvane/util/keys/keypair.hpp"

namespace orvane::testservice {
namespace {

using types::JID;

JID J(std::string_view s) { return *types::ParseJID(s); }

TEST(SignalPeerPadding, UnpadChecksCountAndEveryByte) {
  struct Case {
    std::string in;
    std::string want;     // when err is empty
    std::string wantErr;  // exact message
  };
  const Case cases[] = {
      {"abc\x01", "abc", ""},
      {std::string("x") + std::string(15, '\x0f'), "x", ""},
      {std::string(3, '\x03'), "", ""},
      {"", "", "empty plaintext"},
      {std::string("abc") + '\0', "", "bad padding length 0"},
      {std::string("a") + std::string(16, '\x10'), "", "bad padding length 16"},
      {"\x05", "", "bad padding length 5"},
      {"ab\x01\x02", "", "bad padding bytes"},
  };
  for (const Case& c : cases) {
    auto got = Unpad(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << "accepted " << c.in.size() << " bytes";
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

TEST(SignalPeerPadding, PadUsesEveryCountAndUnpadsBack) {
  std::set<size_t> counts;
  for (int i = 0; i < 2000 && counts.size() < 15; i++) {
    const std::string padded = Pad("hello");
    counts.insert(padded.size() - 5);
    auto back = Unpad(padded);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_EQ(*back, "hello");
  }
  EXPECT_EQ(counts.size(), 15u);
  EXPECT_EQ(*counts.begin(), 1u);
  EXPECT_EQ(*counts.rbegin(), 15u);
}

TEST(SignalPeer, IsMatchesEitherAddressButNeverTheEmptyOne) {
  SignalPeer withLID(J("5511999990001@s.whatsapp.net"), J("100000001@lid"));
  EXPECT_TRUE(withLID.Is(J("5511999990001@s.whatsapp.net")));
  EXPECT_TRUE(withLID.Is(J("100000001@lid")));
  EXPECT_FALSE(withLID.Is(J("5511999990001:1@s.whatsapp.net")));
  EXPECT_FALSE(withLID.Is(J("100000001@s.whatsapp.net")));
  SignalPeer noLID(J("5511999990002@s.whatsapp.net"), JID{});
  EXPECT_FALSE(noLID.Is(JID{}));
}

TEST(SignalPeer, PublishesASignedBundleWithDistinctOneTimeKeys) {
  SignalPeer bob(J("5511999990002@s.whatsapp.net"), JID{});
  const DeviceKeys k = bob.MakePreKeys(3);
  EXPECT_GE(k.RegistrationID, 1u);
  EXPECT_LE(k.RegistrationID, 0x4000u);
  EXPECT_EQ(k.Signed.ID, 1u);
  EXPECT_TRUE(keys::VerifySignature(k.Identity, keys::SignedKeyMessage(k.Signed.Public), k.Signed.Signature));
  ASSERT_EQ(k.OneTime.size(), 3u);
  EXPECT_EQ(k.OneTime[0].ID, 100u);
  EXPECT_EQ(k.OneTime[2].ID, 102u);
  EXPECT_NE(k.OneTime[0].Public, k.OneTime[1].Public);
}

TEST(SignalPeer, PairwiseSessionFromABundleCarriesMessagesBothWays) {
  const JID aliceAddr = J("5511999990001@s.whatsapp.net");
  const JID bobAddr = J("5511999990002:3@s.whatsapp.net");
  SignalPeer alice(aliceAddr, JID{});
  SignalPeer bob(bobAddr, JID{});
  const DeviceKeys bundle = bob.MakePreKeys(1);

  auto noSession = alice.Encrypt(bobAddr, Pad("too early"));
  ASSERT_FALSE(noSession.ok());
  EXPECT_EQ(noSession.error().Message(), "encrypt: signal error -1000");

  ASSERT_FALSE(alice.HasSession(bobAddr));
  base::Error err = alice.ProcessBundle(bobAddr, bundle);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(alice.HasSession(bobAddr));

  auto first = alice.Encrypt(bobAddr, Pad("hi bob"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Type, "pkmsg");
  auto read = bob.Decrypt(aliceAddr, first->Type, first->Bytes);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*Unpad(*read), "hi bob");
  EXPECT_TRUE(bob.HasSession(aliceAddr));

  // The one-time key was used up, and the same message does not decrypt twice.
  auto replay = bob.Decrypt(aliceAddr, first->Type, first->Bytes);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().Message(), "decrypt: signal error -1001");

  auto reply = bob.Encrypt(aliceAddr, Pad("hi alice"));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->Type, "msg");
  auto readReply = alice.Decrypt(bobAddr, "msg", reply->Bytes);
  ASSERT_TRUE(readReply.ok()) << readReply.error().Message();
  EXPECT_EQ(*Unpad(*readReply), "hi alice");

  // Having heard back, alice no longer needs the pre-key form.
  auto second = alice.Encrypt(bobAddr, Pad("again"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Type, "msg");

  auto unknown = bob.Decrypt(aliceAddr, "skmsg", second->Bytes);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown enc type skmsg");

  alice.ForgetSessions();
  EXPECT_FALSE(alice.HasSession(bobAddr));
}

TEST(SignalPeer, GroupMessagesNeedTheSendersDistribution) {
  const std::string group = "120363000000000001@g.us";
  const JID aliceLID = J("100000001:2@lid");
  SignalPeer alice(J("5511999990001:2@s.whatsapp.net"), aliceLID);
  SignalPeer bob(J("5511999990002@s.whatsapp.net"), JID{});

  auto dist = alice.Distribution(group, aliceLID);
  ASSERT_TRUE(dist.ok()) << dist.error().Message();
  // Asking again hands out the same key rather than a new one.
  auto again = alice.Distribution(group, aliceLID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *dist);

  auto sealed = alice.EncryptGroup(group, aliceLID, Pad("hello group"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();

  auto early = bob.DecryptGroup(group, aliceLID, *sealed);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "group decrypt: signal error -1008");

  base::Error err = bob.ProcessDistribution(group, aliceLID, *dist);
  ASSERT_FALSE(err) << err.Message();
  auto read = bob.DecryptGroup(group, aliceLID, *sealed);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*Unpad(*read), "hello group");

  // The key belongs to the group and the address it was handed out under.
  auto otherGroup = bob.DecryptGroup("120363000000000002@g.us", aliceLID, *sealed);
  ASSERT_FALSE(otherGroup.ok());
  EXPECT_EQ(otherGroup.error().Message(), "group decrypt: signal error -1008");

  base::Error bad = bob.ProcessDistribution(group, aliceLID, "not a distribution");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("read distribution: signal error ")) << bad.Message();
}

}  // namespace
}  // namespace orvane::testservice
