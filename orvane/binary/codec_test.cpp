#include "orvane/binary/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <string>
#include <vector>

#include "orvane/binary/token/token.hpp"

namespace orvane::binary {

namespace {

using types::JID;
using types::NewADJID;
using types::NewJID;

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Hex(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Encodes without the flag byte.
std::string Encode(const Node& n) {
  std::string out;
  base::Error err = AppendNode(out, n);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

JID WithDevice(JID j, uint16_t device) {
  j.Device = device;
  return j;
}

// ---- Byte-exact encodings.

// The packed (or byte string) form of a text that is no dictionary word, written plainly.
std::string ReferenceText(std::string_view text) {
  auto in = [&](std::string_view alphabet) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return alphabet.find(c) != std::string_view::npos; });
  };
  const std::string_view nibbles = "0123456789-.", hex = "0123456789ABCDEF";
  std::string_view alphabet = in(nibbles) ? nibbles : in(hex) ? hex : std::string_view();
  std::string out;
  if (alphabet.empty() || text.size() > 127) {
    out = {static_cast<char>(252), static_cast<char>(text.size())};
    return out + std::string(text);
  }
  out = {static_cast<char>(alphabet == nibbles ? 255 : 251),
         static_cast<char>((text.size() + 1) / 2 | (text.size() % 2 ? 0x80 : 0))};
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = static_cast<int>(alphabet.find(text[i]));
    int lo = i + 1 < text.size() ? static_cast<int>(alphabet.find(text[i + 1])) : 15;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

TEST(EncodeTest, PackingMatchesTheReferenceEverywhereATextIsWritten) {
  // Long numbers are packed eight digits at a time; every run length, and every character just
  // outside the digits in every position of such a run, must come out as the plain packer's.
  std::vector<std::string> texts;
  for (size_t n = 5; n <= 40; n++) {
    std::string digits;
    for (size_t i = 0; i < n; i++) digits += static_cast<char>('0' + (i * 7 + n) % 10);
    texts.push_back(digits);
    for (char odd : {'-', '.', ':', '/', 'A', 'F', 'a', '\xB0', '\xB5', ' '}) {
      for (size_t at : {size_t{0}, size_t{3}, size_t{7}, n - 1}) {
        std::string t = digits;
        t[at] = odd;
        texts.push_back(t);
      }
    }
  }
  texts.push_back("0123456789ABCDEF0123456789ABCDEF");
  texts.push_back(std::string(127, '7'));
  texts.push_back(std::string(128, '7'));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_LT(token::TokenCode(text), 0);
    std::string want = ReferenceText(text);
    const uint8_t iq = 25, id = 8;
    struct Form {
      const char* name;
      Node node;
      std::string head;
    };
    const Form forms[] = {
        {"content", Node{"iq", {}, text}, B({248, 2, iq})},
        {"attribute", Node{"iq", {{"id", text}}, {}}, B({248, 3, iq, id})},
        {"address user", Node{"iq", {{"id", types::NewJID(text, "g.us")}}, {}},
         B({248, 3, iq, id, 250})},
    };
    for (const auto& f : forms) {
      SCOPED_TRACE(f.name);
      auto out = Marshal(f.node);
      ASSERT_TRUE(out.ok());
      std::string tail = std::string(f.name) == std::string("address user") ? B({28}) : "";
      EXPECT_EQ(out->substr(1), f.head + want + tail);
      auto back = Unmarshal(Bytes(*out).Slice(1));
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(Marshal(*back).value(), *out);
    }
  }
}

TEST(EncodeTest, ExactBytes) {
  const uint8_t iq = 25, id = 8, type = 4, get = 41, s_whatsapp_net = 3;
  std::string bytes256(256, 'x');
  struct Case {
    std::string name;
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {"empty text is packed nibbles of length zero", Node{"iq", {}, std::string("")},
       B({248, 2, iq, 255, 0})},
      {"123 is packed nibbles with a filler", Node{"iq", {}, "123"},
       B({248, 2, iq, 255, 130, 0x12, 0x3F})},
      {"57 is one packed byte", Node{"iq", {}, "57"}, B({248, 2, iq, 255, 1, 0x57})},
      {"12 is a dictionary word", Node{"iq", {}, "12"}, B({248, 2, iq, 207})},
      {"upper-case hex is packed", Node{"iq", {}, "ABC1"}, B({248, 2, iq, 251, 2, 0xAB, 0xC1})},
      {"F is a hex character", Node{"iq", {}, "3EB0F"}, B({248, 2, iq, 251, 0x83, 0x3E, 0xB0, 0xFF})},
      {"lower-case hex is a byte string", Node{"iq", {}, "abc1"},
       B({248, 2, iq, 252, 4, 'a', 'b', 'c', '1'})},
      {"double-byte word", Node{"iq", {}, "read-self"}, B({248, 2, iq, 236, 0})},
      {"dots and dashes pack as nibbles", Node{"iq", {}, "1.-"},
       B({248, 2, iq, 255, 0x82, 0x1B, 0xAF})},
      {"iq with two attributes and one child has size 6",
       Node{"iq", {{"id", "x"}, {"type", "get"}}, Nodes{Node{"ping", {}, {}}}},
       B({248, 6, iq, id, 252, 1, 'x', type, get, 248, 1, 248, 1, 86})},
      {"empty and absent attributes are left out",
       Node{"iq", {{"id", ""}, {"type", Value()}, {"to", "s.whatsapp.net"}}, {}},
       B({248, 3, iq, 17, s_whatsapp_net})},
      {"a tag of 0 is an empty list", Node{"0", {{"id", "x"}}, "ignored"}, B({248, 0})},
      {"numbers and booleans are written as text",
       Node{"iq", {{"a", 1234}, {"b", -7}, {"c", true}, {"d", uint64_t{18446744073709551615u}}}, {}},
       B({248, 9, iq, 252, 1, 'a', 255, 2, 0x12, 0x34, 252, 1, 'b', 255, 1, 0xA7, 238, 37, 155,  // "c" is a double-byte word
         
          252, 1, 'd', 255, 10, 0x18, 0x44, 0x67, 0x44, 0x07, 0x37, 0x09, 0x55, 0x16, 0x15})},
      {"phone-number JID with device 0 is a pair", Node{"iq", {{"to", NewJID("123", "s.whatsapp.net")}}, {}},
       B({248, 3, iq, 17, 250, 255, 130, 0x12, 0x3F, s_whatsapp_net})},
      {"phone-number JID with device 3 is a device address",
       Node{"iq", {{"to", NewADJID("123", 0, 3)}}, {}}, B({248, 3, iq, 17, 247, 0, 3, 255, 130, 0x12, 0x3F})},
      {"LID device", Node{"iq", {{"to", NewADJID("123", 1, 2)}}, {}},
       B({248, 3, iq, 17, 247, 1, 2, 255, 130, 0x12, 0x3F})},
      {"LID with device 0 is a pair", Node{"iq", {{"to", NewJID("123", "lid")}}, {}},
       B({248, 3, iq, 17, 250, 255, 130, 0x12, 0x3F, 118})},
      {"hosted JID is a device address even with device 0",
       Node{"iq", {{"to", NewJID("123", "hosted")}}, {}},
       B({248, 3, iq, 17, 247, 128, 0, 255, 130, 0x12, 0x3F})},
      {"hosted LID JID", Node{"iq", {{"to", NewJID("123", "hosted.lid")}}, {}},
       B({248, 3, iq, 17, 247, 129, 0, 255, 130, 0x12, 0x3F})},
      {"server-only JID has an empty user", Node{"iq", {{"to", types::ServerJID}}, {}},
       B({248, 3, iq, 17, 250, 0, s_whatsapp_net})},
      {"messenger JID", Node{"iq", {{"to", WithDevice(NewJID("123", "msgr"), 258)}}, {}},
       B({248, 3, iq, 17, 246, 255, 130, 0x12, 0x3F, 1, 2, 204})},
      {"interop JID", Node{"iq", {{"to", [] {
                                     JID j = NewJID("123", "interop");
                                     j.Device = 1;
                                     j.Integrator = 2;
                                     return j;
                                   }()}},
                           {}},
       B({248, 3, iq, 17, 245, 255, 130, 0x12, 0x3F, 0, 1, 0, 2, 252, 7, 'i', 'n', 't', 'e', 'r', 'o',
          'p'})},
      {"empty child list", Node{"iq", {}, Nodes{}}, B({248, 2, iq, 0})},
      {"byte string of 255 bytes", Node{"iq", {}, Bytes(std::string(255, 'x'))},
       B({248, 2, iq, 252, 255}) + std::string(255, 'x')},
      {"byte string of 256 bytes uses three length bytes", Node{"iq", {}, Bytes(bytes256)},
       B({248, 2, iq, 253, 0, 1, 0}) + bytes256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Encode(c.node)), Hex(c.want));
  }
}

// Integers are written as their decimal text would be, a dictionary word where there is one, in
// every integer type; small ones come from a table, so the whole table and past its end are checked.
TEST(EncodeTest, IntegersAreWrittenAsTheirText) {
  for (int64_t n = -3; n <= 1100; n++) {
    SCOPED_TRACE(n);
    const std::string want = Encode(Node{"iq", {{"id", std::to_string(n)}}, std::to_string(n)});
    EXPECT_EQ(Hex(Encode(Node{"iq", {{"id", n}}, n})), Hex(want));
    if (n >= 0) {
      EXPECT_EQ(Hex(Encode(Node{"iq", {{"id", static_cast<unsigned>(n)}}, uint64_t(n)})), Hex(want));
    }
  }
  // As many attributes as a short list holds, each a dictionary word with a three-digit number.
  Node numbers{"iq"}, texts{"iq"};
  for (int i = 1; i <= 127; i++) {
    numbers.Attrs.Set(Text::Word(i), 872 + i);
    texts.Attrs.Set(Text::Word(i), std::to_string(872 + i));
  }
  EXPECT_EQ(Hex(Encode(numbers)), Hex(Encode(texts)));
}

TEST(EncodeTest, LargeLengthsAndLists) {
  std::string big(1 << 20, 'y');
  std::string encoded = Encode(Node{"iq", {}, Bytes(big)});
  EXPECT_EQ(Hex(encoded.substr(0, 8)), Hex(B({248, 2, 25, 254, 0, 16, 0, 0})));
  EXPECT_EQ(encoded.size(), 8u + big.size());

  std::string just_below(( 1 << 20) - 1, 'y');
  encoded = Encode(Node{"iq", {}, Bytes(just_below)});
  EXPECT_EQ(Hex(encoded.substr(0, 7)), Hex(B({248, 2, 25, 253, 0x0F, 0xFF, 0xFF})));

  Nodes many(256, Node{"ping", {}, {}});
  encoded = Encode(Node{"iq", {}, many});
  EXPECT_EQ(Hex(encoded.substr(0, 6)), Hex(B({248, 2, 25, 249, 1, 0})));

  Nodes too_many(65536, Node{"ping", {}, {}});
  std::string out;
  EXPECT_EQ(AppendNode(out, Node{"iq", {}, too_many}).Message(), "list too large to encode: 65536");
}

TEST(EncodeTest, MarshalStartsWithFlagByte) {
  auto frame = Marshal(Node{"iq", {}, {}});
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(Hex(*frame), Hex(B({0, 248, 1, 25})));
}

// ---- Round trips.

TEST(RoundTripTest, NodeShapes) {
  Node message{"message",
               {{"id", "3EB0C431C26A1916E5E0"},
                {"to", NewJID("120363025918290371", "g.us")},
                {"type", "text"},
                {"t", "1700000000"}},
               Nodes{Node{"participants", {},
                          Nodes{Node{"to", {{"jid", NewADJID("5511999887766", 0, 12)}},
                                     Nodes{Node{"enc", {{"v", "2"}, {"type", "pkmsg"}},
                                                Bytes(std::string(200, '\x01'))}}}}},
                     Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, Bytes(std::string(90, '\x02'))}}};
  struct Case {
    std::string name;
    Node in;
    std::optional<Node> want;  // when decoding changes the value's form
  };
  const Case cases[] = {
      {"bare tag", Node{"iq", {}, {}}, {}},
      {"tag that is not a word", Node{"custom-tag", {}, {}}, {}},
      {"text attributes", Node{"iq", {{"id", "abc"}, {"xmlns", "w:p"}, {"type", "get"}}, {}}, {}},
      {"every address form",
       Node{"iq",
            {{"a", NewJID("1", "s.whatsapp.net")},
             {"b", NewADJID("2", 0, 9)},
             {"c", NewADJID("3", 1, 4)},
             {"d", NewADJID("4", 128, 0)},
             {"e", NewADJID("5", 129, 1)},
             {"f", types::ServerJID},
             {"g", WithDevice(NewJID("6", "msgr"), 300)},
             {"h", [] {
                JID j = NewJID("7", "interop");
                j.Device = 5;
                j.Integrator = 65535;
                return j;
              }()},
             {"j", NewJID("status", "broadcast")}},
            {}},
       {}},
      {"byte content", Node{"enc", {}, Bytes(std::string("\x00\x01\xff", 3))}, {}},
      {"empty byte content", Node{"enc", {}, Bytes(std::string())}, {}},
      {"word content", Node{"iq", {}, "result"}, {}},
      {"packed content", Node{"iq", {}, "5511999887766"}, {}},
      {"JID content", Node{"iq", {}, NewJID("1", "g.us")}, {}},
      {"text content that is not packable reads back as bytes", Node{"iq", {}, "hello"},
       Node{"iq", {}, Bytes(std::string("hello"))}},
      {"a raw agent on the phone-number server is not written",
       Node{"iq", {{"to", NewADJID("8", 7, 2)}}, {}}, Node{"iq", {{"to", NewADJID("8", 0, 2)}}, {}}},
      {"numbers read back as text", Node{"iq", {{"n", 42}, {"b", false}}, {}},
       Node{"iq", {{"n", "42"}, {"b", "false"}}, {}}},
      {"empty child list reads back as no content", Node{"iq", {}, Nodes{}}, Node{"iq", {}, {}}},
      {"nested message", message, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = Marshal(c.in);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    auto unpacked = Unpack(Bytes(*frame));
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().Message();
    auto decoded = Unmarshal(*unpacked);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    const Node& want = c.want ? *c.want : c.in;
    EXPECT_EQ(*decoded, want) << decoded->String() << "\nwant " << want.String();
    // Re-encoding what was decoded gives the same bytes.
    auto again = Marshal(*decoded);
    ASSERT_TRUE(again.ok());
    if (!c.want) {
      EXPECT_EQ(Hex(*again), Hex(*frame));
    }
  }
}

TEST(RoundTripTest, DecodedBytesShareTheFrameAndOutliveIt) {
  Node in{"message", {}, Nodes{Node{"enc", {{"type", "msg"}}, Bytes(std::string(300, 'z'))}}};
  Node decoded;
  Bytes content;
  {
    Bytes frame(*Marshal(in));
    auto body = Unpack(frame);
    ASSERT_TRUE(body.ok());
    EXPECT_TRUE(body->SharesBufferWith(frame));
    ASSERT_FALSE(Unmarshal(*body, &decoded));
    content = *decoded.GetChildren()[0].Content.Get<Bytes>();
    EXPECT_TRUE(content.SharesBufferWith(frame));
  }
  // The frame and the decoded tree are gone; the slices still hold the buffer.
  decoded = Node{};
  EXPECT_EQ(content.view(), std::string(300, 'z'));
}

TEST(RoundTripTest, AddressDecodingPicksServerFromAgent) {
  struct Case {
    uint8_t agent;
    std::string_view server;
    uint8_t raw_agent;
  };
  const Case cases[] = {{0, "s.whatsapp.net", 0}, {1, "lid", 0}, {7, "s.whatsapp.net", 7},
                        {128, "hosted", 0},       {129, "hosted.lid", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.agent});
    auto node = Unmarshal(Bytes(B({248, 2, 25, 247, c.agent, 5, 255, 0x81, 0x2F})));
    ASSERT_TRUE(node.ok()) << node.error().Message();
    const JID* j = node->Content.Get<JID>();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->Server, c.server);
    EXPECT_EQ(j->RawAgent, c.raw_agent);
    EXPECT_EQ(j->Device, 5);
    EXPECT_EQ(j->User, "2");
  }
}

TEST(DecodeTest, ValueForms) {
  // Byte strings are text in attributes and tags, bytes in content.
  auto node = Unmarshal(Bytes(B({248, 4, 252, 2, 'h', 'i', 8, 252, 1, 'x', 252, 1, 'y'})));
  ASSERT_TRUE(node.ok()) << node.error().Message();
  EXPECT_EQ(node->Tag, "hi");
  EXPECT_EQ(*node->Attrs.Find("id"), Value("x"));
  EXPECT_TRUE(node->Content.Is<Bytes>());

  // A filler nibble inside a packed string is a zero character; an odd count drops the last.
  node = Unmarshal(Bytes(B({248, 2, 25, 255, 2, 0x1F, 0x23})));
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node->Content.Get<Text>(), std::string("1\0" "23", 4));
  node = Unmarshal(Bytes(B({248, 2, 25, 251, 0x82, 0xAB, 0xCD})));
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node->Content.Get<Text>(), "ABC");

  // An odd list size means no content; an absent value is kept as absent.
  node = Unmarshal(Bytes(B({248, 3, 25, 8, 0})));
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->Content.IsAbsent());
  ASSERT_NE(node->Attrs.Find("id"), nullptr);
  EXPECT_TRUE(node->Attrs.Find("id")->IsAbsent());

  // A JID pair without user.
  node = Unmarshal(Bytes(B({248, 2, 25, 250, 0, 28})));
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node->Content.Get<JID>(), NewJID("", "g.us"));
}

// ---- Decoder errors.

TEST(DecodeTest, Errors) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"unknown list tag", B({5}), "readListSize with unknown tag 5 at position 1"},
      {"truncated list size", B({248}), "EOF"},
      {"truncated list16 size", B({249, 0}), "EOF"},
      {"list size 0", B({248, 0}), "invalid node"},
      {"empty list tag", B({0}), "invalid node"},
      {"absent tag", B({248, 1, 0}), "invalid node"},
      {"empty tag", B({248, 1, 255, 0}), "invalid node"},
      {"address as tag", B({248, 1, 250, 0, 3}), "invalid node"},
      {"list as tag", B({248, 1, 248, 1, 248, 1, 25}), "invalid node"},
      {"missing tag", B({248, 1}), "EOF"},
      {"address as key", B({248, 3, 25, 250, 0, 3, 25}),
       "non-string key at position 6 (types.JID): s.whatsapp.net"},
      {"absent key", B({248, 3, 25, 0, 25}), "non-string key at position 4 (<nil>): <nil>"},
      {"missing attribute value", B({248, 3, 25, 8}), "EOF"},
      {"missing content", B({248, 2, 25}), "EOF"},
      {"invalid token 240", B({248, 1, 240}), "invalid token with tag 240 at position 3"},
      {"invalid token 244", B({248, 2, 25, 244}), "invalid token with tag 244 at position 4"},
      {"leftover byte", B({248, 1, 25, 25}), "1 leftover bytes after decoding"},
      {"leftover bytes", B({248, 1, 25, 1, 2, 3}), "3 leftover bytes after decoding"},
      {"bad nibble 12", B({248, 2, 25, 255, 1, 0xC0}), "unpackNibble with value 12"},
      {"bad nibble 14 in low half", B({248, 2, 25, 255, 1, 0x1E}), "unpackNibble with value 14"},
      {"truncated packed count", B({248, 2, 25, 255}), "EOF"},
      {"truncated packed data", B({248, 2, 25, 255, 2, 0x12}), "EOF"},
      {"truncated double-byte token", B({248, 2, 25, 236}), "EOF"},
      {"binary8 longer than input", B({248, 2, 25, 252, 5, 'a'}), "EOF"},
      {"truncated binary20 length", B({248, 2, 25, 253, 0}), "EOF"},
      {"binary20 longer than input", B({248, 2, 25, 253, 0x0F, 0xFF, 0xFF, 1}), "EOF"},
      {"binary32 of 4 GiB", B({248, 2, 25, 254, 0xFF, 0xFF, 0xFF, 0xFF}), "EOF"},
      {"list of 65535 nodes in a short input", B({248, 2, 25, 249, 0xFF, 0xFF, 248, 1, 25}), "EOF"},
      {"truncated device address", B({248, 2, 25, 247, 0}), "EOF"},
      {"device address without user", B({248, 2, 25, 247, 0, 3, 0}), "invalid JID type"},
      {"device address with address user", B({248, 2, 25, 247, 0, 3, 250, 0, 3}), "invalid JID type"},
      {"pair with absent server", B({248, 2, 25, 250, 0, 0}), "invalid JID type"},
      {"pair with address user", B({248, 2, 25, 250, 250, 0, 3, 3}), "invalid JID type"},
      {"pair with list user", B({248, 2, 25, 250, 248, 1, 248, 1, 25, 3}), "invalid JID type"},
      {"messenger address on another server", B({248, 2, 25, 246, 255, 1, 0x12, 0, 1, 3}),
       "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\""},
      {"messenger address with absent server", B({248, 2, 25, 246, 255, 1, 0x12, 0, 1, 0}),
       "invalid JID type"},
      {"truncated messenger device", B({248, 2, 25, 246, 255, 1, 0x12, 0}), "EOF"},
      {"interop address on another server",
       B({248, 2, 25, 245, 255, 1, 0x12, 0, 1, 0, 2, 204}),
       "invalid JID type: expected \"interop\", got \"msgr\""},
      {"truncated interop integrator", B({248, 2, 25, 245, 255, 1, 0x12, 0, 1, 0}), "EOF"},
      {"child list with a bad child", B({248, 2, 25, 248, 1, 248, 0}), "invalid node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node out{"untouched", {}, {}};
    base::Error err = Unmarshal(Bytes(c.input), &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    if (c.error.find("leftover") == std::string::npos) {
      EXPECT_EQ(out.Tag, "untouched");
    }
  }
}

TEST(DecodeTest, ErrorValuesMatch) {
  EXPECT_TRUE(base::Is(Unmarshal(Bytes(B({248, 1}))).error(), ErrEOF));
  EXPECT_TRUE(base::Is(Unmarshal(Bytes(B({248, 0}))).error(), ErrInvalidNode));
  EXPECT_TRUE(base::Is(Unmarshal(Bytes(B({248, 1, 241}))).error(), ErrInvalidToken));
  EXPECT_TRUE(base::Is(Unmarshal(Bytes(B({248, 3, 25, 0, 25}))).error(), ErrNonStringKey));
  EXPECT_TRUE(
      base::Is(Unmarshal(Bytes(B({248, 2, 25, 246, 255, 1, 0x12, 0, 1, 3}))).error(), ErrInvalidJIDType));
}

TEST(DecodeTest, LeftoverBytesStillGiveTheNode) {
  Node out;
  base::Error err = Unmarshal(Bytes(B({248, 3, 25, 8, 252, 1, 'x', 0, 0})), &out);
  EXPECT_EQ(err.Message(), "2 leftover bytes after decoding");
  EXPECT_EQ(out, (Node{"iq", {{"id", "x"}}, {}}));
  EXPECT_FALSE(Unmarshal(Bytes(B({248, 1, 25, 25}))).ok());
}

TEST(DecodeTest, DeepNestingIsAnErrorNotACrash) {
  std::string lists;
  for (int i = 0; i < 100000; i++) lists += B({248, 2, 25, 248, 1});
  EXPECT_THAT(Unmarshal(Bytes(lists)).error().Message(),
              testing::StartsWith("values nested deeper than 256 at position "));

  std::string pairs = B({248, 2, 25}) + std::string(100000, static_cast<char>(250));
  EXPECT_THAT(Unmarshal(Bytes(pairs)).error().Message(),
              testing::StartsWith("values nested deeper than 256 at position "));

  // Just inside the bound decodes.
  std::string ok;
  for (int i = 0; i < 200; i++) ok += B({248, 2, 25, 248, 1});
  ok += B({248, 1, 25});
  EXPECT_TRUE(Unmarshal(Bytes(ok)).ok()) << Unmarshal(Bytes(ok)).error().Message();
}

TEST(DecodeTest, EveryTruncationOfAStanzaIsEOF) {
  Node n{"message",
         {{"id", "ABCD"}, {"from", NewADJID("5511999887766", 1, 3)}, {"t", "1700000000"}},
         Nodes{Node{"enc", {{"v", "2"}, {"type", "msg"}}, Bytes(std::string(40, 'q'))},
               Node{"device-identity", {}, Bytes(std::string(300, 'r'))},
               Node{"x", {{"to", WithDevice(NewJID("1", "msgr"), 2)}}, {}}}};
  std::string full = Encode(n);
  for (size_t len = 0; len < full.size(); len++) {
    base::Error err = Unmarshal(Bytes(full.substr(0, len))).error();
    EXPECT_TRUE(base::Is(err, ErrEOF)) << "prefix " << len << ": " << err.Message();
  }
}

TEST(DecodeTest, FlippedBytesNeverCrash) {
  Node n{"iq",
         {{"id", "1"}, {"to", types::ServerJID}, {"type", "result"}},
         Nodes{Node{"list", {}, Nodes{Node{"user", {{"jid", NewADJID("123", 1, 2)}}, "abc"}}}}};
  std::string full = Encode(n);
  const int kValues[] = {0, 1, 127, 128, 236, 240, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255};
  for (size_t i = 0; i < full.size(); i++) {
    for (int v : kValues) {
      std::string mutated = full;
      mutated[i] = static_cast<char>(v);
      auto node = Unmarshal(Bytes(mutated));
      if (node.ok()) {
        EXPECT_TRUE(Marshal(*node).ok());
      }
    }
  }
}

// ---- Unpack.

std::string Compress(std::string_view data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 1),
            Z_OK);
  out.resize(len);
  return out;
}

TEST(UnpackTest, Flags) {
  std::string body = Encode(Node{"iq", {{"id", "1"}}, {}});
  struct Case {
    std::string name;
    std::string frame;
  };
  const Case cases[] = {
      {"plain", B({0}) + body},
      {"other flag bits are ignored", B({0x01 | 0x04 | 0x80}) + body},
      {"compressed", B({2}) + Compress(body)},
      {"compressed with other bits", B({2 | 0x08}) + Compress(body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Unpack(Bytes(c.frame));
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->view(), body);
  }
  auto empty_body = Unpack(Bytes(B({0})));
  ASSERT_TRUE(empty_body.ok());
  EXPECT_TRUE(empty_body->empty());
}

TEST(UnpackTest, Errors) {
  std::string z = Compress("some stanza bytes that compress");
  std::string bad_sum = z;
  bad_sum.back() ^= 1;
  std::string corrupt = z;
  corrupt[2] = static_cast<char>(0xFF);  // reserved block type
  struct Case {
    std::string name;
    std::string frame;
    std::string error;
  };
  const Case cases[] = {
      {"empty frame", "", "frame is empty"},
      {"no zlib header", B({2}), "failed to create zlib reader: unexpected EOF"},
      {"bad zlib header", B({2, 0x78, 0x00}) + z.substr(2), "failed to create zlib reader: zlib: invalid header"},
      {"preset dictionary", B({2, 0x78, 0xBB}), "failed to create zlib reader: zlib: invalid dictionary"},
      {"truncated stream", B({2}) + z.substr(0, z.size() - 6), "unexpected EOF"},
      {"bad checksum", B({2}) + bad_sum, "zlib: invalid checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Unpack(Bytes(c.frame));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }
  auto out = Unpack(Bytes(B({2}) + corrupt));
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Message(), testing::StartsWith("flate: corrupt input"));
}

TEST(UnpackTest, InflatedSizeIsBounded) {
  std::string bomb = Compress(std::string(MaxUnpackedSize + 1, '\0'));
  auto out = Unpack(Bytes(B({2}) + bomb));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "decompressed frame is larger than 67108864 bytes");

  std::string fits = Compress(std::string(MaxUnpackedSize, '\0'));
  out = Unpack(Bytes(B({2}) + fits));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->size(), MaxUnpackedSize);
}

TEST(DecodeTest, NodesAndAttributesSpendTheBudget) {
  // 1 root + 2 attributes + 3 children + 3 attributes of theirs + 1 grandchild = 10.
  const std::string body = Encode(Node{
      "iq",
      {{"id", "1"}, {"type", "get"}},
      Nodes{Node{"a", {{"v", "1"}}, {}}, Node{"b", {{"v", "2"}}, {}},
            Node{"c", {{"v", "3"}}, Nodes{Node{"d", {}, {}}}}}});
  struct Case {
    size_t budget;
    bool ok;
  };
  const Case cases[] = {{MaxStanzaNodes, true}, {10, true}, {9, false}, {3, false}, {1, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    auto node = Unmarshal(Bytes(body), c.budget);
    if (c.ok) {
      ASSERT_TRUE(node.ok()) << node.error().Message();
      EXPECT_EQ(Encode(*node), body);
      continue;
    }
    ASSERT_FALSE(node.ok());
    EXPECT_TRUE(base::Is(node.error(), ErrTooManyNodes));
    EXPECT_THAT(node.error().Message(),
                testing::StartsWith(fmt::format("too many nodes in stanza: more than {} at position ", c.budget)));
  }
}

TEST(DecodeTest, SmallCompressedFrameCannotUnfoldIntoMillionsOfNodes) {
  // 65535 children of 16 leaves each: 1.1 million nodes from 3.4 MB that compress to a few KB.
  const std::string leaf = B({248, 1, 25});
  std::string child = B({248, 2, 25, 248, 16});
  for (int i = 0; i < 16; i++) child += leaf;
  std::string body = B({248, 2, 25, 249, 0xFF, 0xFF});
  body.reserve(body.size() + 65535 * child.size());
  for (int i = 0; i < 65535; i++) body += child;
  const std::string frame = B({2}) + Compress(body);
  ASSERT_LT(frame.size(), size_t{64 << 10});

  auto unpacked = Unpack(Bytes(frame));
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().Message();
  auto node = Unmarshal(*unpacked);
  ASSERT_FALSE(node.ok());
  EXPECT_TRUE(base::Is(node.error(), ErrTooManyNodes));
  EXPECT_THAT(node.error().Message(), testing::StartsWith("too many nodes in stanza: more than 1000000 at position "));

  // The same shape within the budget decodes.
  const std::string fits = B({248, 2, 25, 249, 0xFF, 0xFF}) + [&] {
    std::string children;
    for (int i = 0; i < 65535; i++) children += B({248, 1, 25});
    return children;
  }();
  auto small = Unmarshal(Bytes(fits));
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(small->GetChildren().size(), 65535u);
}

}  // namespace
}  // namespace orvane::binary
