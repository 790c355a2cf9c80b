// Names for chats: contacts from the device's contact store, groups from a cache fed by group
// events and, on a miss, by the service; and the backfill that names archived group rows stored
// without one.
#include <chrono>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::types::JID;

namespace {

constexpr auto kContactTimeout = std::chrono::seconds(3);
constexpr auto kGroupTimeout = std::chrono::seconds(5);

}  // namespace

std::string Manager::chatName(const JID& chat, const std::string& fallback) {
  std::string name = chat.Server == orvane::types::GroupChatServer ? groupName(chat) : contactName(chat);
  return name.empty() ? fallback : name;
}

JID Manager::hostChat(const JID& chat) {
  if (chat.Server != orvane::types::LIDServer) return chat;
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kContactTimeout);
  std::optional<JID> pn = device()->PhoneNumberOf(ctx, chat);
  cancel();
  return pn ? *pn : chat;
}

std::string Manager::contactName(const JID& jid) {
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kContactTimeout);
  auto info = device()->GetContact(ctx, jid.ToNonAD());
  cancel();
  if (!info.ok() || !info->Found) return "";
  for (const std::string* n : {&info->FullName, &info->PushName, &info->BusinessName}) {
    if (!n->empty()) return *n;
  }
  return "";
}

std::string Manager::groupName(const JID& jid) {
  const std::string key = jid.String();
  {
    std::lock_guard lk(groupMu_);
    if (auto it = groupNames_.find(key); it != groupNames_.end()) return it->second;
  }
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kGroupTimeout);
  auto name = client()->GroupName(ctx, jid);
  cancel();
  if (!name.ok()) {
    logf("whatsapp: group info for {}: {}", key, name.error());
    return "";
  }
  setGroupName(key, *name);
  return *name;
}

void Manager::setGroupName(const std::string& key, const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lk(groupMu_);
  groupNames_[key] = name;
}

void Manager::backfillGroupNames() {
  std::unique_lock running(backfillMu_, std::try_to_lock);
  if (!running.owns_lock()) return;
  std::vector<std::string> chats;
  {
    auto rows = db_->QueryValues(
        orvane::base::Context::Background(),
        "SELECT DISTINCT chat_jid FROM wa_messages WHERE is_group = 1 AND (chat_name IS NULL OR chat_name = '')", {});
    if (!rows.ok()) {
      logf("whatsapp: backfill group names: query: {}", rows.error());
      return;
    }
    for (const auto& row : *rows) chats.push_back(row.Text(0));
  }
  int filled = 0;
  for (const std::string& text : chats) {
    auto jid = orvane::types::ParseJID(text);
    if (!jid.ok()) continue;
    const std::string name = groupName(*jid);
    if (name.empty()) continue;
    auto updated = db_->Exec(orvane::base::Context::Background(),
                             "UPDATE wa_messages SET chat_name = $1 WHERE chat_jid = $2 AND (chat_name IS NULL OR "
                             "chat_name = '')",
                             name, text);
    if (!updated.ok()) {
      logf("whatsapp: backfill group names: update {}: {}", text, updated.error());
      continue;
    }
    filled++;
  }
  if (filled > 0) logf("whatsapp: backfilled names for {} group(s)", filled);
}

}  // namespace dovrel::plugins::whatsapp::sidecar
