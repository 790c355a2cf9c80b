#include "dovrel/plugins/whatsapp/sidecar/records.hpp"

#include <fmt/format.h>

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

using orvane::base::NewError;

// Writes the members of one object; `first` tracks the comma.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter& Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, k);
    out_ += ':';
    return *this;
  }
  void String(std::string_view k, std::string_view v) {
    Key(k);
    json::AppendString(out_, v);
  }
  void StringOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) String(k, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

Result<json::Value> RequiredParams(const std::optional<json::Value>& params) {
  // An absent member decodes like an empty text would.
  if (!params) return NewError("unexpected end of JSON input");
  return *params;
}

}  // namespace

Result<Request> DecodeRequest(std::string_view line) {
  ORV_TRY(json::Value v, json::Parse(line));
  Request r;
  json::Fields f("request");
  f.Int("id", &r.ID).String("method", &r.Method);
  ORV_CHECK(f.Decode(v));
  // Params is kept raw, and a null params is still present, so it is picked out by hand; the last
  // of duplicate keys wins as for the other members.
  if (v.kind == json::Value::Kind::kObject) {
    for (const auto& [key, value] : v.members) {
      if (key.size() != 6) continue;
      std::string lower = key;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
      if (lower == "params") r.Params = value;
    }
  }
  return r;
}

Result<SendParams> DecodeSendParams(const std::optional<json::Value>& params, bool with_path) {
  ORV_TRY(json::Value v, RequiredParams(params));
  SendParams p;
  json::Fields f(with_path ? "sendFileParams" : "sendParams");
  f.String("Chat", &p.Chat);
  if (with_path) f.String("Path", &p.Path);
  f.String("Text", &p.Text);
  ORV_CHECK(f.Decode(v));
  return p;
}

Result<ReplyParams> DecodeReplyParams(const std::optional<json::Value>& params, std::string_view method) {
  ORV_TRY(json::Value v, RequiredParams(params));
  ReplyParams p;
  json::Fields f(std::string(method) + "Params");
  f.String("id", &p.ID);
  if (method == "replyFile") f.String("path", &p.Path);
  if (method == "reply" || method == "replyFile") f.String("text", &p.Text);
  if (method == "react") f.String("emoji", &p.Emoji);
  ORV_CHECK(f.Decode(v));
  return p;
}

Result<MessagesQuery> DecodeMessagesQuery(const std::optional<json::Value>& params) {
  MessagesQuery q;
  if (!params) return q;
  json::Fields f("MessagesQuery");
  f.String("chat", &q.Chat).String("since", &q.Since).Int("limit", &q.Limit);
  ORV_CHECK(f.Decode(*params));
  return q;
}

namespace {

Error DecodeAttachment(const json::Value& v, Attachment& a) {
  json::Fields f("Attachment");
  f.String("path", &a.Path).String("mime", &a.Mime).String("name", &a.Name).Int("bytes", &a.Bytes);
  return f.Decode(v);
}

Error DecodeQuotedValue(const json::Value& v, Quoted& q) {
  json::Fields f("Quoted");
  f.String("id", &q.ID)
      .String("senderId", &q.SenderID)
      .String("senderName", &q.SenderName)
      .String("text", &q.Text)
      .Bool("hasMedia", &q.HasMedia);
  return f.Decode(v);
}

}  // namespace

Result<std::vector<Attachment>> DecodeAttachments(std::string_view text) {
  ORV_TRY(json::Value v, json::Parse(text));
  std::vector<Attachment> list;
  if (v.kind == json::Value::Kind::kNull) return list;
  if (v.kind != json::Value::Kind::kArray) {
    return NewError(fmt::format("json: cannot unmarshal {} into value of type []Attachment", v.KindName()));
  }
  Error first;
  for (const auto& item : v.items) {
    Attachment a;
    if (Error e = DecodeAttachment(item, a); e && !first) first = e;
    list.push_back(std::move(a));
  }
  if (first) return first;
  return list;
}

Result<Quoted> DecodeQuoted(std::string_view text) {
  ORV_TRY(json::Value v, json::Parse(text));
  Quoted q;
  ORV_CHECK(DecodeQuotedValue(v, q));
  return q;
}

void AppendJSON(std::string& out, const Status& s) {
  ObjectWriter w(out);
  w.Bool("available", s.Available);
  w.Bool("paired", s.Paired);
  w.Bool("connected", s.Connected);
  w.Bool("loggedIn", s.LoggedIn);
  w.Bool("pairing", s.Pairing);
  w.StringOmitEmpty("qrCode", s.QRCode);
  w.StringOmitEmpty("jid", s.JID);
  w.StringOmitEmpty("pushName", s.PushName);
  w.StringOmitEmpty("error", s.Error);
}

void AppendJSON(std::string& out, const Attachment& a) {
  ObjectWriter w(out);
  w.String("path", a.Path);
  w.StringOmitEmpty("mime", a.Mime);
  w.StringOmitEmpty("name", a.Name);
  if (a.Bytes != 0) w.Key("bytes").out() += std::to_string(a.Bytes);
}

void AppendJSON(std::string& out, const Quoted& q) {
  ObjectWriter w(out);
  w.String("id", q.ID);
  w.String("senderId", q.SenderID);
  w.StringOmitEmpty("senderName", q.SenderName);
  w.StringOmitEmpty("text", q.Text);
  w.Bool("hasMedia", q.HasMedia);
}

void AppendJSON(std::string& out, const std::vector<Attachment>& list) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    AppendJSON(out, list[i]);
  }
  out += ']';
}

void AppendJSON(std::string& out, const Message& m) {
  ObjectWriter w(out);
  w.String("id", m.ID);
  w.String("chatId", m.ChatJID);
  w.String("chatName", m.ChatName);
  w.String("senderId", m.SenderJID);
  w.String("senderName", m.SenderName);
  w.String("text", m.Text);
  w.String("ts", m.TS);
  w.Bool("fromMe", m.FromMe);
  w.Bool("isGroup", m.IsGroup);
  if (!m.Attachments.empty()) AppendJSON(w.Key("attachments").out(), m.Attachments);
  if (m.Quoted) AppendJSON(w.Key("quoted").out(), *m.Quoted);
}

void AppendJSON(std::string& out, const std::vector<Message>& list) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    AppendJSON(out, list[i]);
  }
  out += ']';
}

}  // namespace dovrel::plugins::whatsapp::sidecar
