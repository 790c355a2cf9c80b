#include "orvane/store/store.hpp"

namespace orvane::store {

const Error ErrDeviceDeleted = base::NewError("invalid use of deleted device");
const Error ErrNoRows = base::NewError("sql: no rows in result set");

Result<bool> NoopStore::IsTrustedIdentity(const Context&, const std::string&, const keys::Key&) {
  return Answer(false);
}
Result<std::optional<std::string>> NoopStore::GetSession(const Context&, const std::string&) {
  return Answer<std::optional<std::string>>(std::nullopt);
}
Result<bool> NoopStore::HasSession(const Context&, const std::string&) { return Answer(false); }
Result<std::map<std::string, std::optional<std::string>>> NoopStore::GetManySessions(
    const Context&, const std::vector<std::string>&) {
  return Answer<std::map<std::string, std::optional<std::string>>>({});
}
Result<std::vector<keys::PreKey>> NoopStore::GetOrGenPreKeys(const Context&, uint32_t) {
  return Answer<std::vector<keys::PreKey>>({});
}
Result<keys::PreKey> NoopStore::GenOnePreKey(const Context&) { return Answer(keys::PreKey{}); }
Result<std::optional<keys::PreKey>> NoopStore::GetPreKey(const Context&, uint32_t) {
  return Answer<std::optional<keys::PreKey>>(std::nullopt);
}
Result<int> NoopStore::UploadedPreKeyCount(const Context&) { return Answer(0); }
Result<std::optional<std::string>> NoopStore::GetSenderKey(const Context&, const std::string&,
                                                           const std::string&) {
  return Answer<std::optional<std::string>>(std::nullopt);
}
Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(const Context&, const std::string&) {
  return Answer<std::optional<AppStateSyncKey>>(std::nullopt);
}
Result<AppStateVersion> NoopStore::GetAppStateVersion(const Context&, const std::string&) {
  return Answer(AppStateVersion{});
}
Result<std::optional<std::string>> NoopStore::GetAppStateMutationMAC(const Context&, const std::string&,
                                                                     const std::string&) {
  return Answer<std::optional<std::string>>(std::nullopt);
}
Result<NameChange> NoopStore::PutPushName(const Context&, const JID&, const std::string&) {
  return Answer(NameChange{});
}
Result<NameChange> NoopStore::PutBusinessName(const Context&, const JID&, const std::string&) {
  return Answer(NameChange{});
}
Result<ContactInfo> NoopStore::GetContact(const Context&, const JID&) { return Answer(ContactInfo{}); }
Result<std::unordered_map<JID, ContactInfo>> NoopStore::GetAllContacts(const Context&) {
  return Answer<std::unordered_map<JID, ContactInfo>>({});
}
Result<std::string> NoopStore::GetWASARootSecretID(const Context&, const JID&) {
  return Answer(std::string());
}
Result<MessageSecret> NoopStore::GetMessageSecret(const Context&, const JID&, const JID&, const std::string&) {
  return Answer(MessageSecret{});
}
Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(const Context&, const JID&) {
  return Answer<std::optional<PrivacyToken>>(std::nullopt);
}
Result<int64_t> NoopStore::DeleteExpiredPrivacyTokens(const Context&, Time) { return Answer<int64_t>(0); }
Result<std::optional<std::string>> NoopStore::GetNCTSalt(const Context&) {
  return Answer<std::optional<std::string>>(std::nullopt);
}
Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(const Context&, const std::string&) {
  return Answer<std::optional<BufferedEvent>>(std::nullopt);
}
Result<OutgoingEvent> NoopStore::GetOutgoingEvent(const Context&, const JID&, const JID&, const std::string&) {
  return Answer(OutgoingEvent{});
}
Result<JID> NoopStore::GetLIDForPN(const Context&, const JID&) { return Answer(JID{}); }
Result<std::unordered_map<JID, JID>> NoopStore::GetManyLIDsForPNs(const Context&, const std::vector<JID>&) {
  return Answer<std::unordered_map<JID, JID>>({});
}
Result<JID> NoopStore::GetPNForLID(const Context&, const JID&) { return Answer(JID{}); }

}  // namespace orvane::store
