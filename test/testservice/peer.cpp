// The service's peer devices: decryption of what the client sends, the message acknowledgement
// and encryption towards the client.
#include "test/testservice/peer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "test/testservice/conn.hpp"
#include "test/testservice/signalpeer.hpp"
#include "test/testservice/world.hpp"

namespace orvane::testservice {

using binary::Node;
using types::JID;

std::string ParticipantHash(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  for (const JID& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char b64[9];
  EVP_EncodeBlock(b64, digest, 6);
  return "2:" + std::string(reinterpret_cast<const char*>(b64), 8);
}

// One peer device. Touched only under Peers::mu_.
struct Peers::Device : SignalPeer {
  using SignalPeer::SignalPeer;
};

Peers::Peers(std::shared_ptr<World> world) : world_(std::move(world)) {}
Peers::~Peers() = default;

DeviceKeys Peers::AddDevice(const JID& pn, const JID& lid, int oneTimeKeys) {
  auto d = std::make_unique<Device>(pn, lid);
  DeviceKeys published = d->MakePreKeys(oneTimeKeys);
  std::lock_guard lk(mu_);
  std::erase_if(devices_, [&](const std::unique_ptr<Device>& e) { return e->Is(pn) || e->Is(lid); });
  devices_.push_back(std::move(d));
  return published;
}

bool Peers::Has(const JID& device) const {
  std::lock_guard lk(mu_);
  return FindLocked(device) != nullptr;
}

void Peers::RemoveDevice(const JID& device) {
  std::lock_guard lk(mu_);
  std::erase_if(devices_, [&](const std::unique_ptr<Device>& e) { return e->Is(device); });
}

Peers::Device* Peers::FindLocked(const JID& jid) const {
  for (const auto& d : devices_)
    if (d->Is(jid)) return d.get();
  return nullptr;
}

std::vector<JID> Peers::DevicesForHashLocked(const JID& chat, const JID& sender) const {
  std::vector<JID> out;
  if (chat.Server == types::GroupChatServer) {
    auto g = world_->GetGroup(chat);
    if (!g) return out;
    for (const JID& member : g->Participants) {
      JID user = member;
      if (g->AddressingMode == "lid") {
        auto acct = world_->GetAccount(member);
        if (acct && !acct->LID.IsEmpty()) user = acct->LID;
      }
      for (JID& d : world_->DevicesOf(user)) {
        // Hosted devices take no part in groups.
        if (d.Server == types::HostedPhoneServer || d.Server == types::HostedLIDUserServer) continue;
        out.push_back(std::move(d));
      }
    }
    return out;
  }
  for (JID& d : world_->DevicesOf(chat)) out.push_back(std::move(d));
  JID own = sender.ToNonAD();
  if (chat.Server == types::LIDServer) {
    if (auto acct = world_->GetAccount(sender); acct && !acct->LID.IsEmpty()) own = acct->LID;
  }
  for (JID& d : world_->DevicesOf(own)) out.push_back(std::move(d));
  return out;
}

std::string Peers::ExpectedPHash(const JID& chat, const JID& sender) const {
  std::lock_guard lk(mu_);
  return ParticipantHash(DevicesForHashLocked(chat, sender));
}

std::optional<Node> Peers::OnMessage(const Node& message, const JID& senderID, const JID& senderLID) {
  auto ag = message.AttrGetter();
  const std::string id = ag.OptionalString("id");
  const JID chat = ag.OptionalJIDOrEmpty("to");
  // Sessions and sender keys of the peers are keyed by the sender's LID device when it has one,
  // the address the client itself names its sender key by.
  const JID from = senderLID.IsEmpty() ? senderID : senderLID;

  std::lock_guard lk(mu_);
  bool anyPreKey = false;
  const bool hasIdentity = message.GetOptionalChildByTag("device-identity").ok;
  if (auto parts = message.GetOptionalChildByTag("participants"); parts.ok) {
    for (const Node& to : parts.node.GetChildren()) {
      if (to.Tag != "to") continue;
      Delivery dl;
      dl.Device = to.AttrGetter().OptionalJIDOrEmpty("jid");
      dl.Chat = chat;
      dl.Sender = from;
      dl.ID = id;
      auto enc = to.GetOptionalChildByTag("enc");
      dl.EncType = enc.ok ? enc.node.AttrGetter().OptionalString("type") : "";
      anyPreKey = anyPreKey || dl.EncType == "pkmsg";
      Device* d = FindLocked(dl.Device);
      if (!enc.ok) {
        dl.Error = "no enc";
      } else if (d == nullptr) {
        dl.Error = "no such peer device";
      } else if (auto plain = d->Decrypt(from, dl.EncType, ContentOf(enc.node).value_or("")); !plain.ok()) {
        dl.Error = plain.error().Message();
      } else if (auto unpadded = Unpad(std::move(*plain)); !unpadded.ok()) {
        dl.Error = unpadded.error().Message();
      } else {
        WAWebProtobufsE2E::Message m;
        if (!m.ParseFromString(*unpadded)) {
          dl.Error = "undecodable message";
        } else {
          if (m.has_senderkeydistributionmessage()) {
            const auto& skdm = m.senderkeydistributionmessage();
            if (base::Error err = d->ProcessDistribution(skdm.groupid(), from,
                                                               skdm.axolotlsenderkeydistributionmessage())) {
              dl.Error = err.Message();
            }
          }
          dl.Message = std::move(m);
        }
      }
      deliveries_.push_back(std::move(dl));
    }
  }
  if (anyPreKey && !hasIdentity) {
    deliveries_.push_back(
        Delivery{{}, chat, from, id, "pkmsg", std::nullopt, "pkmsg without device-identity"});
  }
  for (const Node& enc : message.GetChildren()) {
    if (enc.Tag != "enc" || enc.AttrGetter().OptionalString("type") != "skmsg") continue;
    const std::string_view bytes = ContentOf(enc).value_or("");
    for (const JID& device : DevicesForHashLocked(chat, from)) {
      Device* d = FindLocked(device);
      if (d == nullptr || d->Is(senderID) || d->Is(senderLID)) continue;
      Delivery dl{device, chat, from, id, "skmsg", std::nullopt, ""};
      auto plain = d->DecryptGroup(chat.String(), from, bytes);
      if (!plain.ok()) {
        dl.Error = plain.error().Message();
      } else if (auto unpadded = Unpad(std::move(*plain)); !unpadded.ok()) {
        dl.Error = unpadded.error().Message();
      } else if (WAWebProtobufsE2E::Message m; !m.ParseFromString(*unpadded)) {
        dl.Error = "undecodable message";
      } else {
        dl.Message = std::move(m);
      }
      deliveries_.push_back(std::move(dl));
    }
  }

  AckPlan plan;
  if (!plans_.empty()) {
    plan = plans_.front();
    plans_.pop_front();
  }
  if (plan.Withhold) return std::nullopt;
  Node ack{"ack", {{"class", "message"}, {"id", id}, {"from", chat}, {"t", static_cast<int64_t>(UnixNow())}}};
  ack.Attrs.Set("phash", plan.PHash ? *plan.PHash : ParticipantHash(DevicesForHashLocked(chat, from)));
  if (plan.ServerID != 0) ack.Attrs.Set("server_id", plan.ServerID);
  if (plan.Error != 0) ack.Attrs.Set("error", plan.Error);
  acks_.push_back(ack);
  return ack;
}

std::vector<Delivery> Peers::DeliveriesTo(const JID& device) const {
  std::lock_guard lk(mu_);
  const Device* d = FindLocked(device);
  std::vector<Delivery> out;
  for (const Delivery& dl : deliveries_) {
    if (d ? d->Is(dl.Device) : SameAddress(dl.Device, device)) out.push_back(dl);
  }
  return out;
}

std::vector<Delivery> Peers::Deliveries() const {
  std::lock_guard lk(mu_);
  return deliveries_;
}

std::vector<Node> Peers::Acks() const {
  std::lock_guard lk(mu_);
  return acks_;
}

void Peers::PlanAcks(std::vector<AckPlan> plans) {
  std::lock_guard lk(mu_);
  for (auto& p : plans) plans_.push_back(std::move(p));
}

base::Result<PeerCiphertext> Peers::EncryptTo(const JID& peerDevice, const JID& to,
                                              const std::string& plaintext) {
  std::lock_guard lk(mu_);
  Device* d = FindLocked(peerDevice);
  if (d == nullptr) return base::Errorf("no peer device {}", peerDevice);
  return d->Encrypt(to, Pad(plaintext));
}

}  // namespace orvane::testservice
