// History chunks as the phone pushes them after linking, taken in by the client (inflate, decode,
// store the side data) next to the bare work on the same bytes in the same run: zlib inflate,
// protobuf parse, and multi-row inserts of the same rows in one transaction.
//
// One iteration is two chunks: 10,000 messages (each with a message secret) in 200 LID
// conversations (each with a privacy token), and 2,000 push names. Both sides start each
// iteration with no secrets and no tokens stored, and every iteration changes all 2,000 push
// names, so neither side can skip a write a cache already holds.
//
// Compare the per-iteration times: Client against Bare. Goal: Client at most 2x Bare.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "orvane/appstatesync/appstatesync.hpp"
#include "orvane/core/clientcore.hpp"
#include "orvane/media/media.hpp"
#include "orvane/messaging/receipts/receipt.hpp"
#include "orvane/protocol/protocol.hpp"
#include "orvane/store/sqlstore/container.hpp"
#include "test/testservice/historybuilder.hpp"
#include "test/testservice/pairedstate.hpp"

namespace {

using namespace orvane;
namespace HS = WAWebProtobufsHistorySync;

constexpr int kConversations = 200, kPerConversation = 50, kPushNames = 2000;

std::string LID(int i) { return fmt::format("2000000{:08d}@lid", i); }

struct Chunk {
  std::string deflated;
  size_t plainSize = 0;
  WAWebProtobufsE2E::HistorySyncNotification inlined;
};

Chunk Seal(const testservice::HistoryBuilder& b) {
  Chunk c;
  c.plainSize = b.Proto().ByteSizeLong();
  c.deflated = b.Deflated();
  c.inlined = b.Inline();
  return c;
}

struct Input {
  Chunk messages;
  Chunk names[2];  // the same people under two sets of names, taken in turn

  Input() {
    testservice::HistoryBuilder m;
    for (int c = 0; c < kConversations; c++) {
      m.Conversation(LID(c), fmt::format("token-{:04d}-{}", c, std::string(20, 't')), 1700000000, 1700000000);
      for (int i = 0; i < kPerConversation; i++) {
        m.Message(fmt::format("3EB0{:04d}{:012d}", c, i), i % 3 == 0,
                  fmt::format("message {} of conversation {}, as long as a short chat line", i, c),
                  1690000000 + static_cast<uint64_t>(i), std::string(32, static_cast<char>('a' + i % 26)));
      }
    }
    messages = Seal(m);
    for (int turn = 0; turn < 2; turn++) {
      testservice::HistoryBuilder n(HS::HistorySync::PUSH_NAME);
      for (int i = 0; i < kPushNames; i++) n.PushName(LID(i), fmt::format("Person {} ({})", i, turn));
      names[turn] = Seal(n);
    }
  }
};

Input& TheInput() {
  static Input in;
  return in;
}

// A client core that never connects, with the protocol message component on a fresh paired device
// store.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<core::ClientCore> core;
  std::unique_ptr<prekeys::PreKeys> prekeys;
  std::unique_ptr<directory::PrivacyTokens> tokens;
  std::unique_ptr<directory::Users> users;
  std::unique_ptr<groups::Groups> groups;
  std::unique_ptr<messaging::Sessions> sessions;
  std::unique_ptr<messaging::Sender> sender;
  std::unique_ptr<messaging::Receipts> receipts;
  std::unique_ptr<media::Media> media;
  std::unique_ptr<appstatesync::AppStateSync> appState;
  std::unique_ptr<protocol::ProtocolMessages> protocol;

  explicit Setup(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    if (testservice::CreatePairedState(dir.string())) std::abort();
    db = *sqldb::DB::Open((dir / "whatsapp.db").string());
    container = *store::sqlstore::Container::NewWithDB(db, "sqlite", log::Noop());
    device = *container->GetFirstDevice(base::Context());
    core = std::make_unique<core::ClientCore>(device, nullptr);
    prekeys = std::make_unique<prekeys::PreKeys>(*core);
    tokens = std::make_unique<directory::PrivacyTokens>(*core);
    users = std::make_unique<directory::Users>(*core, *tokens);
    groups = std::make_unique<groups::Groups>(*core);
    sessions = std::make_unique<messaging::Sessions>(*core);
    sender = std::make_unique<messaging::Sender>(*core, *sessions, *prekeys, *users, *tokens, *groups);
    receipts = std::make_unique<messaging::Receipts>(*core, *sessions, *sender, *prekeys, *groups);
    media = std::make_unique<media::Media>(*core);
    appState = std::make_unique<appstatesync::AppStateSync>(*core, *media, *sender);
    protocol = std::make_unique<protocol::ProtocolMessages>(*core, *media, *receipts, *appState);
  }
  ~Setup() {
    core->Close();
    protocol.reset();
    appState.reset();
    media.reset();
    receipts.reset();
    sender.reset();
    sessions.reset();
    groups.reset();
    users.reset();
    tokens.reset();
    prekeys.reset();
    core.reset();
    container->Close();
    std::filesystem::remove_all(dir);
  }

  int64_t Count(const std::string& sql) {
    auto row = db->QueryRow(base::Context(), sql);
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }

  void ClearSecretsAndTokens() {
    if (!db->Exec(base::Context(), "DELETE FROM orvane_message_secrets").ok() ||
        !db->Exec(base::Context(), "DELETE FROM orvane_privacy_tokens").ok())
      std::abort();
  }
};

void BM_ClientHistoryChunks(benchmark::State& state) {
  Input& in = TheInput();
  Setup s("history-bench-client");
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.ClearSecretsAndTokens();
    state.ResumeTiming();
    for (const Chunk* c : {&in.messages, &in.names[turn]}) {
      auto hs = s.protocol->DownloadHistorySync(base::Context(), c->inlined);
      if (!hs.ok()) state.SkipWithError(hs.error().Message().c_str());
      benchmark::DoNotOptimize(hs);
    }
    turn ^= 1;
  }
  // Both sides store the same rows, or the figures mean nothing.
  if (s.Count("SELECT COUNT(*) FROM orvane_message_secrets") != kConversations * kPerConversation ||
      s.Count("SELECT COUNT(*) FROM orvane_privacy_tokens") != kConversations ||
      s.Count(fmt::format("SELECT COUNT(*) FROM orvane_contacts WHERE push_name LIKE '% ({})'", turn ^ 1)) !=
          kPushNames)
    state.SkipWithError("the client did not store every row");
  state.SetItemsProcessed(state.iterations() * (kConversations * kPerConversation + kPushNames));
}

std::string Inflate(const Chunk& c) {
  std::string out(c.plainSize, '\0');
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(c.deflated.data()),
                 static_cast<uLong>(c.deflated.size())) != Z_OK)
    std::abort();
  out.resize(n);
  return out;
}

// Rows of `columns` values each, as INSERTs of up to 400 rows.
base::Error InsertRows(sqldb::DB& db, const base::Context& tx, const std::string& head, size_t columns,
                       const std::string& tail, const std::vector<sqldb::Value>& values) {
  constexpr size_t kRowsPerStatement = 400;
  const size_t rows = values.size() / columns;
  for (size_t start = 0; start < rows; start += kRowsPerStatement) {
    const size_t n = std::min(kRowsPerStatement, rows - start);
    std::string sql = head;
    std::vector<sqldb::Value> args(values.begin() + static_cast<ptrdiff_t>(start * columns),
                                   values.begin() + static_cast<ptrdiff_t>((start + n) * columns));
    for (size_t r = 0; r < n; r++) {
      sql += r ? ",(" : "(";
      for (size_t k = 0; k < columns; k++) sql += fmt::format("{}${}", k ? "," : "", r * columns + k + 1);
      sql += ")";
    }
    sql += tail;
    if (auto res = db.ExecValues(tx, sql, std::move(args)); !res.ok()) return res.error();
  }
  return nullptr;
}

void BM_BareHistoryChunks(benchmark::State& state) {
  Input& in = TheInput();
  Setup s("history-bench-bare");
  const std::string own = s.device->ID.Load()->String();
  const std::string ownUser = s.device->ID.Load()->ToNonAD().String();
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.ClearSecretsAndTokens();
    state.ResumeTiming();
    HS::HistorySync messages, names;
    if (!messages.ParseFromString(Inflate(in.messages)) || !names.ParseFromString(Inflate(in.names[turn])))
      std::abort();
    std::vector<sqldb::Value> secrets, tokens, people;
    for (const auto& conv : messages.conversations()) {
      tokens.insert(tokens.end(), {own, conv.id(), sqldb::Blob{conv.tctoken()},
                                   static_cast<int64_t>(conv.tctokentimestamp()),
                                   static_cast<int64_t>(conv.tctokensendertimestamp())});
      for (const auto& hm : conv.messages()) {
        const auto& web = hm.message();
        secrets.insert(secrets.end(), {own, conv.id(), web.key().fromme() ? ownUser : conv.id(),
                                       web.key().id(), sqldb::Blob{web.messagesecret()}});
      }
    }
    for (const auto& p : names.pushnames()) people.insert(people.end(), {own, p.id(), p.pushname()});
    base::Error err = s.db->Transaction(base::Context(), [&](const base::Context& tx) -> base::Error {
      ORV_CHECK(InsertRows(
          *s.db, tx,
          "INSERT INTO orvane_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES ", 5,
          "", secrets));
      ORV_CHECK(InsertRows(*s.db, tx,
                           "INSERT INTO orvane_privacy_tokens (our_jid, their_jid, token, timestamp, "
                           "sender_timestamp) VALUES ",
                           5, "", tokens));
      return InsertRows(*s.db, tx, "INSERT INTO orvane_contacts (our_jid, their_jid, push_name) VALUES ", 3,
                        " ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name",
                        people);
    });
    if (err) state.SkipWithError(err.Message().c_str());
    turn ^= 1;
  }
  if (s.Count("SELECT COUNT(*) FROM orvane_message_secrets") != kConversations * kPerConversation ||
      s.Count(fmt::format("SELECT COUNT(*) FROM orvane_contacts WHERE push_name LIKE '% ({})'", turn ^ 1)) !=
          kPushNames)
    state.SkipWithError("the bare side did not store every row");
  state.SetItemsProcessed(state.iterations() * (kConversations * kPerConversation + kPushNames));
}

BENCHMARK(BM_ClientHistoryChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHistoryChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
