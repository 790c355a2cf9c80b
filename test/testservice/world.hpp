// The scripted service's small world of accounts, groups and privacy tokens: it answers user
// queries (device and full modes), group metadata queries and token issues from what it holds,
// and builds the group and token notifications a test sends to a client.
//
// Thread-safe. Every connection of one service shares its world (TestService::World()).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/types/jid.hpp"

namespace orvane::testservice {

struct WorldDevice {
  uint16_t ID = 0;
  bool Hosted = false;
};

// One user: both identities, the devices, and the facts a full query reports.
struct Account {
  types::JID PN{};   // user address on the phone-number server
  types::JID LID{};  // user address on the LID server; may be empty
  std::vector<WorldDevice> Devices = {{0}};
  std::string Status{};
  std::string PictureID{};
  // The encoded verified-name certificate of a business account; empty for others.
  std::string VerifiedNameCert{};
  std::string VerifiedLevel{};
  // The partly hidden phone number LID-addressed groups show for this member; may be empty.
  std::string DisplayName{};
};

struct Group {
  types::JID JID{};  // on the group server
  std::string Subject{};
  int64_t SubjectTime = 0;
  types::JID Creator{};
  int64_t Created = 0;
  std::string AddressingMode = "pn";  // "pn" or "lid": how participants are named
  std::string Description{};
  std::string DescriptionID{};
  // Phone-number user addresses of the members (they should be accounts of the world for
  // LID-addressed groups); admins are members too.
  std::vector<types::JID> Participants{};
  std::vector<types::JID> Admins{};
};

// One usync query as the service saw it.
struct UsyncQuery {
  std::string Mode{};
  std::string Context{};
  std::vector<std::string> Query{};   // tags of the query nodes, in order
  std::vector<binary::Node> Users{};  // the <user> nodes, as sent
};

// One token issue the service accepted.
struct IssuedToken {
  types::JID To{};
  int64_t T = 0;
  std::string Type{};
};

class World {
 public:
  void AddAccount(Account a);
  void AddGroup(Group g);
  std::optional<Group> GetGroup(const types::JID& jid) const;
  // Adds a device to the account of user (by either identity); false when there is none.
  bool AddAccountDevice(const types::JID& user, WorldDevice d);
  // The account's devices addressed on user's server (hosted ones on the hosted servers), as a
  // device query lists them; empty for an unknown user.
  std::vector<types::JID> DevicesOf(const types::JID& user) const;
  // The account of user (by either identity).
  std::optional<Account> GetAccount(const types::JID& user) const;
  // Extra <user> entries appended to every usync answer (for malformed-answer tests).
  void AddRawUsyncUser(binary::Node user);

  std::vector<UsyncQuery> UsyncQueries() const;
  // The users of each Messenger device query, in order; every one is answered with devices 0
  // and 1 and the hash "dhash-<user>".
  std::vector<std::vector<types::JID>> FBIDQueries() const;
  // The groups asked for, in order.
  std::vector<types::JID> GroupQueries() const;
  std::vector<IssuedToken> IssuedTokens() const;

  // The answer to a request the world knows (usync, group metadata, token issue) from the
  // logged-in device, which must be set for group queries; none for any other request.
  std::optional<binary::Node> Answer(const binary::Node& iq, const std::optional<types::JID>& device);

  // <notification type="privacy_token"> from `from` granting `token` at t; with senderLID, that
  // attribute is set too.
  binary::Node TokenNotification(const types::JID& from, const std::string& token, int64_t t,
                                 const types::JID& senderLID = {});
  // A group notification whose only child is <create> holding the group's full node.
  binary::Node GroupCreateNotification(const types::JID& group, const types::JID& by, int64_t t);
  // A group notification with these change children, from `by` at t.
  binary::Node GroupChangeNotification(const types::JID& group, const types::JID& by, int64_t t,
                                       binary::Nodes changes);
  // Changes the world and gives the notification that tells the members.
  binary::Node SetSubject(const types::JID& group, const types::JID& by, const std::string& subject,
                          int64_t t);
  binary::Node RemoveParticipants(const types::JID& group, const types::JID& by,
                                  const std::vector<types::JID>& who, int64_t t);
  binary::Node AddParticipants(const types::JID& group, const types::JID& by,
                               const std::vector<types::JID>& who, int64_t t);

  // A contact's device change as the service announces it: <change> (add, remove or update)
  // naming device, with the hash of the user's devices as the world lists them now on user's
  // server.
  binary::Node DeviceNotification(const types::JID& user, const std::string& change, const types::JID& device,
                                  int64_t t);
  // The account's own device list (an "account_sync" from user) as the world lists it now, with
  // its hash.
  binary::Node OwnDevicesNotification(const types::JID& user, int64_t t);
  // The user reinstalled: the service's word that her identity changed.
  binary::Node IdentityChangeNotification(const types::JID& user, int64_t t);

 private:
  const Account* FindAccountLocked(const types::JID& jid) const;
  binary::Node GroupNodeLocked(const Group& g) const;
  // A participant as the group's addressing mode names it, with the other identity attached.
  binary::Node ParticipantNodeLocked(const Group& g, const types::JID& member, bool withType) const;
  std::string NextIDLocked();

  mutable std::mutex mu_;
  std::vector<Account> accounts_;                     // guarded by mu_
  std::map<std::string, Group> groups_;               // by group user; guarded by mu_
  std::vector<binary::Node> rawUsers_{};              // guarded by mu_
  std::vector<UsyncQuery> usyncQueries_;              // guarded by mu_
  std::vector<std::vector<types::JID>> fbidQueries_;  // guarded by mu_
  std::vector<types::JID> groupQueries_{};            // guarded by mu_
  std::vector<IssuedToken> issued_;                   // guarded by mu_
  uint64_t nextID_ = 0;                               // guarded by mu_
};

}  // namespace orvane::testservice
