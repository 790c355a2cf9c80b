#include "orvane/messaging/send/sessions.hpp"

#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <cstring>

#include "orvane/core/errors.hpp"
#include "orvane/messaging/send/send.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/util/keys/signal_context.hpp"

namespace orvane::messaging {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using prekeys::PreKeyBundle;
using types::JID;

namespace {

// The library's address of a device; name must outlive it.
signal_protocol_address AddressOf(const JID& jid, const std::string& name) {
  return signal_protocol_address{name.c_str(), name.size(), static_cast<int32_t>(jid.Device)};
}

ec_public_key* DecodePoint(const keys::Key& k) {
  uint8_t pub[33];
  pub[0] = keys::DjbType;
  std::memcpy(pub + 1, k.data(), 32);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, pub, sizeof pub, keys::SignalContext()) != 0) return nullptr;
  return out;
}

// The library's untrusted-identity error, as the store adapter reports it.
bool IsUntrustedIdentity(const Error& err) {
  return base::Is(err, store::NewSignalError(SG_ERR_UNTRUSTED_IDENTITY));
}

Error ProcessBundle(store::SignalStore& signal, const signal_protocol_address& address,
                    const PreKeyBundle& b) {
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  ec_public_key* preKey = b.PreKey ? DecodePoint(b.PreKey->Pub) : nullptr;
  ec_public_key* signedKey = DecodePoint(b.SignedPreKey.Pub);
  ec_public_key* identity = DecodePoint(b.IdentityKey);
  session_pre_key_bundle* bundle = nullptr;
  int rc = SG_ERR_INVALID_KEY;
  if (signedKey && identity && (!b.PreKey || preKey)) {
    rc = session_pre_key_bundle_create(&bundle, b.RegistrationID, b.DeviceID, b.PreKey ? b.PreKey->KeyID : 0,
                                       preKey, b.SignedPreKey.KeyID, signedKey, b.SignedPreKey.Sig->data(),
                                       b.SignedPreKey.Sig->size(), identity);
  }
  if (preKey) SIGNAL_UNREF(preKey);
  if (signedKey) SIGNAL_UNREF(signedKey);
  if (identity) SIGNAL_UNREF(identity);
  if (rc < 0) return signal.Wrap(rc);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, signal.Get(), &address, keys::SignalContext());
  if (rc >= 0) {
    rc = session_builder_process_pre_key_bundle(builder, bundle);
    session_builder_free(builder);
  }
  SIGNAL_UNREF(bundle);
  return signal.Wrap(rc);
}

}  // namespace

Sessions::Sessions(core::Core& core) : core_(core) {}

Result<Sessions::EncryptedNode> Sessions::encryptMessageForDeviceAndWrap(
    const Context& ctx, const std::string& plaintext, const JID& wireIdentity, const JID& encryptionIdentity,
    const std::optional<PreKeyBundle>& bundle, const binary::AttrMap& encAttrs,
    const std::map<std::string, bool>* existingSessions) {
  ORV_TRY(EncryptedNode enc,
          encryptMessageForDevice(ctx, plaintext, encryptionIdentity, bundle, encAttrs, existingSessions));
  enc.node = Node("to", {{"jid", wireIdentity}}, binary::MakeNodes(std::move(enc.node)));
  return enc;
}

Result<Sessions::EncryptedNode> Sessions::encryptMessageForDevice(
    const Context& ctx, const std::string& plaintext, const JID& to,
    const std::optional<PreKeyBundle>& bundle, const binary::AttrMap& extraAttrs,
    const std::map<std::string, bool>* existingSessions) {
  store::SignalStore signal(core_.Store(), ctx);
  const bool* has = nullptr;
  if (existingSessions) {
    if (auto it = existingSessions->find(to.SignalAddress().String()); it != existingSessions->end())
      has = &it->second;
  }
  return encryptPaddedForDevice(signal, padMessage(plaintext), to, bundle, extraAttrs, has);
}

Result<Sessions::EncryptedNode> Sessions::encryptPaddedForDevice(store::SignalStore& signal,
                                                                 std::string_view padded, const JID& to,
                                                                 const std::optional<PreKeyBundle>& bundle,
                                                                 const binary::AttrMap& extraAttrs,
                                                                 const bool* hasSession) {
  const Context& ctx = signal.Ctx();
  const types::SignalProtocolAddress sa = to.SignalAddress();
  const signal_protocol_address address = AddressOf(to, sa.Name);
  // The store is shared by the devices of a fan-out: an error one device's callback left behind
  // must not be taken for the next one's.
  (void)signal.TakeError();

  if (bundle) {
    core_.Log()->Debugf("Processing prekey bundle for {}", to);
    Error err = ProcessBundle(signal, address, *bundle);
    if (err && AutoTrustIdentity && IsUntrustedIdentity(err)) {
      core_.Log()->Warnf(
          "Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
          err, to);
      if (Error clearErr = clearUntrustedIdentity(ctx, to))
        return Errorf("failed to clear untrusted identity: {}", clearErr);
      err = ProcessBundle(signal, address, *bundle);
    }
    if (err) return Errorf("failed to process prekey bundle: {}", err);
  } else {
    bool has = false;
    if (hasSession) {
      has = *hasSession;
    } else {
      auto sessions = core_.Store().Sessions.Load();
      if (!sessions) return store::ErrDeviceDeleted;
      ORV_TRY(has, sessions->HasSession(ctx, sa.String()));
    }
    if (!has) return Errorf("{} with {}", core::ErrNoSession, sa.String());
  }

  ciphertext_message* msg = nullptr;
  int type = 0;
  std::string serialized;
  {
    std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, signal.Get(), &address, keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(),
                                  &msg);
      session_cipher_free(cipher);
    }
    if (rc < 0) return Errorf("cipher encryption failed: {}", signal.Wrap(rc));
    type = ciphertext_message_get_type(msg);
    signal_buffer* buf = ciphertext_message_get_serialized(msg);
    serialized.assign(reinterpret_cast<const char*>(signal_buffer_data(buf)), signal_buffer_len(buf));
    SIGNAL_UNREF(msg);
  }

  const bool preKey = type == CIPHERTEXT_PREKEY_TYPE;
  binary::AttrMap attrs{{"v", "2"}, {"type", preKey ? "pkmsg" : "msg"}};
  for (const auto& [k, v] : extraAttrs) attrs.Set(k, v);
  EncryptedNode out;
  out.node = Node("enc", std::move(attrs), binary::Bytes(std::move(serialized)));
  out.includeIdentity = preKey && !core_.HasMessengerConfig();
  return out;
}

void Sessions::migrateSessionStore(const Context& ctx, const JID& pn, const JID& lid) {
  auto sessions = core_.Store().Sessions.Load();
  Error err = sessions ? sessions->MigratePNToLID(ctx, pn, lid) : store::ErrDeviceDeleted;
  if (err) core_.Log()->Errorf("Failed to migrate signal store from {} to {}: {}", pn, lid, err);
}

Error Sessions::clearUntrustedIdentity(const Context& ctx, const JID& jid) {
  const std::string address = jid.SignalAddress().String();
  auto identities = core_.Store().Identities.Load();
  Error err = identities ? identities->DeleteIdentity(ctx, address) : store::ErrDeviceDeleted;
  if (err) return Errorf("failed to delete identity: {}", err);
  auto sessions = core_.Store().Sessions.Load();
  err = sessions ? sessions->DeleteSession(ctx, address) : store::ErrDeviceDeleted;
  if (err) return Errorf("failed to delete session: {}", err);
  if (OnIdentityCleared) OnIdentityCleared(jid);
  auto ev = std::make_shared<events::IdentityChange>();
  ev->JID = jid;
  ev->Timestamp = core_.Clock().SystemNow();
  ev->Implicit = true;
  core_.goBackground("identity-change", [this, ev] { core_.dispatchEvent(*ev); });
  return nullptr;
}

}  // namespace orvane::messaging
