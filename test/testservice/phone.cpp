#include "test/testservice/phone.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "orvane/proto/WAAdv.pb.h"
#include "test/testservice/conn.hpp"

namespace orvane::testservice {

using base::Error;
using base::Result;
using binary::Node;
using types::JID;

namespace {

constexpr size_t kRefCount = 6;
constexpr std::string_view kLinkPath = "/settings/linked_devices";

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard base64 with padding, strictly.
std::optional<std::string> Unbase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  const size_t padding = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::optional<keys::Key> KeyFrom(std::string_view b64) {
  auto raw = Unbase64(b64);
  if (!raw || raw->size() != 32) return std::nullopt;
  keys::Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::string HMACSHA256(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<std::string_view> ContentOf(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->view();
  if (const auto* t = n.Content.Get<binary::Text>()) return t->view();
  return std::nullopt;
}

// The fields after the '#' of a QR text: reference, noise key, identity key, secret, type.
std::optional<std::vector<std::string>> QRFields(const std::string& qr) {
  const size_t hash = qr.find('#');
  if (hash == std::string::npos || !std::string_view(qr).substr(0, hash).ends_with(kLinkPath) ||
      !qr.starts_with("https://"))
    return std::nullopt;
  std::vector<std::string> fields;
  size_t start = hash + 1;
  for (;;) {
    const size_t comma = qr.find(',', start);
    fields.push_back(qr.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 5) return std::nullopt;
  return fields;
}

// The statement as the phone sends it, and what the phone expects back.
struct Statement {
  std::string container;  // the encoded ADVSignedDeviceIdentityHMAC
  WAAdv::ADVSignedDeviceIdentity signedIdentity;
  uint32_t keyIndex = 0;
};

Statement MakeStatement(const keys::KeyPair& account, const keys::Key& deviceIdentity,
                        const std::string& secret, const PairAccount& acc, PairFault fault) {
  Statement s;
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(static_cast<uint32_t>(acc.ID.Device) + 1000);
  details.set_timestamp(UnixNow());
  details.set_keyindex(acc.KeyIndex);
  details.set_accounttype(acc.Hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(acc.Hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  const std::string prefix = acc.Hosted ? std::string("\x06\x05", 2) : std::string("\x06\x00", 2);

  WAAdv::ADVSignedDeviceIdentity& si = s.signedIdentity;
  si.set_details(details.SerializeAsString());
  si.set_accountsignaturekey(Str(account.Pub));
  const keys::Key signer = fault == PairFault::WrongAccountSignature ? keys::NewKeyPair().Priv : account.Priv;
  std::string signature = Str(keys::SignMessage(signer, View(prefix + si.details() + Str(deviceIdentity))));
  if (fault == PairFault::ShortAccountSignature) signature.resize(63);
  si.set_accountsignature(signature);
  if (fault == PairFault::WrongKeyIndex) {
    details.set_keyindex(acc.KeyIndex + 1);
    si.set_details(details.SerializeAsString());
  }
  s.keyIndex = details.keyindex();

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(si.SerializeAsString());
  container.set_accounttype(acc.Hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  const std::string macKey = fault == PairFault::WrongHMAC ? RandomBytes(32) : secret;
  container.set_hmac(
      HMACSHA256(macKey, (acc.Hosted ? std::string("\x06\x05", 2) : std::string()) + container.details()));
  s.container = fault == PairFault::UndecodableIdentity ? std::string("\x0a\x05\x01\x02", 4)
                                                        : container.SerializeAsString();
  return s;
}

// Why an accepting reply does not hold up; empty when it does.
std::string CheckConfirmation(const Node& reply, const Statement& sent, const keys::Key& deviceIdentity) {
  auto sign = reply.GetOptionalChildByTag("pair-device-sign", "device-identity");
  if (!sign.ok) return "no pair-device-sign/device-identity in " + reply.XMLString();
  auto ag = sign.node.AttrGetter();
  const uint64_t keyIndex = ag.Uint64("key-index");
  if (!ag.OK()) return "bad key-index: " + ag.Error().Message();
  if (keyIndex != sent.keyIndex)
    return "key-index " + std::to_string(keyIndex) + ", want " + std::to_string(sent.keyIndex);
  auto content = ContentOf(sign.node);
  WAAdv::ADVSignedDeviceIdentity got;
  if (!content || !got.ParseFromArray(content->data(), static_cast<int>(content->size())))
    return "device-identity is no signed device identity";
  if (got.has_accountsignaturekey()) return "the device sent the account signature key back";
  if (got.details() != sent.signedIdentity.details() ||
      got.accountsignature() != sent.signedIdentity.accountsignature())
    return "the device changed the account's statement";
  const std::string msg = std::string("\x06\x01", 2) + got.details() + Str(deviceIdentity) +
                          sent.signedIdentity.accountsignaturekey();
  if (!keys::VerifySignature(deviceIdentity, View(msg), View(got.devicesignature())))
    return "the device signature does not verify";
  return "";
}

}  // namespace

PairAccount DefaultPairAccount() {
  PairAccount a;
  a.ID = *types::ParseJID("5511999990000:9@s.whatsapp.net");
  a.LID = *types::ParseJID("100000000000001:9@lid");
  a.BusinessName = "Ann's Bakery";
  a.Props.set_ischatdblidmigrated(true);
  a.Props.set_issyncdpurelidsession(true);
  return a;
}

Phone::Phone() : account_(keys::NewKeyPair()) {}

void Phone::Offer(const std::shared_ptr<ServerConn::State>& st) {
  Offered o;
  o.conn = st;
  o.noise = st->clientStatic;
  const std::string& ident = st->payload.devicepairingdata().eident();
  if (ident.size() == o.identity.size()) std::copy(ident.begin(), ident.end(), o.identity.begin());
  binary::Nodes refs;
  for (size_t i = 0; i < kRefCount; i++) {
    o.refs.push_back("2@" + Base64(RandomBytes(24)));
    refs.push_back(Node{"ref", {}, binary::Bytes::Copy(o.refs.back())});
  }
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = "pair-device-" + std::to_string(++nextID_);
    std::erase_if(offered_, [](const Offered& e) { return e.conn.expired(); });
    offered_.push_back(std::move(o));
  }
  (void)st->SendNode(Node{"iq",
                          {{"from", types::ServerJID}, {"id", id}, {"type", "set"}, {"xmlns", "md"}},
                          binary::MakeNodes(Node{"pair-device", {}, std::move(refs)})});
}

void Phone::OnClientIQ(const Node& iq) {
  const binary::Value* idv = iq.Attrs.Find("id");
  const binary::Text* id = idv ? idv->Get<binary::Text>() : nullptr;
  if (id == nullptr) return;
  std::lock_guard lk(mu_);
  if (waitingFor_.empty() || id->view() != waitingFor_) return;
  reply_ = iq;
  cv_.notify_all();
}

Result<PairReply> Phone::ScanQR(const base::Context& ctx, const std::string& qrText,
                                const PairAccount& account, PairFault fault) {
  auto fields = QRFields(qrText);
  if (!fields) return base::NewError("not a QR text of device linking: " + qrText);
  const auto noise = KeyFrom((*fields)[1]);
  const auto identity = KeyFrom((*fields)[2]);
  const auto secret = Unbase64((*fields)[3]);
  if (!noise || !identity || !secret || secret->size() != 32 || (*fields)[4].size() != 1)
    return base::NewError("malformed QR text: " + qrText);

  std::shared_ptr<ServerConn::State> st;
  std::string id;
  {
    std::lock_guard lk(mu_);
    for (auto it = offered_.rbegin(); it != offered_.rend() && !st; ++it) {
      if (std::find(it->refs.begin(), it->refs.end(), (*fields)[0]) == it->refs.end()) continue;
      if (it->noise != *noise) return base::NewError("the QR text's noise key is not the device's");
      if (it->identity != *identity) return base::NewError("the QR text's identity key is not the device's");
      st = it->conn.lock();
      if (!st) return base::NewError("the device that was offered this reference is gone");
    }
    if (!st) return base::NewError("no device was offered the QR text's reference");
    id = "pair-success-" + std::to_string(++nextID_);
    waitingFor_ = id;
    reply_.reset();
  }

  const Statement statement = MakeStatement(account_, *identity, *secret, account, fault);
  binary::Nodes parts =
      binary::MakeNodes(Node{"device-identity", {}, binary::Bytes::Copy(statement.container)});
  if (!account.BusinessName.empty()) parts.push_back(Node{"biz", {{"name", account.BusinessName}}});
  parts.push_back(Node{"device", {{"jid", account.ID}, {"lid", account.LID}}});
  parts.push_back(Node{"platform", {{"name", account.Platform}}});
  parts.push_back(Node{"client-props", {}, binary::Bytes(account.Props.SerializeAsString())});
  const uint64_t t = account.Time != 0 ? account.Time : UnixNow();
  ORV_CHECK(
      st->SendNode(Node{"iq",
                        {{"from", types::ServerJID}, {"id", id}, {"t", t}, {"type", "set"}, {"xmlns", "md"}},
                        binary::MakeNodes(Node{"pair-success", {}, std::move(parts)})}));

  Node reply;
  {
    std::unique_lock lk(mu_);
    Error waited = ctx.Wait(lk, cv_, [&] { return reply_.has_value(); });
    waitingFor_.clear();
    if (waited) return base::Errorf("waiting for the device's answer to pair-success: {}", waited);
    reply = std::move(*reply_);
    reply_.reset();
  }

  PairReply out;
  out.Node = reply;
  auto ag = reply.AttrGetter();
  const std::string type = ag.OptionalString("type");
  if (type == "error") {
    auto eag = reply.GetChildByTag("error").AttrGetter();
    out.Code = static_cast<int>(eag.OptionalInt("code"));
    out.Text = eag.OptionalString("text");
    std::lock_guard lk(mu_);
    refusals_.push_back(out);
    return out;
  }
  if (type != "result") return base::NewError("unexpected answer to pair-success: " + reply.XMLString());
  if (std::string why = CheckConfirmation(reply, statement, *identity); !why.empty())
    return base::NewError("pair-device-sign does not hold up: " + why);

  out.Accepted = true;
  registry->AddDevice(account.ID, account.LID);
  {
    std::lock_guard lk(mu_);
    std::erase_if(offered_, [&](const Offered& e) { return e.conn.lock() == st; });
  }
  // The device logs in anew with its identity.
  (void)ServerConn(st).SendStreamError("515");
  return out;
}

std::vector<PairReply> Phone::Refusals() const {
  std::lock_guard lk(mu_);
  return refusals_;
}

}  // namespace orvane::testservice
