// Receiving messages: the stanza's addressing, decryption of each part (pairwise, group and bot
// secret), the protocol parts the client keeps for itself, dispatch as events, and the
// acknowledgement that tells the service how it went.
#include <openssl/evp.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <google/protobuf/io/coded_stream.h>

#include <ctime>
#include <memory>
#include <unordered_map>

#include "orvane/messaging/receive/receive.hpp"

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/messaging/msginfo.hpp"
#include "orvane/store/signalstore.hpp"
#include "orvane/util/gcmutil/gcmutil.hpp"
#include "orvane/util/hkdfutil/hkdfutil.hpp"
#include "orvane/util/keys/signal_context.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace orvane::messaging {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using core::ErrEventAlreadyProcessed;
using types::JID;
using WAWebProtobufsE2E::Message;

struct MessageBatch {
  std::vector<Node> acks;                   // in stanza order
  std::vector<std::string> handledHashes;   // buffered plaintexts no longer needed
  // Senders' names to store, in stanza order: one pool job for the batch rather than one each.
  std::vector<std::function<void()>> nameUpdates;
  // Plaintexts decrypted and buffered ahead of their stanzas' handling, by buffer hash.
  std::unordered_map<std::string, std::string> predecrypted;
};

namespace {

// What the decryption of one stanza works with.
struct DecryptEnv {
  store::Device& device;
  log::Logger& log;
  Sessions& sessions;
  const std::atomic<bool>& enableBuffer;
  // In a batch nothing is acknowledged before a synced commit at its end, which makes the
  // decryptions' commits durable with it; until then a crash of the process loses none of them.
  MessageBatch* batch = nullptr;
};

// A decrypted part; hash is the ciphertext hash it is buffered under (empty when not buffered).
struct Decrypted {
  std::string plaintext;
  std::string hash;
};

// Made by a decryption that must leave no trace, to roll its transaction back.
const Error errRollBack = base::NewError("stateless decryption");

bool IsSignalError(const Error& err, int code) { return base::Is(err, store::NewSignalError(code)); }

std::string FormatTime(events::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string CiphertextHash(std::string_view ciphertext, std::initializer_list<std::string_view> extra) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(sha.get(), ciphertext.data(), ciphertext.size());
  static const char zero[2] = {0, 0};
  for (std::string_view e : extra) {
    EVP_DigestUpdate(sha.get(), zero, 1);
    EVP_DigestUpdate(sha.get(), e.data(), e.size());
  }
  EVP_DigestUpdate(sha.get(), zero, 2);
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &n);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

const binary::Bytes* ContentBytes(const Node& n) { return n.Content.Get<binary::Bytes>(); }

std::string BufferText(signal_buffer* b) {
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b));
  signal_buffer_free(b);
  return out;
}

// The library's pairwise decryption on one store. The parse and decrypt failures carry the
// texts callers wrap them in.
Result<std::string> SignalDecryptDM(store::SignalStore& signal, const types::SignalProtocolAddress& from,
                                    bool preKey, std::string_view ciphertext) {
  const signal_protocol_address address{from.Name.c_str(), from.Name.size(), static_cast<int32_t>(from.DeviceID)};
  const auto* data = reinterpret_cast<const uint8_t*>(ciphertext.data());
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  signal_buffer* out = nullptr;
  int rc;
  if (preKey) {
    pre_key_signal_message* msg = nullptr;
    rc = pre_key_signal_message_deserialize(&msg, data, ciphertext.size(), keys::SignalContext());
    if (rc < 0) return Errorf("failed to parse prekey message: {}", signal.Wrap(rc));
    session_cipher* cipher = nullptr;
    rc = session_cipher_create(&cipher, signal.Get(), &address, keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, msg, nullptr, &out);
      session_cipher_free(cipher);
    }
    SIGNAL_UNREF(msg);
    if (rc < 0) return Errorf("failed to decrypt prekey message: {}", signal.Wrap(rc));
  } else {
    signal_message* msg = nullptr;
    rc = signal_message_deserialize(&msg, data, ciphertext.size(), keys::SignalContext());
    if (rc < 0) return Errorf("failed to parse normal message: {}", signal.Wrap(rc));
    session_cipher* cipher = nullptr;
    rc = session_cipher_create(&cipher, signal.Get(), &address, keys::SignalContext());
    if (rc >= 0) {
      rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &out);
      session_cipher_free(cipher);
    }
    SIGNAL_UNREF(msg);
    if (rc < 0) return Errorf("failed to decrypt normal message: {}", signal.Wrap(rc));
  }
  return BufferText(out);
}

Result<std::string> SignalDecryptGroup(store::SignalStore& signal, const std::string& group,
                                       const types::SignalProtocolAddress& from, std::string_view ciphertext) {
  const signal_protocol_sender_key_name name{
      group.c_str(), group.size(), {from.Name.c_str(), from.Name.size(), static_cast<int32_t>(from.DeviceID)}};
  std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
  sender_key_message* msg = nullptr;
  int rc = sender_key_message_deserialize(&msg, reinterpret_cast<const uint8_t*>(ciphertext.data()),
                                          ciphertext.size(), keys::SignalContext());
  if (rc < 0) return Errorf("failed to parse group message: {}", signal.Wrap(rc));
  group_cipher* cipher = nullptr;
  signal_buffer* out = nullptr;
  rc = group_cipher_create(&cipher, signal.Get(), &name, keys::SignalContext());
  if (rc >= 0) {
    rc = group_cipher_decrypt(cipher, msg, nullptr, &out);
    group_cipher_free(cipher);
  }
  SIGNAL_UNREF(msg);
  if (rc < 0) return Errorf("failed to decrypt group message: {}", signal.Wrap(rc));
  return BufferText(out);
}

struct SecretMessage {
  std::string iv;
  std::string payload;
};

// MessageSecretMessage: version (1), encIV (2), encPayload (3).
Result<SecretMessage> ParseSecretMessage(std::string_view bytes) {
  namespace io = google::protobuf::io;
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  SecretMessage out;
  while (uint32_t tag = in.ReadTag()) {
    const uint32_t field = tag >> 3;
    const uint32_t wire = tag & 7;
    bool ok = true;
    if (wire == 0) {
      uint64_t v;
      ok = in.ReadVarint64(&v);
    } else if (wire == 2) {
      uint32_t len;
      std::string value;
      ok = in.ReadVarint32(&len) && in.ReadString(&value, static_cast<int>(len));
      if (field == 2) out.iv = std::move(value);
      if (field == 3) out.payload = std::move(value);
    } else if (wire == 1) {
      uint64_t v;
      ok = in.ReadLittleEndian64(&v);
    } else if (wire == 5) {
      uint32_t v;
      ok = in.ReadLittleEndian32(&v);
    } else {
      ok = false;
    }
    if (!ok) return base::NewError("proto: cannot parse invalid wire-format data");
  }
  if (!in.ConsumedEntireMessage()) return base::NewError("proto: cannot parse invalid wire-format data");
  return out;
}

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The address the sender's sessions are kept under (its LID when known), after moving any kept
// under its phone number there; sets info.SenderAlt when it looked the LID up. When the LID is
// unknown or its lookup failed: the sender, or an empty JID when quiet (which logs nothing).
JID SessionAddress(core::Core& core, Sessions& sessions, const Context& ctx, types::MessageInfo& info,
                   bool quiet) {
  if (info.Sender.Server != types::PhoneNumberServer || info.Sender.IsBot()) return info.Sender;
  if (info.SenderAlt.Server == types::LIDServer) {
    base::MutexLock lk(sessions.Lock());
    sessions.migrateSessionStore(ctx, info.Sender, info.SenderAlt);
    return info.SenderAlt;
  }
  auto lids = core.Store().LIDs.Load();
  auto lid = lids ? lids->GetLIDForPN(ctx, info.Sender) : Result<JID>(store::ErrDeviceDeleted);
  if (!lid.ok() || lid->IsEmpty()) {
    if (quiet) return JID();
    if (!lid.ok()) {
      core.Log()->Errorf("Failed to get LID for {}: {}", info.Sender, lid.error());
    } else {
      core.Log()->Warnf("No LID found for {}", info.Sender);
    }
    return info.Sender;
  }
  info.SenderAlt = *lid;
  base::MutexLock lk(sessions.Lock());
  sessions.migrateSessionStore(ctx, info.Sender, *lid);
  return *lid;
}

// Stanzas of a batch whose pairwise parts are decrypted ahead together.
constexpr size_t kPredecryptChunk = 32;

// Pairwise ciphertexts of a run of stanzas are decrypted and buffered in one transaction (a
// savepoint each): a commit of its own for each one was most of a backlog's cost. The stanzas'
// own handling then takes these plaintexts as if it had just decrypted them, so everything else
// it does (and every failure, which it meets again on its own) stays as it was. The session lock
// is held for one run only, so a send waits for at most one run's decryptions. The run's commit
// does not wait for the disk: a session change and its plaintext are in the same commit, so a
// power loss can only lose both, and the batch's synced commit makes them durable before the
// first acknowledgement.
void Predecrypt(core::Core& core, Sessions& sessions, bool enableBuffer, const Context& ctx,
                std::span<const Node> nodes, MessageBatch& batch) {
  auto buffer = enableBuffer ? core.Store().EventBuffer.Load() : nullptr;
  if (!buffer || nodes.size() < 2) return;
  struct Part {
    std::string_view ciphertext;
    types::SignalProtocolAddress address;
    bool preKey;
    std::string hash, older;
    events::Time serverTime;
  };
  std::vector<Part> parts;
  const log::LoggerPtr quiet = log::Noop();  // the stanza's own handling logs what a parse finds
  for (const Node& node : nodes) {
    auto parsed = parseMessageInfo(core.Store(), *quiet, node);
    if (!parsed.ok() || parsed->Sender.Server == types::ChannelServer) continue;
    types::MessageInfo& info = *parsed;
    // The mappings the stanza's own handling stores first, so its sessions are looked up where
    // they will be then.
    if (!info.SenderAlt.IsEmpty()) {
      core::StoreLIDPNMapping(core, ctx, info.SenderAlt, info.Sender);
    } else if (!info.RecipientAlt.IsEmpty()) {
      core::StoreLIDPNMapping(core, ctx, info.RecipientAlt, info.Chat);
    }
    const std::string stanzaFrom = info.Sender.String();
    std::optional<JID> from;
    for (const Node& enc : node.GetChildren()) {
      if (enc.Tag != "enc") continue;
      auto eag = enc.AttrGetter();
      const std::string type = eag.OptionalString("type");
      const bool preKey = type == "pkmsg";
      // A stateless pre-key message leaves no session and is never buffered.
      if ((!preKey && type != "msg") || (preKey && eag.OptionalString("state") == "false")) continue;
      const binary::Bytes* content = ContentBytes(enc);
      if (content == nullptr) continue;
      if (!from) from = SessionAddress(core, sessions, ctx, info, true);
      if (from->IsEmpty()) break;
      const std::string_view kind = preKey ? "prekey" : "normal";
      const std::string fromText = from->String();
      parts.push_back({content->view(), from->SignalAddress(), preKey,
                       CiphertextHash(content->view(), {kind, stanzaFrom}),
                       CiphertextHash(content->view(), {kind, fromText}), info.Timestamp});
    }
  }
  if (parts.empty()) return;
  std::vector<std::pair<std::string, std::string>> done;
  base::MutexLock lk(sessions.Lock());
  Error err = buffer->DoDecryptionTxn(sqldb::DB::WithDeferredSync(ctx), [&](const Context& tx) -> Error {
    for (const Part& p : parts) {
      bool seen = false;
      for (const std::string* h : {&p.hash, &p.older}) {
        auto got = buffer->GetBufferedEvent(tx, *h);
        if (!got.ok()) return got.error();
        seen = seen || got->has_value();
      }
      // Buffered before (a delivery again, or twice in this run): left to the stanza's handling.
      if (seen) continue;
      std::string plaintext;
      Error failed = buffer->DoDecryptionTxn(tx, [&](const Context& part) -> Error {
        store::SignalStore signal(core.Store(), part);
        ORV_TRY(plaintext, SignalDecryptDM(signal, p.address, p.preKey, p.ciphertext));
        return buffer->PutBufferedEvent(part, p.hash, plaintext, p.serverTime);
      });
      // The stanza's own handling meets the failure again and answers it; what follows from
      // the same sender may depend on that answer.
      if (failed) break;
      done.emplace_back(p.hash, std::move(plaintext));
    }
    return nullptr;
  });
  if (err) {
    core.Log()->Debugf("Decrypting {} messages ahead failed, each is decrypted on its own: {}", parts.size(), err);
    return;
  }
  for (auto& [hash, plaintext] : done) batch.predecrypted.emplace(std::move(hash), std::move(plaintext));
}

}  // namespace

// --- The node handlers ---

Receiver::Receiver(core::Core& core, Sessions& sessions, Receipts& receipts)
    : core_(core), sessions_(sessions), receipts_(receipts) {
  core_.SetNodeHandler("message", [this](const Context& c, const Node& n) { handleEncryptedMessage(c, n); });
  core_.SetNodeBatchHandler(
      "message", [this](const Context& c, std::span<const Node> n) { handleEncryptedMessages(c, n); });
  core_.SetNodeHandler("appdata", [this](const Context& c, const Node& n) { handleEncryptedMessage(c, n); });
  core_.SetNodeHandler("status", [this](const Context& c, const Node& n) { handleUnencryptedMessage(c, n); });
}

void Receiver::handleEncryptedMessages(const Context& ctx, std::span<const Node> nodes) {
  MessageBatch batch;
  (void)core_.dispatchEvent(events::MessageBatchBegin{});
  for (size_t i = 0; i < nodes.size(); i += kPredecryptChunk) {
    const auto chunk = nodes.subspan(i, std::min(kPredecryptChunk, nodes.size() - i));
    Predecrypt(core_, sessions_, EnableDecryptedEventBuffer.load(), ctx, chunk, batch);
    for (const Node& node : chunk) handleEncryptedMessage(ctx, node, &batch);
  }
  if (!batch.nameUpdates.empty()) {
    core_.goPool([updates = std::move(batch.nameUpdates)] {
      for (const auto& update : updates) update();
    });
  }
  if (core_.dispatchEvent(events::MessageBatchEnd{})) {
    core_.Log()->Warnf(
        "Handler failed at the end of a batch of {} messages; they are left to be delivered again",
        nodes.size());
    return;
  }
  if (!batch.handledHashes.empty()) {
    // A synced commit: the batch's decryptions become durable with it before anything is acknowledged.
    auto buffer = core_.Store().EventBuffer.Load();
    Error err = buffer ? buffer->DoDecryptionTxn(ctx,
                                                 [&](const Context& tx) -> Error {
                                                   for (const std::string& h : batch.handledHashes) {
                                                     ORV_CHECK(buffer->ClearBufferedEventPlaintext(tx, h));
                                                   }
                                                   return nullptr;
                                                 })
                       : store::ErrDeviceDeleted;
    if (err) core_.Log()->Errorf("Failed to clear buffered event plaintexts: {}", err);
  }
  if (batch.acks.empty()) return;
  if (receipts_.SynchronousAck.load()) {
    receipts_.sendAcks(ctx, batch.acks);
  } else {
    core_.goPool([this, ctx, acks = std::move(batch.acks)] { receipts_.sendAcks(ctx, acks); });
  }
}

void Receiver::handleEncryptedMessage(const Context& ctx, const Node& node, MessageBatch* batch) {
  auto parsed = parseMessageInfo(core_.Store(), *core_.Log(), node);
  if (!parsed.ok()) {
    core_.Log()->Warnf("Failed to parse message: {}", parsed.error());
    receipts_.backgroundIfAsyncAck([this, ctx, node] { receipts_.sendAck(ctx, node, 487); });
    return;
  }
  const types::MessageInfo& info = *parsed;
  if (!info.SenderAlt.IsEmpty()) {
    core::StoreLIDPNMapping(core_, ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    core::StoreLIDPNMapping(core_, ctx, info.RecipientAlt, info.Chat);
  }
  const auto later = [&](std::function<void()> update) {
    if (batch != nullptr) {
      batch->nameUpdates.push_back(std::move(update));
    } else {
      core_.goPool(std::move(update));
    }
  };
  if (info.VerifiedName && !info.VerifiedName->Details.verifiedname().empty()) {
    auto shared = std::make_shared<types::MessageInfo>(info);
    later([this, ctx, shared] {
      updateBusinessName(ctx, shared->Sender, shared->SenderAlt, *shared, shared->VerifiedName->Details.verifiedname());
    });
  }
  if (!info.PushName.empty() && info.PushName != "-") {
    auto shared = std::make_shared<types::MessageInfo>(info);
    later([this, ctx, shared] {
      updatePushName(ctx, shared->Sender, shared->SenderAlt, *shared, shared->PushName);
    });
  }
  if (info.Sender.Server == types::ChannelServer) {
    // Channels are not followed by this client; the stanza is taken so it is not sent again.
    core_.Log()->Debugf("Ignoring channel message {} from {}", info.ID, info.SourceString());
    receipts_.backgroundIfAsyncAck([this, ctx, node] { receipts_.sendAck(ctx, node, 0); });
    return;
  }
  decryptMessages(ctx, info, node, batch);
}

void Receiver::handleUnencryptedMessage(const Context& ctx, const Node& node) {
  // Only channel status messages carry anything, and channels are not followed here.
  receipts_.backgroundIfAsyncAck([this, ctx, node] { receipts_.sendAck(ctx, node, 0); });
}

// --- Decryption ---

namespace {

// Runs decrypt under the store's decrypted-event buffer when it is enabled: a ciphertext seen
// before gives its stored plaintext; a new one is decrypted and stored in one transaction with
// the session change, so a crash cannot lose the plaintext after the key was used up.
//
// A ciphertext is buffered under its hash with the sender as the stanza names it, which stays the
// same on every delivery; the address it was decrypted with may change in between (a sender's LID
// learnt meanwhile), and a redelivery keyed on that would miss its plaintext and be taken for a
// duplicate. Rows written under the decryption address (`olderKey`, when it differs) are still
// found.
Result<Decrypted> BufferedDecrypt(const DecryptEnv& env, const Context& ctx, std::string_view ciphertext,
                                  std::initializer_list<std::string_view> extra,
                                  std::initializer_list<std::string_view> olderKey, events::Time serverTime,
                                  const std::function<Result<std::string>(const Context&)>& decrypt) {
  auto buffer = env.enableBuffer.load() ? env.device.EventBuffer.Load() : nullptr;
  if (!buffer) {
    ORV_TRY(std::string plaintext, decrypt(ctx));
    return Decrypted{std::move(plaintext), ""};
  }
  Decrypted out;
  const std::string hash = CiphertextHash(ciphertext, extra);
  if (env.batch != nullptr) {
    if (auto it = env.batch->predecrypted.find(hash); it != env.batch->predecrypted.end()) {
      out.hash = hash;
      out.plaintext = std::move(it->second);
      env.batch->predecrypted.erase(it);
      return out;
    }
  }
  std::vector<std::string> hashes{hash};
  if (olderKey.size() != 0) {
    std::string older = CiphertextHash(ciphertext, olderKey);
    if (older != hash) hashes.push_back(std::move(older));
  }
  for (const std::string& h : hashes) {
    auto got = buffer->GetBufferedEvent(ctx, h);
    if (!got.ok()) return Errorf("failed to get buffered event: {}", got.error());
    if (!got->has_value()) continue;
    if (!(*got)->Plaintext) return Errorf("{} at {}", ErrEventAlreadyProcessed, FormatTime((*got)->InsertTime));
    out.hash = h;
    out.plaintext = *(*got)->Plaintext;
    return out;
  }
  out.hash = hash;
  const Context txn = env.batch != nullptr ? sqldb::DB::WithDeferredSync(ctx) : ctx;
  Error err = buffer->DoDecryptionTxn(txn, [&](const Context& tx) -> Error {
    ORV_TRY(out.plaintext, decrypt(tx));
    if (Error e = buffer->PutBufferedEvent(tx, out.hash, out.plaintext, serverTime)) {
      return Errorf("failed to save decrypted event to buffer: {}", e);
    }
    return nullptr;
  });
  if (err) return err;
  return out;
}

// `from` is the address sessions are kept under; `stanzaFrom` the sender as the stanza names it.
Result<Decrypted> DecryptDM(const DecryptEnv& env, const Context& ctx, const Node& enc, const JID& from,
                            const JID& stanzaFrom, bool preKey, events::Time serverTime) {
  const binary::Bytes* content = ContentBytes(enc);
  if (content == nullptr) return base::NewError("message content is not a byte slice");
  const std::string_view ciphertext = content->view();
  const types::SignalProtocolAddress address = from.SignalAddress();
  const std::string fromText = from.String();
  const std::string stanzaFromText = stanzaFrom.String();
  Result<Decrypted> out = base::NewError("not decrypted");
  if (preKey) {
    auto decryptOnce = [&](const Context& c) -> Result<std::string> {
      store::SignalStore signal(env.device, c);
      return SignalDecryptDM(signal, address, true, ciphertext);
    };
    auto decrypt = [&](const Context& c) -> Result<std::string> {
      env.sessions.AssertLocked();  // runs inside the caller's hold of the session lock
      auto plain = decryptOnce(c);
      if (!plain.ok() && env.sessions.AutoTrustIdentity && IsSignalError(plain.error(), SG_ERR_UNTRUSTED_IDENTITY)) {
        env.log.Warnf(
            "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and retrying",
            plain.error(), from);
        if (Error err = env.sessions.clearUntrustedIdentity(c, from)) return Errorf("failed to clear untrusted identity: {}", err);
        plain = decryptOnce(c);
      }
      return plain;
    };
    auto buffer = env.device.EventBuffer.Load();
    if (enc.AttrGetter().OptionalString("state") == "false" && buffer) {
      // The session such a message would start is not kept: decrypt inside a transaction that is
      // rolled back.
      env.log.Debugf("Not storing session from stateless prekey message from {}", from);
      std::string plaintext;
      Error err = buffer->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
        ORV_TRY(plaintext, decrypt(tx));
        return errRollBack;
      });
      if (err && err != errRollBack) return err;
      out = Decrypted{std::move(plaintext), ""};
    } else {
      out = BufferedDecrypt(env, ctx, ciphertext, {"prekey", stanzaFromText}, {"prekey", fromText}, serverTime,
                            decrypt);
    }
  } else {
    out = BufferedDecrypt(env, ctx, ciphertext, {"normal", stanzaFromText}, {"normal", fromText}, serverTime,
                          [&](const Context& c) {
      store::SignalStore signal(env.device, c);
      return SignalDecryptDM(signal, address, false, ciphertext);
    });
  }
  if (!out.ok()) return out.error();
  auto unpadded = unpadMessage(std::move(out->plaintext), static_cast<int>(enc.AttrGetter().OptionalInt("v")));
  if (!unpadded.ok()) return Errorf("failed to unpad message: {}", unpadded.error());
  out->plaintext = std::move(*unpadded);
  return out;
}

Result<Decrypted> DecryptGroupMsg(const DecryptEnv& env, const Context& ctx, const Node& enc, const JID& from,
                                  const JID& stanzaFrom, const JID& chat, events::Time serverTime) {
  const binary::Bytes* content = ContentBytes(enc);
  if (content == nullptr) return base::NewError("message content is not a byte slice");
  const std::string_view ciphertext = content->view();
  const std::string group = chat.String();
  const types::SignalProtocolAddress address = from.SignalAddress();
  const std::string fromText = from.String();
  const std::string stanzaFromText = stanzaFrom.String();
  ORV_TRY(Decrypted out, BufferedDecrypt(env, ctx, ciphertext, {"senderkey", group, stanzaFromText},
                                         {"senderkey", group, fromText}, serverTime,
                                         [&](const Context& c) {
                                           store::SignalStore signal(env.device, c);
                                           return SignalDecryptGroup(signal, group, address, ciphertext);
                                         }));
  ORV_TRY(out.plaintext, unpadMessage(std::move(out.plaintext), static_cast<int>(enc.AttrGetter().OptionalInt("v"))));
  return out;
}

Result<Decrypted> DecryptBotMsg(const DecryptEnv& env, const Context& ctx, const Node& enc, const types::MessageInfo& info) {
  JID target = info.MsgMetaInfo.TargetSender;
  if (target.IsEmpty()) target = info.Sender.Server == types::BotAccountServer ? env.device.GetLID() : env.device.GetJID();
  std::string deriveID = info.ID;
  const auto& bot = info.MsgBotInfo;
  const bool editTarget = (bot.EditType == "inner" || bot.EditType == "last") && !bot.EditTargetID.empty();
  if (editTarget) deriveID = bot.EditTargetID;

  auto secrets = env.device.MsgSecrets.Load();
  auto secret = secrets ? secrets->GetMessageSecret(ctx, info.Chat, target, info.MsgMetaInfo.TargetID)
                        : Result<store::MessageSecret>(store::ErrDeviceDeleted);
  if (!secret.ok()) return Errorf("failed to get message secret for {}: {}", info.MsgMetaInfo.TargetID, secret.error());
  if (!secret->Secret) return base::NewError(fmt::format("message secret for {} not found", info.MsgMetaInfo.TargetID));
  const binary::Bytes* content = ContentBytes(enc);
  auto msg = ParseSecretMessage(content ? content->view() : std::string_view());
  if (!msg.ok()) return Errorf("failed to unmarshal MessageSecretMessage protobuf: {}", msg.error());

  const std::string botSender = info.Sender.ToNonAD().String();
  auto attempt = [&](const std::string& id) -> Result<std::string> {
    static constexpr std::string_view kBotInfo = "Bot Message";
    ORV_TRY(std::vector<uint8_t> s, hkdfutil::SHA256(Span(*secret->Secret), {}, Span(kBotInfo), 32));
    const std::string keyInfo = id + target.ToNonAD().String() + botSender;
    ORV_TRY(std::vector<uint8_t> key, hkdfutil::SHA256(s, {}, Span(keyInfo), 32));
    std::string ad = id;
    ad.push_back('\0');
    ad += botSender;
    auto plain = gcmutil::Decrypt(key, Span(msg->iv), Span(msg->payload), Span(ad));
    if (!plain.ok()) return Errorf("failed to decrypt secret message: {}", plain.error());
    return std::string(plain->begin(), plain->end());
  };
  auto plain = attempt(deriveID);
  if (!plain.ok() && editTarget) {
    auto own = attempt(info.ID);
    if (own.ok()) {
      env.log.Debugf("Decrypted bot message {} using own ID instead of edit target ID {}", info.ID, deriveID);
      plain = std::move(own);
    }
  }
  if (!plain.ok()) return plain.error();
  return Decrypted{std::move(*plain), ""};
}

}  // namespace

void Receiver::decryptMessages(const Context& ctx, const types::MessageInfo& infoIn, const Node& node,
                               MessageBatch* batch) {
  try {
    const DecryptEnv env{core_.Store(), *core_.Log(), sessions_, EnableDecryptedEventBuffer, batch};
    types::MessageInfo info = infoIn;
    const auto& children = node.GetChildren();
    bool hasEnc = false;
    for (const Node& c : children) hasEnc = hasEnc || c.Tag == "enc";
    if (auto [unavailable, ok] = node.GetOptionalChildByTag("unavailable"); ok && !hasEnc) {
      auto uag = unavailable.AttrGetter();
      const std::string type = uag.String("type");
      core_.Log()->Warnf("Unavailable message {} from {} (type: \"{}\")", info.ID, info.SourceString(), type);
      receipts_.backgroundIfAsyncAck([this, ctx, info, node] {
        receipts_.immediateRequestMessageFromPhone(ctx, info);
        receipts_.sendAck(ctx, node, 0);
      });
      events::UndecryptableMessage ev;
      ev.Info = info;
      ev.IsUnavailable = true;
      ev.UnavailableType = type;
      (void)core_.dispatchEvent(ev);
      return;
    }
    core_.Log()->Debugf("Decrypting message from {}", info.SourceString());

    const JID identity = SessionAddress(core_, sessions_, ctx, info, false);

    bool containsDirectMsg = false;
    bool protobufFailed = false;
    const Node* failedEnc = nullptr;
    Error decryptErr;
    for (const Node& enc : children) {
      if (enc.Tag != "enc") continue;
      auto eag = enc.AttrGetter();
      const std::string encType = eag.OptionalString("type");
      if (encType.empty()) continue;
      Result<Decrypted> result = base::NewError("not decrypted");
      {
        // Reads and writes sessions and sender keys; see Sessions for the lock order.
        base::MutexLock lk(sessions_.Lock());
        if (encType == "pkmsg" || encType == "msg") {
          result = DecryptDM(env, ctx, enc, identity, infoIn.Sender, encType == "pkmsg", info.Timestamp);
          containsDirectMsg = true;
        } else if (encType == "skmsg" && info.IsGroup) {
          result = DecryptGroupMsg(env, ctx, enc, identity, infoIn.Sender, info.Chat, info.Timestamp);
        } else if (encType == "msmsg" && info.Sender.IsBot()) {
          result = DecryptBotMsg(env, ctx, enc, info);
        } else {
          core_.Log()->Warnf("Unhandled encrypted message (type {}) from {}", encType, info.SourceString());
          continue;
        }
      }
      if (!result.ok()) {
        if (base::Is(result.error(), ErrEventAlreadyProcessed)) {
          core_.Log()->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), result.error());
          continue;
        }
        if (IsSignalError(result.error(), SG_ERR_DUPLICATE_MESSAGE)) {
          core_.Log()->Warnf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), result.error());
          continue;
        }
        decryptErr = result.error();
        failedEnc = &enc;
        break;
      }
      const int retryCount = static_cast<int>(eag.OptionalInt("count"));
      receipts_.cancelDelayedRequestFromPhone(info.ID);
      const int64_t version = enc.AttrGetter().Int("v");
      bool handlerFailed = false;
      if (version == 2) {
        Message msg;
        if (!msg.ParseFromString(result->plaintext)) {
          core_.Log()->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                     "proto: cannot parse invalid wire-format data");
          protobufFailed = true;
          continue;
        }
        protobufFailed = false;
        handlerFailed = handleDecryptedMessage(ctx, info, msg, retryCount);
      } else if (version == 3) {
        // Message-application plaintexts come only from the Messenger variant.
        core_.Log()->Warnf("Unhandled message application message {} from {}", info.ID, info.SourceString());
      } else {
        core_.Log()->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
      }
      if (handlerFailed) {
        core_.Log()->Warnf("Handler for {} failed", info.ID);
        return;
      }
      if (!result->hash.empty()) {
        auto buffer = core_.Store().EventBuffer.Load();
        if (batch != nullptr) {
          batch->handledHashes.push_back(result->hash);
        } else if (Error err = buffer ? buffer->ClearBufferedEventPlaintext(ctx, result->hash)
                                      : store::ErrDeviceDeleted) {
          core_.Log()->Errorf("Failed to clear buffered event plaintext: {}", err);
        }
        bool purge = false;
        {
          base::MutexLock lk(decryptedBufferCleanupLock_);
          if (core_.Clock().Now() - lastDecryptedBufferClear_ > std::chrono::hours(12) && !ctx.Err()) {
            lastDecryptedBufferClear_ = core_.Clock().Now();
            purge = true;
          }
        }
        if (purge && buffer) {
          core_.goBackground("buffer-cleanup", [this, ctx, buffer] {
            if (Error err = buffer->DeleteOldBufferedHashes(ctx)) {
              core_.Log()->Errorf("Failed to delete old buffered hashes: {}", err);
            }
          });
        }
      }
    }

    if (decryptErr) {
      core_.Log()->Warnf("Error decrypting message {} from {}: {}", info.ID, info.SourceString(), decryptErr);
      if (ctx.Err() || base::Is(decryptErr, base::ErrCanceled)) return;
      auto fag = failedEnc->AttrGetter();
      const std::string failedType = fag.OptionalString("type");
      const bool isUnavailable =
          failedType == "skmsg" && !containsDirectMsg && IsSignalError(decryptErr, SG_ERR_NO_SESSION);
      if (failedType != "msmsg") {
        if (receipts_.SynchronousAck.load()) {
          receipts_.sendRetryReceipt(ctx, node, info, isUnavailable);
          receipts_.sendAck(ctx, node, 0);
        } else {
          core_.goPool([this, info, node, isUnavailable] {
            receipts_.sendRetryReceipt(core_.BackgroundContext(), node, info, isUnavailable);
          });
          core_.goPool([this, ctx, node] { receipts_.sendAck(ctx, node, 0); });
        }
      } else {
        receipts_.backgroundIfAsyncAck([this, ctx, node] { receipts_.sendAck(ctx, node, 495); });
      }
      events::UndecryptableMessage ev;
      ev.Info = info;
      ev.IsUnavailable = isUnavailable;
      ev.DecryptFailMode = fag.OptionalString("decrypt-fail");
      (void)core_.dispatchEvent(ev);
      return;
    }

    if (batch != nullptr) {
      batch->acks.push_back(!hasEnc          ? receipts_.ackNode(node, 488)
                            : protobufFailed ? receipts_.ackNode(node, 491)
                                             : receipts_.messageReceiptNode(info, node));
      return;
    }
    receipts_.backgroundIfAsyncAck([this, ctx, info, node, hasEnc, protobufFailed] {
      if (!hasEnc) {
        receipts_.sendAck(ctx, node, 488);
      } else if (protobufFailed) {
        receipts_.sendAck(ctx, node, 491);
      } else {
        receipts_.sendMessageReceipt(ctx, info, node);
      }
    });
  } catch (const std::exception& e) {
    core_.Log()->Errorf("Message decryption for {} panicked: {}\n{}", infoIn.ID, e.what(), "");
    receipts_.backgroundIfAsyncAck([this, ctx, node] { receipts_.sendAck(ctx, node, 0); });
  }
}

bool Receiver::handleDecryptedMessage(const Context& ctx, const types::MessageInfo& info, const Message& message,
                                    int retryCount) {
  switch (processProtocolParts(ctx, info, message)) {
    case ProtocolOutcome::Dispatch:
      break;
    case ProtocolOutcome::Consumed:
      return false;
    case ProtocolOutcome::Failed:
      return true;
  }
  events::Message ev;
  ev.Info = info;
  ev.RawMessage = message;
  ev.RetryCount = retryCount;
  ev.UnwrapRaw();
  return core_.dispatchEvent(ev);
}

ProtocolOutcome Receiver::processProtocolParts(const Context& ctx, const types::MessageInfo& info,
                                               const Message& message) {
  const Message& inner = message.has_devicesentmessage() && message.devicesentmessage().has_message()
                             ? message.devicesentmessage().message()
                             : message;
  storeMessageSecret(ctx, info, message, inner);
  if (inner.has_senderkeydistributionmessage()) {
    if (!info.IsGroup) {
      core_.Log()->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender);
    } else {
      JID sender = info.Sender;
      if (sender.Server == types::PhoneNumberServer && info.SenderAlt.Server == types::LIDServer) {
        sender = info.SenderAlt;
      }
      const std::string group = info.Chat.String();
      const types::SignalProtocolAddress address = sender.SignalAddress();
      const signal_protocol_sender_key_name name{
          group.c_str(),
          group.size(),
          {address.Name.c_str(), address.Name.size(), static_cast<int32_t>(address.DeviceID)}};
      const std::string& bytes = inner.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
      base::MutexLock lk(sessions_.Lock());
      store::SignalStore signal(core_.Store(), ctx);
      std::lock_guard<std::recursive_mutex> g(keys::SignalMutex());
      sender_key_distribution_message* skdm = nullptr;
      int rc = sender_key_distribution_message_deserialize(&skdm, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           bytes.size(), keys::SignalContext());
      if (rc < 0) {
        core_.Log()->Errorf("Failed to parse sender key distribution message from {} for {}: {}", sender, info.Chat,
                    signal.Wrap(rc));
      } else {
        group_session_builder* builder = nullptr;
        rc = group_session_builder_create(&builder, signal.Get(), keys::SignalContext());
        if (rc >= 0) {
          rc = group_session_builder_process_session(builder, &name, skdm);
          group_session_builder_free(builder);
        }
        SIGNAL_UNREF(skdm);
        if (rc < 0) {
          core_.Log()->Errorf("Failed to process sender key distribution message from {} for {}: {}", sender, info.Chat,
                      signal.Wrap(rc));
        } else {
          core_.Log()->Debugf("Processed sender key distribution message from {} in {}", sender, info.Chat);
        }
      }
    }
  }
  if (inner.has_protocolmessage()) {
    if (ProtocolMessageHandler* h = protocolHandler_.load())
      return h->HandleProtocolMessage(ctx, info, inner);
  }
  return ProtocolOutcome::Dispatch;
}

void Receiver::storeMessageSecret(const Context& ctx, const types::MessageInfo& info, const Message& message,
                                  const Message& inner) {
  // A device-sent wrapper may carry the context itself or leave it on the message it wraps.
  const std::string& secret = !message.messagecontextinfo().messagesecret().empty()
                                  ? message.messagecontextinfo().messagesecret()
                                  : inner.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  JID chat = info.Chat;
  // The own phone hands out a bot chat's root secret in a message to another chat; it belongs to
  // the chat it names. Only the account itself may name one.
  if (info.IsFromMe && !inner.rootsecretdistributemessage().chatjid().empty()) {
    auto named = types::ParseJID(inner.rootsecretdistributemessage().chatjid());
    if (!named.ok()) {
      core_.Log()->Warnf("Failed to parse chat JID {} from root secret distribute message: {}",
                         inner.rootsecretdistributemessage().chatjid(), named.error());
      return;
    }
    chat = *named;
  }
  auto secrets = core_.Store().MsgSecrets.Load();
  Error err =
      secrets ? secrets->PutMessageSecret(ctx, chat, info.Sender, info.ID, secret) : store::ErrDeviceDeleted;
  if (err) {
    core_.Log()->Errorf("Failed to store message secret key for {}: {}", info.ID, err);
  } else {
    core_.Log()->Debugf("Stored message secret key for {}/{}/{}", chat, info.Sender, info.ID);
  }
}

// --- Names ---

void Receiver::updatePushName(const Context& ctx, const JID& user, const JID& userAlt, const types::MessageInfo& info,
                            const std::string& name) {
  auto contacts = core_.Store().Contacts.Load();
  if (!contacts) return;
  const JID jid = user.ToNonAD();
  auto changed = contacts->PutPushName(ctx, jid, name);
  if (!changed.ok()) {
    core_.Log()->Errorf("Failed to save push name of {} in device store: {}", jid, changed.error());
    return;
  }
  if (!changed->Changed) return;
  JID alt = userAlt.ToNonAD();
  if (alt.IsEmpty()) {
    auto found = core_.Store().GetAltJID(ctx, jid);
    if (found.ok()) alt = *found;
  }
  if (!alt.IsEmpty()) {
    if (auto r = contacts->PutPushName(ctx, alt, name); !r.ok()) {
      core_.Log()->Errorf("Failed to save push name of {} in device store: {}", alt, r.error());
    }
  }
  core_.Log()->Debugf("Push name of {} changed from {} to {}, dispatching event", jid, changed->Previous, name);
  events::PushName ev;
  ev.JID = jid;
  ev.JIDAlt = alt;
  ev.Message = info;
  ev.OldPushName = changed->Previous;
  ev.NewPushName = name;
  (void)core_.dispatchEvent(ev);
}

void Receiver::updateBusinessName(const Context& ctx, const JID& user, const JID& userAlt,
                                const types::MessageInfo& info, const std::string& name) {
  auto contacts = core_.Store().Contacts.Load();
  if (!contacts) return;
  auto changed = contacts->PutBusinessName(ctx, user, name);
  if (!changed.ok()) {
    core_.Log()->Errorf("Failed to save business name of {} in device store: {}", user, changed.error());
    return;
  }
  if (!changed->Changed) return;
  JID alt = userAlt.ToNonAD();
  if (alt.IsEmpty()) {
    auto found = core_.Store().GetAltJID(ctx, user.ToNonAD());
    if (found.ok()) alt = *found;
  }
  if (!alt.IsEmpty()) {
    if (auto r = contacts->PutBusinessName(ctx, alt, name); !r.ok()) {
      core_.Log()->Errorf("Failed to save business name of {} in device store: {}", alt, r.error());
    }
  }
  core_.Log()->Debugf("Business name of {} changed from {} to {}, dispatching event", user, changed->Previous, name);
  events::BusinessName ev;
  ev.JID = user;
  ev.Message = info;
  ev.OldBusinessName = changed->Previous;
  ev.NewBusinessName = name;
  (void)core_.dispatchEvent(ev);
}

}  // namespace orvane::messaging
