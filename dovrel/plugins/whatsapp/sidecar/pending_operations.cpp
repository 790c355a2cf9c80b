// TEMPORARY: sending files needs media uploads, which are not wired in yet. Until they are, these
// operations make the argument checks that come first and then answer as a device that cannot
// send files. Replace this file with the real operations.
#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;
using orvane::base::NewError;

namespace {

const Error ErrNotLoggedIn = NewError("whatsapp: not logged in");
const Error ErrUnavailable = NewError("not available in this build");

}  // namespace

Result<Message> Manager::SendMedia(std::string_view to, std::string_view, std::string_view) {
  ORV_CHECK(resolveJID(to).error());
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: send media: {}", ErrUnavailable);
}

Result<Message> Manager::ReplyMedia(std::string_view messageID, std::string_view, std::string_view) {
  if (TrimSpace(messageID).empty()) return NewError("whatsapp: empty message id");
  if (!device()->HasID()) return ErrNotLoggedIn;
  return Errorf("whatsapp: reply media: {}", ErrUnavailable);
}

}  // namespace dovrel::plugins::whatsapp::sidecar
