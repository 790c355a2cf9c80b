#include "orvane/binary/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "orvane/binary/attrs.hpp"
#include "orvane/binary/codec.hpp"
#include "orvane/binary/json.hpp"
#include "orvane/binary/token/token.hpp"
#include "orvane/util/base/chan.hpp"

namespace orvane::binary {

namespace {

using types::JID;
using types::NewADJID;
using types::NewJID;

// ---- Navigation

class NavigationTest : public testing::Test {
 protected:
  Node tree{"iq",
            {{"id", "root"}},
            Nodes{Node{"list", {{"id", "first-list"}},
                       Nodes{Node{"item", {{"id", "a"}}, {}}, Node{"other", {}, {}},
                             Node{"item", {{"id", "b"}}, {}}}},
                  Node{"list", {{"id", "second-list"}}, Nodes{Node{"deep", {{"id", "d"}}, {}}}},
                  Node{"error", {{"code", "500"}}, "boom"}}};
};

TEST_F(NavigationTest, Children) {
  EXPECT_EQ(tree.GetChildren().size(), 3u);
  EXPECT_TRUE((Node{"x", {}, "text"}.GetChildren().empty()));
  EXPECT_TRUE((Node{"x", {}, {}}.GetChildren().empty()));

  auto lists = tree.GetChildrenByTag("list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(*lists[0].Attrs.Find("id"), Value("first-list"));
  EXPECT_EQ(*lists[1].Attrs.Find("id"), Value("second-list"));
  auto items = lists[0].GetChildrenByTag("item");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[1].Attrs.Find("id"), Value("b"));
  EXPECT_TRUE(tree.GetChildrenByTag("nothing").empty());
}

TEST_F(NavigationTest, OptionalChildTakesFirstMatchAndReportsDeepestNode) {
  struct Case {
    std::vector<std::string_view> path;
    bool ok;
    std::string id;  // id attribute of the node returned
  };
  const Case cases[] = {
      {{}, true, "root"},
      {{"list"}, true, "first-list"},
      {{"list", "item"}, true, "a"},
      // The first "list" has no "deep": the walk does not try the second one.
      {{"list", "deep"}, false, "first-list"},
      {{"missing"}, false, "root"},
      {{"list", "item", "below"}, false, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    auto [node, ok] = c.path.size() == 0   ? tree.GetOptionalChildByTag()
                      : c.path.size() == 1 ? tree.GetOptionalChildByTag(c.path[0])
                      : c.path.size() == 2 ? tree.GetOptionalChildByTag(c.path[0], c.path[1])
                                           : tree.GetOptionalChildByTag(c.path[0], c.path[1], c.path[2]);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(*node.Attrs.Find("id"), Value(c.id));
  }
}

TEST_F(NavigationTest, MissingChildReadsParentAttributes) {
  // Callers that read a child's attribute without checking get the parent's, which the stream
  // error handling relies on.
  const Node& conflict = tree.GetChildByTag("conflict");
  EXPECT_EQ(&conflict, &tree);
  EXPECT_EQ(conflict.AttrGetter().OptionalString("id"), "root");
  EXPECT_EQ(tree.GetChildByTag("error").AttrGetter().OptionalString("code"), "500");
  // From a temporary, the result is a copy.
  Node copy = Node(tree).GetChildByTag("list", "item");
  EXPECT_EQ(*copy.Attrs.Find("id"), Value("a"));
}

// ---- Texts

TEST(TextTest, KnowsItsDictionaryPlaceInEveryForm) {
  struct Case {
    std::string text;
    bool word;
  };
  const Case cases[] = {
      {"", false},
      {"iq", true},                       // single-byte word
      {"urn:xmpp:whatsapp:push", true},  // single-byte word past the inline size
      {"1372", true},                     // double-byte word that could be packed
      {"short", false},                   // inline
      {"exactly-16-bytes", false},        // inline, full
      {"seventeen-bytes-x", false},       // heap
      {std::string("nul\0inside", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Text t(c.text);
    EXPECT_EQ(t.view(), c.text);
    EXPECT_EQ(t.Code(), token::TokenCode(c.text));
    EXPECT_EQ(t.Code() >= 0, c.word);
    // A word is the dictionary's own bytes, not a copy.
    if (c.word) EXPECT_EQ(t.data(), token::Word(t.Code()).data());

    // Copies, moves and assignments between every pair of forms keep text and code.
    for (const auto& other : cases) {
      Text target(other.text);
      target = t;
      EXPECT_EQ(target, t);
      EXPECT_EQ(target.Code(), t.Code());
      Text moved(t);
      Text into(other.text);
      into = std::move(moved);
      EXPECT_EQ(into.view(), c.text);
      EXPECT_EQ(into.Code(), t.Code());
      EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
      EXPECT_EQ(moved.Code(), -1);
    }
    Text self(c.text);
    Text& alias = self;
    self = alias;
    self = std::move(alias);
    EXPECT_EQ(self.view(), c.text);
    if (!c.word) {
      // The decoder's assignment may be handed this text's own bytes.
      self.AssignNonWord(self.view());
      EXPECT_EQ(self.view(), c.text);
    }
  }
}

TEST(TextTest, DecodedTextsCarryTheirCodes) {
  // A peer may write a dictionary word as a byte string or packed; decoding finds the word, so
  // re-encoding writes the token.
  struct Case {
    std::string name;
    std::string wire;  // a node with one attribute x=<value>, without the flag byte
    std::string value;
    std::string reencoded;
  };
  const std::string head = "\xf8\x03\x19";  // list of 3, tag "iq"
  const std::string key = "\x0c";             // "jid", as the key
  const Case cases[] = {
      {"word as byte string", head + key + "\xfc\x02iq", "iq", head + key + "\x19"},
      {"word packed", head + key + "\xff\x81\x0f", "0", head + key + "\x2d"},
      {"long packed text", head + key + std::string("\xff\x05\x17\x00\x00\x00\x00", 7),
       "1700000000", head + key + std::string("\xff\x05\x17\x00\x00\x00\x00", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = Unmarshal(Bytes::Copy(c.wire));
    ASSERT_TRUE(node.ok()) << node.error().Message();
    const Text* v = node->Attrs.Find("jid")->Get<Text>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->view(), c.value);
    EXPECT_EQ(v->Code(), token::TokenCode(c.value));
    auto out = Marshal(*node);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->substr(1), c.reencoded);
  }
}

// ---- Tree storage

TEST(TreeStorageTest, TreesMoveBetweenThreads) {
  // Lists and boxed addresses come from a per-thread pool; a tree built on one thread is freed
  // on another, while both keep building.
  auto build = [](int i) {
    Nodes users;
    for (int u = 0; u < 20; u++) {
      Nodes devices;
      for (int d = 0; d <= u % 6; d++) devices.push_back(Node{"device", {{"id", std::to_string(d)}}});
      users.push_back(Node{"user", {{"jid", NewJID(std::to_string(1000 + u + i), "s.whatsapp.net")}},
                           Nodes{Node{"device-list", {}, std::move(devices)}}});
    }
    return Node{"list", {}, std::move(users)};
  };
  base::Chan<Node> handoff(8);
  auto ctx = base::Context::Background();
  std::thread consumer([&] {
    size_t seen = 0;
    while (auto n = handoff.Recv(ctx)) {
      seen += n->GetChildren().size();
      Node local = build(-1);
      EXPECT_EQ(local.GetChildren().size(), 20u);
    }
    EXPECT_EQ(seen, 200 * 20u);
  });
  for (int i = 0; i < 200; i++) {
    Node tree = build(i);
    auto bytes = Marshal(tree);
    ASSERT_TRUE(bytes.ok());
    auto decoded = Unmarshal(Bytes(std::move(*bytes)).Slice(1));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, tree);
    ASSERT_FALSE(handoff.Send(ctx, std::move(*decoded)));
  }
  handoff.Close();
  consumer.join();
}

TEST(TreeStorageTest, ThePoolKeepsAtMostItsBudget) {
  {
    Nodes many;
    for (int i = 0; i < 20000; i++) many.push_back(Node{"item", {}, Nodes{Node{"a"}, Node{"b"}}});
  }
  EXPECT_LE(detail::PoolHeldBytes(), size_t{512} << 10);
}

// ---- Attribute map

TEST(AttrMapTest, MapOperations) {
  AttrMap m{{"a", "1"}, {"b", 2}, {"a", "3"}};  // a repeated key keeps the last value
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.Find("a"), Value("3"));
  m["c"] = true;
  m.Set("b", "two");
  EXPECT_EQ(*m.Find("b"), Value("two"));
  EXPECT_TRUE(m.Contains("c"));
  EXPECT_TRUE(m.Erase("a"));
  EXPECT_FALSE(m.Erase("a"));
  EXPECT_EQ(m.Find("a"), nullptr);
  // Equality ignores order.
  EXPECT_EQ(m, (AttrMap{{"c", true}, {"b", "two"}}));
  EXPECT_NE(m, (AttrMap{{"c", false}, {"b", "two"}}));
  EXPECT_NE(m, (AttrMap{{"c", true}}));
}

// The first entries are stored inside the map and later ones on the heap; every operation must
// keep entries, order and values intact on both sides of that boundary.
TEST(AttrMapTest, CopyMoveAndEraseAtEverySize) {
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 9u}) {
    SCOPED_TRACE(n);
    AttrMap m;
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; i++) {
      keys.push_back("key-" + std::to_string(i) + std::string(20, 'x'));  // not in-place strings
      m.AppendUnchecked(keys.back(), Value(Nodes{Node{"child", {{"i", i}}, {}}}));
    }
    auto check = [&](const AttrMap& got, size_t skip) {
      std::vector<std::string> want;
      for (size_t i = 0; i < n; i++) {
        if (i != skip) want.push_back(keys[i]);
      }
      std::vector<std::string> seen;
      for (const auto& [k, v] : got) {
        seen.push_back(k.str());
        const Nodes* kids = v.Get<Nodes>();
        ASSERT_NE(kids, nullptr);
        ASSERT_EQ(kids->size(), 1u);
        EXPECT_EQ(keys[*kids->front().Attrs.Find("i")->Get<uint64_t>()], k);
      }
      EXPECT_EQ(seen, want);
    };
    check(m, n);

    AttrMap copy(m);
    check(copy, n);
    check(m, n);
    EXPECT_EQ(copy, m);

    AttrMap moved(std::move(copy));
    check(moved, n);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
    copy.Set("reused", "yes");  // and usable
    EXPECT_EQ(copy.size(), 1u);

    AttrMap assigned{{"old", "value"}, {"b", 1}, {"c", 2}};
    assigned = moved;
    check(assigned, n);
    AttrMap move_assigned{{"old", "value"}};
    move_assigned = std::move(assigned);
    check(move_assigned, n);
    move_assigned = static_cast<const AttrMap&>(move_assigned);  // self-assignment keeps it
    check(move_assigned, n);

    if (n > 0) {
      size_t mid = n / 2;
      EXPECT_TRUE(move_assigned.Erase(keys[mid]));
      check(move_assigned, mid);
      EXPECT_FALSE(move_assigned.Erase(keys[mid]));
    }

    AttrMap big = m;
    big.reserve(20);
    check(big, n);
    AttrMap taken(std::move(big));
    check(taken, n);
    taken.Set("late", "entry");
    EXPECT_EQ(taken.size(), n + 1);
    EXPECT_EQ(*taken.Find("late"), Value("entry"));
  }
}

TEST(ValueTest, AddressesCopyDeeplyAndAMovedFromOneIsAbsent) {
  Value a(NewADJID("5511", 0, 3));
  Value b = a;
  ASSERT_NE(b.Get<JID>(), a.Get<JID>());
  b.Get<JID>()->User = "other";
  EXPECT_EQ(a.Get<JID>()->User, "5511");
  EXPECT_FALSE(a == b);

  Value moved = std::move(a);
  EXPECT_EQ(moved.Get<JID>()->User, "5511");
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_TRUE(a.IsAbsent());
  EXPECT_EQ(a.Get<JID>(), nullptr);
  EXPECT_EQ(TypeName(a), "<nil>");
  Node n{"iq", {{"to", std::move(a)}}};
  EXPECT_EQ(Marshal(n).value(), Marshal(Node{"iq", {}}).value());
}

TEST(ValueTest, IntegerTypesMapToSignedAndUnsigned) {
  EXPECT_TRUE(Value(int32_t{-1}).Is<int64_t>());
  EXPECT_TRUE(Value(int64_t{1}).Is<int64_t>());
  EXPECT_TRUE(Value(uint32_t{1}).Is<uint64_t>());
  EXPECT_TRUE(Value(uint64_t{1}).Is<uint64_t>());
  EXPECT_TRUE(Value(true).Is<bool>());
  EXPECT_TRUE(Value("x").Is<Text>());
  EXPECT_NE(Value("1"), Value(1));
}

// ---- Attribute reader

TEST(AttrUtilityTest, ReadsTypedValues) {
  AttrMap attrs{{"s", "text"},
                {"jid", NewADJID("1", 1, 2)},
                {"i", "-42"},
                {"u", "18446744073709551615"},
                {"b", "True"},
                {"t", "1700000000"},
                {"ms", "1700000000123"},
                {"zero", "0"},
                {"native", int64_t{7}},
                {"native_u", uint64_t{8}},
                {"native_b", false}};
  AttrUtility ag(attrs);
  EXPECT_EQ(ag.String("s"), "text");
  EXPECT_EQ(ag.JID("jid"), NewADJID("1", 1, 2));
  EXPECT_EQ(ag.Int("i"), -42);
  EXPECT_EQ(ag.Uint64("u"), 18446744073709551615u);
  EXPECT_TRUE(ag.Bool("b"));
  EXPECT_EQ(ag.UnixTime("t"), Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(ag.UnixMilli("ms"), Time(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(ag.UnixTime("zero"), Time{});
  EXPECT_EQ(ag.Int("native"), 7);
  EXPECT_EQ(ag.Uint64("native_u"), 8u);
  EXPECT_FALSE(ag.Bool("native_b"));
  EXPECT_EQ(ag.OptionalJID("jid"), NewADJID("1", 1, 2));
  EXPECT_EQ(ag.OptionalJID("missing"), std::nullopt);
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), JID{});
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_EQ(ag.OptionalUnixTime("missing"), Time{});
  EXPECT_TRUE(ag.OK()) << ag.Error().Message();
  EXPECT_FALSE(ag.Error());
}

TEST(AttrUtilityTest, BoolTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    AttrMap attrs{{"b", t}};
    AttrUtility ag(attrs);
    EXPECT_TRUE(ag.Bool("b")) << t;
    EXPECT_TRUE(ag.OK()) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    AttrMap attrs{{"b", t}};
    AttrUtility ag(attrs);
    EXPECT_FALSE(ag.Bool("b")) << t;
    EXPECT_TRUE(ag.OK()) << t;
  }
}

TEST(AttrUtilityTest, RecordsEachProblem) {
  AttrMap attrs{{"jid", NewJID("1", "g.us")},
                {"text", "hello"},
                {"big", "9223372036854775808"},
                {"neg", "-1"},
                {"yes", "yes"},
                {"bytes", Bytes(std::string("x"))}};
  struct Case {
    std::string name;
    std::function<bool(AttrUtility&)> read;  // returns the "found" flag
    std::string error;                        // empty: no error recorded
  };
  const Case cases[] = {
      {"missing required string", [](AttrUtility& a) { return a.GetString("x", true).second; },
       "didn't find required attribute 'x'"},
      {"missing optional string", [](AttrUtility& a) { return a.GetString("x", false).second; }, ""},
      {"missing required JID", [](AttrUtility& a) { return a.GetJID("x", true).second; },
       "didn't find required JID attribute 'x'"},
      {"missing required int", [](AttrUtility& a) { return a.GetInt64("x", true).second; },
       "didn't find required attribute 'x'"},
      {"JID read as string", [](AttrUtility& a) { return a.GetString("jid", false).second; },
       "expected attribute 'jid' to be string, but was types.JID"},
      {"bytes read as string", [](AttrUtility& a) { return a.GetString("bytes", false).second; },
       "expected attribute 'bytes' to be string, but was []uint8"},
      {"text read as JID", [](AttrUtility& a) { return a.GetJID("text", false).second; },
       "expected attribute 'text' to be JID, but was string"},
      {"optional JID of wrong type",
       [](AttrUtility& a) { return a.OptionalJID("text").has_value(); },
       "expected attribute 'text' to be JID, but was string"},
      {"int syntax", [](AttrUtility& a) { return a.GetInt64("text", false).second; },
       "failed to parse int in attribute 'text': strconv.ParseInt: parsing \"hello\": invalid syntax"},
      {"int range", [](AttrUtility& a) { return a.GetInt64("big", true).second; },
       "failed to parse int in attribute 'big': strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"uint sign", [](AttrUtility& a) { return a.GetUint64("neg", true).second; },
       "failed to parse uint in attribute 'neg': strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"bool syntax", [](AttrUtility& a) { return a.GetBool("yes", false).second; },
       "failed to parse bool in attribute 'yes': strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"time syntax", [](AttrUtility& a) { return a.GetUnixTime("text", false).second; },
       "failed to parse int in attribute 'text': strconv.ParseInt: parsing \"hello\": invalid syntax"},
      {"int of JID", [](AttrUtility& a) { return a.GetInt64("jid", true).second; },
       "expected attribute 'jid' to be string, but was types.JID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttrUtility ag(attrs);
    EXPECT_FALSE(c.read(ag));
    if (c.error.empty()) {
      EXPECT_TRUE(ag.OK());
    } else {
      ASSERT_EQ(ag.Errors.size(), 1u);
      EXPECT_EQ(ag.Errors[0].Message(), c.error);
    }
  }
}

TEST(AttrUtilityTest, ErrorListCollectsInOrder) {
  AttrMap attrs{{"n", "x"}};
  AttrUtility ag(attrs);
  ag.String("a");
  ag.Int("n");
  ag.JID("b");
  EXPECT_FALSE(ag.OK());
  base::Error err = ag.Error();
  EXPECT_EQ(err.Message(),
            "[didn't find required attribute 'a' failed to parse int in attribute 'n': "
            "strconv.ParseInt: parsing \"x\": invalid syntax didn't find required JID attribute "
            "'b']");
  const ErrorList* list = base::As<ErrorList>(err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Errors().size(), 3u);
  EXPECT_TRUE(base::Is(err, ag.Errors[1]));
}

TEST(AttrUtilityTest, TimesOutsideTheClockRangeSaturate) {
  AttrMap attrs{{"t", "9223372036854775807"}, {"n", "-9223372036854775808"}};
  AttrUtility ag(attrs);
  EXPECT_EQ(ag.UnixTime("t"), Time::max());
  EXPECT_EQ(ag.UnixMilli("n"), Time::min());
  EXPECT_TRUE(ag.OK());
}

// ---- XML rendering

class XMLTest : public testing::Test {
 protected:
  void TearDown() override { IndentXML = false; }
};

TEST_F(XMLTest, Forms) {
  struct Case {
    std::string name;
    Node node;
    bool indent;
    std::string want;
  };
  std::string long_hex_bytes(50, '\x01');
  const Case cases[] = {
      {"no attributes, no content", Node{"iq", {}, {}}, false, "<iq/>"},
      {"sorted attributes", Node{"iq", {{"type", "get"}, {"id", 7}, {"to", types::ServerJID}}, {}},
       false, "<iq id=\"7\" to=\"s.whatsapp.net\" type=\"get\"/>"},
      {"text content", Node{"body", {}, "hi"}, false, "<body>hi</body>"},
      {"printable bytes", Node{"body", {}, Bytes(std::string("hello world"))}, false,
       "<body>hello world</body>"},
      {"line breaks escaped", Node{"body", {}, Bytes(std::string("a\nb"))}, false,
       "<body>a\\nb</body>"},
      {"line breaks split when indenting", Node{"body", {}, Bytes(std::string("a\nb"))}, true,
       "<body>\n  a\n  b\n</body>"},
      {"text content line breaks", Node{"body", {}, "x\ny"}, false, "<body>x\\ny</body>"},
      {"binary as hex", Node{"enc", {}, Bytes(std::string("\x01\xab", 2))}, false,
       "<enc>01ab</enc>"},
      {"binary of 128 bytes still hex", Node{"enc", {}, Bytes(std::string(128, '\0'))}, false,
       "<enc>" + std::string(256, '0') + "</enc>"},
      {"long binary as a comment", Node{"enc", {}, Bytes(std::string(129, '\0'))}, false,
       "<enc><!-- 129 bytes --></enc>"},
      {"hex split in lines of 80 when indenting", Node{"enc", {}, Bytes(long_hex_bytes)}, true,
       "<enc>\n  " + [] {
         std::string h;
         for (int i = 0; i < 50; i++) h += "01";
         return h.substr(0, 80) + "\n  " + h.substr(80);
       }() + "\n</enc>"},
      {"short hex on one line when indenting", Node{"enc", {}, Bytes(std::string("\x02", 1))}, true,
       "<enc>02</enc>"},
      {"invalid UTF-8 is hex", Node{"enc", {}, Bytes(std::string("\xc3\x28", 2))}, false,
       "<enc>c328</enc>"},
      {"JID content", Node{"item", {}, NewADJID("1", 1, 2)}, false, "<item>1:2@lid</item>"},
      {"children inline", Node{"iq", {{"id", "1"}}, Nodes{Node{"a", {}, {}}, Node{"b", {}, "x"}}},
       false, "<iq id=\"1\"><a/><b>x</b></iq>"},
      {"children indented", Node{"iq", {{"id", "1"}}, Nodes{Node{"a", {}, {}}, Node{"b", {}, "x"}}},
       true, "<iq id=\"1\">\n  <a/>\n  <b>x</b>\n</iq>"},
      {"one child is not indented", Node{"iq", {}, Nodes{Node{"a", {}, {}}}}, true, "<iq><a/></iq>"},
      {"nested indentation",
       Node{"iq", {}, Nodes{Node{"l", {}, Nodes{Node{"a", {}, {}}, Node{"b", {}, {}}}}}}, true,
       "<iq>\n  <l>\n    <a/>\n    <b/>\n  </l>\n</iq>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndentXML = c.indent;
    EXPECT_EQ(c.node.String(), c.want);
  }
}

// ---- JSON form

TEST(JSONTest, ReadsNodes) {
  auto node = NodeFromJSON(R"({
    "tag": "iq",
    "ATTRS": {"id": "abc", "n": 5, "to": "s.whatsapp.net", "jid": "123:4@s.whatsapp.net",
              "lid": "5@lid", "g": "1-2@g.us", "ch": "9@newsletter", "st": "status@broadcast",
              "flag": true, "skip": null, "plain": "not a jid"},
    "Content": [{"Tag": "ping"}, {"Tag": "data", "Content": "AAEC/w=="}]
  })");
  ASSERT_TRUE(node.ok()) << node.error().Message();
  Node want{"iq",
            {{"id", "abc"},
             {"n", int64_t{5}},
             {"to", types::ServerJID},
             {"jid", NewADJID("123", 0, 4)},
             {"lid", "5@lid"},  // LID texts stay text
             {"g", NewJID("1-2", "g.us")},
             {"ch", NewJID("9", "newsletter")},
             {"st", types::StatusBroadcastJID},
             {"flag", true},
             {"skip", Value()},
             {"plain", "not a jid"}},
            Nodes{Node{"ping", {}, {}}, Node{"data", {}, Bytes(std::string("\x00\x01\x02\xff", 4))}}};
  EXPECT_EQ(*node, want);
}

TEST(JSONTest, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Tag": "iq", "Content": 5})", "node content must be an array of nodes or a base64 string"},
      {R"({"Tag": "iq", "Content": {"Tag": "x"}})",
       "node content must be an array of nodes or a base64 string"},
      {R"({"Tag": "iq", "Content": "not base64!"})", "illegal base64 data at input byte 8"},
      {R"({"Tag": "iq", "Content": "AAE"})", "illegal base64 data at input byte 0"},
      {R"({"Tag": "iq", "Content": [5]})", "node must be a JSON object, got number"},
      {R"({"Attrs": {}})", "node tag must be a string"},
      {R"({"Tag": "iq", "Attrs": {"n": 1.5}})", "attribute \"n\": number 1.5 is not an integer"},
      {R"({"Tag": "iq", "Attrs": {"o": {}}})", "attribute \"o\": unsupported JSON value type object"},
      {R"({"Tag": "iq", "Attrs": []})", "node attributes must be an object"},
      {R"({"Tag": )", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto node = NodeFromJSON(c.json);
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error().Message(), c.error);
  }
}

TEST(JSONTest, EncodesLikeTheEquivalentNode) {
  auto from_json = NodeFromJSON(R"({"Tag":"iq","Attrs":{"id":"1","to":"s.whatsapp.net","type":"get","xmlns":"w:p"},"Content":[{"Tag":"ping"}]})");
  ASSERT_TRUE(from_json.ok());
  Node built{"iq", {{"id", "1"}, {"to", types::ServerJID}, {"type", "get"}, {"xmlns", "w:p"}},
             Nodes{Node{"ping", {}, {}}}};
  // Attribute order differs between the two; the decoded forms must agree.
  auto a = Unmarshal(Unpack(Bytes(*Marshal(*from_json))).value());
  auto b = Unmarshal(Unpack(Bytes(*Marshal(built))).value());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace orvane::binary
