#include "orvane/directory/usync.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "orvane/binary/attrs.hpp"
#include "orvane/core/errors.hpp"

namespace orvane::directory {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using binary::Node;
using core::ElementMissingError;
using core::infoQuery;
using types::JID;

namespace {

// Messenger lookups carry this many users per query.
constexpr size_t kFBIDChunk = 15;

}  // namespace

std::string participantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const JID& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Six bytes are exactly eight base64 characters, so there is never padding to strip.
  unsigned char b64[9];
  EVP_EncodeBlock(b64, digest, 6);
  return "2:" + std::string(reinterpret_cast<const char*>(b64), 8);
}

Result<Node> Users::usync(const Context& ctx, const std::vector<JID>& jids, const std::string& mode,
                           const std::string& context, binary::Nodes query,
                           const std::vector<UsyncQueryExtras>& extras) {
  if (extras.size() > 1) return base::NewError("only one extra parameter may be provided to usync()");
  const UsyncQueryExtras* extra = extras.empty() ? nullptr : &extras[0];
  binary::Nodes users;
  users.reserve(jids.size());
  for (const JID& jid : jids) {
    if (jid.Server == types::LIDServer || jid.Server == types::PhoneNumberServer) {
      Node user("user", {{"jid", jid}});
      if (jid.IsBot()) {
        std::string personaID;
        if (extra) {
          for (const auto& b : extra->BotListInfo)
            if (b.BotJID.User == jid.User) personaID = b.PersonaID;
        }
        user.Content = binary::MakeNodes(
            Node("bot", {}, binary::MakeNodes(Node("profile", {{"persona_id", personaID}}))));
      } else if (extra && extra->IncludePrivacyToken) {
        auto token = tokens_.ensureTCToken(ctx, jid);
        if (!token.ok()) {
          core_.Log()->Warnf("Failed to get privacy token for usync status query to {}: {}", jid, token.error());
        } else if (*token && !(*token)->empty()) {
          user.Content = binary::MakeNodes(Node("tctoken", {}, binary::Bytes(std::string(**token))));
        }
      }
      users.push_back(std::move(user));
    } else if (jid.Server == types::LegacyPhoneServer) {
      users.push_back(Node("user", {}, binary::MakeNodes(Node("contact", {}, binary::Bytes(jid.String())))));
    } else {
      return Errorf("unknown user server '{}'", jid.Server);
    }
  }
  infoQuery q;
  q.Namespace = "usync";
  q.Type = "get";
  q.To = types::ServerJID;
  q.Content = binary::MakeNodes(Node(
      "usync",
      {{"sid", core_.generateRequestID()}, {"mode", mode}, {"last", "true"}, {"index", "0"}, {"context", context}},
      binary::MakeNodes(Node("query", {}, std::move(query)), Node("list", {}, std::move(users)))));
  auto resp = core_.sendIQ(ctx, std::move(q));
  if (!resp.ok()) return Errorf("failed to send usync query: {}", resp.error());
  auto [list, ok] = resp->GetOptionalChildByTag("usync", "list");
  if (!ok) return base::MakeError<ElementMissingError>("list", "response to usync query");
  return Node(list);
}

std::vector<JID> parseDeviceList(const JID& user, const Node& devicesNode) {
  std::vector<JID> devices;
  if (devicesNode.Tag != "devices") return devices;
  auto [list, ok] = devicesNode.GetOptionalChildByTag("device-list");
  if (!ok) return devices;
  for (const Node& device : list.GetChildren()) {
    if (device.Tag != "device") continue;
    auto ag = device.AttrGetter();
    auto [id, idOK] = ag.GetInt64("id", true);
    if (!idOK || id < 0 || id > UINT16_MAX) continue;
    const bool hosted = ag.OptionalBool("is_hosted");
    JID d = user;
    d.Device = static_cast<uint16_t>(id);
    if (hosted)
      d.Server = std::string(user.Server == types::LIDServer ? types::HostedLIDUserServer
                                                             : types::HostedPhoneServer);
    devices.push_back(std::move(d));
  }
  return devices;
}

Users::Users(core::Core& core, PrivacyTokens& tokens) : core_(core), tokens_(tokens) {}

Result<std::vector<JID>> Users::GetUserDevices(const Context& ctx, const std::vector<JID>& jids) {
  if (!cacheLock_.LockFor(ctx)) return Errorf("waiting for another device-list query: {}", ctx.Err());
  Result<std::vector<JID>> out = getUserDevicesLocked(ctx, jids);
  cacheLock_.Unlock();
  return out;
}

Result<std::vector<JID>> Users::getUserDevicesLocked(const Context& ctx, const std::vector<JID>& jids) {
  std::vector<JID> devices, fbids, query;
  for (const JID& jid : jids) {
    auto it = cache_.find(jid);
    if (it != cache_.end() && !it->second.devices.empty()) {
      devices.insert(devices.end(), it->second.devices.begin(), it->second.devices.end());
    } else if (jid.Server == types::MessengerUserServer) {
      fbids.push_back(jid);
    } else if (jid.IsBot()) {
      devices.push_back(jid);
    } else {
      query.push_back(jid);
    }
  }
  if (!query.empty()) {
    ORV_TRY(Node list,
            usync(ctx, query, "query", "message", binary::MakeNodes(Node("devices", {{"version", "2"}}))));
    for (const Node& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = user.AttrGetter().OptionalJID("jid");
      if (!jid) continue;
      std::vector<JID> userDevices = parseDeviceList(*jid, user.GetChildByTag("devices"));
      std::string hash = participantListHashV2(userDevices);
      devices.insert(devices.end(), userDevices.begin(), userDevices.end());
      cache_[*jid] = deviceCache{std::move(userDevices), std::move(hash)};
    }
  }
  if (!fbids.empty()) {
    ORV_TRY(std::vector<JID> fbDevices, getFBIDDevicesLocked(ctx, fbids));
    devices.insert(devices.end(), fbDevices.begin(), fbDevices.end());
  }
  return devices;
}

Result<std::vector<JID>> Users::getFBIDDevices(const Context& ctx, const std::vector<JID>& jids) {
  if (!cacheLock_.LockFor(ctx)) return Errorf("waiting for another device-list query: {}", ctx.Err());
  Result<std::vector<JID>> out = getFBIDDevicesLocked(ctx, jids);
  cacheLock_.Unlock();
  return out;
}

void Users::ForgetDevices(const std::vector<JID>& users) {
  if (!cacheLock_.LockFor(Context())) return;  // no deadline: always taken
  for (const JID& u : users) cache_.erase(u);
  cacheLock_.Unlock();
}

void Users::EditCachedDevices(const std::vector<JID>& users,
                              const std::function<void(std::vector<std::optional<deviceCache>>&)>& edit) {
  if (!cacheLock_.LockFor(Context())) return;  // no deadline: always taken
  std::vector<std::optional<deviceCache>> lists;
  lists.reserve(users.size());
  for (const JID& u : users) {
    auto it = cache_.find(u);
    lists.push_back(it == cache_.end() ? std::nullopt : std::optional<deviceCache>(it->second));
  }
  edit(lists);
  for (size_t i = 0; i < users.size(); i++) {
    if (lists[i]) {
      cache_[users[i]] = std::move(*lists[i]);
    } else {
      cache_.erase(users[i]);
    }
  }
  cacheLock_.Unlock();
}

Result<std::vector<JID>> Users::getFBIDDevicesLocked(const Context& ctx, const std::vector<JID>& jids) {
  std::vector<JID> devices;
  for (size_t start = 0; start < jids.size(); start += kFBIDChunk) {
    binary::Nodes users;
    for (size_t i = start; i < std::min(jids.size(), start + kFBIDChunk); i++)
      users.push_back(Node("user", {{"jid", jids[i]}}));
    infoQuery q;
    q.Namespace = "fbid:devices";
    q.Type = "get";
    q.To = types::ServerJID;
    q.Content = binary::MakeNodes(Node("users", {}, std::move(users)));
    auto resp = core_.sendIQ(ctx, std::move(q));
    if (!resp.ok()) return Errorf("failed to send usync query: {}", resp.error());
    auto [list, ok] = resp->GetOptionalChildByTag("users");
    if (!ok) return base::MakeError<ElementMissingError>("users", "response to fbid devices query");
    for (const Node& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = user.AttrGetter().OptionalJID("jid");
      if (!jid) continue;
      const Node& devicesNode = user.GetChildByTag("devices");
      std::vector<JID> userDevices;
      std::string dhash;
      if (devicesNode.Tag == "devices") {
        dhash = devicesNode.AttrGetter().OptionalString("dhash");
        for (const Node& device : devicesNode.GetChildren()) {
          if (device.Tag != "device") continue;
          auto [id, idOK] = device.AttrGetter().GetInt64("id", true);
          if (!idOK || id < 0 || id > UINT16_MAX) continue;
          JID d = *jid;
          d.Device = static_cast<uint16_t>(id);
          userDevices.push_back(std::move(d));
        }
      }
      devices.insert(devices.end(), userDevices.begin(), userDevices.end());
      cache_[*jid] = deviceCache{std::move(userDevices), std::move(dhash)};
    }
  }
  return devices;
}

Result<std::unordered_map<JID, types::UserInfo>> Users::GetUserInfo(const Context& ctx,
                                                                     const std::vector<JID>& jids) {
  UsyncQueryExtras extra;
  extra.IncludePrivacyToken = true;
  ORV_TRY(Node list, usync(ctx, jids, "full", "background",
                           binary::MakeNodes(Node("business", {}, binary::MakeNodes(Node("verified_name"))),
                                             Node("status"), Node("picture"),
                                             Node("devices", {{"version", "2"}}), Node("lid")),
                           {extra}));
  std::unordered_map<JID, types::UserInfo> out;
  std::vector<store::LIDMapping> mappings;
  for (const Node& user : list.GetChildren()) {
    if (user.Tag != "user") continue;
    auto jid = user.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    types::UserInfo info;
    auto verified = parseVerifiedName(user.GetChildByTag("business"));
    if (!verified.ok()) {
      core_.Log()->Warnf("Failed to parse {}'s verified name details: {}", *jid, verified.error());
    } else {
      info.VerifiedName = std::move(*verified);
    }
    if (auto [status, ok] = user.GetOptionalChildByTag("status"); ok) {
      if (const auto* b = status.Content.Get<binary::Bytes>()) {
        info.Status = b->str();
      } else if (const auto* t = status.Content.Get<binary::Text>()) {
        // Short texts may come as dictionary words or packed digits, which decode as text.
        info.Status = std::string(t->view());
      }
    }
    if (auto [picture, ok] = user.GetOptionalChildByTag("picture"); ok) {
      info.PictureID = picture.AttrGetter().GetString("id", false).first;
    }
    if (auto [devices, ok] = user.GetOptionalChildByTag("devices"); ok)
      info.Devices = parseDeviceList(*jid, devices);
    if (auto [lid, ok] = user.GetOptionalChildByTag("lid"); ok) {
      if (auto val = lid.AttrGetter().OptionalJID("val")) {
        info.LID = *val;
        mappings.push_back({*val, *jid});
      }
    }
    // Recording the verified name as the contact's business name belongs to the receive path's
    // name bookkeeping, which does not exist yet; the name is returned to the caller.
    out[*jid] = std::move(info);
  }
  if (!mappings.empty()) {
    auto lids = core_.Store().LIDs.Load();
    if (Error err = lids ? lids->PutManyLIDMappings(ctx, mappings) : Error()) {
      core_.Log()->Errorf("Failed to place LID mappings from USync call");
    }
  }
  return out;
}

Result<std::optional<types::VerifiedName>> parseVerifiedName(const Node& business) {
  if (business.Tag != "business") return std::optional<types::VerifiedName>();
  auto [verified, ok] = business.GetOptionalChildByTag("verified_name");
  if (!ok) return std::optional<types::VerifiedName>();
  return parseVerifiedNameContent(verified);
}

Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const Node& node) {
  const auto* raw = node.Content.Get<binary::Bytes>();
  if (!raw) return std::optional<types::VerifiedName>();
  types::VerifiedName vn;
  if (!vn.Certificate.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return base::NewError("failed to decode verified name certificate");
  if (!vn.Details.ParseFromString(vn.Certificate.details()))
    return base::NewError("failed to decode verified name certificate details");
  auto ag = node.AttrGetter();
  vn.VerifiedLevel = ag.OptionalString("verified_level");
  vn.Version = ag.OptionalInt("v");
  vn.HostStorage = ag.OptionalInt("host_storage");
  vn.ActualActors = ag.OptionalInt("actual_actors");
  vn.PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return std::optional<types::VerifiedName>(std::move(vn));
}

}  // namespace orvane::directory
