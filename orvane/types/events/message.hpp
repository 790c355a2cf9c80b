// Message events: an incoming message (decrypted and unwrapped), one that could not be read,
// receipts for sent messages, and the names senders announce.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/proto/WAWebProtobufsWeb.pb.h"
#include "orvane/types/events/events.hpp"
#include "orvane/types/message.hpp"

namespace orvane::events {

// One decrypted message. Message is RawMessage with the wrappers below taken off (UnwrapRaw);
// the flags say which wrappers there were.
struct Message final : Event {
  ORV_EVENT_TYPE(Message)
  types::MessageInfo Info;
  WAWebProtobufsE2E::Message Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  std::string UnavailableRequestID;
  int RetryCount = 0;
  WAWebProtobufsE2E::Message RawMessage;
  // The stored form the own phone sent the message in (an answer to a resend request); null for
  // a message that arrived as itself.
  std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;

  // Fills Message and the flags from RawMessage (and Info.DeviceSentMeta from a device-sent
  // wrapper).
  void UnwrapRaw() {
    Message = RawMessage;
    using WAWebProtobufsE2E::FutureProofMessage;
    if (Message.has_devicesentmessage() && Message.devicesentmessage().has_message()) {
      const auto& dsm = Message.devicesentmessage();
      Info.DeviceSentMeta = types::DeviceSentMeta{dsm.destinationjid(), dsm.phash()};
      WAWebProtobufsE2E::Message inner = dsm.message();
      Message = std::move(inner);
    }
    auto peel = [this](bool has, const FutureProofMessage& fp, std::initializer_list<bool*> flags) {
      if (!has || !fp.has_message()) return;
      WAWebProtobufsE2E::Message inner = fp.message();
      Message = std::move(inner);
      for (bool* f : flags) *f = true;
    };
    peel(Message.has_ephemeralmessage(), Message.ephemeralmessage(), {&IsEphemeral});
    peel(Message.has_viewoncemessage(), Message.viewoncemessage(), {&IsViewOnce});
    peel(Message.has_viewoncemessagev2(), Message.viewoncemessagev2(), {&IsViewOnce, &IsViewOnceV2});
    peel(Message.has_viewoncemessagev2extension(), Message.viewoncemessagev2extension(),
         {&IsViewOnce, &IsViewOnceV2, &IsViewOnceV2Extension});
    peel(Message.has_lottiestickermessage(), Message.lottiestickermessage(), {&IsLottieSticker});
    peel(Message.has_documentwithcaptionmessage(), Message.documentwithcaptionmessage(), {&IsDocumentWithCaption});
    peel(Message.has_editedmessage(), Message.editedmessage(), {&IsEdit});
    if (!Message.has_messagecontextinfo() && RawMessage.has_messagecontextinfo()) {
      *Message.mutable_messagecontextinfo() = RawMessage.messagecontextinfo();
    }
  }
};

// Around the events of message stanzas handled together. No stanza between them is acknowledged
// before MessageBatchEnd was handled, so a handler that keeps messages may keep them all at once
// there and tell of them once they are kept; when it reports failure there, no stanza of the
// batch whose Message it was given is acknowledged, and the service delivers them again.
struct MessageBatchBegin final : Event {
  ORV_EVENT_TYPE(MessageBatchBegin)
};
struct MessageBatchEnd final : Event {
  ORV_EVENT_TYPE(MessageBatchEnd)
};

// A message that could not be decrypted, or that the service said is unavailable to this
// device. DecryptFailMode "hide": the sender asked that no placeholder be shown.
struct UndecryptableMessage final : Event {
  ORV_EVENT_TYPE(UndecryptableMessage)
  types::MessageInfo Info;
  bool IsUnavailable = false;
  std::string UnavailableType;
  std::string DecryptFailMode;
};

// A receipt for messages; Type is empty for a plain delivery receipt. MessageSender: the
// `recipient` attribute, when there was one.
struct Receipt final : Event, types::MessageSource {
  ORV_EVENT_TYPE(Receipt)
  std::vector<std::string> MessageIDs;
  Time Timestamp{};
  std::string Type;
  types::JID MessageSender;
};

struct PushName final : Event {
  ORV_EVENT_TYPE(PushName)
  types::JID JID;
  types::JID JIDAlt;
  types::MessageInfo Message;
  std::string OldPushName;
  std::string NewPushName;
};

struct BusinessName final : Event {
  ORV_EVENT_TYPE(BusinessName)
  types::JID JID;
  types::MessageInfo Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

}  // namespace orvane::events
