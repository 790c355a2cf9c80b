// The client's error values and error types, and the negative-acknowledgement codes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/util/base/error.hpp"

namespace orvane::core {

extern const base::Error ErrClientIsNil;
extern const base::Error ErrNoSession;
extern const base::Error ErrIQTimedOut;
extern const base::Error ErrNotConnected;
extern const base::Error ErrNotLoggedIn;
extern const base::Error ErrMessageTimedOut;
extern const base::Error ErrAlreadyConnected;
extern const base::Error ErrQRAlreadyConnected;
extern const base::Error ErrQRStoreContainsID;
extern const base::Error ErrPairInvalidDeviceIdentityHMAC;
extern const base::Error ErrPairInvalidDeviceSignature;
extern const base::Error ErrPairRejectedLocally;
extern const base::Error ErrNotInGroup;
extern const base::Error ErrGroupNotFound;
extern const base::Error ErrBroadcastListUnsupported;
extern const base::Error ErrUnknownServer;
extern const base::Error ErrRecipientADJID;
extern const base::Error ErrServerReturnedError;
extern const base::Error ErrInvalidInlineBotID;
extern const base::Error ErrNoURLPresent;
extern const base::Error ErrTooShortFile;
extern const base::Error ErrInvalidMediaHMAC;
extern const base::Error ErrInvalidMediaEncSHA256;
extern const base::Error ErrInvalidMediaSHA256;
extern const base::Error ErrInvalidUnencryptedMediaSHA256;
extern const base::Error ErrUnknownMediaType;
extern const base::Error ErrEventAlreadyProcessed;
// IQError{403, "forbidden"}, IQError{404, "item-not-found"}, DisconnectedError{"info query"}.
extern const base::Error ErrIQForbidden;
extern const base::Error ErrIQNotFound;
extern const base::Error ErrIQDisconnected;

// An error answer to an info query. Matches another IQError with the same non-zero code and
// text, or else with an equal error node.
class IQError final : public base::ErrorValue {
 public:
  IQError() = default;
  IQError(int code, std::string text) : Code(code), Text(std::move(text)) {}
  std::string Message() const override;
  bool Is(const base::ErrorValue& target) const override;

  int Code = 0;
  std::string Text;
  std::shared_ptr<const binary::Node> ErrorNode;
  std::shared_ptr<const binary::Node> RawNode;
};

// The connection ended before the answer to Action came. Matches another DisconnectedError with
// the same Action.
class DisconnectedError final : public base::ErrorValue {
 public:
  DisconnectedError(std::string action, binary::Node node)
      : Action(std::move(action)), Node(std::make_shared<const binary::Node>(std::move(node))) {}
  std::string Message() const override;
  bool Is(const base::ErrorValue& target) const override;

  std::string Action;
  std::shared_ptr<const binary::Node> Node;
};

// A human error text in front of an IQError: matches what Human matches, unwraps to the IQError.
class wrappedIQError final : public base::ErrorValue {
 public:
  wrappedIQError(base::Error human, base::Error iq) : HumanError(std::move(human)), IQErr(std::move(iq)) {}
  std::string Message() const override { return HumanError.Message(); }
  const std::vector<base::Error>* Causes() const override { return &causes_; }

  base::Error HumanError;
  base::Error IQErr;

 private:
  std::vector<base::Error> causes_{HumanError, IQErr};
};

class ElementMissingError final : public base::ErrorValue {
 public:
  ElementMissingError(std::string tag, std::string in) : Tag(std::move(tag)), In(std::move(in)) {}
  std::string Message() const override;
  std::string Tag;
  std::string In;
};

// "message: cause", unwrapping to the cause (PairProtoError, PairDatabaseError).
class PairProtoError final : public base::ErrorValue {
 public:
  PairProtoError(std::string message, base::Error cause) : Msg(std::move(message)), ProtoErr(std::move(cause)) {}
  std::string Message() const override { return Msg + ": " + ProtoErr.Message(); }
  const std::vector<base::Error>* Causes() const override { return &causes_; }
  std::string Msg;
  base::Error ProtoErr;

 private:
  std::vector<base::Error> causes_{ProtoErr};
};
class PairDatabaseError final : public base::ErrorValue {
 public:
  PairDatabaseError(std::string message, base::Error cause) : Msg(std::move(message)), DBErr(std::move(cause)) {}
  std::string Message() const override { return Msg + ": " + DBErr.Message(); }
  const std::vector<base::Error>* Causes() const override { return &causes_; }
  std::string Msg;
  base::Error DBErr;

 private:
  std::vector<base::Error> causes_{DBErr};
};

// Negative acknowledgement codes.
enum NackCode : int {
  NackParsingError = 487,
  NackUnrecognizedStanza = 488,
  NackUnrecognizedStanzaClass = 489,
  NackUnrecognizedStanzaType = 490,
  NackInvalidProtobuf = 491,
  NackInvalidHostedCompanionStanza = 493,
  NackMissingMessageSecret = 495,
  NackSignalErrorOldCounter = 496,
  NackMessageDeletedOnPeer = 499,
  NackUnhandledError = 500,
  NackUnsupportedAdminRevoke = 550,
  NackUnsupportedLIDGroup = 551,
  NackDBOperationFailed = 552,
};

}  // namespace orvane::core
