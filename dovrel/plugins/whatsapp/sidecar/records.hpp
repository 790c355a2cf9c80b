// The records that cross the host channel, their JSON output and their decoding from requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/json.hpp"
#include "orvane/util/base/result.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Error;
using orvane::base::Result;

// The link's state as the host reads it. Members keep this order in the JSON form.
struct Status {
  bool Available = false;
  bool Paired = false;
  bool Connected = false;
  bool LoggedIn = false;
  bool Pairing = false;
  std::string QRCode;    // omitted when empty, as are the three below
  std::string JID;
  std::string PushName;
  std::string Error;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Attachment {
  std::string Path;  // always written
  std::string Mime;  // omitted when empty
  std::string Name;  // omitted when empty
  int64_t Bytes = 0; // omitted when 0
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The message that a message replies to.
struct Quoted {
  std::string ID;
  std::string SenderID;    // always written, may be empty
  std::string SenderName;  // omitted when empty
  std::string Text;        // omitted when empty
  bool HasMedia = false;
  friend bool operator==(const Quoted&, const Quoted&) = default;
};

struct Message {
  std::string ID;
  std::string ChatJID;
  std::string ChatName;
  std::string SenderJID;
  std::string SenderName;
  std::string Text;
  std::string TS;
  bool FromMe = false;
  bool IsGroup = false;
  std::vector<Attachment> Attachments;  // omitted when empty
  std::optional<sidecar::Quoted> Quoted;  // omitted when absent
  friend bool operator==(const Message&, const Message&) = default;
};

// Params of "messages".
struct MessagesQuery {
  std::string Chat;
  std::string Since;
  int64_t Limit = 0;
};

// Params of "send" and "sendFile" (keys match the member names without regard to case).
struct SendParams {
  std::string Chat;
  std::string Path;
  std::string Text;
};

// Params of "reply", "replyFile", "react" and "delete".
struct ReplyParams {
  std::string ID;
  std::string Path;
  std::string Text;
  std::string Emoji;
};

// One decoded input line. Params stays undecoded until the method is known.
struct Request {
  int64_t ID = 0;
  std::string Method;
  std::optional<json::Value> Params;  // absent when the line has no "params" member
};

// Decoding. A failure carries the decoder's text, which the host may see.
Result<Request> DecodeRequest(std::string_view line);
// Params of a method whose params are required: absent params is the decoder's
// "unexpected end of JSON input"; JSON null gives an all-empty record.
Result<SendParams> DecodeSendParams(const std::optional<json::Value>& params, bool with_path);
Result<ReplyParams> DecodeReplyParams(const std::optional<json::Value>& params, std::string_view method);
Result<MessagesQuery> DecodeMessagesQuery(const std::optional<json::Value>& params);
Result<std::vector<Attachment>> DecodeAttachments(std::string_view text);
Result<Quoted> DecodeQuoted(std::string_view text);

// JSON output with the key order and omission rules the host expects.
void AppendJSON(std::string& out, const Status& s);
void AppendJSON(std::string& out, const Attachment& a);
void AppendJSON(std::string& out, const Quoted& q);
void AppendJSON(std::string& out, const Message& m);
// A list of messages; an empty list is written as null.
void AppendJSON(std::string& out, const std::vector<Message>& list);
void AppendJSON(std::string& out, const std::vector<Attachment>& list);

template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
