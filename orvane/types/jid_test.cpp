#include "orvane/types/jid.hpp"

#include <gtest/gtest.h>

#include <unordered_map>


namespace orvane::types {
namespace {

JID Make(std::string user, uint8_t agent, uint16_t device, std::string server) {
  JID j;
  j.User = std::move(user);
  j.RawAgent = agent;
  j.Device = device;
  j.Server = std::move(server);
  return j;
}

TEST(ParseJIDTest, ParsesAndPrints) {
  struct Case {
    std::string text;
    JID want;
    std::string printed;  // String() of the result
  };
  const Case cases[] = {
      {"", JID{}, ""},
      {"s.whatsapp.net", NewJID("", PhoneNumberServer), "s.whatsapp.net"},
      {"123@s.whatsapp.net", NewJID("123", PhoneNumberServer), "123@s.whatsapp.net"},
      {"123:7@s.whatsapp.net", Make("123", 0, 7, "s.whatsapp.net"), "123:7@s.whatsapp.net"},
      {"12.0:5@x", Make("12", 0, 5, "x"), "12:5@x"},
      {"12.3@x", Make("12", 3, 0, "x"), "12.3:0@x"},
      {"12.3:4@x", Make("12", 3, 4, "x"), "12.3:4@x"},
      {"a@b@c", NewJID("a", "b"), "a@b"},
      {"@g.us", NewJID("", "g.us"), "g.us"},
      // Agent and device wrap around like the fixed-width fields they go into.
      {"1.257:65537@x", Make("1", 1, 1, "x"), "1.1:1@x"},
      {"1:-1@x", Make("1", 0, 65535, "x"), "1:65535@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJID(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.printed);
  }
}

TEST(ParseJIDTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"1.2.3@x", "unexpected number of dots in JID"},
      {"1:2:3@x", "unexpected number of colons in JID"},
      {"1.2:3:4@x", "unexpected number of colons in JID"},
      {"1:a@x", "failed to parse device from JID: strconv.Atoi: parsing \"a\": invalid syntax"},
      {"1.a@x", "failed to parse device from JID: strconv.Atoi: parsing \"a\": invalid syntax"},
      {"1.2:@x", "failed to parse device from JID: strconv.Atoi: parsing \"\": invalid syntax"},
      {"1:99999999999999999999@x",
       "failed to parse device from JID: strconv.Atoi: parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJID(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(JIDTest, StringForms) {
  EXPECT_EQ(JID{}.String(), "");
  JID no_server = NewJID("123", "");
  EXPECT_TRUE(no_server.IsEmpty());
  EXPECT_EQ(no_server.String(), "");
  JID with_integrator = NewJID("5", InteropUserServer);
  with_integrator.Integrator = 9;
  with_integrator.Device = 2;
  EXPECT_EQ(with_integrator.String(), "5:2@interop");
  EXPECT_EQ(NewJID("123", PhoneNumberServer).ADString(), "123.0:0@s.whatsapp.net");
  EXPECT_EQ(NewADJID("9", 1, 4).ADString(), "9.0:4@lid");
  EXPECT_EQ(fmt::format("{}", NewJID("1", GroupChatServer)), "1@g.us");
}

TEST(JIDTest, NewADJIDPicksServerFromAgent) {
  struct Case {
    uint8_t agent;
    std::string_view server;
    uint8_t raw_agent;
    uint8_t actual_agent;
  };
  const Case cases[] = {
      {WhatsAppDomain, PhoneNumberServer, 0, 0},
      {LIDDomain, LIDServer, 0, 1},
      {HostedDomain, HostedPhoneServer, 0, 128},
      {HostedLIDDomain, HostedLIDUserServer, 0, 129},
      // The phone-number server implies agent 0 whatever was stored.
      {7, PhoneNumberServer, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.agent});
    JID j = NewADJID("42", c.agent, 3);
    EXPECT_EQ(j.Server, c.server);
    EXPECT_EQ(j.RawAgent, c.raw_agent);
    EXPECT_EQ(j.Device, 3);
    EXPECT_EQ(j.User, "42");
    EXPECT_EQ(j.ActualAgent(), c.actual_agent);
  }
}

TEST(JIDTest, SignalAddress) {
  // The server decides the agent for LID and hosted servers, whatever RawAgent holds.
  EXPECT_EQ(Make("123", 5, 2, std::string(LIDServer)).SignalAddressUser(), "123_1");
  EXPECT_EQ(Make("123", 5, 0, std::string(PhoneNumberServer)).SignalAddressUser(), "123");
  EXPECT_EQ(NewADJID("123", HostedDomain, 0).SignalAddressUser(), "123_128");
  EXPECT_EQ(Make("123", 0, 0, std::string(HostedLIDUserServer)).SignalAddressUser(), "123_129");
  EXPECT_EQ(Make("123", 4, 0, "other").SignalAddressUser(), "123_4");
  auto addr = NewADJID("123", LIDDomain, 9).SignalAddress();
  EXPECT_EQ(addr.Name, "123_1");
  EXPECT_EQ(addr.DeviceID, 9u);
  EXPECT_EQ(addr.String(), "123_1:9");
}

TEST(JIDTest, ToNonADAndEquality) {
  JID dev = *ParseJID("12:5@x");
  JID plain = dev.ToNonAD();
  EXPECT_EQ(plain, *ParseJID("12@x"));
  EXPECT_NE(dev, plain);
  JID interop = Make("1", 3, 4, std::string(InteropUserServer));
  interop.Integrator = 7;
  EXPECT_EQ(interop.ToNonAD().Integrator, 7);
  EXPECT_EQ(interop.ToNonAD().RawAgent, 0);

  std::unordered_map<JID, int> m;
  m[dev] = 1;
  m[plain] = 2;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[*ParseJID("12:5@x")], 1);
}

TEST(JIDTest, UserInt) {
  EXPECT_EQ(NewJID("5511999887766", PhoneNumberServer).UserInt(), 5511999887766u);
  EXPECT_EQ(NewJID("status", BroadcastListServer).UserInt(), 0u);
  EXPECT_EQ(NewJID("12a", PhoneNumberServer).UserInt(), 0u);
  EXPECT_EQ(NewJID("", PhoneNumberServer).UserInt(), 0u);
}

TEST(JIDTest, IsBot) {
  EXPECT_TRUE(NewJID("13135550002", PhoneNumberServer).IsBot());
  EXPECT_TRUE(NewJID("13165550099", PhoneNumberServer).IsBot());
  EXPECT_FALSE(NewJID("13165551099", PhoneNumberServer).IsBot());
  EXPECT_FALSE(NewJID("131355500021", PhoneNumberServer).IsBot());
  EXPECT_FALSE(NewJID("1313555000a", PhoneNumberServer).IsBot());
  EXPECT_FALSE(Make("13135550002", 0, 1, std::string(PhoneNumberServer)).IsBot());
  EXPECT_FALSE(NewJID("13135550002", LIDServer).IsBot());
  EXPECT_TRUE(NewJID("anything", BotAccountServer).IsBot());
  EXPECT_TRUE(MuseJID.IsBot());
}

TEST(JIDTest, BotMapRows) {
  const auto& m = BotJIDMap();
  EXPECT_EQ(m.at(NewJID("867051314767696", BotAccountServer)),
            NewJID("13135550002", PhoneNumberServer));
  EXPECT_EQ(m.at(NewJID("1061492271844689", BotAccountServer)),
            NewJID("13135550005", PhoneNumberServer));
  for (const auto& [bot, phone] : m) {
    EXPECT_EQ(bot.Server, BotAccountServer);
    EXPECT_TRUE(phone.IsBot()) << phone.String();
  }
}

TEST(JIDTest, PredefinedAddresses) {
  EXPECT_EQ(ServerJID.String(), "s.whatsapp.net");
  EXPECT_EQ(StatusBroadcastJID.String(), "status@broadcast");
  EXPECT_EQ(PSAJID.String(), "0@s.whatsapp.net");
  EXPECT_EQ(MuseJID.String(), "1807055946647697@bot");
  EXPECT_TRUE(EmptyJID.IsEmpty());
}

TEST(JIDTest, TextMarshalling) {
  JID j = NewADJID("77", LIDDomain, 2);
  EXPECT_EQ(j.MarshalText(), "77:2@lid");
  JID back;
  ASSERT_FALSE(back.UnmarshalText(j.MarshalText()));
  EXPECT_EQ(back, j);
  base::Error err = back.UnmarshalText("1.2.3@x");
  EXPECT_EQ(err.Message(), "unexpected number of dots in JID");
  EXPECT_EQ(back, j);  // unchanged on error
}

}  // namespace
}  // namespace orvane::types
