// The session manager: the one object behind the host protocol. It owns the database, the device
// store, the client and the kept status, fans archived messages out to subscribers and archives
// every message with content.
//
// Threads: request operations run on the input thread, one at a time; handleEvent runs on whatever
// client thread emits an event, possibly two at once. `mu_` and `subMu_` are never held together,
// and no client or database call is made while `mu_` is held.
//
// The state directory belongs to one manager at a time: New takes an exclusive lock on its
// "whatsapp.lock" and Close gives it back. Two processes on one directory would drive one linked
// device over two connections, each replacing the other's session.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovrel/internal/localtime/localtime.hpp"
#include "dovrel/plugins/whatsapp/sidecar/records.hpp"
#include "dovrel/plugins/whatsapp/sidecar/session_backend.hpp"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/base/tasks.hpp"
#include "orvane/util/base/timesource.hpp"
#include "orvane/util/log/log.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

// Writes one log line; gets the text already formatted. Must be safe to call from any thread.
using LogFunc = std::function<void(std::string_view text)>;

// Adapts the client's logger interface to a LogFunc: only warnings and errors get through, as
// "whatsapp[module] WARN: text" and "whatsapp[module] ERROR: text".
class quietLogger : public orvane::log::Logger {
 public:
  quietLogger(LogFunc logf, std::string module) : logf_(std::move(logf)), module_(std::move(module)) {}
  void Log(orvane::log::Level level, std::string_view text) override;
  bool Enabled(orvane::log::Level level) const override { return level >= orvane::log::Level::kWarn; }
  orvane::log::LoggerPtr Sub(std::string_view name) override;

 private:
  const LogFunc logf_;
  const std::string module_;
};

// The stored facts of a message that is being replied to.
struct quotedRow {
  std::string chatJID;
  std::string senderJID;
  std::string senderName;
  std::string text;
  bool hasMedia = false;

  sidecar::Quoted toQuoted(std::string_view stanzaID) const;
};

// Cuts text of more than 200 code points to its first 200 followed by "…".
std::string truncateQuoted(std::string_view text);

// Trims Unicode white space at both ends.
std::string TrimSpace(std::string_view s);

// The text or caption of a message; empty when it has none.
std::string extractText(const WAWebProtobufsE2E::Message& message);
// Whether the message has an image, video, document or audio part.
bool hasMediaMessage(const WAWebProtobufsE2E::Message& message);
// The file extension of a received media item by its mime type: a fixed one for the common types,
// else the subtype when it is 1 to 11 characters long, else "bin".
std::string extForMime(std::string_view mime);
// Whether a media download that failed with err may succeed when the message comes again: the
// network, the media host being busy or down, the deadline, or this machine failing to write the
// file. False for what a retry cannot change: the blob is refused or gone (4xx), does not match
// its hashes or MAC, is too large, or the message points at it wrongly.
bool mediaFailureMayPass(const Error& err);

// A recipient as the host writes it, as an address: a phone number in any notation (only its
// digits count) or an address text of any server.
Result<orvane::types::JID> resolveJID(std::string_view to);

// "whatsapp: not logged in": the request needs a paired device.
extern const Error ErrNotLoggedIn;
// "whatsapp: message id taken": the archive holds the id for another chat or sender. Ids are chosen
// by senders and unique only per chat and sender, and the host acts on a message by its id alone.
extern const Error ErrMessageIDTaken;

// How the media of incoming messages is fetched.
// A point in the keeping of a batch of incoming messages: after an archive insert, after the
// commit, after a notification.
struct KillPoint {
  enum class At { Never, Insert, Commit, Notify };
  At at = At::Never;
  int64_t nth = 0;
  // "insert:N", "commit:N" or "notify:N".
  static Result<KillPoint> Parse(std::string_view text);
};

struct MediaDownloadPolicy {
  using Duration = orvane::base::Duration;
  // A download that received no byte for this long is given up.
  Duration stall = std::chrono::seconds(30);
  // Otherwise it may run for `allowance` plus its size (the larger of what the message and the host
  // announce) at `floorRate` bytes a second: a slow link is fine, a trickle that never ends is not.
  Duration allowance = std::chrono::seconds(60);
  uint64_t floorRate = 64 * 1024;
  // Tries of a failure that may pass, within one delivery of the message; the n-th retry waits
  // backoff * 2^(n-1) before it starts.
  int attempts = 3;
  Duration backoff = std::chrono::seconds(1);
  // From this delivery of a message on, a file that still fails is given up and the message kept
  // without it, so that no message waits unacknowledged for ever.
  int deliveries = 3;

  // How long a download of `size` bytes may run in all.
  Duration limitFor(uint64_t size) const;
};

// How long a send may wait for the send lock and the server's acknowledgement, unless the options
// say otherwise. One that went out but was not confirmed by then is archived all the same
// (archiveSent).
inline constexpr auto kSendTimeout = std::chrono::seconds(60);

// How long the session must stay quiet after a burst before its leftover memory is given back:
// longer than the client's idle worker threads stay (10 s), whose exit hands their cached blocks
// back to the allocator.
inline constexpr auto kTrimQuiet = std::chrono::seconds(15);

// An address read back from the archive; a broken one fails with "whatsapp: stored <what> JID
// %q: <parse error>".
Result<orvane::types::JID> parseStored(std::string_view what, const std::string& text);

// The context of a message that replies to the archived message id (trimmed), whose row is row:
// who wrote it, and its full text as the quoted message.
WAWebProtobufsE2E::ContextInfo replyContext(const std::string& id, const quotedRow& row);

class Manager {
 public:
  using Time = internal::localtime::Time;

  struct Options {
    SessionBackend backend = DefaultSessionBackend();
    // The current time, for the archive's relative "since".
    std::function<Time()> now = [] { return Time(std::chrono::system_clock::now().time_since_epoch()); };
    // Where media downloads take their stall and retry waits from; null for the real clocks. Must
    // outlive the manager.
    orvane::base::TimeSource* time = nullptr;
    MediaDownloadPolicy media;
    // Test only: the process kills itself (SIGKILL) at this point of keeping incoming messages,
    // the nth time it passes it.
    KillPoint killAt;
    orvane::base::Duration sendTimeout = kSendTimeout;
  };

  // Opens "whatsapp.db" in stateDir, locks the directory, brings the store and the archive up to
  // date, creates the media folder, loads the device and creates its client. logf may be empty.
  // A directory locked by another manager (in any process) fails with "state directory DIR is in
  // use by another process".
  static Result<std::unique_ptr<Manager>> New(const std::string& stateDir, LogFunc logf);
  static Result<std::unique_ptr<Manager>> New(const std::string& stateDir, LogFunc logf, Options opts);

  // Closes the manager if Close was not called, then destroys the client before anything its event
  // handler touches.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  sidecar::Status Status() const;

  // Registers fn for every dispatched message; the returned function removes exactly this
  // registration.
  std::function<void()> Subscribe(std::function<void(const Message&)> fn);
  // Hands the message to every subscriber on the calling thread.
  void dispatch(const Message& message);

  // Starts the connection when the device is paired; does nothing otherwise.
  Error Connect();
  // Unlinks this device and forgets the local session.
  Error Logout();
  // Stops the manager, in this order: running media downloads are cancelled (their messages stay
  // unacknowledged, for the next start); the client stops for good and its threads are joined
  // (bounded), so no event arrives any more; then the database closes; then the state directory
  // is unlocked. Returns the client's error when its threads did not end in time (the client may
  // then still deliver events to this manager, which must stay alive). Idempotent: later calls
  // return nothing.
  Error Close();
  // False when the event was not kept (a message that could not be archived).
  bool handleEvent(const SessionEvent& event);
  // An incoming message: its text and media files archived and handed to the subscribers. False
  // when it could not be kept (not archived, or a media file failed for a reason that may pass,
  // before the last delivery the policy allows), so that it is delivered again. A message whose id
  // is archived for another chat or sender is neither kept nor notified: the host would act on the
  // other message when it uses the id.
  bool handleMessage(const sessionevents::Message& event);
  // Until Close: once events stop coming for a while after any came, gives back what a burst left
  // in the database's caches and the allocator's free lists, so that memory returns to its level.
  void trimWhenQuiet();

  // Archive. storeMessage fails with ErrMessageIDTaken, and leaves the archive as it was, when the
  // id is archived for another chat or sender.
  Error storeMessage(const Message& message);
  // The messages of a batch the client handles together are archived in one transaction at its
  // end and only then handed to the subscribers, in order. False when the batch could not be
  // archived: none of its messages is then notified, and the client acknowledges none of them.
  void beginBatch();
  bool endBatch();
  Result<std::vector<Message>> Messages(const MessagesQuery& query);
  Result<quotedRow> lookupQuotedRow(std::string_view messageID);
  // The archived message that "react" and "delete" refer to; verb ends the unknown-id text.
  struct archivedTarget {
    std::string id;
    orvane::types::JID chat;
    orvane::types::JID sender;
    bool fromMe = false;
  };
  Result<archivedTarget> lookupTarget(std::string_view messageID, std::string_view verb);

  // Pairing and sending (the host's "pair", "send", "reply", "react", "delete", "sendFile" and
  // "replyFile").
  Error StartPairing();
  Result<Message> SendText(std::string_view to, std::string_view text);
  Result<Message> Reply(std::string_view messageID, std::string_view text);
  Error React(std::string_view messageID, std::string_view emoji);
  Error Delete(std::string_view messageID);
  Result<Message> SendMedia(std::string_view to, std::string_view path, std::string_view caption);
  Result<Message> ReplyMedia(std::string_view messageID, std::string_view path, std::string_view caption);

  // The part of "sendFile" and "replyFile" after the recipient is known: sends the file at path to
  // chat as an image, video, audio or document message, with contextInfo when it replies, and
  // archives it with the file as its attachment and quoted as its quote.
  Result<Message> sendMedia(const orvane::types::JID& chat, std::string_view path, std::string_view caption,
                            const WAWebProtobufsE2E::ContextInfo* contextInfo, std::optional<sidecar::Quoted> quoted);

  // Chat names: a group's or contact's name for a chat, else fallback.
  std::string chatName(const orvane::types::JID& chat, const std::string& fallback);
  // The address under which the host knows a chat: a direct chat with a LID user is kept under
  // its phone number whenever the LID map knows it, so each conversation has one chat id however
  // the peer happens to write.
  orvane::types::JID hostChat(const orvane::types::JID& chat);
  std::string contactName(const orvane::types::JID& jid);
  std::string groupName(const orvane::types::JID& jid);
  void setGroupName(const std::string& key, const std::string& name);
  // Names the archived group rows stored without a name; one run at a time.
  void backfillGroupNames();

  const std::string& mediaDir() const { return mediaDir_; }
  const std::shared_ptr<orvane::sqldb::DB>& db() const { return db_; }

 private:
  Manager() = default;

  // The quoted record of a reply: the archived message when known, else what the reply embeds.
  std::optional<Quoted> buildQuoted(const Context& ctx, const WAWebProtobufsE2E::ContextInfo* contextInfo);
  // Inserts m unless its id is archived for another chat or sender (*clash is then set).
  Error insertMessage(const Context& ctx, const Message& m, bool* clash);
  void passKillPoint(KillPoint::At at);
  // Saves the message's media items in the media folder, one download at a time. Items that can
  // never be fetched are logged and skipped; an item that failed for a reason that may pass ends
  // the call with that error, as the message must then come again, unless this is its last
  // delivery: the item is then given up as well.
  Result<std::vector<Attachment>> downloadMedia(const sessionevents::Message& event, bool lastDelivery);
  // Downloads one item into path, bounded by its progress and retried in place while it fails for
  // a reason that may pass. `size` is what the message announces.
  Result<uint64_t> fetchMedia(SessionClient& client, const google::protobuf::Message& part, uint64_t size,
                              const std::string& path, const std::string& messageID);
  // One try of fetchMedia.
  Result<uint64_t> fetchOnce(SessionClient& client, const google::protobuf::Message& part, uint64_t size,
                             const std::string& path);
  // Deliveries of a message id that failed so far, as counted in the database.
  Result<int64_t> failedDeliveries(const std::string& messageID);
  Error countFailedDelivery(const std::string& messageID);
  Error forgetFailedDeliveries(const std::string& messageID);
  // Whether messageID is archived for another chat or sender than these.
  Result<bool> idTakenElsewhere(const Context& ctx, const std::string& messageID, const std::string& chat,
                                const std::string& sender);
  // Archives what a send put on the wire and returns its record (time reformatted for the host),
  // or the send's error as "whatsapp: <verb>: ...". A send that went out unconfirmed is archived
  // too, at the current time, and its error names the id. fill completes the record; noun names
  // it in the log line of a failed store.
  Result<Message> archiveSent(const orvane::types::JID& chat, const Result<SentMessage>& sent,
                              std::string_view text, std::string_view verb, std::string_view noun,
                              const std::function<void(Message&)>& fill = nullptr);
  // The record of a message this device sent to chat, as archived (time in UTC).
  Message sentRecord(const orvane::types::JID& chat, const SentMessage& sent, std::string_view text);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    logf_(fmt::format(f, std::forward<Args>(args)...));
  }

  // The current device and client. They are replaced (on the input thread only) when a deleted
  // device is paired again; readers on other threads keep what they took alive.
  std::shared_ptr<SessionDevice> device() const;
  std::shared_ptr<SessionClient> client() const;
  // Gives a new client to `device` and makes both current; events of earlier clients are ignored
  // from then on.
  void installSession(std::shared_ptr<SessionDevice> device);
  // After the device was deleted (logout, or removed by the account), a fresh device and client on
  // the same database, so that pairing works again without a restart. Input thread only.
  void renewDeletedSession();

  // The background task of one pairing run; `run` numbers the run.
  void pairLoop(uint64_t run, orvane::pairing::QRChannel queue, orvane::base::CancelFunc cancel);
  // A pairing run that could not start: its own context cancelled, the error kept in the status.
  Error pairingNotStarted(uint64_t run, const orvane::base::CancelFunc& cancel, Error err);

  LogFunc logf_;
  std::shared_ptr<orvane::sqldb::DB> db_;
  std::unique_ptr<SessionStore> container_;
  std::function<std::unique_ptr<SessionClient>(std::shared_ptr<SessionDevice>, orvane::log::LoggerPtr)> newClient_;
  std::string mediaDir_;
  int lockFd_ = -1;  // the state directory's lock; set by New, closed by Close
  std::function<Time()> now_;
  orvane::base::TimeSource* time_ = nullptr;  // constant after New
  MediaDownloadPolicy media_;                 // constant after New
  orvane::base::Duration sendTimeout_{};      // constant after New
  // Ends with Close: media downloads and their retry waits run under it.
  orvane::base::Context life_;
  orvane::base::CancelFunc endLife_;
  // The threads that watch running downloads for progress, and the one that gives memory back
  // after a burst.
  orvane::base::TaskGroup watchers_;
  // Set by the first event from the session after a trim; the memory trimmer then waits for the
  // events to stop. Each event only stamps lastEvent_ (on the real clock), so a burst of them does
  // not wake the trimmer once per event.
  orvane::base::Event busy_;
  std::atomic<int64_t> lastEvent_{0};

  mutable std::mutex sessionMu_;                         // taken after mu_ when both are needed
  std::shared_ptr<SessionDevice> device_;                // guarded by sessionMu_
  std::shared_ptr<SessionClient> client_;                // guarded by sessionMu_
  uint64_t sessionGen_ = 0;                              // guarded by sessionMu_
  // Clients replaced while their threads had not all ended: kept alive, as they may still call in.
  std::vector<std::shared_ptr<SessionClient>> retired_;  // input thread only

  mutable std::mutex mu_;
  sidecar::Status status_;  // guarded by mu_
  // The cancel function of the pairing run that owns the QR queue, and that run's number.
  std::optional<orvane::base::CancelFunc> pairCancel_;  // guarded by mu_
  uint64_t pairRun_ = 0;                                 // guarded by mu_: the latest run started
  bool closed_ = false;                                  // guarded by mu_

  // The connect at start-up, so that New and "status" never wait for the network.
  orvane::base::TaskGroup connecting_;
  // The loops of pairing runs.
  orvane::base::TaskGroup pairing_;

  std::mutex groupMu_;
  std::map<std::string, std::string> groupNames_;  // guarded by groupMu_: group address text → name
  std::mutex backfillMu_;                           // held by the running group-name backfill
  orvane::base::TaskGroup backfills_;

  // A message of the open batch, waiting for its end.
  struct Pending {
    Message message;
    std::optional<WAWebProtobufsE2E::ContextInfo> quoting;
    bool hadFailedDeliveries = false;
  };
  // Only the thread that began a batch adds to it: the client hands over one batch at a time.
  std::mutex batchMu_;
  std::optional<std::thread::id> batchThread_;  // guarded by batchMu_
  std::vector<Pending> batch_;                  // guarded by batchMu_
  KillPoint killAt_;                            // constant after New
  std::atomic<int64_t> killCount_{0};

  std::mutex subMu_;
  std::map<int64_t, std::function<void(const Message&)>> subs_;  // guarded by subMu_
  int64_t subSeq_ = 0;                                           // guarded by subMu_
};

}  // namespace dovrel::plugins::whatsapp::sidecar
