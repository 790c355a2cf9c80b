#include "orvane/core/errors.hpp"

#include <fmt/format.h>

namespace orvane::core {

using base::NewError;

const base::Error ErrClientIsNil = NewError("client is nil");
const base::Error ErrNoSession = NewError("can't encrypt message for device: no signal session established");
const base::Error ErrIQTimedOut = NewError("info query timed out");
const base::Error ErrNotConnected = NewError("websocket not connected");
const base::Error ErrNotLoggedIn = NewError("the store doesn't contain a device JID");
const base::Error ErrMessageTimedOut = NewError("timed out waiting for message send response");
const base::Error ErrAlreadyConnected = NewError("websocket is already connected");
const base::Error ErrQRAlreadyConnected = NewError("GetQRChannel must be called before connecting");
const base::Error ErrQRStoreContainsID =
    NewError("GetQRChannel can only be called when there's no user ID in the client's Store");
const base::Error ErrPairInvalidDeviceIdentityHMAC = NewError("invalid device identity HMAC in pair success message");
const base::Error ErrPairInvalidDeviceSignature = NewError("invalid device signature in pair success message");
const base::Error ErrPairRejectedLocally = NewError("local PrePairCallback rejected pairing");
const base::Error ErrNotInGroup = NewError("you're not participating in that group");
const base::Error ErrGroupNotFound = NewError("that group does not exist");
const base::Error ErrBroadcastListUnsupported = NewError("sending to non-status broadcast lists is not yet supported");
const base::Error ErrUnknownServer = NewError("can't send message to unknown server");
const base::Error ErrRecipientADJID = NewError("message recipient must be a user JID with no device part");
const base::Error ErrServerReturnedError = NewError("server returned error");
const base::Error ErrInvalidInlineBotID = NewError("invalid inline bot ID");
const base::Error ErrNoURLPresent = NewError("no url present");
const base::Error ErrTooShortFile = NewError("file too short");
const base::Error ErrInvalidMediaHMAC = NewError("invalid media hmac");
const base::Error ErrInvalidMediaEncSHA256 = NewError("hash of media ciphertext doesn't match");
const base::Error ErrInvalidMediaSHA256 = NewError("hash of media plaintext doesn't match");
const base::Error ErrInvalidUnencryptedMediaSHA256 = NewError("hash of unencrypted media doesn't match");
const base::Error ErrUnknownMediaType = NewError("unknown media type");
const base::Error ErrEventAlreadyProcessed = NewError("event was already processed");
const base::Error ErrIQForbidden = base::MakeError<IQError>(403, "forbidden");
const base::Error ErrIQNotFound = base::MakeError<IQError>(404, "item-not-found");
const base::Error ErrIQDisconnected = base::MakeError<DisconnectedError>("info query", binary::Node());

std::string IQError::Message() const {
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, Text);
  if (ErrorNode) return fmt::format("info query returned unknown error: {}", ErrorNode->XMLString());
  if (RawNode) return fmt::format("info query returned unexpected response: {}", RawNode->XMLString());
  return "unknown info query error";
}

bool IQError::Is(const base::ErrorValue& target) const {
  const auto* other = dynamic_cast<const IQError*>(&target);
  if (!other) return false;
  if (Code != 0 && other->Code != 0) return Code == other->Code && Text == other->Text;
  if (ErrorNode && other->ErrorNode) return ErrorNode->XMLString() == other->ErrorNode->XMLString();
  return false;
}

std::string DisconnectedError::Message() const {
  return fmt::format("websocket disconnected before {} returned response", Action);
}

bool DisconnectedError::Is(const base::ErrorValue& target) const {
  const auto* other = dynamic_cast<const DisconnectedError*>(&target);
  return other && other->Action == Action;
}

std::string ElementMissingError::Message() const { return fmt::format("missing <{}> element in {}", Tag, In); }

}  // namespace orvane::core
