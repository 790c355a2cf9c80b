// What the account's phone tells its other devices, as protocol messages: the app state keys it
// shares, its history announcements, phone-number/LID mappings and its answers to requests for
// messages a device could not read. Sent with PeerSenders from the phone's own device (with
// PeerSendOptions::Peer for the peer category); sent from anyone else, a device must take them as
// mere content.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/proto/WAWebProtobufsWeb.pb.h"
#include "test/testservice/appstatebuilder.hpp"

namespace orvane::testservice {

// The keys as one share; a key with an empty id or data is sent as such.
WAWebProtobufsE2E::Message KeyShareMessage(const std::vector<AppStateKey>& keys);

WAWebProtobufsE2E::Message HistoryMessage(const WAWebProtobufsE2E::HistorySyncNotification& announcement);

// Pairs of phone number and LID (user numbers without servers), and the chat database's LID
// migration time in seconds (none when 0).
WAWebProtobufsE2E::Message LIDSyncMessage(const std::vector<std::pair<uint64_t, uint64_t>>& pnToLID,
                                          uint64_t migrationTime = 0);

// The answer to a placeholder-resend request (stanzaID: the request's id): each message in its
// stored form, encoded.
WAWebProtobufsE2E::Message ResendAnswerMessage(
    const std::string& stanzaID, const std::vector<WAWebProtobufsWeb::WebMessageInfo>& messages);

}  // namespace orvane::testservice
