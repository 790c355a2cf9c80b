// The scripted chat service: the login answer, the requests the client core makes on every
// connection, and the pre-key stock of each device.
#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "orvane/binary/codec.hpp"
#include "test/testservice/conn.hpp"
#include "test/testservice/phone.hpp"

namespace orvane::testservice {

using base::Error;
using base::Result;
using binary::Node;
using types::JID;

namespace {

bool SameAddress(const JID& a, const JID& b) {
  return a.User == b.User && a.Device == b.Device && a.Server == b.Server;
}

const Node* Child(const Node& n, std::string_view tag) {
  for (const Node& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

// The content of a leaf as bytes. Short contents may arrive packed or as dictionary words, which
// decode as text.
std::optional<std::string_view> ContentOf(const Node* n) {
  if (n == nullptr) return std::nullopt;
  if (const auto* b = n->Content.Get<binary::Bytes>()) return b->view();
  if (const auto* t = n->Content.Get<binary::Text>()) return t->view();
  return std::nullopt;
}

template <size_t N>
bool CopyExact(std::optional<std::string_view> from, std::array<uint8_t, N>* to) {
  if (!from || from->size() != N) return false;
  std::copy(from->begin(), from->end(), to->begin());
  return true;
}

std::optional<uint32_t> BigEndian(std::optional<std::string_view> b, size_t size) {
  if (!b || b->size() != size) return std::nullopt;
  uint32_t v = 0;
  for (char c : *b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

binary::Bytes BytesOf(std::span<const uint8_t> b) {
  return binary::Bytes::Copy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

binary::Bytes BigEndianBytes(uint32_t v, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) out[size - 1 - i] = static_cast<char>(v >> (8 * i));
  return binary::Bytes(std::move(out));
}

Node Leaf(binary::Text tag, binary::Bytes content) { return Node{std::move(tag), {}, std::move(content)}; }

Node IQResult(const std::string& id, binary::Value content = {}) {
  return Node{"iq", {{"from", types::ServerJID}, {"id", id}, {"type", "result"}}, std::move(content)};
}

Node IQError(const std::string& id, int code, std::string_view text) {
  return Node{"iq",
              {{"from", types::ServerJID}, {"id", id}, {"type", "error"}},
              binary::MakeNodes(Node{"error", {{"code", code}, {"text", text}}})};
}

// A one-time key (<key>) or, with a signature, a signed key (<skey>) of an upload.
std::optional<SignedKey> ParseKey(const Node& n, bool withSignature) {
  SignedKey k;
  auto id = BigEndian(ContentOf(Child(n, "id")), 3);
  if (!id || !CopyExact(ContentOf(Child(n, "value")), &k.Public)) return std::nullopt;
  k.ID = *id;
  if (withSignature && !CopyExact(ContentOf(Child(n, "signature")), &k.Signature)) return std::nullopt;
  return k;
}

// The keys of a pre-key upload, when every part has its size and the signed key's signature is
// the identity's.
std::optional<DeviceKeys> ParseUpload(const Node& iq) {
  DeviceKeys keys;
  auto reg = BigEndian(ContentOf(Child(iq, "registration")), 4);
  auto type = ContentOf(Child(iq, "type"));
  if (!reg || !type || *type != std::string_view("\x05", 1)) return std::nullopt;
  keys.RegistrationID = *reg;
  if (!CopyExact(ContentOf(Child(iq, "identity")), &keys.Identity)) return std::nullopt;
  const Node* list = Child(iq, "list");
  const Node* skey = Child(iq, "skey");
  if (list == nullptr || skey == nullptr) return std::nullopt;
  for (const Node& k : list->GetChildren()) {
    auto parsed = k.Tag == "key" ? ParseKey(k, false) : std::nullopt;
    if (!parsed) return std::nullopt;
    keys.OneTime.push_back({parsed->ID, parsed->Public});
  }
  auto signedKey = ParseKey(*skey, true);
  if (!signedKey) return std::nullopt;
  keys.Signed = *signedKey;
  if (!keys::VerifySignature(keys.Identity, keys::SignedKeyMessage(keys.Signed.Public),
                             keys.Signed.Signature))
    return std::nullopt;
  return keys;
}

Node BundleNode(const JID& jid, const DeviceKeys& keys) {
  binary::Nodes parts =
      binary::MakeNodes(Leaf("registration", BigEndianBytes(keys.RegistrationID, 4)),
                        Leaf("type", binary::Bytes::Copy("\x05")), Leaf("identity", BytesOf(keys.Identity)),
                        Node{"skey",
                             {},
                             binary::MakeNodes(Leaf("id", BigEndianBytes(keys.Signed.ID, 3)),
                                               Leaf("value", BytesOf(keys.Signed.Public)),
                                               Leaf("signature", BytesOf(keys.Signed.Signature)))});
  for (const OneTimeKey& k : keys.OneTime)
    parts.push_back(Node{
        "key", {}, binary::MakeNodes(Leaf("id", BigEndianBytes(k.ID, 3)), Leaf("value", BytesOf(k.Public)))});
  return Node{"user", {{"jid", jid}}, std::move(parts)};
}

// Answers one request, as far as the service knows it; unknown requests stay unanswered.
void HandleIQ(ServerConn::State& st, const Node& iq) {
  auto ag = iq.AttrGetter();
  const std::string id = ag.OptionalString("id");
  const std::string xmlns = ag.OptionalString("xmlns");
  const std::string type = ag.OptionalString("type");
  if (id.empty()) return;
  std::optional<JID> device;
  {
    std::lock_guard lk(st.nodesMu);
    device = st.device;
  }
  std::optional<Node> answer;
  if ((xmlns == "w:p" && type == "get") || (xmlns == "passive" && type == "set")) {
    answer = IQResult(id);
  } else if (xmlns == "encrypt" && type == "get" && Child(iq, "count")) {
    if (!device) {
      answer = IQError(id, 401, "not-authorized");
    } else {
      const auto n = static_cast<uint64_t>(st.registry->PreKeyCount(*device));
      answer = IQResult(id, binary::MakeNodes(Node{"count", {{"value", n}}}));
    }
  } else if (xmlns == "encrypt" && type == "get" && Child(iq, "key")) {
    binary::Nodes users;
    for (const Node& u : Child(iq, "key")->GetChildren()) {
      if (u.Tag != "user") continue;
      auto uag = u.AttrGetter();
      const JID jid = uag.OptionalJIDOrEmpty("jid");
      if (auto bundle = st.registry->TakeBundle(jid)) {
        users.push_back(BundleNode(jid, *bundle));
      } else {
        users.push_back(Node{"user",
                             {{"jid", jid}},
                             binary::MakeNodes(Node{"error", {{"code", 404}, {"text", "item-not-found"}}})});
      }
    }
    answer = IQResult(id, binary::MakeNodes(Node{"list", {}, std::move(users)}));
  } else if (xmlns == "encrypt" && type == "set") {
    auto keys = ParseUpload(iq);
    if (!device) {
      answer = IQError(id, 401, "not-authorized");
    } else if (!keys) {
      answer = IQError(id, 400, "bad-request");
    } else {
      st.registry->StoreUpload(*device, *keys);
      answer = IQResult(id);
    }
  } else if (xmlns == "w:m" && type == "set" && Child(iq, "media_conn") && st.registry->mediaConn) {
    answer = IQResult(id, binary::MakeNodes(st.registry->mediaConn()));
  } else if (xmlns == "md" && type == "set" && Child(iq, "remove-companion-device")) {
    auto rag = Child(iq, "remove-companion-device")->AttrGetter();
    st.registry->RemoveDevice(rag.OptionalJIDOrEmpty("jid"), rag.OptionalString("reason"));
    answer = IQResult(id);
  }
  if (!answer) answer = st.registry->world->Answer(iq, device);
  if (!answer) answer = st.registry->appState->Answer(iq);
  // A failed answer means the connection is going away; the loop sees that on its next read.
  if (answer) (void)st.SendAnswer(xmlns, std::move(*answer));
}

// Lets the peer devices read a message stanza and sends the service's acknowledgement.
void AnswerMessage(ServerConn::State& st, const Node& message) {
  std::optional<JID> device;
  {
    std::lock_guard lk(st.nodesMu);
    device = st.device;
  }
  if (!device) return;
  const JID lid = st.registry->LoginLID(*device).value_or(JID{});
  if (auto ack = st.registry->peers->OnMessage(message, *device, lid)) (void)st.SendNode(*ack);
}

}  // namespace

void Registry::AddDevice(const JID& id, const JID& lid) {
  std::lock_guard lk(mu_);
  Record* r = Find(id);
  if (r == nullptr) r = Find(lid);
  if (r == nullptr) r = &records_.emplace_back();
  r->id = id;
  r->lid = lid;
  r->loginAllowed = true;
}

void Registry::SetDeviceKeys(const JID& device, DeviceKeys keys) {
  std::lock_guard lk(mu_);
  FindOrAdd(device).keys = std::move(keys);
}

void Registry::AddPeer(const JID& id, const JID& lid, DeviceKeys keys) {
  std::lock_guard lk(mu_);
  Record* r = Find(id);
  if (r == nullptr) r = &records_.emplace_back();
  r->id = id;
  r->lid = lid;
  r->keys = std::move(keys);
}

std::optional<JID> Registry::LoginLID(const JID& id) const {
  std::lock_guard lk(mu_);
  const Record* r = Find(id);
  if (r == nullptr || !r->loginAllowed) return std::nullopt;
  return r->lid;
}

void Registry::StoreUpload(const JID& device, const DeviceKeys& uploaded) {
  std::lock_guard lk(mu_);
  Record& r = FindOrAdd(device);
  if (!r.keys) r.keys.emplace();
  r.keys->RegistrationID = uploaded.RegistrationID;
  r.keys->Identity = uploaded.Identity;
  r.keys->Signed = uploaded.Signed;
  Upload u{device, {}};
  for (const OneTimeKey& k : uploaded.OneTime) {
    std::erase_if(r.keys->OneTime, [&](const OneTimeKey& held) { return held.ID == k.ID; });
    r.keys->OneTime.push_back(k);
    u.IDs.push_back(k.ID);
  }
  uploads_.push_back(std::move(u));
}

std::optional<DeviceKeys> Registry::TakeBundle(const JID& device) {
  std::lock_guard lk(mu_);
  Record* r = Find(device);
  if (r == nullptr || !r->keys) return std::nullopt;
  DeviceKeys bundle = *r->keys;
  bundle.OneTime.clear();
  auto& held = r->keys->OneTime;
  auto lowest = std::min_element(held.begin(), held.end(),
                                 [](const OneTimeKey& a, const OneTimeKey& b) { return a.ID < b.ID; });
  if (lowest != held.end()) {
    bundle.OneTime.push_back(*lowest);
    held.erase(lowest);
  }
  return bundle;
}

void Registry::RemoveDevice(const JID& device, const std::string& reason) {
  std::lock_guard lk(mu_);
  removes_.push_back({device, reason});
  if (Record* r = Find(device)) records_.erase(records_.begin() + (r - records_.data()));
}

size_t Registry::PreKeyCount(const JID& device) const {
  std::lock_guard lk(mu_);
  const Record* r = Find(device);
  return r != nullptr && r->keys ? r->keys->OneTime.size() : 0;
}

void Registry::LeavePreKeys(const JID& device, size_t n) {
  std::lock_guard lk(mu_);
  Record* r = Find(device);
  if (r == nullptr || !r->keys) return;
  auto& held = r->keys->OneTime;
  std::sort(held.begin(), held.end(), [](const OneTimeKey& a, const OneTimeKey& b) { return a.ID < b.ID; });
  if (held.size() > n) held.erase(held.begin(), held.end() - static_cast<ptrdiff_t>(n));
}

void Registry::ForgetKeys(const JID& device) {
  std::lock_guard lk(mu_);
  if (Record* r = Find(device)) r->keys.reset();
}

std::vector<Upload> Registry::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

std::vector<RemoveRequest> Registry::RemoveRequests() const {
  std::lock_guard lk(mu_);
  return removes_;
}

Registry::Record* Registry::Find(const JID& jid) {
  return const_cast<Record*>(static_cast<const Registry*>(this)->Find(jid));
}

const Registry::Record* Registry::Find(const JID& jid) const {
  if (jid.IsEmpty()) return nullptr;
  for (const Record& r : records_)
    if (SameAddress(r.id, jid) || (!r.lid.IsEmpty() && SameAddress(r.lid, jid))) return &r;
  return nullptr;
}

Registry::Record& Registry::FindOrAdd(const JID& jid) {
  if (Record* r = Find(jid)) return *r;
  Record& r = records_.emplace_back();
  r.id = jid;
  return r;
}

void AnswerLogin(ServerConn::State& st, const Behaviour& b) {
  // A registration (no username) is the start of pairing, which a test scripts itself.
  if (!st.payload.has_username()) return;
  JID id;
  id.User = std::to_string(st.payload.username());
  id.Device = static_cast<uint16_t>(st.payload.device());
  id.Server = std::string(types::PhoneNumberServer);
  const std::optional<JID> lid = st.registry->LoginLID(id);
  const int failure = b.LoginFailure != 0 ? b.LoginFailure : (lid ? 0 : 401);
  if (failure != 0) {
    (void)st.SendNode(Node{"failure", {{"reason", failure}}});
    (void)st.conn->Close(1000);
    return;
  }
  const uint64_t now = b.LoginTime != 0 ? b.LoginTime : UnixNow();
  {
    // Known before the client can act on <success>.
    std::lock_guard lk(st.nodesMu);
    st.device = id;
  }
  (void)st.SendNode(Node{"success", {{"t", now}, {"lid", *lid}}});
}

void ServeScripted(const base::Context& ctx, ServerConn::State& st) {
  while (true) {
    auto frame = st.Recv(ctx);
    if (!frame.ok()) {
      if (base::Is(frame.error(), base::ErrChanClosed) || ctx.Err()) break;
      st.Record(base::Errorf("undecryptable frame from the client: {}", frame.error()));
      continue;
    }
    auto unpacked = binary::Unpack(binary::Bytes(std::move(*frame)));
    auto node = unpacked.ok() ? binary::Unmarshal(*unpacked) : Result<Node>(unpacked.error());
    if (!node.ok()) {
      st.Record(base::Errorf("undecodable frame from the client: {}", node.error()));
      continue;
    }
    if (node->Tag == "iq") {
      HandleIQ(st, *node);
      if (st.phone) st.phone->OnClientIQ(*node);
    } else if (node->Tag == "message") {
      // Delivered before it is acknowledged, as the service does: once the client has its ack,
      // every reader of the message has it.
      st.registry->senders->OnClientMessage(*node);
      AnswerMessage(st, *node);
    } else if (node->Tag == "receipt" || node->Tag == "ack") {
      st.registry->senders->OnClientNode(*node);
    }
    st.Record(std::move(*node));
  }
  std::lock_guard lk(st.nodesMu);
  st.nodesEnded = true;
  st.nodesCv.notify_all();
}

}  // namespace orvane::testservice
