// The scripted service's world: accounts, groups and tokens, and the answers and notifications
// built from them.
#include "test/testservice/world.hpp"

#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "test/testservice/peer.hpp"

namespace orvane::testservice {

using binary::Node;
using types::JID;

namespace {

bool SameUser(const JID& a, const JID& b) { return !a.IsEmpty() && a.User == b.User && a.Server == b.Server; }

const Node* Child(const Node& n, std::string_view tag) {
  for (const Node& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

Node Result(const std::string& id, const JID& from, binary::Value content = {}) {
  return Node{"iq", {{"from", from}, {"id", id}, {"type", "result"}}, std::move(content)};
}

Node Error(const std::string& id, const JID& from, int code, std::string_view text) {
  return Node{"iq",
              {{"from", from}, {"id", id}, {"type", "error"}},
              binary::MakeNodes(Node{"error", {{"code", code}, {"text", text}}})};
}

binary::Bytes BytesOf(const std::string& s) { return binary::Bytes::Copy(s); }

}  // namespace

void World::AddAccount(Account a) {
  std::lock_guard lk(mu_);
  accounts_.push_back(std::move(a));
}

void World::AddGroup(Group g) {
  std::lock_guard lk(mu_);
  groups_[g.JID.User] = std::move(g);
}

std::optional<Group> World::GetGroup(const JID& jid) const {
  std::lock_guard lk(mu_);
  auto it = groups_.find(jid.User);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

bool World::AddAccountDevice(const JID& user, WorldDevice d) {
  std::lock_guard lk(mu_);
  auto* acct = const_cast<Account*>(FindAccountLocked(user));
  if (acct == nullptr) return false;
  acct->Devices.push_back(d);
  return true;
}

std::vector<JID> World::DevicesOf(const JID& user) const {
  std::lock_guard lk(mu_);
  std::vector<JID> out;
  const Account* acct = FindAccountLocked(user);
  if (acct == nullptr) return out;
  const bool lid = user.Server == types::LIDServer;
  for (const WorldDevice& d : acct->Devices) {
    JID dev = lid ? acct->LID : acct->PN;
    dev.Device = d.ID;
    if (d.Hosted) dev.Server = std::string(lid ? types::HostedLIDUserServer : types::HostedPhoneServer);
    out.push_back(std::move(dev));
  }
  return out;
}

std::optional<Account> World::GetAccount(const JID& user) const {
  std::lock_guard lk(mu_);
  const Account* acct = FindAccountLocked(user);
  if (acct == nullptr) return std::nullopt;
  return *acct;
}

void World::AddRawUsyncUser(Node user) {
  std::lock_guard lk(mu_);
  rawUsers_.push_back(std::move(user));
}

std::vector<UsyncQuery> World::UsyncQueries() const {
  std::lock_guard lk(mu_);
  return usyncQueries_;
}

std::vector<std::vector<JID>> World::FBIDQueries() const {
  std::lock_guard lk(mu_);
  return fbidQueries_;
}

std::vector<JID> World::GroupQueries() const {
  std::lock_guard lk(mu_);
  return groupQueries_;
}

std::vector<IssuedToken> World::IssuedTokens() const {
  std::lock_guard lk(mu_);
  return issued_;
}

const Account* World::FindAccountLocked(const JID& jid) const {
  const JID user = jid.ToNonAD();
  for (const Account& a : accounts_) {
    if (SameUser(a.PN, user) || SameUser(a.LID, user)) return &a;
  }
  return nullptr;
}

std::string World::NextIDLocked() { return "world-" + std::to_string(++nextID_); }

std::optional<Node> World::Answer(const Node& iq, const std::optional<JID>& device) {
  auto ag = iq.AttrGetter();
  const std::string id = ag.OptionalString("id");
  const std::string xmlns = ag.OptionalString("xmlns");
  const std::string type = ag.OptionalString("type");
  const JID to = ag.OptionalJIDOrEmpty("to");
  std::lock_guard lk(mu_);

  if (xmlns == "usync" && type == "get") {
    const Node* usync = Child(iq, "usync");
    if (usync == nullptr) return Error(id, types::ServerJID, 400, "bad-request");
    auto uag = usync->AttrGetter();
    UsyncQuery seen{uag.OptionalString("mode"), uag.OptionalString("context"), {}, {}};
    const Node* query = Child(*usync, "query");
    const Node* list = Child(*usync, "list");
    if (query) {
      for (const Node& q : query->GetChildren()) seen.Query.emplace_back(q.Tag.view());
    }
    binary::Nodes users;
    if (list) {
      for (const Node& u : list->GetChildren()) {
        seen.Users.push_back(u);
        auto jid = u.AttrGetter().OptionalJID("jid");
        if (!jid) continue;
        const Account* acct = FindAccountLocked(*jid);
        binary::Nodes facts;
        for (const std::string& q : seen.Query) {
          if (q == "devices") {
            binary::Nodes devices;
            if (acct) {
              for (const WorldDevice& d : acct->Devices) {
                Node dn{"device", {{"id", static_cast<int>(d.ID)}}};
                if (d.Hosted) dn.Attrs.Set("is_hosted", "true");
                devices.push_back(std::move(dn));
              }
            }
            facts.push_back(
                Node{"devices", {}, binary::MakeNodes(Node{"device-list", {}, std::move(devices)})});
          } else if (q == "lid" && acct && !acct->LID.IsEmpty() && jid->Server != types::LIDServer) {
            facts.push_back(Node{"lid", {{"val", acct->LID}}});
          } else if (q == "status" && acct) {
            facts.push_back(Node{"status", {}, BytesOf(acct->Status)});
          } else if (q == "picture" && acct && !acct->PictureID.empty()) {
            facts.push_back(Node{"picture", {{"id", acct->PictureID}}});
          } else if (q == "business" && acct && !acct->VerifiedNameCert.empty()) {
            facts.push_back(Node{"business",
                                 {},
                                 binary::MakeNodes(Node{"verified_name",
                                                        {{"verified_level", acct->VerifiedLevel}, {"v", "2"}},
                                                        BytesOf(acct->VerifiedNameCert)})});
          }
        }
        users.push_back(Node{"user", {{"jid", *jid}}, std::move(facts)});
      }
    }
    for (const Node& raw : rawUsers_) users.push_back(raw);
    usyncQueries_.push_back(std::move(seen));
    return Result(
        id, types::ServerJID,
        binary::MakeNodes(Node{"usync", {}, binary::MakeNodes(Node{"list", {}, std::move(users)})}));
  }

  if (xmlns == "fbid:devices" && type == "get" && Child(iq, "users")) {
    std::vector<JID> asked;
    binary::Nodes users;
    for (const Node& u : Child(iq, "users")->GetChildren()) {
      auto jid = u.AttrGetter().OptionalJID("jid");
      if (!jid) continue;
      asked.push_back(*jid);
      users.push_back(Node{"user",
                           {{"jid", *jid}},
                           binary::MakeNodes(Node{"devices",
                                                  {{"dhash", "dhash-" + jid->User}},
                                                  binary::MakeNodes(Node{"device", {{"id", 0}}},
                                                                    Node{"device", {{"id", 1}}})})});
    }
    fbidQueries_.push_back(std::move(asked));
    return Result(id, types::ServerJID, binary::MakeNodes(Node{"users", {}, std::move(users)}));
  }

  if (xmlns == "w:g2" && type == "get" && Child(iq, "query") && to.Server == types::GroupChatServer) {
    groupQueries_.push_back(to);
    auto it = groups_.find(to.User);
    if (it == groups_.end()) return Error(id, to, 404, "item-not-found");
    const Group& g = it->second;
    const bool member = device && std::any_of(g.Participants.begin(), g.Participants.end(),
                                              [&](const JID& p) { return p.User == device->User; });
    if (!member) return Error(id, to, 403, "forbidden");
    return Result(id, to, binary::MakeNodes(GroupNodeLocked(g)));
  }

  if (xmlns == "privacy" && type == "set" && Child(iq, "tokens")) {
    for (const Node& t : Child(iq, "tokens")->GetChildren()) {
      if (t.Tag != "token") continue;
      auto tag = t.AttrGetter();
      IssuedToken issued{tag.OptionalJIDOrEmpty("jid"), 0, tag.OptionalString("type")};
      issued.T = std::stoll(tag.OptionalString("t").empty() ? "0" : tag.OptionalString("t"));
      issued_.push_back(std::move(issued));
    }
    return Result(id, types::ServerJID);
  }
  return std::nullopt;
}

Node World::ParticipantNodeLocked(const Group& g, const JID& member, bool withType) const {
  const Account* acct = FindAccountLocked(member);
  Node p{"participant"};
  if (g.AddressingMode == "lid" && acct && !acct->LID.IsEmpty()) {
    p.Attrs.Set("jid", acct->LID);
    p.Attrs.Set("phone_number", acct->PN);
    if (!acct->DisplayName.empty()) p.Attrs.Set("display_name", acct->DisplayName);
  } else {
    p.Attrs.Set("jid", member);
    if (acct && !acct->LID.IsEmpty()) p.Attrs.Set("lid", acct->LID);
  }
  if (withType && std::find(g.Admins.begin(), g.Admins.end(), member) != g.Admins.end()) {
    p.Attrs.Set("type", member == g.Creator ? "superadmin" : "admin");
  }
  return p;
}

Node World::GroupNodeLocked(const Group& g) const {
  Node n{"group",
         {{"id", g.JID.User},
          {"subject", g.Subject},
          {"s_t", g.SubjectTime},
          {"creation", g.Created},
          {"size", static_cast<int64_t>(g.Participants.size())},
          {"addressing_mode", g.AddressingMode}}};
  if (!g.Creator.IsEmpty()) {
    n.Attrs.Set("creator", g.Creator);
    n.Attrs.Set("s_o", g.Creator);
  }
  binary::Nodes children;
  for (const JID& m : g.Participants) children.push_back(ParticipantNodeLocked(g, m, true));
  if (!g.Description.empty()) {
    children.push_back(Node{"description",
                            {{"id", g.DescriptionID}, {"t", g.SubjectTime}},
                            binary::MakeNodes(Node{"body", {}, BytesOf(g.Description)})});
  }
  n.Content = std::move(children);
  return n;
}

Node World::TokenNotification(const JID& from, const std::string& token, int64_t t, const JID& senderLID) {
  std::lock_guard lk(mu_);
  Node n{"notification", {{"from", from}, {"type", "privacy_token"}, {"id", NextIDLocked()}, {"t", t}}};
  if (!senderLID.IsEmpty()) n.Attrs.Set("sender_lid", senderLID);
  n.Content = binary::MakeNodes(
      Node{"tokens",
           {},
           binary::MakeNodes(Node{"token", {{"type", "trusted_contact"}, {"t", t}}, BytesOf(token)})});
  return n;
}

Node World::GroupCreateNotification(const JID& group, const JID& by, int64_t t) {
  std::lock_guard lk(mu_);
  auto it = groups_.find(group.User);
  Node create{"create", {{"reason", "create"}, {"type", "new"}, {"key", by.User + "-" + std::to_string(t)}}};
  if (it != groups_.end()) create.Content = binary::MakeNodes(GroupNodeLocked(it->second));
  return Node{"notification",
              {{"from", group},
               {"type", "w:gp2"},
               {"id", NextIDLocked()},
               {"t", t},
               {"participant", by},
               {"notify", "Creator"}},
              binary::MakeNodes(std::move(create))};
}

Node World::GroupChangeNotification(const JID& group, const JID& by, int64_t t, binary::Nodes changes) {
  std::lock_guard lk(mu_);
  return Node{"notification",
              {{"from", group}, {"type", "w:gp2"}, {"id", NextIDLocked()}, {"t", t}, {"participant", by}},
              std::move(changes)};
}

Node World::SetSubject(const JID& group, const JID& by, const std::string& subject, int64_t t) {
  {
    std::lock_guard lk(mu_);
    if (auto it = groups_.find(group.User); it != groups_.end()) {
      it->second.Subject = subject;
      it->second.SubjectTime = t;
    }
  }
  return GroupChangeNotification(
      group, by, t, binary::MakeNodes(Node{"subject", {{"subject", subject}, {"s_t", t}, {"s_o", by}}}));
}

Node World::RemoveParticipants(const JID& group, const JID& by, const std::vector<JID>& who, int64_t t) {
  binary::Nodes list;
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(group.User);
    if (it != groups_.end()) {
      for (const JID& w : who) list.push_back(ParticipantNodeLocked(it->second, w, false));
      std::erase_if(it->second.Participants,
                    [&](const JID& p) { return std::find(who.begin(), who.end(), p) != who.end(); });
    }
  }
  return GroupChangeNotification(group, by, t, binary::MakeNodes(Node{"remove", {}, std::move(list)}));
}

Node World::AddParticipants(const JID& group, const JID& by, const std::vector<JID>& who, int64_t t) {
  binary::Nodes list;
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(group.User);
    if (it != groups_.end()) {
      for (const JID& w : who) it->second.Participants.push_back(w);
      for (const JID& w : who) list.push_back(ParticipantNodeLocked(it->second, w, false));
    }
  }
  return GroupChangeNotification(group, by, t,
                                 binary::MakeNodes(Node{"add", {{"reason", "invite"}}, std::move(list)}));
}

Node World::DeviceNotification(const JID& user, const std::string& change, const JID& device, int64_t t) {
  const std::string hash = ParticipantHash(DevicesOf(user));
  std::lock_guard lk(mu_);
  return Node{"notification",
              {{"from", user.ToNonAD()}, {"type", "devices"}, {"id", NextIDLocked()}, {"t", t}},
              binary::MakeNodes(Node{
                  change, {{"device_hash", hash}}, binary::MakeNodes(Node{"device", {{"jid", device}}})})};
}

Node World::OwnDevicesNotification(const JID& user, int64_t t) {
  const std::vector<JID> devices = DevicesOf(user);
  binary::Nodes list;
  for (const JID& d : devices) list.push_back(Node{"device", {{"jid", d}}});
  std::lock_guard lk(mu_);
  return Node{"notification",
              {{"from", user.ToNonAD()}, {"type", "account_sync"}, {"id", NextIDLocked()}, {"t", t}},
              binary::MakeNodes(Node{"devices", {{"dhash", ParticipantHash(devices)}}, std::move(list)})};
}

Node World::IdentityChangeNotification(const JID& user, int64_t t) {
  std::lock_guard lk(mu_);
  return Node{"notification",
              {{"from", user.ToNonAD()}, {"type", "encrypt"}, {"id", NextIDLocked()}, {"t", t}},
              binary::MakeNodes(Node{"identity"})};
}

}  // namespace orvane::testservice
