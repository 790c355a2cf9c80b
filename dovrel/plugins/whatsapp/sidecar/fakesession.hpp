// A session seam whose device, client and store a test or fuzzer drives. Free of any test
// framework, so that fuzzers use it as the tests do (the fixture is in fakesession_test.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

namespace dovrel::plugins::whatsapp::sidecar::testing {

using orvane::base::NewError;
using orvane::types::JID;
namespace ev = sessionevents;

// A device and client whose answers the test sets, and whose calls it sees.
struct FakeWorld {
  std::mutex mu;
  bool has_id = false;
  std::string own_address;
  std::string push_name;
  Error delete_error;
  int deletes = 0;

  bool connected = false;
  bool logged_in = false;
  Error connect_error;
  Error logout_error;
  int connects = 0;
  int disconnects = 0;
  int logouts = 0;
  bool db_closed = false;
  int store_closes = 0;
  int client_closes = 0;
  Error close_error;
  // What Close did, in order: "client closed", "store closed".
  std::vector<std::string> order;
  std::function<bool(const SessionEvent&)> handler;
  // The client emits events from a thread of its own, from the moment it has a handler until it
  // is closed, as a connected client does.
  bool background_events = false;
  bool background_emitted = false;
  bool event_after_store_close = false;
  std::condition_variable cv;

  Error upgrade_error;
  Error device_error;

  // Devices made so far (the first by GetFirstDevice, later ones by NewDevice); those numbered up
  // to deleted_through were deleted.
  int devices_made = 0;
  int deleted_through = -1;
  int clients_made = 0;
  // Every client's handler, in the order the clients were made; Emit uses the latest.
  std::vector<std::function<bool(const SessionEvent&)>> handlers;

  // The pairing queue: each GetQRChannel opens a new one, unless qr_error is set.
  Error qr_error;
  std::vector<orvane::pairing::QRChannel> queues;
  std::vector<Context> queue_ctxs;
  // As the client's: the run's context ending closes its queue.
  std::vector<orvane::base::CancelRegistration> queue_ends;

  // Sending: what the client was asked to send, in order, and how it answers.
  struct Sent {
    std::string to;
    WAWebProtobufsE2E::Message message;
    bool had_deadline = false;
  };
  std::vector<Sent> sent;
  Error send_error;
  std::string next_id = "3EB0AAAA";
  std::chrono::system_clock::time_point send_time =
      std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));  // 2024-05-01T10:00:00Z
  // Names the service gives groups (address text → name); other groups fail.
  std::map<std::string, std::string> group_names;
  int group_queries = 0;
  // The device's contacts by non-AD address text.
  std::map<std::string, orvane::store::ContactInfo> contacts;
  // The LID map: LID user address text → phone-number address.
  std::map<std::string, JID> lid_to_pn;

  // Media transfers. Unset, a download fails and an upload answers with fixed values.
  std::function<Result<uint64_t>(const Context& ctx, const google::protobuf::Message& part,
                                 const std::filesystem::path& dest)>
      download;
  std::function<Result<orvane::media::UploadResponse>(const std::filesystem::path& file,
                                               const orvane::media::MediaType& type)>
      upload;
  struct Upload {
    std::string file;
    orvane::media::MediaType type;
    bool had_deadline = false;
  };
  std::vector<Upload> uploads;
  int downloads = 0;
  // The time each download had left when it started (none without a deadline), in order.
  std::vector<std::optional<orvane::base::Duration>> download_time_left;
  // The client reports one more event while it is being destroyed, as a client whose threads are
  // still winding down does.
  bool emit_on_destroy = false;

  // Told of a call that should have had a deadline and had none; tests fail on it.
  std::function<void(std::string_view call)> missing_deadline;
  void NeedDeadline(const Context& ctx, std::string_view call) const {
    if (!ctx.Deadline() && missing_deadline) missing_deadline(call);
  }

  // Hands e to the latest client's handler; false when the handler did not keep it.
  bool Emit(const SessionEvent& e) {
    std::function<bool(const SessionEvent&)> h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    return h(e);
  }

  void WaitForBackgroundEvent() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return background_emitted; });
  }
};

class FakeDevice : public SessionDevice {
 public:
  explicit FakeDevice(FakeWorld* w) : w_(w) {}
  bool HasID() const override {
    std::lock_guard lk(w_->mu);
    return w_->has_id;
  }
  std::string OwnAddress() const override {
    std::lock_guard lk(w_->mu);
    return w_->has_id ? w_->own_address : "";
  }
  std::string PushName() const override {
    std::lock_guard lk(w_->mu);
    return w_->push_name;
  }
  Error Delete(const Context& ctx) override {
    std::lock_guard lk(w_->mu);
    w_->NeedDeadline(ctx, "Delete");
    w_->deletes++;
    if (w_->delete_error) return w_->delete_error;
    w_->has_id = false;
    w_->deleted_through = w_->devices_made - 1;
    return nullptr;
  }
  bool Deleted() const override {
    std::lock_guard lk(w_->mu);
    return number_ <= w_->deleted_through;
  }
  Result<orvane::store::ContactInfo> GetContact(const Context&, const JID& jid) override {
    std::lock_guard lk(w_->mu);
    auto it = w_->contacts.find(jid.String());
    if (it == w_->contacts.end()) return orvane::store::ContactInfo{};
    return it->second;
  }
  std::optional<JID> PhoneNumberOf(const Context&, const JID& lid) override {
    std::lock_guard lk(w_->mu);
    auto it = w_->lid_to_pn.find(lid.ToNonAD().String());
    if (it == w_->lid_to_pn.end()) return std::nullopt;
    return it->second;
  }

 private:
  FakeWorld* w_;
  const int number_ = [this] {
    std::lock_guard lk(w_->mu);
    return w_->devices_made++;
  }();
};

class FakeClient : public SessionClient {
 public:
  explicit FakeClient(FakeWorld* w) : w_(w) {}
  ~FakeClient() override {
    StopEvents();
    if (w_->emit_on_destroy) w_->Emit(ev::StreamReplaced{});
  }
  Error Close(const Context& ctx) override {
    w_->NeedDeadline(ctx, "Close");
    StopEvents();
    std::lock_guard lk(w_->mu);
    w_->client_closes++;
    w_->order.push_back("client closed");
    w_->connected = w_->logged_in = false;
    return w_->close_error;
  }
  Error Connect() override {
    std::lock_guard lk(w_->mu);
    w_->connects++;
    return w_->connect_error;
  }
  bool IsConnected() const override {
    std::lock_guard lk(w_->mu);
    return w_->connected;
  }
  bool IsLoggedIn() const override {
    std::lock_guard lk(w_->mu);
    return w_->logged_in;
  }
  void Disconnect() override {
    std::lock_guard lk(w_->mu);
    w_->disconnects++;
    w_->connected = w_->logged_in = false;
  }
  Error Logout(const Context& ctx) override {
    std::lock_guard lk(w_->mu);
    w_->NeedDeadline(ctx, "Logout");
    w_->logouts++;
    if (w_->logout_error) return w_->logout_error;
    w_->has_id = false;
    w_->deleted_through = w_->devices_made - 1;
    w_->connected = w_->logged_in = false;
    return nullptr;
  }
  Result<orvane::pairing::QRChannel> GetQRChannel(const Context& ctx) override {
    std::lock_guard lk(w_->mu);
    if (w_->qr_error) return w_->qr_error;
    auto q = std::make_shared<orvane::base::Chan<orvane::pairing::QRChannelItem>>(8);
    w_->queues.push_back(q);
    w_->queue_ctxs.push_back(ctx);
    w_->queue_ends.push_back(ctx.OnCancel([q] { q->Close(); }));
    return q;
  }
  Result<SentMessage> SendMessage(const Context& ctx, const JID& to,
                                  const WAWebProtobufsE2E::Message& message) override {
    std::lock_guard lk(w_->mu);
    w_->sent.push_back({to.String(), message, ctx.Deadline().has_value()});
    if (w_->send_error) return w_->send_error;
    return SentMessage{w_->next_id, w_->send_time};
  }
  WAWebProtobufsE2E::Message BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                           const std::string& reaction) override {
    WAWebProtobufsE2E::Message m;
    auto* r = m.mutable_reactionmessage();
    r->mutable_key()->set_remotejid(chat.String());
    r->mutable_key()->set_participant(sender.String());
    r->mutable_key()->set_id(id);
    r->set_text(reaction);
    return m;
  }
  WAWebProtobufsE2E::Message BuildRevoke(const JID& chat, const JID& sender, const std::string& id) override {
    WAWebProtobufsE2E::Message m;
    auto* key = m.mutable_protocolmessage()->mutable_key();
    key->set_remotejid(chat.String());
    key->set_participant(sender.String());
    key->set_id(id);
    return m;
  }
  Result<uint64_t> DownloadToFile(const Context& ctx, const google::protobuf::Message& part,
                                  const std::filesystem::path& dest) override {
    decltype(w_->download) f;
    {
      std::lock_guard lk(w_->mu);
      w_->downloads++;
      w_->download_time_left.push_back(ctx.Remaining());
      f = w_->download;
    }
    if (!f) return NewError("download failed with status code 500");
    return f(ctx, part, dest);
  }
  Result<orvane::media::UploadResponse> UploadFile(const Context& ctx, const std::filesystem::path& file,
                                            const orvane::media::MediaType& type) override {
    decltype(w_->upload) f;
    {
      std::lock_guard lk(w_->mu);
      w_->uploads.push_back({file.string(), type, ctx.Deadline().has_value()});
      f = w_->upload;
    }
    if (f) return f(file, type);
    orvane::media::UploadResponse r;
    r.URL = "https://media.example/blob";
    r.DirectPath = "/v/t62/blob";
    r.MediaKey.assign(32, 1);
    r.FileEncSHA256.assign(32, 2);
    r.FileSHA256.assign(32, 3);
    std::error_code ec;
    r.FileLength = std::filesystem::file_size(file, ec);
    return r;
  }
  Result<std::string> GroupName(const Context&, const JID& group) override {
    std::lock_guard lk(w_->mu);
    w_->group_queries++;
    auto it = w_->group_names.find(group.String());
    if (it == w_->group_names.end()) return NewError("item-not-found");
    return it->second;
  }
  void AddEventHandler(std::function<bool(const SessionEvent&)> handler) override {
    std::lock_guard lk(w_->mu);
    w_->handlers.push_back(handler);
    w_->handler = std::move(handler);
    if (w_->background_events) events_ = std::thread([this] { EmitUntilStopped(); });
  }

 private:
  void EmitUntilStopped() {
    while (true) {
      {
        std::lock_guard lk(w_->mu);
        if (stop_) return;
        if (w_->store_closes > 0) w_->event_after_store_close = true;
      }
      w_->Emit(ev::Connected{});
      std::lock_guard lk(w_->mu);
      w_->background_emitted = true;
      w_->cv.notify_all();
    }
  }
  void StopEvents() {
    {
      std::lock_guard lk(w_->mu);
      stop_ = true;
    }
    if (events_.joinable()) events_.join();
  }

  FakeWorld* w_;
  std::thread events_;
  bool stop_ = false;  // guarded by w_->mu
};

class FakeStore : public SessionStore {
 public:
  FakeStore(FakeWorld* w, std::shared_ptr<orvane::sqldb::DB> db) : w_(w), db_(std::move(db)) {}
  Error Upgrade(const Context& ctx) override {
    w_->NeedDeadline(ctx, "Upgrade");
    return w_->upgrade_error;
  }
  Result<std::shared_ptr<SessionDevice>> GetFirstDevice(const Context&) override {
    if (w_->device_error) return w_->device_error;
    return std::shared_ptr<SessionDevice>(std::make_shared<FakeDevice>(w_));
  }
  std::shared_ptr<SessionDevice> NewDevice() override { return std::make_shared<FakeDevice>(w_); }
  Error Close() override {
    db_->Close();
    std::lock_guard lk(w_->mu);
    w_->store_closes++;
    w_->order.push_back("store closed");
    return nullptr;
  }

 private:
  FakeWorld* w_;
  std::shared_ptr<orvane::sqldb::DB> db_;
};

inline Manager::Options FakeOptions(FakeWorld* w) {
  Manager::Options o;
  o.backend.NewStore = [w](std::shared_ptr<orvane::sqldb::DB> db,
                           orvane::log::LoggerPtr) -> Result<std::unique_ptr<SessionStore>> {
    return std::unique_ptr<SessionStore>(std::make_unique<FakeStore>(w, std::move(db)));
  };
  o.backend.NewClient = [w](std::shared_ptr<SessionDevice>,
                            orvane::log::LoggerPtr) -> std::unique_ptr<SessionClient> {
    {
      std::lock_guard lk(w->mu);
      w->clients_made++;
    }
    return std::make_unique<FakeClient>(w);
  };
  return o;
}

}  // namespace dovrel::plugins::whatsapp::sidecar::testing
