#include "orvane/protocol/protocol.hpp"

#include <fmt/ranges.h>

#include "orvane/core/errors.hpp"
#include "orvane/proto/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "orvane/util/zlibutil/zlibutil.hpp"

namespace orvane::protocol {

using base::Context;
using base::Error;
using base::Result;
using messaging::ProtocolOutcome;
using types::JID;
namespace E2E = WAWebProtobufsE2E;
namespace HS = WAWebProtobufsHistorySync;

namespace {

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

events::Time UnixSeconds(uint64_t s) { return events::Time(std::chrono::seconds(s)); }

}  // namespace

Result<std::shared_ptr<HS::HistorySync>> ReadHistoryChunk(std::string_view compressed, uint64_t maxSize) {
  auto plain = zlibutil::Inflate(compressed, maxSize, zlibutil::Format::Zlib);
  if (!plain.ok()) return base::Errorf("failed to decompress: {}", plain.error());
  auto hs = std::make_shared<HS::HistorySync>();
  if (!hs->ParseFromString(*plain)) return base::NewError("failed to unmarshal: not a history sync message");
  return hs;
}

ProtocolMessages::ProtocolMessages(core::Core& core, media::Media& media, messaging::Receipts& receipts,
                                   appstatesync::AppStateSync& appState)
    : core_(core), media_(media), receipts_(receipts), appState_(appState) {}

ProtocolOutcome ProtocolMessages::HandleProtocolMessage(const Context& ctx, const types::MessageInfo& info,
                                                        const E2E::Message& message) {
  // The sender is the one the message decrypted from; what the message says of itself counts for
  // nothing, so another user's "key share" or "history" is only content.
  if (!info.IsFromMe) return ProtocolOutcome::Dispatch;
  const E2E::ProtocolMessage& pm = message.protocolmessage();
  ProtocolOutcome result = ProtocolOutcome::Dispatch;

  if (pm.has_historysyncnotification()) {
    if (!ManualHistorySyncDownload.load()) queueHistory(pm.historysyncnotification());
    if (!(ManualHistorySyncDownload.load() && DisableManualHistorySyncReceipt.load()))
      sendReceiptInBackground(info.ID, "hist_sync");
  }
  if (pm.has_lidmigrationmappingsyncmessage())
    storeLIDSync(ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  if (info.Sender.Device == 0 && pm.has_peerdataoperationrequestresponsemessage()) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (resp.peerdataoperationrequesttype()) {
      case E2E::PLACEHOLDER_MESSAGE_RESEND:
        result = handlePlaceholderResend(ctx, resp);
        break;
      case E2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        handleRecovery(ctx, resp);
        break;
      default:
        break;
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    core_.goBackground("app state key share", [this, share = pm.appstatesynckeyshare()] {
      handleKeyShare(core_.BackgroundContext(), share);
    });
  }
  if (info.Category == "peer") sendReceiptInBackground(info.ID, "peer_msg");
  return result;
}

void ProtocolMessages::sendReceiptInBackground(const std::string& id, const std::string& type) {
  // Short work, as acknowledgements are: the bounded pool, not a thread of its own.
  core_.goPool([this, id, type] {
    if (Error e = receipts_.SendProtocolMessageReceipt(core_.BackgroundContext(), id, type))
      core_.Log()->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, e);
  });
}

// --- App state keys and recovery ---

void ProtocolMessages::handleKeyShare(const Context& ctx, const E2E::AppStateSyncKeyShare& share) {
  auto& log = *core_.Log();
  log.Debugf("Got {} new app state keys", share.keys_size());
  auto keys = core_.Store().AppStateKeys.Load();
  std::vector<std::string> ids;
  for (const auto& k : share.keys()) ids.push_back(k.keyid().keyid());
  const bool requested = appState_.WasAnyKeyRequested(ids);
  for (const auto& k : share.keys()) {
    const std::string& id = k.keyid().keyid();
    // A stored empty key would stand in for a good one with the same time stamp for good.
    if (id.empty() || k.keydata().keydata().empty()) {
      log.Warnf("Skipping app state sync key {:?} without an id or key data", appstate::HexUpper(id));
      continue;
    }
    std::string fingerprint;
    if (!k.keydata().fingerprint().SerializeToString(&fingerprint)) {
      log.Errorf("Failed to marshal fingerprint of app state sync key {}", appstate::HexUpper(id));
      continue;
    }
    store::AppStateSyncKey key{k.keydata().keydata(), fingerprint, k.keydata().timestamp()};
    if (Error e = keys->PutAppStateSyncKey(ctx, id, key)) {
      log.Errorf("Failed to store app state sync key {}: {}", appstate::HexUpper(id), e);
    } else {
      log.Debugf("Received app state sync key {} (ts: {})", appstate::HexUpper(id), key.Timestamp);
    }
  }
  for (std::string_view name : appstate::AllPatchNames) {
    if (Error e = appState_.FetchAppState(ctx, name, false, !requested))
      log.Errorf("Failed to do initial fetch of app state {}: {}", name, e);
  }
}

void ProtocolMessages::handleRecovery(const Context& ctx,
                                      const E2E::PeerDataOperationRequestResponseMessage& r) {
  auto& log = *core_.Log();
  for (const auto& result : r.peerdataoperationresult()) {
    if (!result.has_syncdsnapshotfatalrecoveryresponse()) continue;
    const auto& resp = result.syncdsnapshotfatalrecoveryresponse();
    std::string plain = resp.collectionsnapshot();
    if (resp.iscompressed()) {
      auto inflated = zlibutil::Inflate(plain, MaxBlobSize.load(), zlibutil::Format::Gzip);
      if (!inflated.ok()) {
        log.Errorf("Failed to decompress app state recovery of {}: {}", r.stanzaid(), inflated.error());
        continue;
      }
      plain = std::move(*inflated);
    }
    WASyncAction::SyncdSnapshotRecovery recovery;
    if (!recovery.ParseFromString(plain)) {
      log.Errorf("Failed to unmarshal app state recovery of {}", r.stanzaid());
      continue;
    }
    if (Error e = appState_.ApplyRecovery(ctx, recovery))
      log.Errorf("Failed to apply app state recovery of {}: {}", recovery.collectionname(), e);
  }
}

// --- LID mappings ---

void ProtocolMessages::setLIDMigrationTimestamp(const Context& ctx, int64_t ts) {
  auto& dev = core_.Store();
  if (ts <= 0) return;
  const bool set = dev.LIDMigrationTimestamp.Update([&](int64_t& cur) {
    if (cur != 0) return false;
    cur = ts;
    return true;
  });
  if (!set) return;
  if (Error e = dev.Save(ctx))
    core_.Log()->Errorf("Failed to save chat DB LID migration timestamp: {} (lid_migration_timestamp={})", e,
                        ts);
  else
    core_.Log()->Infof("Saved chat DB LID migration timestamp (lid_migration_timestamp={})", ts);
}

void ProtocolMessages::storeLIDSync(const Context& ctx, const std::string& encoded) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  if (!payload.ParseFromString(encoded)) {
    core_.Log()->Errorf("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  setLIDMigrationTimestamp(ctx, static_cast<int64_t>(payload.chatdbmigrationtimestamp()));
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : payload.pntolidmappings()) {
    if (m.pn() == 0 || m.assignedlid() == 0) continue;
    pairs.push_back({types::NewJID(std::to_string(m.assignedlid()), types::LIDServer),
                     types::NewJID(std::to_string(m.pn()), types::PhoneNumberServer)});
  }
  if (Error e = core_.Store().LIDs.Load()->PutManyLIDMappings(ctx, pairs))
    core_.Log()->Errorf("Failed to store phone number to LID mappings from sync message: {}", e);
  else
    core_.Log()->Infof("Stored PN-LID mappings from sync message (pair_count={})", pairs.size());
}

// --- History ---

void ProtocolMessages::queueHistory(const E2E::HistorySyncNotification& n) {
  // Waits while the queue is full, which holds up the handler queue until the task takes one;
  // ends when the client closes.
  if (Error e = historyQueue_.Send(core_.BackgroundContext(), n)) {
    core_.Log()->Warnf("Dropped history sync notification: {}", e);
    return;
  }
  startHistoryTask();
}

void ProtocolMessages::startHistoryTask() {
  if (historyTaskRunning_.exchange(true)) return;
  if (!core_.goBackground("history sync", [this] { historyLoop(); })) historyTaskRunning_ = false;
}

void ProtocolMessages::historyLoop() {
  auto& log = *core_.Log();
  const Context& bg = core_.BackgroundContext();
  for (;;) {
    auto [ctx, cancel] = base::WithTimeout(bg, kHistoryIdle);
    auto next = historyQueue_.Recv(ctx);
    cancel();
    if (!next.ok()) break;
    try {
      // Stored first, then told, then deleted: a crash in between loses nothing that the phone
      // would not send again.
      auto data = DownloadHistorySync(bg, *next);
      if (!data.ok()) {
        log.Errorf("Failed to download history sync: {}", data.error());
        continue;
      }
      events::HistorySync ev;
      ev.Data = *data;
      ev.Notification = *next;
      (void)core_.dispatchEvent(ev);
      if (Error e = media_.DeleteMedia(bg, media::MediaHistory, next->directpath(),
                                       Span(next->fileencsha256()), next->enchandle()))
        log.Warnf("Failed to delete history sync media from server: {}", e);
    } catch (const std::exception& e) {
      log.Errorf("History sync handler panicked: {}\n{}", e.what(), "");
    }
  }
  historyTaskRunning_ = false;
  if (historyQueue_.Size() > 0 && !bg.Err()) {
    log.Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    startHistoryTask();
  }
}

Result<std::shared_ptr<HS::HistorySync>> ProtocolMessages::DownloadHistorySync(
    const Context& ctx, const E2E::HistorySyncNotification& n) {
  const uint64_t cap = MaxBlobSize.load();
  std::string compressed;
  if (n.has_initialhistbootstrapinlinepayload()) {
    compressed = n.initialhistbootstrapinlinepayload();
  } else {
    if (n.filelength() > cap)
      return base::Errorf("failed to download: {}: {} bytes, the limit is {}", media::ErrMediaTooLarge,
                          n.filelength(), cap);
    auto blob = media_.DownloadMediaWithPath(media::WithMediaSizeLimit(ctx, cap), n.directpath(),
                                             Span(n.fileencsha256()), Span(n.filesha256()),
                                             Span(n.mediakey()), media::MediaHistory, "", false);
    if (!blob.ok()) return base::Errorf("failed to download: {}", blob.error());
    compressed.assign(blob->begin(), blob->end());
  }
  ORV_TRY(auto hs, ReadHistoryChunk(compressed, cap));
  core_.Log()->Debugf("Received history sync (type {}, chunk {}, progress {})",
                      HS::HistorySync::HistorySyncType_Name(hs->synctype()), hs->chunkorder(),
                      hs->progress());
  storeHistorySideData(ctx, *hs);
  return hs;
}

void ProtocolMessages::storeHistorySideData(const Context& ctx, const HS::HistorySync& hs) {
  auto& log = *core_.Log();
  auto& dev = core_.Store();
  if (!hs.nctsalt().empty()) {
    if (Error e = dev.NCTSalt.Load()->PutNCTSalt(ctx, hs.nctsalt()))
      log.Warnf("Failed to store NCT salt from history sync: {}", e);
    else
      log.Debugf("Stored new NCT salt");
  }

  if (hs.phonenumbertolidmappings_size() > 0) {
    std::vector<store::LIDMapping> pairs;
    for (const auto& m : hs.phonenumbertolidmappings()) {
      auto pn = types::ParseJID(m.pnjid());
      if (!pn.ok()) {
        log.Errorf("Failed to parse phone number from history sync (pn_jid={:?}): {}", m.pnjid(), pn.error());
        continue;
      }
      if (pn->Server == types::LegacyPhoneServer) pn->Server = std::string(types::PhoneNumberServer);
      auto lid = types::ParseJID(m.lidjid());
      if (!lid.ok()) {
        log.Errorf("Failed to parse LID from history sync (lid_jid={:?}): {}", m.lidjid(), lid.error());
        continue;
      }
      if (pn->Server != types::PhoneNumberServer || lid->Server != types::LIDServer) {
        log.Errorf("Skipping bad PN-LID pair from history sync (pn_jid={:?}, lid_jid={:?})", m.pnjid(),
                   m.lidjid());
        continue;
      }
      pairs.push_back({*lid, *pn});
    }
    if (Error e = dev.LIDs.Load()->PutManyLIDMappings(ctx, pairs))
      log.Errorf("Failed to store phone number to LID mappings from history sync: {}", e);
    else
      log.Infof("Stored PN-LID mappings from history sync (pair_count={})", pairs.size());
  }

  if (hs.synctype() == HS::HistorySync::PUSH_NAME) {
    auto contacts = dev.Contacts.Load();
    log.Infof("Updating contact store with {} push names from history sync", hs.pushnames_size());
    // One transaction for the chunk: a commit of its own for each of thousands of names made the
    // chunk take seconds of disk syncs.
    Error txErr = dev.EventBuffer.Load()->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
      for (const auto& p : hs.pushnames()) {
        if (p.pushname() == "-") continue;
        auto jid = types::ParseJID(p.id());
        if (!jid.ok()) {
          log.Warnf("Failed to parse user ID '{}' in push name history sync: {}", p.id(), jid.error());
          continue;
        }
        auto changed = contacts->PutPushName(tx, *jid, p.pushname());
        if (!changed.ok())
          log.Warnf("Failed to store push name of {} from history sync: {}", *jid, changed.error());
        else if (changed->Changed)
          log.Debugf("Got push name {} for {} in history sync", p.pushname(), *jid);
      }
      return nullptr;
    });
    if (txErr) log.Errorf("Failed to store push names from history sync: {}", txErr);
  } else if (hs.conversations_size() > 0) {
    const auto own = dev.ID.Load();
    if (own) {
      std::vector<store::MessageSecretInsert> secrets;
      std::vector<store::PrivacyToken> tokens;
      auto lids = dev.LIDs.Load();
      for (const auto& conv : hs.conversations()) {
        auto chat = types::ParseJID(conv.id());
        if (!chat.ok()) continue;
        if (!conv.tctoken().empty()) {
          JID user;
          if (chat->Server == types::LIDServer) {
            user = *chat;
          } else if (chat->Server == types::PhoneNumberServer) {
            auto mapped = lids->GetLIDForPN(ctx, *chat);
            if (mapped.ok()) user = *mapped;
          }
          if (!user.IsEmpty())
            tokens.push_back({user.ToNonAD(), conv.tctoken(), UnixSeconds(conv.tctokentimestamp()),
                              UnixSeconds(conv.tctokensendertimestamp())});
        }
        const bool direct = chat->Server == types::PhoneNumberServer || chat->Server == types::LIDServer;
        for (const auto& hm : conv.messages()) {
          const auto& web = hm.message();
          if (web.messagesecret().empty() || web.key().id().empty()) continue;
          JID sender;
          if (web.key().fromme()) {
            sender = own->ToNonAD();
          } else if (direct) {
            sender = *chat;
          } else {
            const std::string& p =
                !web.key().participant().empty() ? web.key().participant() : web.participant();
            auto parsed = types::ParseJID(p);
            if (p.empty() || !parsed.ok()) continue;
            sender = *parsed;
          }
          secrets.push_back({*chat, sender, web.key().id(), web.messagesecret()});
        }
      }
      if (!secrets.empty()) {
        log.Debugf("Storing {} message secret keys in history sync", secrets.size());
        if (Error e = dev.MsgSecrets.Load()->PutMessageSecrets(ctx, secrets))
          log.Errorf("Failed to store message secret keys in history sync: {}", e);
        else
          log.Infof("Stored {} message secret keys from history sync", secrets.size());
      }
      if (!tokens.empty()) {
        log.Debugf("Storing {} privacy tokens in history sync", tokens.size());
        if (Error e = dev.PrivacyTokens.Load()->PutPrivacyTokens(ctx, tokens))
          log.Errorf("Failed to store privacy tokens in history sync: {}", e);
        else
          log.Infof("Stored {} privacy tokens from history sync", tokens.size());
      }
    }
  }

  if (hs.has_globalsettings())
    setLIDMigrationTimestamp(ctx, hs.globalsettings().chatdblidmigrationtimestamp());
  if (!hs.companionmetanonce().empty()) {
    const bool changed = dev.CompanionMetaNonce.Update([&](std::string& cur) {
      if (cur == hs.companionmetanonce()) return false;
      cur = hs.companionmetanonce();
      return true;
    });
    if (changed) {
      if (Error e = dev.Save(ctx))
        log.Errorf("Failed to save companion meta nonce: {}", e);
      else
        log.Infof("Saved companion meta nonce");
    }
  }
}

// --- Answers to resend requests ---

ProtocolOutcome ProtocolMessages::handlePlaceholderResend(
    const Context& ctx, const E2E::PeerDataOperationRequestResponseMessage& r) {
  auto& log = *core_.Log();
  log.Debugf("Handling response to placeholder resend request {} with {} items", r.stanzaid(),
             r.peerdataoperationresult_size());
  bool failed = false;
  int n = 0;
  for (const auto& item : r.peerdataoperationresult()) {
    n++;
    if (!item.has_placeholdermessageresendresponse()) {
      log.Warnf("Missing response in item #{} of response to {}", n, r.stanzaid());
      continue;
    }
    WAWebProtobufsWeb::WebMessageInfo web;
    if (!web.ParseFromString(item.placeholdermessageresendresponse().webmessageinfobytes())) {
      log.Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", n, r.stanzaid(),
                "invalid protobuf data");
      continue;
    }
    auto ev = ParseWebMessage(JID(), web);
    if (!ev.ok()) {
      log.Warnf("Failed to parse web message info in item #{} of response to {}: {}", n, r.stanzaid(),
                ev.error());
      continue;
    }
    (*ev)->UnavailableRequestID = r.stanzaid();
    if (core_.dispatchEvent(**ev)) failed = true;
  }
  // A handler that failed on a resent message leaves the carrying stanza unacknowledged, so that
  // it comes again instead of being lost.
  return failed ? ProtocolOutcome::Failed : ProtocolOutcome::Consumed;
}

Result<std::shared_ptr<events::Message>> ProtocolMessages::ParseWebMessage(
    const JID& chatIn, const WAWebProtobufsWeb::WebMessageInfo& web) {
  JID chat = chatIn;
  if (chat.IsEmpty()) {
    auto parsed = types::ParseJID(web.key().remotejid());
    if (!parsed.ok())
      return base::Errorf("no chat JID provided and failed to parse remote JID: {}", parsed.error());
    chat = *parsed;
  }
  auto ev = std::make_shared<events::Message>();
  types::MessageInfo& info = ev->Info;
  info.Chat = chat;
  info.IsFromMe = web.key().fromme();
  info.IsGroup = chat.Server == types::GroupChatServer;
  info.ID = web.key().id();
  info.PushName = web.pushname();
  info.Timestamp = UnixSeconds(web.messagetimestamp());
  if (info.IsFromMe) {
    if (!web.originalselfauthoruserjidstring().empty()) {
      auto parsed = types::ParseJID(web.originalselfauthoruserjidstring());
      if (!parsed.ok())
        return base::Errorf("failed to parse sender of message {}: {}", info.ID, parsed.error());
      info.Sender = *parsed;
    } else {
      auto& dev = core_.Store();
      info.Sender = chat.Server == types::LIDServer ? dev.GetLID().ToNonAD() : dev.GetJID().ToNonAD();
      if (info.Sender.IsEmpty()) return core::ErrNotLoggedIn;
    }
  } else if (chat.Server == types::PhoneNumberServer || chat.Server == types::LIDServer ||
             chat.Server == types::ChannelServer) {
    info.Sender = chat;
  } else {
    const std::string& p = !web.participant().empty() ? web.participant() : web.key().participant();
    if (p.empty()) return base::Errorf("couldn't find sender of message {}", info.ID);
    auto parsed = types::ParseJID(p);
    if (!parsed.ok())
      return base::Errorf("failed to parse sender of message {}: {}", info.ID, parsed.error());
    info.Sender = *parsed;
  }
  if (web.has_commentmetadata() && web.commentmetadata().has_commentparentkey()) {
    const auto& parent = web.commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    if (auto p = types::ParseJID(parent.participant()); p.ok()) info.MsgMetaInfo.ThreadMessageSenderJID = *p;
  }
  ev->RawMessage = web.message();
  ev->SourceWebMsg = std::make_shared<const WAWebProtobufsWeb::WebMessageInfo>(web);
  ev->UnwrapRaw();
  if (ev->Message.has_protocolmessage() &&
      ev->Message.protocolmessage().type() == E2E::ProtocolMessage::MESSAGE_EDIT) {
    info.ID = ev->Message.protocolmessage().key().id();
    E2E::Message edited = ev->Message.protocolmessage().editedmessage();
    ev->Message = std::move(edited);
  }
  return ev;
}

}  // namespace orvane::protocol
