#include "test/testservice/phonesync.hpp"

#include "orvane/proto/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace orvane::testservice {

namespace E2E = WAWebProtobufsE2E;

namespace {

E2E::ProtocolMessage* Protocol(E2E::Message& m, E2E::ProtocolMessage::Type type) {
  auto* p = m.mutable_protocolmessage();
  p->set_type(type);
  return p;
}

}  // namespace

E2E::Message KeyShareMessage(const std::vector<AppStateKey>& keys) {
  E2E::Message m;
  auto* share = Protocol(m, E2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE)->mutable_appstatesynckeyshare();
  for (const AppStateKey& k : keys) {
    auto* key = share->add_keys();
    key->mutable_keyid()->set_keyid(k.ID);
    auto* data = key->mutable_keydata();
    data->set_keydata(k.Data);
    data->mutable_fingerprint()->set_rawid(1);
    data->mutable_fingerprint()->set_currentindex(0);
    data->set_timestamp(k.Timestamp);
  }
  return m;
}

E2E::Message HistoryMessage(const E2E::HistorySyncNotification& announcement) {
  E2E::Message m;
  *Protocol(m, E2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION)->mutable_historysyncnotification() =
      announcement;
  return m;
}

E2E::Message LIDSyncMessage(const std::vector<std::pair<uint64_t, uint64_t>>& pnToLID,
                            uint64_t migrationTime) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  for (const auto& [pn, lid] : pnToLID) {
    auto* pair = payload.add_pntolidmappings();
    pair->set_pn(pn);
    pair->set_assignedlid(lid);
  }
  if (migrationTime != 0) payload.set_chatdbmigrationtimestamp(migrationTime);
  E2E::Message m;
  Protocol(m, E2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC)
      ->mutable_lidmigrationmappingsyncmessage()
      ->set_encodedmappingpayload(payload.SerializeAsString());
  return m;
}

E2E::Message ResendAnswerMessage(const std::string& stanzaID,
                                 const std::vector<WAWebProtobufsWeb::WebMessageInfo>& messages) {
  E2E::Message m;
  auto* r = Protocol(m, E2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE)
                ->mutable_peerdataoperationrequestresponsemessage();
  r->set_peerdataoperationrequesttype(E2E::PLACEHOLDER_MESSAGE_RESEND);
  r->set_stanzaid(stanzaID);
  for (const auto& web : messages)
    r->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
        web.SerializeAsString());
  return m;
}

}  // namespace orvane::testservice
