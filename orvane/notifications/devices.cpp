// Device-list notifications: a contact's devices, and the account's own (inside "account_sync").
// Every change runs under the device cache's lock, so it never interleaves with a send's query.
#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "orvane/notifications/notifications.hpp"

namespace orvane::notifications {

using base::Context;
using binary::Node;
using types::JID;
using CachedList = directory::Users::deviceCache;

namespace {

bool IsUserAddress(const JID& jid) {
  return !jid.User.empty() && (jid.Server == types::PhoneNumberServer || jid.Server == types::LIDServer);
}

bool Contains(const std::vector<JID>& list, const JID& jid) {
  return std::find(list.begin(), list.end(), jid) != list.end();
}

// One "add" or "remove" child, read in full before anything changes.
struct Change {
  std::string_view tag;
  std::string deviceHash;
  std::string lidHash;
  JID device;
  JID deviceLID;
};

}  // namespace

bool Notifications::handleDeviceNotification(const Context& ctx, const Node& node) {
  auto log = core_.Log();
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from").ToNonAD();
  const std::optional<JID> lidAttr = ag.OptionalJID("lid");
  if (!ag.OK()) {
    log->Warnf("Failed to parse device list notification: {}", ag.Error());
    return true;
  }
  if (!IsUserAddress(from)) {
    log->Warnf("Ignoring device list notification from {}: not a user address", from);
    return true;
  }
  JID lid;
  if (lidAttr && lidAttr->Server == types::LIDServer && !lidAttr->User.empty() &&
      from.Server != types::LIDServer) {
    lid = lidAttr->ToNonAD();
    core::StoreLIDPNMapping(core_, ctx, from, lid);
  }
  std::vector<JID> keyed{from};
  if (!lid.IsEmpty()) keyed.push_back(lid);

  std::vector<JID> removed;
  users_.EditCachedDevices(keyed, [&](std::vector<std::optional<CachedList>>& lists) {
    std::optional<CachedList>& list = lists[0];
    if (!list) {
      log->Debugf("No device list cached for {}, ignoring device list notification", from);
      return;
    }
    std::optional<CachedList>* lidList = lid.IsEmpty() ? nullptr : &lists[1];
    auto dropAll = [&] {
      list.reset();
      if (lidList) lidList->reset();
    };
    for (const Node& child : node.GetChildren()) {
      const std::string_view tag = child.Tag.view();
      if (tag == "update") {
        log->Debugf("{}'s device list updated, dropping cached devices", from);
        dropAll();
        return;
      }
      if (tag != "add" && tag != "remove") {
        log->Debugf("Unknown device list change tag {}", tag);
        continue;
      }
      Change c;
      c.tag = tag;
      auto cag = child.AttrGetter();
      c.deviceHash = cag.String("device_hash");
      c.lidHash = cag.OptionalString("device_lid_hash");
      auto [device, found] = child.GetOptionalChildByTag("device");
      auto dag = device.AttrGetter();
      if (found) {
        c.device = dag.JID("jid");
        c.deviceLID = dag.OptionalJIDOrEmpty("lid");
      }
      // A list the client cannot follow any more is asked for again on the next send.
      if (!found || !cag.OK() || !dag.OK()) {
        log->Warnf("Failed to parse device list change of {}, dropping cached devices: {}", from,
                   !found ? std::string("no device") : (!cag.OK() ? cag.Error() : dag.Error()).Message());
        dropAll();
        return;
      }
      // A change may only name devices of the user it is about: anything else would send her
      // messages to a stranger's device.
      const bool lidOK = c.deviceLID.IsEmpty() || (lid.IsEmpty() ? c.deviceLID.Server == types::LIDServer
                                                                 : c.deviceLID.ToNonAD() == lid);
      if (c.device.ToNonAD() != from || !lidOK) {
        log->Warnf("Device list change of {} names another user's device {}, dropping cached devices", from,
                   c.device);
        dropAll();
        return;
      }
      const bool withLID = lidList && *lidList && !c.deviceLID.IsEmpty();
      if (tag == "add") {
        const bool grows = !Contains(list->devices, c.device);
        const bool lidGrows = withLID && !Contains((*lidList)->devices, c.deviceLID);
        if ((grows && list->devices.size() >= MaxCachedDevices) ||
            (lidGrows && (*lidList)->devices.size() >= MaxCachedDevices)) {
          log->Warnf("Device list of {} would pass {} devices, dropping cached devices", from,
                     MaxCachedDevices);
          dropAll();
          return;
        }
        if (grows) list->devices.push_back(c.device);
        if (lidGrows) (*lidList)->devices.push_back(c.deviceLID);
      } else {
        std::erase(list->devices, c.device);
        if (withLID) std::erase((*lidList)->devices, c.deviceLID);
        removed.push_back(c.device);
        if (!c.deviceLID.IsEmpty()) removed.push_back(c.deviceLID);
      }
      if (withLID && !c.lidHash.empty()) {
        const std::string lidHash = directory::participantListHashV2((*lidList)->devices);
        if (lidHash == c.lidHash) {
          (*lidList)->dhash = c.lidHash;
        } else {
          log->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", lid,
                     (*lidList)->dhash, c.lidHash, tag, lidHash);
          lidList->reset();
        }
      }
      const std::string hash = directory::participantListHashV2(list->devices);
      if (hash != c.deviceHash) {
        log->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", from,
                   list->dhash, c.deviceHash, tag, hash);
        list.reset();
        return;
      }
      log->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", from, list->dhash,
                  c.deviceHash, tag);
      list->dhash = c.deviceHash;
    }
  });
  // A removed device may come back as a new install that does not hold the group keys.
  if (!removed.empty()) sender_.ForgetSenderKeyHolders(removed);
  return true;
}

bool Notifications::handleOwnDeviceNotification(const Context& ctx, const JID& from, const Node& devices) {
  (void)ctx;
  auto log = core_.Log();
  const auto own = core_.Store().ID.Load();
  if (!own) {
    log->Debugf("Ignoring own device change notification, session was deleted");
    return true;
  }
  const JID ownPN = own->ToNonAD();
  const JID ownLID = core_.Store().GetLID().ToNonAD();
  JID alt;
  if (from == ownPN) {
    alt = ownLID;
  } else if (!ownLID.IsEmpty() && from == ownLID) {
    alt = ownPN;
  } else {
    log->Warnf("Unexpected own device notification sender {}", from);
    return true;
  }
  const std::string dhash = devices.AttrGetter().OptionalString("dhash");
  std::vector<JID> list;
  std::string refused;
  for (const Node& child : devices.GetChildren()) {
    if (child.Tag != "device") continue;
    auto dag = child.AttrGetter();
    const JID device = dag.JID("jid");
    if (!dag.OK() || device.User.empty()) {
      refused = "a device without address";
    } else if (device.ToNonAD() != from) {
      // Device-sent copies would go to it: only the account's own devices may be listed.
      refused = "a device of another user (" + device.String() + ")";
    } else if (!Contains(list, device)) {
      list.push_back(device);
    }
  }
  if (refused.empty() && list.size() > MaxCachedDevices) refused = "too many devices";
  std::vector<JID> altList;
  if (!alt.IsEmpty()) {
    for (const JID& d : list) {
      JID a = alt;
      a.Device = d.Device;
      altList.push_back(std::move(a));
    }
  }
  std::vector<JID> keyed{from};
  if (!alt.IsEmpty()) keyed.push_back(alt);
  bool changed = false;
  users_.EditCachedDevices(keyed, [&](std::vector<std::optional<CachedList>>& lists) {
    const std::string old = lists[0] ? lists[0]->dhash : "";
    changed = !lists[0] || lists[0]->devices != list;
    if (!refused.empty()) {
      log->Warnf("Own device list change notification from {} lists {}, dropping cached devices", from,
                 refused);
    } else if (directory::participantListHashV2(list) == dhash) {
      log->Debugf("Received own device list change notification {} -> {} from {}", old, dhash, from);
      lists[0] = CachedList{list, dhash};
      if (lists.size() > 1) lists[1] = CachedList{altList, directory::participantListHashV2(altList)};
      return;
    } else {
      log->Debugf("Received own device list change notification {} -> {} from {}, but expected hash was {}",
                  old, dhash, from, directory::participantListHashV2(list));
    }
    for (auto& l : lists) l.reset();
  });
  if (changed) sender_.ForgetSenderKeyHolders(keyed);
  return true;
}

}  // namespace orvane::notifications
