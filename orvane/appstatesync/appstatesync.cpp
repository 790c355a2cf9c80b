#include "orvane/appstatesync/appstatesync.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"
#include "orvane/types/events/appstate.hpp"

namespace orvane::appstatesync {

using base::Context;
using base::Error;
using base::Result;
using binary::Node;
using types::JID;

namespace {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Error WrapIf(const Error& e, std::string_view prefix) { return e ? base::Wrap(e, prefix) : nullptr; }

events::Time MillisTime(int64_t ms) { return events::Time(std::chrono::milliseconds(ms)); }

// Whether a failed list says the stored state no longer matches the server's, so that only a
// snapshot can bring the collection back (as opposed to a missing key, a cancelled call or a
// store that failed).
bool IsVerificationFailure(const Error& err) {
  for (const Error& e :
       {appstate::ErrMismatchingContentMAC, appstate::ErrMismatchingIndexMAC, appstate::ErrMismatchingLTHash,
        appstate::ErrMismatchingPatchMAC, appstate::ErrValueBlobTooShort, appstate::ErrInvalidIndex}) {
    if (base::Is(err, e)) return true;
  }
  return err.Message().find("failed to decrypt mutation") != std::string::npos ||
         err.Message().find("failed to unmarshal mutation") != std::string::npos;
}

}  // namespace

AppStateSync::AppStateSync(core::Core& core, media::Media& media, messaging::Sender& sender)
    : core_(core),
      media_(media),
      sender_(sender),
      proc_([&core] { return core.Store().AppStateKeys.Load(); }, core.Log()) {}

void AppStateSync::dispatchAll(const EventList& evs) {
  for (const auto& ev : evs) core_.dispatchEvent(*ev);
}

Error AppStateSync::FetchAppState(const Context& ctx, std::string_view name, bool fullSync,
                                  bool onlyIfNotSynced) {
  Outcome out;
  {
    base::MutexLock lock(appStateSyncLock_);
    out = fetchLocked(ctx, std::string(name), fullSync, onlyIfNotSynced);
  }
  // What was stored before a failure stays stored; its events are due all the same.
  dispatchAll(out.events);
  return out.err;
}

AppStateSync::Outcome AppStateSync::fetchLocked(const Context& ctx, const std::string& name, bool fullSync,
                                                bool onlyIfNotSynced) {
  Outcome out;
  auto store = core_.Store().AppState.Load();
  if (needsFullSync_.erase(name) > 0) {
    core_.Log()->Infof("Syncing app state {} in full after its last sync failed verification", name);
    fullSync = true;
  }
  if (fullSync) {
    if (Error e = store->DeleteAppStateVersion(ctx, name)) {
      out.err = base::Errorf("failed to reset app state {} version: {}", name, e);
      return out;
    }
  }
  auto stored = store->GetAppStateVersion(ctx, name);
  if (!stored.ok()) {
    out.err = base::Errorf("failed to get app state {} version: {}", name, stored.error());
    return out;
  }
  appstate::HashState state{stored->Version, stored->Hash};
  if (state.Version == 0) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    return out;
  }
  const bool emit = !fullSync || EmitAppStateEventsOnFullSync.load();
  const uint64_t initialVersion = state.Version;

  bool wantSnapshot = fullSync;
  for (bool more = true; more;) {
    auto list = fetchPatches(ctx, name, state.Version, wantSnapshot);
    if (!list.ok()) {
      out.err = base::Errorf("failed to fetch app state {} patches: {}", name, list.error());
      return out;
    }
    if (list->Snapshot && !wantSnapshot) {
      out.err = base::Errorf("server unexpectedly returned snapshot for {} without asking", name);
      return out;
    }
    if (list->Snapshot && state.Version != 0) {
      out.err = base::Errorf("unexpected non-empty input state (v{}) for {} when applying snapshot",
                             state.Version, name);
      return out;
    }
    wantSnapshot = false;
    const uint64_t before = state.Version;
    if (Error e = applyList(ctx, *list, state, fullSync, emit, out.events)) {
      out.err = e;
      return out;
    }
    more = list->HasMorePatches;
    // A server that keeps promising more without moving on would keep this loop (and the lock)
    // forever.
    if (more && state.Version == before) {
      out.err =
          base::Errorf("server reported more app state {} patches without advancing past v{}", name, before);
      return out;
    }
  }
  if (fullSync) {
    core_.Log()->Infof("Full sync of app state {} completed. Current version: {}", name, state.Version);
    auto done = std::make_shared<events::AppStateSyncComplete>();
    done->Name = name;
    done->Version = state.Version;
    out.events.push_back(std::move(done));
  } else {
    core_.Log()->Infof("Synced app state {} from version {} to {}", name, initialVersion, state.Version);
  }
  return out;
}

Result<appstate::PatchList> AppStateSync::fetchPatches(const Context& ctx, const std::string& name,
                                                       uint64_t fromVersion, bool snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", snapshot}};
  if (!snapshot) attrs["version"] = fromVersion;
  core::infoQuery q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node{"sync", {}, binary::MakeNodes(Node{"collection", std::move(attrs)})});
  ORV_TRY(Node resp, core_.sendIQ(ctx, std::move(q)));

  auto coll = resp.GetOptionalChildByTag("sync", "collection");
  if (!coll.ok)
    return base::Error(std::make_shared<core::ElementMissingError>("collection", "app state patch response"));
  auto ag = coll.node.AttrGetter();
  appstate::PatchList list;
  list.Name = name;
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  for (const Node& child : coll.node.GetChildren()) {
    const auto* bytes = child.Content.Get<binary::Bytes>();
    if (child.Tag == "snapshot") {
      WAServerSync::ExternalBlobReference ref;
      if (!bytes || !ref.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())))
        return base::NewError("failed to unmarshal snapshot reference");
      ORV_TRY(std::string plain, downloadBlob(ctx, ref));
      if (!list.Snapshot.emplace().ParseFromString(plain))
        return base::NewError("failed to unmarshal snapshot: not a snapshot");
    } else if (child.Tag == "patches") {
      for (const Node& p : child.GetChildren()) {
        const auto* pb = p.Content.Get<binary::Bytes>();
        auto& patch = list.Patches.emplace_back();
        if (p.Tag != "patch" || !pb || !patch.ParseFromArray(pb->data(), static_cast<int>(pb->size())))
          return base::Errorf("failed to unmarshal patch #{}", list.Patches.size());
        if (patch.has_externalmutations()) {
          ORV_TRY(std::string plain, downloadBlob(ctx, patch.externalmutations()));
          ORV_CHECK_WRAP(
              appstate::AddExternalMutations(patch, plain),
              fmt::format("failed to add external mutations of patch v{}", patch.version().version()));
        }
      }
    }
  }
  return list;
}

Result<std::string> AppStateSync::downloadBlob(const Context& ctx,
                                               const WAServerSync::ExternalBlobReference& ref) {
  const uint64_t cap = MaxBlobSize.load();
  if (ref.filesizebytes() > cap)
    return base::Errorf("{}: app state blob of {} bytes, the limit is {}", media::ErrMediaTooLarge,
                        ref.filesizebytes(), cap);
  auto span = [](const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  ORV_TRY(auto plain, media_.DownloadMediaWithPath(media::WithMediaSizeLimit(ctx, cap), ref.directpath(),
                                                   span(ref.fileencsha256()), span(ref.filesha256()),
                                                   span(ref.mediakey()), media::MediaAppState, "", false));
  if (plain.size() > cap)
    return base::Errorf("{}: app state blob of {} bytes, the limit is {}", media::ErrMediaTooLarge,
                        plain.size(), cap);
  return std::string(plain.begin(), plain.end());
}

Error AppStateSync::applyList(const Context& ctx, const appstate::PatchList& list, appstate::HashState& state,
                              bool fullSync, bool emit, EventList& out) {
  auto& dev = core_.Store();
  auto store = dev.AppState.Load();
  auto txStore = dev.EventBuffer.Load();
  appstate::DecodedPatches decoded;
  EventList evs;
  std::optional<std::string> oldPushName;  // set when the list changed the device's push name
  // Versions, MACs and effects of everything that verified go in together: a patch stored without
  // its effects would lose them for good, and one without its MACs would fail every later check.
  Error txErr = txStore->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    evs.clear();
    decoded = proc_.DecodePatches(tx, list, state, [&](const std::string& indexMAC) {
      return store->GetAppStateMutationMAC(tx, list.Name, indexMAC);
    });
    std::vector<appstate::Mutation> muts;
    for (appstate::AppliedPatch& a : decoded.Applied) {
      if (a.Snapshot) {
        ORV_CHECK_WRAP(store->DeleteAppStateVersion(tx, list.Name),
                       "failed to reset app state before snapshot");
      }
      ORV_CHECK_WRAP(store->PutAppStateVersion(tx, list.Name, a.State.Version, a.State.Hash),
                     "failed to update app state version in the database");
      ORV_CHECK_WRAP(store->DeleteAppStateMutationMACs(tx, list.Name, a.RemovedIndexMACs),
                     "failed to remove deleted mutation MACs from the database");
      ORV_CHECK_WRAP(store->PutAppStateMutationMACs(tx, list.Name, a.State.Version, a.AddedMACs),
                     "failed to insert added mutation MACs to the database");
      for (auto& m : a.Mutations) muts.push_back(std::move(m));
    }
    return applyEffects(tx, list.Name, std::move(muts), fullSync, emit, evs, oldPushName);
  });
  if (txErr) {
    if (oldPushName) dev.PushName.Store(*oldPushName);
    return base::Errorf("failed to store app state {} patches: {}", list.Name, txErr);
  }
  state = decoded.State;
  for (auto& ev : evs) out.push_back(std::move(ev));
  if (!decoded.Err) return nullptr;

  if (base::Is(decoded.Err, appstate::ErrKeyNotFound)) {
    // Not tied to the caller: the request must go out even when the caller gives up.
    std::vector<std::string> ids = appstate::KeyIDsOf(list);
    core_.goBackground("app state key request", [this, ids = std::move(ids)] {
      RequestMissingAppStateKeys(core_.BackgroundContext(), ids);
    });
  } else {
    if (IsVerificationFailure(decoded.Err)) needsFullSync_.insert(list.Name);
    auto ev = std::make_shared<events::AppStateSyncError>();
    ev->Name = list.Name;
    ev->Error = decoded.Err;
    ev->FullSync = fullSync;
    out.push_back(std::move(ev));
  }
  return base::Errorf("failed to decode app state {} patches: {}", list.Name, decoded.Err);
}

Error AppStateSync::applyEffects(const Context& tx, const std::string& name,
                                 std::vector<appstate::Mutation> muts, bool fullSync, bool emit,
                                 EventList& out, std::optional<std::string>& oldPushName) {
  if (fullSync && !emit && name == appstate::WAPatchCriticalUnblockLow) {
    appstate::FullSyncContacts split = appstate::SplitFullSyncContacts(std::move(muts));
    for (const auto& bad : split.BadJIDs)
      core_.Log()->Warnf("Failed to parse contact address {:?} in app state snapshot", bad);
    if (!split.Contacts.empty()) {
      core_.Log()->Debugf("Mass inserting app state snapshot with {} contacts into the store",
                          split.Contacts.size());
      ORV_CHECK_WRAP(core_.Store().Contacts.Load()->PutAllContactNames(tx, split.Contacts),
                     "failed to update contact store with data from snapshot");
    }
    muts = std::move(split.Rest);
  }
  for (const auto& m : muts) ORV_CHECK(dispatchMutation(tx, m, fullSync, emit, out, oldPushName));
  return nullptr;
}

// Store effects fail the whole list (it is stored again by the next sync); a mutation that
// cannot apply (an address that does not parse) is logged and passed over.
Error AppStateSync::dispatchMutation(const Context& tx, const appstate::Mutation& m, bool fullSync, bool emit,
                                     EventList& out, std::optional<std::string>& oldPushName) {
  auto& log = *core_.Log();
  if (AppStateDebugLogs.load())
    log.Debugf("Received app state mutation: op {} index {} version {} patch v{}",
               m.Operation == appstate::Operation::Set ? "SET" : "REMOVE", fmt::join(m.Index, ","), m.Version,
               m.PatchVersion);
  auto& dev = core_.Store();
  if (emit && m.Operation == appstate::Operation::Set) {
    auto ev = std::make_shared<events::AppState>();
    ev->Index = m.Index;
    ev->SyncActionValue = m.Action;
    out.push_back(std::move(ev));
  }
  if (m.Index.size() == 1 && m.Index[0] == "nct_salt_sync") {
    auto salts = dev.NCTSalt.Load();
    if (m.Operation == appstate::Operation::Set)
      return WrapIf(salts->PutNCTSalt(tx, m.Action.nctsaltsyncaction().salt()), "failed to store NCT salt");
    return WrapIf(salts->DeleteNCTSalt(tx), "failed to clear NCT salt");
  }
  if (m.Operation != appstate::Operation::Set || m.Index.empty()) return nullptr;

  const std::string& kind = m.Index[0];
  // Most indexes name the chat second; labels name the label second and the chat third.
  const bool label = kind == "label_jid" || kind == "label_message";
  const size_t chatAt = label ? 2 : 1;
  JID chat;
  if (m.Index.size() > chatAt && kind != "label_edit") {
    auto parsed = types::ParseJID(m.Index[chatAt]);
    if (!parsed.ok()) {
      log.Warnf("Failed to parse chat address {:?} of app state mutation {}: {}", m.Index[chatAt], kind,
                parsed.error());
      return nullptr;
    }
    chat = *parsed;
  }
  const events::Time ts = MillisTime(m.Action.timestamp());
  auto settings = dev.ChatSettings.Load();
  auto emitChat = [&]<class E>(std::shared_ptr<E> ev, const auto& action) {
    ev->JID = chat;
    ev->Timestamp = ts;
    ev->Action = action;
    ev->FromFullSync = fullSync;
    if (emit) out.push_back(std::move(ev));
  };
  auto wrapStore = [&](const Error& e) {
    return WrapIf(e, fmt::format("failed to apply app state {} mutation", kind));
  };

  if (kind == "mute") {
    const auto& a = m.Action.muteaction();
    store::Time until{};
    if (a.muted()) until = a.muteendtimestamp() < 0 ? store::MutedForever : MillisTime(a.muteendtimestamp());
    ORV_CHECK(wrapStore(settings->PutMutedUntil(tx, chat, until)));
    emitChat(std::make_shared<events::Mute>(), a);
  } else if (kind == "pin_v1") {
    ORV_CHECK(wrapStore(settings->PutPinned(tx, chat, m.Action.pinaction().pinned())));
    emitChat(std::make_shared<events::Pin>(), m.Action.pinaction());
  } else if (kind == "archive") {
    ORV_CHECK(wrapStore(settings->PutArchived(tx, chat, m.Action.archivechataction().archived())));
    emitChat(std::make_shared<events::Archive>(), m.Action.archivechataction());
  } else if (kind == "contact") {
    const auto& a = m.Action.contactaction();
    if (chat.IsEmpty()) return nullptr;
    ORV_CHECK(wrapStore(dev.Contacts.Load()->PutContactName(tx, chat, a.firstname(), a.fullname())));
    emitChat(std::make_shared<events::Contact>(), a);
  } else if (kind == "setting_pushName") {
    const std::string& name = m.Action.pushnamesetting().name();
    const std::string previous = dev.PushName.Load();
    const bool changed = previous != name;
    if (changed) {
      if (!oldPushName) oldPushName = previous;
      dev.PushName.Store(name);
      ORV_CHECK_WRAP(dev.Save(tx), "failed to save device store after updating push name");
    }
    // Also after a full sync that raises no other events: the host shows the name from this.
    if (emit || changed) {
      auto ev = std::make_shared<events::PushNameSetting>();
      ev->Action = name;
      ev->Timestamp = ts;
      ev->FromFullSync = fullSync;
      out.push_back(std::move(ev));
    }
  } else if (kind == "wasa_root_secret") {
    const JID own = dev.GetLID();
    std::vector<store::MessageSecretInsert> secrets;
    const WASyncAction::WASARootSecretAction::Secret* current = nullptr;
    for (const auto& s : m.Action.wasarootsecretaction().secrets()) {
      secrets.push_back({chat, own, s.id(), s.secret()});
      if (s.isactive() && (!current || s.epoch() > current->epoch())) current = &s;
    }
    if (!secrets.empty()) ORV_CHECK(wrapStore(dev.MsgSecrets.Load()->PutMessageSecrets(tx, secrets)));
    if (current) ORV_CHECK(wrapStore(settings->PutWASARootSecretID(tx, chat, current->id())));
    log.Infof("Stored WASA root secrets from app state");
  } else if (kind == "star" || kind == "deleteMessageForMe") {
    auto fill = [&](auto ev, const auto& action) {
      if (m.Index.size() > 2) ev->MessageID = m.Index[2];
      if (m.Index.size() > 3) ev->IsFromMe = m.Index[3] == "1";
      if (m.Index.size() > 4 && m.Index[4] != "0") {
        if (auto s = types::ParseJID(m.Index[4]); s.ok()) ev->SenderJID = *s;
      }
      emitChat(std::move(ev), action);
    };
    if (kind == "star")
      fill(std::make_shared<events::Star>(), m.Action.staraction());
    else
      fill(std::make_shared<events::DeleteForMe>(), m.Action.deletemessageformeaction());
  } else if (kind == "clearChat") {
    emitChat(std::make_shared<events::ClearChat>(), m.Action.clearchataction());
  } else if (kind == "deleteChat") {
    emitChat(std::make_shared<events::DeleteChat>(), m.Action.deletechataction());
  } else if (kind == "markChatAsRead") {
    emitChat(std::make_shared<events::MarkChatAsRead>(), m.Action.markchatasreadaction());
  } else if (kind == "userStatusMute") {
    emitChat(std::make_shared<events::UserStatusMute>(), m.Action.userstatusmuteaction());
  } else if (kind == "setting_unarchiveChats") {
    emitChat(std::make_shared<events::UnarchiveChatsSetting>(), m.Action.unarchivechatssetting());
  } else if (kind == "label_edit") {
    auto ev = std::make_shared<events::LabelEdit>();
    emitChat(ev, m.Action.labeleditaction());
  } else if (kind == "label_jid") {
    auto ev = std::make_shared<events::LabelAssociationChat>();
    if (m.Index.size() > 1) ev->LabelID = m.Index[1];
    emitChat(std::move(ev), m.Action.labelassociationaction());
  } else if (kind == "label_message") {
    auto ev = std::make_shared<events::LabelAssociationMessage>();
    if (m.Index.size() > 1) ev->LabelID = m.Index[1];
    if (m.Index.size() > 3) ev->MessageID = m.Index[3];
    emitChat(std::move(ev), m.Action.labelassociationaction());
  }
  return nullptr;
}

Error AppStateSync::ApplyRecovery(const Context& ctx, const WASyncAction::SyncdSnapshotRecovery& recovery) {
  Outcome out;
  {
    base::MutexLock lock(appStateSyncLock_);
    auto& dev = core_.Store();
    auto store = dev.AppState.Load();
    const std::string name = recovery.collectionname();
    if (std::find(appstate::AllPatchNames.begin(), appstate::AllPatchNames.end(), name) ==
        appstate::AllPatchNames.end())
      return base::Errorf("app state recovery names unknown collection {:?}", name);
    ORV_TRY(store::AppStateVersion current, store->GetAppStateVersion(ctx, name));
    if (current.Version >= recovery.version().version()) {
      core_.Log()->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to "
          "recovery "
          "version {}",
          name, current.Version, recovery.version().version());
      return nullptr;
    }
    ORV_TRY(appstate::Recovery rec, proc_.DecodeRecovery(ctx, recovery));
    const bool emit = EmitAppStateEventsOnFullSync.load();
    std::optional<std::string> oldPushName;
    EventList evs;
    Error txErr = dev.EventBuffer.Load()->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
      evs.clear();
      ORV_CHECK_WRAP(store->DeleteAppStateVersion(tx, name), "failed to reset app state for recovery");
      ORV_CHECK_WRAP(store->PutAppStateVersion(tx, name, rec.State.Version, rec.State.Hash),
                     "failed to update app state version in the database");
      ORV_CHECK_WRAP(store->PutAppStateMutationMACs(tx, name, rec.State.Version, rec.MACs),
                     "failed to insert added mutation MACs to the database");
      return applyEffects(tx, name, std::move(rec.Mutations), true, emit, evs, oldPushName);
    });
    if (txErr) {
      if (oldPushName) dev.PushName.Store(*oldPushName);
      return base::Errorf("failed to store app state {} recovery: {}", name, txErr);
    }
    needsFullSync_.erase(name);
    out.events = std::move(evs);
    auto done = std::make_shared<events::AppStateSyncComplete>();
    done->Name = name;
    done->Version = rec.State.Version;
    done->Recovery = true;
    out.events.push_back(std::move(done));
  }
  dispatchAll(out.events);
  return nullptr;
}

void AppStateSync::RequestMissingAppStateKeys(const Context& ctx, const std::vector<std::string>& keyIDs) {
  auto keys = core_.Store().AppStateKeys.Load();
  std::vector<std::string> ask;
  {
    base::WriterLock lock(keyRequestLock_);
    const auto now = core_.Clock().SystemNow();
    for (const std::string& id : keyIDs) {
      if (id.empty() || std::find(ask.begin(), ask.end(), id) != ask.end()) continue;
      auto stored = keys->GetAppStateSyncKey(ctx, id);
      if (!stored.ok()) {
        core_.Log()->Warnf("Error fetching key {} while checking if it's missing: {}", appstate::HexUpper(id),
                           stored.error());
      } else if (*stored) {
        continue;
      }
      const std::string hex = HexLower(id);
      if (auto it = keyRequests_.find(hex);
          it != keyRequests_.end() && now - it->second < kKeyRequestInterval)
        continue;
      keyRequests_[hex] = now;
      ask.push_back(id);
    }
  }
  if (ask.empty()) return;
  std::vector<std::string> shown;
  for (const auto& id : ask) shown.push_back(HexLower(id));
  core_.Log()->Infof("Sending key request for app state keys [{}]", fmt::join(shown, " "));
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  for (const auto& id : ask) pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(id);
  if (auto sent = sender_.SendPeerMessage(ctx, msg); !sent.ok())
    core_.Log()->Warnf("Failed to send app state key request: {}", sent.error());
}

bool AppStateSync::WasAnyKeyRequested(const std::vector<std::string>& keyIDs) {
  base::ReaderLock lock(keyRequestLock_);
  for (const auto& id : keyIDs) {
    if (keyRequests_.contains(HexLower(id))) return true;
  }
  return false;
}

}  // namespace orvane::appstatesync
