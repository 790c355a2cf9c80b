#include "orvane/pairing/pairing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/pairing/qrchan.hpp"
#include "orvane/proto/WAAdv.pb.h"
#include "orvane/store/clientpayload.hpp"
#include "orvane/util/keys/random.hpp"

namespace orvane::pairing {

using base::Context;
using base::Error;
using binary::Node;
using types::JID;

namespace {

using namespace std::string_view_literals;

// Domain separators of the three signed messages; fixed by the protocol.
constexpr std::string_view AdvAccountSignaturePrefix = "\x06\x00"sv;
constexpr std::string_view AdvDeviceSignaturePrefix = "\x06\x01"sv;
constexpr std::string_view AdvHostedAccountSignaturePrefix = "\x06\x05"sv;

std::string_view View(const keys::Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error InvalidProtobuf() {
  static const Error err = base::NewError("invalid protobuf");
  return err;
}

// What the pairing steps need from the pair-success request.
struct PairRequest {
  std::string id;
  std::string deviceIdentity;
  std::string businessName;
  JID jid;
  JID lid;
  std::string platform;
  WACompanionReg::ClientPairingProps props;
};

template <class Ev>
Ev PairEvent(const PairRequest& req) {
  Ev ev;
  ev.ID = req.jid;
  ev.LID = req.lid;
  ev.BusinessName = req.businessName;
  ev.Platform = req.platform;
  ev.Props = req.props;
  return ev;
}

std::optional<std::string_view> BytesContent(const Node& n) {
  if (const auto* b = n.Content.Get<binary::Bytes>()) return b->view();
  return std::nullopt;
}

std::string HMACSHA256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomSecret() {
  std::string out(32, '\0');
  keys::SecureRandom(out.data(), out.size());
  return out;
}

// Runs the pairing steps, answering the server with a refusal where one fails.
class PairSteps {
 public:
  PairSteps(core::Core& core, const Pairing& pairing, const Context& ctx, const PairRequest& req)
      : core_(core), pairing_(pairing), ctx_(ctx), req_(req) {}

  Error Run() {
    WAAdv::ADVSignedDeviceIdentityHMAC container;
    if (!container.ParseFromString(req_.deviceIdentity)) {
      refuse(500, "internal-error");
      return base::MakeError<core::PairProtoError>(
          "failed to parse device identity container in pair success message", InvalidProtobuf());
    }
    // The HMAC shows that whoever signed this saw the secret of our QR code.
    const bool hostedAccount = container.accounttype() == WAAdv::HOSTED;
    const std::string macInput =
        std::string(hostedAccount ? AdvHostedAccountSignaturePrefix : ""sv) + container.details();
    if (!ConstantTimeEqual(HMACSHA256(core_.Store().AdvSecretKey.Load(), macInput), container.hmac())) {
      core_.Log()->Warnf("Invalid HMAC from pair success message");
      refuse(401, "hmac-mismatch");
      return core::ErrPairInvalidDeviceIdentityHMAC;
    }

    WAAdv::ADVSignedDeviceIdentity deviceIdentity;
    if (!deviceIdentity.ParseFromString(container.details())) {
      refuse(500, "internal-error");
      return base::MakeError<core::PairProtoError>("failed to parse signed device identity in pair success message",
                                             InvalidProtobuf());
    }
    WAAdv::ADVDeviceIdentity details;
    if (!details.ParseFromString(deviceIdentity.details())) {
      refuse(500, "internal-error");
      return base::MakeError<core::PairProtoError>(
          "failed to parse device identity details in pair success message", InvalidProtobuf());
    }

    const keys::Key& ownIdentity = core_.Store().IdentityKey.Pub;
    if (!verifyAccountSignature(deviceIdentity, ownIdentity, details.devicetype() == WAAdv::HOSTED)) {
      refuse(401, "signature-mismatch");
      return core::ErrPairInvalidDeviceSignature;
    }
    const std::string deviceMsg = std::string(AdvDeviceSignaturePrefix) + deviceIdentity.details() +
                                  std::string(View(ownIdentity)) + deviceIdentity.accountsignaturekey();
    const keys::Signature deviceSig = keys::SignMessage(core_.Store().IdentityKey.Priv, Span(deviceMsg));
    deviceIdentity.set_devicesignature(
        std::string(reinterpret_cast<const char*>(deviceSig.data()), deviceSig.size()));

    if (pairing_.PrePairCallback && !pairing_.PrePairCallback(req_.jid, req_.platform, req_.businessName)) {
      refuse(500, "internal-error");
      return core::ErrPairRejectedLocally;
    }

    core_.Store().Account.Store(deviceIdentity);
    keys::Key mainDeviceIdentity{};
    std::copy_n(deviceIdentity.accountsignaturekey().begin(), mainDeviceIdentity.size(),
                mainDeviceIdentity.begin());
    // The server knows the account's key; it gets the statement and both signatures only.
    deviceIdentity.clear_accountsignaturekey();
    std::string selfSigned;
    if (!deviceIdentity.SerializeToString(&selfSigned)) {
      refuse(500, "internal-error");
      return base::MakeError<core::PairProtoError>("failed to marshal self-signed device identity",
                                             base::NewError("protobuf encoding failed"));
    }

    const std::string oldBusinessName = core_.Store().BusinessName.Load();
    const std::string oldPlatform = core_.Store().Platform.Load();
    core_.Store().ID.Store(req_.jid);
    core_.Store().LID.Store(req_.lid);
    core_.Store().BusinessName.Store(req_.businessName);
    core_.Store().Platform.Store(req_.platform);
    if (Error err = core_.Store().Save(ctx_)) {
      // An identity kept only in memory would pass for a pairing: the next start would log in
      // with it, and no new QR channel could be opened.
      core_.Store().ID.Store(std::nullopt);
      core_.Store().LID.Store(JID{});
      core_.Store().Account.Store(std::nullopt);
      core_.Store().BusinessName.Store(oldBusinessName);
      core_.Store().Platform.Store(oldPlatform);
      refuse(500, "internal-error");
      return base::MakeError<core::PairDatabaseError>("failed to save device store", err);
    }
    core::StoreLIDPNMapping(core_, ctx_, req_.lid, req_.jid);

    // Messages from the primary phone are trusted under the key that signed this pairing.
    const std::string mainAddress = req_.lid.ToNonAD().SignalAddress().String();
    if (Error err = core_.Store().Identities.Load()->PutIdentity(ctx_, mainAddress, mainDeviceIdentity)) {
      deleteDevice();
      refuse(500, "internal-error");
      return base::MakeError<core::PairDatabaseError>("failed to store main device identity", err);
    }

    // The server ends this stream once it has the confirmation; the client then logs in anew.
    core_.ExpectDisconnect();
    core_.SetPaired(true);

    Node confirm(
        "iq", {{"to", types::ServerJID}, {"type", "result"}, {"id", req_.id}},
        binary::MakeNodes(Node("pair-device-sign", {},
                               binary::MakeNodes(Node("device-identity", {{"key-index", details.keyindex()}},
                                                      binary::Bytes(std::move(selfSigned)))))));
    if (Error err = core_.sendNode(ctx_, confirm)) {
      deleteDevice();
      return base::Errorf("failed to send pairing confirmation: {}", err);
    }
    return nullptr;
  }

 private:
  static bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& di, const keys::Key& ownIdentity,
                                     bool hosted) {
    if (di.accountsignaturekey().size() != 32 || di.accountsignature().size() != 64) return false;
    const std::string msg =
        std::string(hosted ? AdvHostedAccountSignaturePrefix : AdvAccountSignaturePrefix) + di.details() +
        std::string(View(ownIdentity));
    keys::Key accountKey{};
    std::copy_n(di.accountsignaturekey().begin(), accountKey.size(), accountKey.begin());
    return keys::VerifySignature(accountKey, Span(msg), Span(di.accountsignature()));
  }

  void refuse(int code, std::string_view text) {
    Node n("iq", {{"to", types::ServerJID}, {"type", "error"}, {"id", req_.id}},
           binary::MakeNodes(Node("error", {{"code", code}, {"text", text}})));
    if (Error err = core_.sendNode(ctx_, n)) core_.Log()->Errorf("Failed to send pair error node: {}", err);
  }

  // A half-stored pairing must not log in later: the next pairing starts from a new device.
  void deleteDevice() {
    if (Error err = core_.Store().Delete(ctx_))
      core_.Log()->Errorf("Failed to delete device after failed pairing: {}", err);
  }

  core::Core& core_;
  const Pairing& pairing_;
  const Context& ctx_;
  const PairRequest& req_;
};

}  // namespace

Pairing::Pairing(core::Core& core) : core_(core) {
  core_.SetNodeHandler("iq", [this](const Context& c, const Node& n) { handleIQ(c, n); });
}

void Pairing::handleIQ(const Context& ctx, const Node& node) {
  const binary::Nodes& children = node.GetChildren();
  if (children.size() != 1) return;
  const binary::Value* from = node.Attrs.Find("from");
  const JID* fromJID = from ? from->Get<JID>() : nullptr;
  if (fromJID == nullptr || *fromJID != types::ServerJID) return;
  const Node& child = children.front();
  if (child.Tag == "pair-device") {
    core_.SetPaired(false);
    const std::string id = node.AttrGetter().OptionalString("id");
    if (Error err = core_.sendNode(ctx, Node("iq", {{"to", *fromJID}, {"id", id}, {"type", "result"}}))) {
      core_.Log()->Warnf("Failed to send acknowledgement for pair-device request: {}", err);
    }
    const std::string clientType = QRClientTypeFor(QRClientType, store::DeviceProps().platformtype(),
                                                   store::BaseClientPayload().useragent().platform());
    const std::string advSecret = core_.Store().AdvSecretKey.Load();
    events::QR ev;
    const binary::Nodes& refs = child.GetChildren();
    for (size_t i = 0; i < refs.size(); i++) {
      const Node& ref = refs[i];
      if (ref.Tag != "ref") {
        core_.Log()->Warnf("pair-device node contains unexpected child tag {} at index {}", ref.Tag.view(), i);
      } else if (auto content = BytesContent(ref)) {
        ev.Codes.push_back(MakeQRText(core_.Service().ShortLinkHost, *content, core_.Store().NoiseKey.Pub,
                                      core_.Store().IdentityKey.Pub, advSecret, clientType));
      } else {
        core_.Log()->Warnf("pair-device node contains unexpected child content type {} at index {}",
                   binary::TypeName(ref.Content), i);
      }
    }
    (void)core_.dispatchEvent(ev);
  } else if (child.Tag == "pair-success") {
    auto ag = node.AttrGetter();
    const auto offset =
        std::chrono::round<std::chrono::seconds>(ag.OptionalUnixTime("t") - core_.Clock().SystemNow());
    core_.SetServerTimeOffset(offset);

    PairRequest req;
    req.id = ag.OptionalString("id");
    if (auto di = child.GetOptionalChildByTag("device-identity"); di.ok) {
      req.deviceIdentity = std::string(BytesContent(di.node).value_or(""));
    }
    if (auto biz = child.GetOptionalChildByTag("biz"); biz.ok)
      req.businessName = biz.node.AttrGetter().OptionalString("name");
    if (auto dev = child.GetOptionalChildByTag("device"); dev.ok) {
      auto dag = dev.node.AttrGetter();
      req.jid = dag.OptionalJIDOrEmpty("jid");
      req.lid = dag.OptionalJIDOrEmpty("lid");
    }
    if (auto platform = child.GetOptionalChildByTag("platform"); platform.ok) {
      req.platform = platform.node.AttrGetter().OptionalString("name");
    }
    if (auto props = child.GetOptionalChildByTag("client-props"); props.ok) {
      if (!req.props.ParseFromString(std::string(BytesContent(props.node).value_or("")))) {
        core_.Log()->Warnf("Failed to parse client pairing props: {}", InvalidProtobuf());
      }
    }
    (void)core_.goBackground("pair", [this, ctx, req = std::move(req)] {
      if (Error err = PairSteps(core_, *this, ctx, req).Run()) {
        core_.Log()->Errorf("Failed to pair device: {}", err);
        core_.Disconnect();
        auto ev = PairEvent<events::PairError>(req);
        ev.Error = err;
        (void)core_.dispatchEvent(ev);
        return;
      }
      core_.Log()->Infof("Successfully paired {}", req.jid);
      (void)core_.goBackground("unified-session", [this] { core_.sendUnifiedSession(); });
      (void)core_.dispatchEvent(PairEvent<events::PairSuccess>(req));
    });
  }
}

void Pairing::handleCompanionRegRefresh(const Node& node) {
  if (!node.GetOptionalChildByTag("companion_reg_refresh").ok &&
      !node.GetOptionalChildByTag("pair-device-rotate-qr").ok) {
    core_.Log()->Debugf("Unrecognized companion reg refresh notification: {}", node.XMLString());
    return;
  }
  events::RotateADVSecret ev;
  const std::string fresh = RandomSecret();
  ev.OldSecret =
      Base64(core_.Store().AdvSecretKey.Update([&](std::string& secret) { return std::exchange(secret, fresh); }));
  ev.NewSecret = Base64(fresh);
  (void)core_.dispatchEvent(ev);
}

void Pairing::handleCodePairNotification(const Node& node) {
  static const Error errNoPendingPairing =
      base::NewError("received code pair notification without a pending pairing");
  core_.Log()->Errorf("Failed to handle code pair notification: {}", errNoPendingPairing);
}

}  // namespace orvane::pairing
