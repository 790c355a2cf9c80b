#include "dovrel/plugins/whatsapp/sidecar/records.hpp"

#include <gtest/gtest.h>

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

TEST(DecodeRequest, DropsWhatIsNotARequestWithAnId) {
  // Each of these must give no usable request: a decode error or id 0.
  const char* lines[] = {
      "",
      "   \r\n",
      "\n",
      "[1,2]",
      "\"status\"",
      "null",
      "{}",
      "{\"method\":\"status\"}",
      "{\"id\":0,\"method\":\"status\"}",
      "{\"id\":\"1\",\"method\":\"status\"}",
      "{\"id\":1.5,\"method\":\"status\"}",
      "{\"id\":1.0,\"method\":\"status\"}",
      "{\"id\":1e2,\"method\":\"status\"}",
      "{\"id\":9223372036854775808,\"method\":\"status\"}",
      "{\"id\":true,\"method\":\"status\"}",
      "{\"id\":1,\"method\":5}",
      "{\"id\":1,\"method\":\"status\"} x",
      "{\"id\":1,\"method\":\"status\"}{}",
      "{\"id\":1,\"method\":\"status\"",
      "\xEF\xBB\xBF{\"id\":1,\"method\":\"status\"}",
      "{'id':1}",
  };
  for (const char* line : lines) {
    auto r = DecodeRequest(line);
    EXPECT_TRUE(!r.ok() || r->ID == 0) << line;
  }
}

TEST(DecodeRequest, ReadsMembers) {
  struct Case {
    const char* line;
    int64_t id;
    const char* method;
    bool has_params;
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"status\"}\n", 7, "status", false},
      {"{\"id\":7,\"method\":\"status\"}\r\n", 7, "status", false},
      {"  {\"id\":-3,\"method\":\"status\"}  ", -3, "status", false},
      {"{\"id\":9223372036854775807,\"method\":\"x\"}", 9223372036854775807, "x", false},
      // Keys match without regard to case; the last duplicate wins; unknown keys are ignored.
      {"{\"ID\":2,\"Method\":\"status\",\"extra\":[1,{}]}", 2, "status", false},
      {"{\"id\":1,\"id\":4,\"method\":\"a\",\"METHOD\":\"b\"}", 4, "b", false},
      // null leaves a member as it was.
      {"{\"id\":5,\"method\":\"a\",\"method\":null}", 5, "a", false},
      {"{\"id\":5,\"method\":\"send\",\"params\":null}", 5, "send", true},
      {"{\"id\":5,\"method\":\"send\",\"PARAMS\":{}}", 5, "send", true},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().Message();
    EXPECT_EQ(r->ID, c.id) << c.line;
    EXPECT_EQ(r->Method, c.method) << c.line;
    EXPECT_EQ(r->Params.has_value(), c.has_params) << c.line;
  }
}

TEST(DecodeRequest, InvalidUTF8InStringsBecomesReplacementCharacter) {
  auto r = DecodeRequest("{\"id\":1,\"method\":\"st\xFFus\"}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Method, "st\xEF\xBF\xBDus");
}

TEST(DecodeParams, SendKeysMatchAnyCase) {
  auto req = DecodeRequest(R"({"id":1,"method":"send","params":{"CHAT":"123","Text":"hi","unknown":1}})");
  ASSERT_TRUE(req.ok());
  auto p = DecodeSendParams(req->Params, false);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Chat, "123");
  EXPECT_EQ(p->Text, "hi");
}

TEST(DecodeParams, AbsentNullAndWrongTypes) {
  // Absent params is the decoder's error; null gives an all-empty record.
  auto absent = DecodeSendParams(std::nullopt, false);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "unexpected end of JSON input");

  auto null_params = DecodeRequest(R"({"id":1,"method":"send","params":null})");
  auto p = DecodeSendParams(null_params->Params, false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Chat, "");
  EXPECT_EQ(p->Text, "");

  struct Case {
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {R"([1])", "json: cannot unmarshal array into value of type sendParams"},
      {R"("x")", "json: cannot unmarshal string into value of type sendParams"},
      {R"({"chat":5,"text":"x"})", "json: cannot unmarshal number 5 into field sendParams.Chat of type string"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.params);
    ASSERT_TRUE(v.ok());
    auto r = DecodeSendParams(*v, false);
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(DecodeParams, PerMethodKeys) {
  auto v = json::Parse(R"({"Id":"A1","text":"t","path":"/p","emoji":"👍"})");
  ASSERT_TRUE(v.ok());
  auto reply = DecodeReplyParams(*v, "reply");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->ID, "A1");
  EXPECT_EQ(reply->Text, "t");
  EXPECT_EQ(reply->Path, "");  // not a key of "reply"
  auto react = DecodeReplyParams(*v, "react");
  ASSERT_TRUE(react.ok());
  EXPECT_EQ(react->Emoji, "👍");
  EXPECT_EQ(react->Text, "");
  auto file = DecodeReplyParams(*v, "replyFile");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Path, "/p");

  // A key that "reply" does not know may hold anything.
  auto odd = json::Parse(R"({"id":"A1","text":"t","emoji":5})");
  EXPECT_TRUE(DecodeReplyParams(*odd, "reply").ok());
  EXPECT_FALSE(DecodeReplyParams(*odd, "react").ok());
}

TEST(DecodeParams, MessagesQuery) {
  auto q = DecodeMessagesQuery(std::nullopt);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Limit, 0);

  auto v = json::Parse(R"({"chat":"fam","since":"2h","limit":-5})");
  q = DecodeMessagesQuery(*v);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Chat, "fam");
  EXPECT_EQ(q->Since, "2h");
  EXPECT_EQ(q->Limit, -5);

  for (const char* bad : {R"({"limit":"10"})", R"({"limit":10.5})", R"({"limit":1e3})", R"({"since":2})"}) {
    EXPECT_FALSE(DecodeMessagesQuery(*json::Parse(bad)).ok()) << bad;
  }
}

TEST(JSONOutput, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"ünï€😀", "\"ünï€😀\""},
      // Each byte that is not valid UTF-8 becomes one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONOutput, RecordsKeepOrderAndOmitEmpty) {
  Status s;
  s.Available = true;
  EXPECT_EQ(ToJSON(s), R"({"available":true,"paired":false,"connected":false,"loggedIn":false,"pairing":false})");
  s.QRCode = "2@x";
  s.JID = "1@s.whatsapp.net";
  s.PushName = "Me";
  s.Error = "e";
  EXPECT_EQ(ToJSON(s),
            R"({"available":true,"paired":false,"connected":false,"loggedIn":false,"pairing":false,)"
            R"("qrCode":"2@x","jid":"1@s.whatsapp.net","pushName":"Me","error":"e"})");

  Message m;
  EXPECT_EQ(ToJSON(m),
            R"({"id":"","chatId":"","chatName":"","senderId":"","senderName":"","text":"","ts":"",)"
            R"("fromMe":false,"isGroup":false})");
  m.ID = "ID1";
  m.Attachments = {{"/a", "", "", 0}, {"/b", "image/png", "b.png", 12}};
  m.Quoted = Quoted{"Q1", "", "", "", false};
  EXPECT_EQ(ToJSON(m),
            R"({"id":"ID1","chatId":"","chatName":"","senderId":"","senderName":"","text":"","ts":"",)"
            R"("fromMe":false,"isGroup":false,"attachments":[{"path":"/a"},)"
            R"({"path":"/b","mime":"image/png","name":"b.png","bytes":12}],)"
            R"("quoted":{"id":"Q1","senderId":"","hasMedia":false}})");

  EXPECT_EQ(ToJSON(std::vector<Message>{}), "null");
}

TEST(JSONOutput, StoredFormsRoundTrip) {
  std::vector<Attachment> list = {{"/m/<x>.jpg", "image/jpeg", "x&y.jpg", 1 << 20}, {"/m/b", "", "", 0}};
  auto back = DecodeAttachments(ToJSON(list));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, list);
  Quoted q{"ID", "1@s.whatsapp.net", "Ann", "hi <there>", true};
  auto qb = DecodeQuoted(ToJSON(q));
  ASSERT_TRUE(qb.ok());
  EXPECT_EQ(*qb, q);
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
