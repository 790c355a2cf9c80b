// Message records: who sent a stanza, in which chat, under which identities, and the message's own
// facts. Pure: they read the stanza and the device's own addresses, and log what they skip.
#pragma once

#include "orvane/binary/node.hpp"
#include "orvane/store/device.hpp"
#include "orvane/types/message.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/log/log.hpp"

namespace orvane::messaging {

// The source of a message or receipt stanza, judged against the device's own addresses
// (ErrNotLoggedIn without an own ID). requireParticipant: whether a group stanza must name its
// sender.
base::Result<types::MessageSource> parseMessageSource(const store::Device& device, const binary::Node& node,
                                                      bool requireParticipant);
// The source and the message's facts; a malformed <bot>, <meta> or <verified_name> child is logged
// and left out.
base::Result<types::MessageInfo> parseMessageInfo(const store::Device& device, log::Logger& log,
                                                  const binary::Node& node);

}  // namespace orvane::messaging
