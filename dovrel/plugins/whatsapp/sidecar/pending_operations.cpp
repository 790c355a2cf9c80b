// TEMPORARY: sending needs the message sender of the client, which is not wired in yet. Until it
// is, these operations make the argument checks that come first and then answer as a device that
// cannot send. Replace this file with the real operations.
#include <algorithm>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;
using orvane::base::NewError;

namespace {

const Error ErrNotLoggedIn = NewError("whatsapp: not logged in");
const Error ErrUnavailable = NewError("not available in this build");

// The recipient checks that need no address parser.
Error checkRecipient(std::string_view to) {
  const std::string t = TrimSpace(to);
  if (t.empty()) return NewError("whatsapp: empty recipient");
  if (t.find('@') == std::string::npos &&
      std::none_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("whatsapp: invalid recipient {}: no digits", orvane::base::Quote(t));
  }
  return nullptr;
}

}  // namespace

Result<Message> Manager::SendText(std::string_view to, std::string_view text) {
  if (TrimSpace(text).empty()) return NewError("whatsapp: empty message text");
  ORV_CHECK(checkRecipient(to));
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: send: {}", ErrUnavailable);
}

Result<Message> Manager::Reply(std::string_view messageID, std::string_view text) {
  if (TrimSpace(text).empty()) return NewError("whatsapp: empty message text");
  if (TrimSpace(messageID).empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: reply: {}", ErrUnavailable);
}

Error Manager::React(std::string_view messageID, std::string_view) {
  if (TrimSpace(messageID).empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: react: {}", ErrUnavailable);
}

Error Manager::Delete(std::string_view messageID) {
  if (TrimSpace(messageID).empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: delete: {}", ErrUnavailable);
}

Result<Message> Manager::SendMedia(std::string_view to, std::string_view, std::string_view) {
  ORV_CHECK(checkRecipient(to));
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: send media: {}", ErrUnavailable);
}

Result<Message> Manager::ReplyMedia(std::string_view messageID, std::string_view, std::string_view) {
  if (TrimSpace(messageID).empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: reply media: {}", ErrUnavailable);
}

}  // namespace dovrel::plugins::whatsapp::sidecar
