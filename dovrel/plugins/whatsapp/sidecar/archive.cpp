#include "dovrel/plugins/whatsapp/sidecar/archive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <csignal>

#include "dovrel/internal/localtime/localtime.hpp"
#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"
#include "orvane/util/base/gofmt.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

namespace localtime = internal::localtime;
using orvane::base::Context;
using orvane::base::Errorf;

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;
constexpr size_t kQuotedMaxRunes = 200;

}  // namespace

Error createArchiveSchema(orvane::sqldb::DB& db, const Context& ctx) {
  auto created = db.Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS wa_messages ("
                         " id TEXT PRIMARY KEY, chat_jid TEXT, chat_name TEXT, sender_jid TEXT,"
                         " sender_name TEXT, text TEXT, ts TEXT, from_me INT, is_group INT,"
                         " attachments TEXT, quoted TEXT)");
  if (!created.ok()) return Errorf("whatsapp: create wa_messages: {}", created.error());
  for (const char* stmt : {"ALTER TABLE wa_messages ADD COLUMN attachments TEXT",
                           "ALTER TABLE wa_messages ADD COLUMN quoted TEXT"}) {
    auto r = db.Exec(ctx, stmt);
    if (!r.ok() && r.error().Message().find("duplicate column") == std::string::npos) {
      return Errorf("whatsapp: migrate wa_messages: {}", r.error());
    }
  }
  // Deliveries of a message that failed before it could be kept, so that a later one can give up
  // on what keeps failing. A row goes once its message is kept.
  auto failures = db.Exec(
      ctx, "CREATE TABLE IF NOT EXISTS wa_delivery_failures (id TEXT PRIMARY KEY, failures INT NOT NULL)");
  if (!failures.ok()) return Errorf("whatsapp: create wa_delivery_failures: {}", failures.error());
  // Without these, "messages" sorts the whole table for its newest rows, also per chat.
  for (const char* stmt : {"CREATE INDEX IF NOT EXISTS wa_messages_ts ON wa_messages (ts)",
                           "CREATE INDEX IF NOT EXISTS wa_messages_chat_ts ON wa_messages (chat_jid, ts)"}) {
    auto r = db.Exec(ctx, stmt);
    if (!r.ok()) return Errorf("whatsapp: create wa_messages: {}", r.error());
  }
  return nullptr;
}

std::string TrimSpace(std::string_view s) {
  const auto is_space = [](int32_t r) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
      default:
        return r >= 0x2000 && r <= 0x200A;
    }
  };
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = orvane::base::DecodeRune(s, begin);
    if (!is_space(r)) break;
    begin += n;
  }
  // Walk forward to find the end of the last non-space rune; UTF-8 cannot be read backwards
  // reliably when it may be invalid.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto [r, n] = orvane::base::DecodeRune(s, i);
    i += n;
    if (!is_space(r)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string truncateQuoted(std::string_view text) {
  size_t runes = 0;
  for (size_t i = 0; i < text.size(); runes++) i += orvane::base::DecodeRune(text, i).second;
  if (runes <= kQuotedMaxRunes) return std::string(text);
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n < kQuotedMaxRunes; n++) {
    auto [r, len] = orvane::base::DecodeRune(text, i);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out + "\xE2\x80\xA6";
}

sidecar::Quoted quotedRow::toQuoted(std::string_view stanzaID) const {
  sidecar::Quoted q;
  q.ID = std::string(stanzaID);
  q.SenderID = senderJID;
  q.SenderName = senderName;
  q.Text = truncateQuoted(text);
  q.HasMedia = hasMedia;
  return q;
}

const Error ErrMessageIDTaken = orvane::base::NewError("whatsapp: message id taken");

Result<bool> Manager::idTakenElsewhere(const Context& ctx, const std::string& messageID,
                                       const std::string& chat, const std::string& sender) {
  ORV_TRY(auto row,
          db_->QueryRow(ctx, "SELECT chat_jid, sender_jid FROM wa_messages WHERE id = $1", messageID));
  return row && (row->Text(0) != chat || row->Text(1) != sender);
}

Error Manager::insertMessage(const Context& ctx, const Message& m, bool* clash) {
  std::optional<std::string> attachments, quoted;
  if (!m.Attachments.empty()) attachments = ToJSON(m.Attachments);
  if (m.Quoted) quoted = ToJSON(*m.Quoted);
  // Ids are chosen by senders and are unique only per chat and sender, so an id that is already
  // archived for another chat or sender must not overwrite that row.
  return db_->Transaction(ctx, [&](const Context& tx) -> Error {
    ORV_TRY(*clash, idTakenElsewhere(tx, m.ID, m.ChatJID, m.SenderJID));
    if (*clash) return nullptr;
    auto r = db_->Exec(
        tx,
        "INSERT OR REPLACE INTO wa_messages (id, chat_jid, chat_name, sender_jid, sender_name, text,"
        " ts, from_me, is_group, attachments, quoted) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
        " $10, $11)",
        m.ID, m.ChatJID, m.ChatName, m.SenderJID, m.SenderName, m.Text, m.TS, m.FromMe ? 1 : 0,
        m.IsGroup ? 1 : 0, attachments, quoted);
    return r.error();
  });
}

Error Manager::storeMessage(const Message& m) {
  bool clash = false;
  Error err = insertMessage(Context::Background(), m, &clash);
  if (err) return err;
  if (clash)
    return Errorf("{}: {} is archived for another chat or sender", ErrMessageIDTaken,
                  orvane::base::Quote(m.ID));
  return nullptr;
}

void Manager::beginBatch() {
  std::lock_guard lk(batchMu_);
  // A batch whose end never came (its handling was cut short) was not acknowledged: the service
  // delivers it again.
  if (!batch_.empty()) logf("whatsapp: dropping {} messages of an unfinished batch", batch_.size());
  batch_.clear();
  batchThread_ = std::this_thread::get_id();
}

bool Manager::endBatch() {
  std::vector<Pending> pending;
  {
    std::lock_guard lk(batchMu_);
    if (batchThread_ != std::this_thread::get_id()) return true;
    batchThread_.reset();
    pending.swap(batch_);
  }
  if (pending.empty()) return true;
  std::vector<char> kept(pending.size(), 0);
  Error err = db_->Transaction(Context::Background(), [&](const Context& tx) -> Error {
    for (size_t i = 0; i < pending.size(); i++) {
      Pending& p = pending[i];
      // In the transaction, so that a reply finds a message it quotes from earlier in the batch.
      p.message.Quoted = buildQuoted(tx, p.quoting ? &*p.quoting : nullptr);
      bool clash = false;
      ORV_CHECK(insertMessage(tx, p.message, &clash));
      if (p.hadFailedDeliveries) {
        if (auto r = db_->Exec(tx, "DELETE FROM wa_delivery_failures WHERE id = $1", p.message.ID); !r.ok()) {
          return r.error();
        }
      }
      if (clash) continue;
      kept[i] = 1;
      passKillPoint(KillPoint::At::Insert);
    }
    return nullptr;
  });
  if (err) {
    logf("whatsapp: store {} messages: {}", pending.size(), err);
    return false;
  }
  passKillPoint(KillPoint::At::Commit);
  for (size_t i = 0; i < pending.size(); i++) {
    Message& m = pending[i].message;
    if (!kept[i]) {
      logf("whatsapp: not keeping message {} in {} from {}: {}: it is archived for another chat or sender",
           orvane::base::Quote(m.ID), m.ChatJID, m.SenderJID, ErrMessageIDTaken);
      continue;
    }
    m.TS = localtime::Reformat(m.TS);
    dispatch(m);
    passKillPoint(KillPoint::At::Notify);
  }
  return true;
}

void Manager::passKillPoint(KillPoint::At at) {
  if (killAt_.at != at) return;
  if (++killCount_ == killAt_.nth) ::raise(SIGKILL);
}

Result<KillPoint> KillPoint::Parse(std::string_view text) {
  static constexpr std::pair<std::string_view, At> kPoints[] = {
      {"insert:", At::Insert}, {"commit:", At::Commit}, {"notify:", At::Notify}};
  for (const auto& [prefix, at] : kPoints) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view n = text.substr(prefix.size());
    int64_t nth = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), nth);
    if (ec != std::errc() || end != n.data() + n.size() || nth < 1) break;
    return KillPoint{at, nth};
  }
  return Errorf("invalid kill point {}: expected insert:N, commit:N or notify:N", orvane::base::Quote(text));
}

Result<int64_t> Manager::failedDeliveries(const std::string& messageID) {
  ORV_TRY(auto row, db_->QueryRow(Context::Background(),
                                  "SELECT failures FROM wa_delivery_failures WHERE id = $1", messageID));
  return row ? row->Int(0) : 0;
}

Error Manager::countFailedDelivery(const std::string& messageID) {
  return db_
      ->Exec(Context::Background(),
             "INSERT INTO wa_delivery_failures (id, failures) VALUES ($1, 1)"
             " ON CONFLICT (id) DO UPDATE SET failures = failures + 1",
             messageID)
      .error();
}

Error Manager::forgetFailedDeliveries(const std::string& messageID) {
  return db_->Exec(Context::Background(), "DELETE FROM wa_delivery_failures WHERE id = $1", messageID)
      .error();
}

Result<std::vector<Message>> Manager::Messages(const MessagesQuery& query) {
  std::vector<std::string> conds{"1=1"};
  std::vector<orvane::sqldb::Value> args;
  const auto placeholder = [&] { return fmt::format("${}", args.size() + 1); };

  if (const std::string since = TrimSpace(query.Since); !since.empty()) {
    std::chrono::sys_seconds cutoff;
    if (auto d = orvane::base::ParseDuration(since); d.ok()) {
      // In 128 bits: a duration near its limit would overflow the clock's 64-bit nanoseconds.
      const __int128 ns = __int128(now_().time_since_epoch().count()) - d->count();
      __int128 secs = ns / 1000000000;
      if (ns % 1000000000 < 0) secs -= 1;
      cutoff = std::chrono::sys_seconds(std::chrono::seconds(int64_t(secs)));
    } else if (auto t = localtime::ParseRFC3339Seconds(since)) {
      cutoff = *t;
    } else {
      return Errorf("whatsapp: invalid since {}: want a duration such as \"2h\" or an RFC3339 timestamp",
                    orvane::base::Quote(query.Since));
    }
    conds.push_back("ts >= " + placeholder());
    args.push_back(localtime::FormatUTC(cutoff));
  }

  if (const std::string chat = TrimSpace(query.Chat); !chat.empty()) {
    if (chat.find('@') != std::string::npos) {
      conds.push_back("chat_jid = " + placeholder());
    } else {
      conds.push_back("instr(lower(chat_name), lower(" + placeholder() + ")) > 0");
    }
    args.push_back(chat);
  }

  int64_t limit = query.Limit;
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;

  std::string sql =
      "SELECT id, chat_jid, chat_name, sender_jid, sender_name, text, ts, from_me, is_group,"
      " COALESCE(attachments, ''), COALESCE(quoted, '') FROM wa_messages WHERE ";
  for (size_t i = 0; i < conds.size(); i++) sql += (i > 0 ? " AND " : "") + conds[i];
  sql += " ORDER BY ts DESC LIMIT " + placeholder();
  args.push_back(limit);

  auto rows = db_->QueryValues(Context::Background(), sql, std::move(args));
  if (!rows.ok()) return Errorf("whatsapp: query messages: {}", rows.error());

  std::vector<Message> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Message m;
    m.ID = row.Text(0);
    m.ChatJID = row.Text(1);
    m.ChatName = row.Text(2);
    m.SenderJID = row.Text(3);
    m.SenderName = row.Text(4);
    m.Text = row.Text(5);
    m.TS = localtime::Reformat(row.Text(6));
    m.FromMe = row.Int(7) != 0;
    m.IsGroup = row.Int(8) != 0;
    if (const std::string att = row.Text(9); !att.empty()) {
      auto list = DecodeAttachments(att);
      if (list.ok()) {
        m.Attachments = std::move(*list);
      } else {
        logf("whatsapp: bad attachments JSON for {}: {}", m.ID, list.error());
      }
    }
    if (const std::string q = row.Text(10); !q.empty()) {
      auto quoted = DecodeQuoted(q);
      if (quoted.ok()) {
        m.Quoted = std::move(*quoted);
      } else {
        logf("whatsapp: bad quoted JSON for {}: {}", m.ID, quoted.error());
      }
    }
    out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<quotedRow> Manager::lookupQuotedRow(std::string_view messageID) {
  auto row = db_->QueryRow(Context::Background(),
                           "SELECT chat_jid, sender_jid, sender_name, text, COALESCE(attachments, '')"
                           " FROM wa_messages WHERE id = $1",
                           messageID);
  if (!row.ok()) return Errorf("whatsapp: lookup message: {}", row.error());
  if (!*row) {
    return Errorf("whatsapp: unknown message id {} (only messages seen by the daemon can be replied to)",
                  orvane::base::Quote(messageID));
  }
  const auto& r = **row;
  quotedRow q;
  q.chatJID = r.Text(0);
  q.senderJID = r.Text(1);
  q.senderName = r.Text(2);
  q.text = r.Text(3);
  q.hasMedia = !r.Text(4).empty();
  return q;
}

}  // namespace dovrel::plugins::whatsapp::sidecar
