#include "orvane/pairing/qrchan.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <deque>
#include <list>
#include <vector>

#include "orvane/core/errors.hpp"
#include "orvane/util/base/gofmt.hpp"
#include "orvane/util/base/mutex.hpp"

namespace orvane::pairing {

namespace {

using base::Context;
using base::Error;

using namespace std::chrono_literals;

constexpr size_t kOutputCapacity = 8;
constexpr size_t kRotateCapacity = 4;
// The server sends six references at a time; the first of a fresh set stays up longer, while the
// user finds the phone's linking screen.
constexpr size_t kFullRefCount = 6;
constexpr auto kFirstCodeTimeout = 60s;
constexpr auto kCodeTimeout = 20s;

// The state behind one QR queue. Owned by its event handler's closure and by running emitters.
class qrChannel : public std::enable_shared_from_this<qrChannel> {
 public:
  qrChannel(core::Core* c, const Context& parent)
      : cli(c),
        log(c->Log()->Sub("QRChannel")),
        output(std::make_shared<base::Chan<QRChannelItem>>(kOutputCapacity)) {
    auto [child, cancel] = base::WithCancel(parent);
    ctx = child;
    cancelCtx = cancel;
    // Closing the client ends the channel too, so a reader never waits on a queue nobody closes.
    lifeReg = cli->BackgroundContext().OnCancel(cancel);
  }

  ~qrChannel() {
    closeReg.Reset();
    lifeReg.Reset();
    cancelCtx();
  }

  // Registers the handler and starts watching ctx. Called once, right after construction.
  void Start() {
    std::weak_ptr<qrChannel> weak = weak_from_this();
    const uint32_t id =
        cli->AddEventHandler([self = shared_from_this()](const events::Event& ev) { self->handleEvent(ev); });
    bool removeNow;
    {
      base::MutexLock lk(mu);
      handlerID = id;
      removeNow = removeRequested;
    }
    if (removeNow) removeHandler();
    closeReg = ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->closeOnContextEnd();
    });
  }

  core::Core* const cli;
  const log::LoggerPtr log;
  Context ctx;  // constant after construction: the caller's context, also ended by the client's Close
  const std::shared_ptr<base::Chan<QRChannelItem>> output;

 private:
  enum class Wake { ContextDone, Rotate, ExpectedDisconnect, Stop, Timeout };

  void handleEvent(const events::Event& ev) {
    if (closed.load()) {
      log->Debugf("Dropping event of type {}, channel is closed", ev.TypeName());
      return;
    }
    if (const auto* qr = events::As<events::QR>(ev)) {
      log->Debugf("Received QR code event, starting to emit codes to channel");
      codesReceived.store(true);
      (void)cli->goBackground("qr-emitter", [self = shared_from_this(), codes = qr->Codes]() mutable {
        self->emitQRs(std::move(codes));
      });
    } else if (const auto* rotate = events::As<events::RotateADVSecret>(ev)) {
      base::MutexLock lk(mu);
      if (rotations.size() >= kRotateCapacity) {
        log->Warnf("Rotate ADV channel didn't accept event");
        return;
      }
      rotations.push_back(*rotate);
      wakeEmittersLocked();
    } else if (events::As<events::QRScannedWithoutMultidevice>(ev)) {
      log->Debugf("QR code scanned without multidevice enabled");
      (void)output->Send(ctx, QRChannelScannedWithoutMultidevice);
    } else if (events::As<events::PairSuccess>(ev)) {
      closeWith(QRChannelSuccess);
    } else if (const auto* failed = events::As<events::PairError>(ev)) {
      closeWith(QRChannelItem{.Event = std::string(QRChannelEventError), .Error = failed->Error});
    } else if (const auto* lost = events::As<events::Disconnected>(ev)) {
      if (codesReceived.load()) {
        closeWith(QRChannelTimeout);
      } else {
        // Nothing was shown, so nothing timed out: the run failed, and the user needs to know why.
        const std::string cause = lost->Cause ? lost->Cause.Message() : "closed by the service";
        closeWith(QRChannelItem{.Event = std::string(QRChannelEventError),
                                .Error = base::Errorf("connection lost before the first code: {}", cause)});
      }
    } else if (events::As<events::Connected>(ev) || events::As<events::LoggedOut>(ev) ||
               events::As<events::TemporaryBan>(ev) || events::As<events::ConnectFailure>(ev)) {
      closeWith(QRChannelErrUnexpectedEvent);
    } else if (events::As<events::ClientOutdated>(ev)) {
      closeWith(QRChannelClientOutdated);
    }
  }

  // Runs on the event dispatch: stops the emitters, puts the final item and closes the queue.
  void closeWith(const QRChannelItem& item) {
    bool claimed;
    {
      base::MutexLock lk(mu);
      stopped = true;
      wakeEmittersLocked();
      claimed = !closed.exchange(true);
    }
    if (!claimed) {
      log->Debugf("Got status {}, but channel is already closed", item.String());
    } else {
      log->Debugf("Closing channel with status {}", item.String());
      (void)output->Send(ctx, item);
      output->Close();
    }
    removeHandler();
  }

  // The channel's own end (context, codes run out, refused offer): the client goes offline, since
  // no one will show the codes it would receive. The queue closes last: a reader that starts the
  // next run once it sees the close must not have that run's connection cut by this one.
  void closeQueueAndDisconnect() {
    removeHandler();
    cli->Disconnect();
    output->Close();
  }

  void closeOnContextEnd() {
    {
      base::MutexLock lk(mu);
      wakeEmittersLocked();
      if (closed.exchange(true)) return;
    }
    log->Debugf("Context is done, closing QR channel");
    // Runs inside the canceller, which must not wait for the connection's shutdown. A run cancelled
    // before its first code has no emitter to notice; this closes its queue all the same.
    if (!cli->goBackground("qr-close", [self = shared_from_this()] { self->closeQueueAndDisconnect(); })) {
      output->Close();  // the client is closing: nothing left to disconnect
    }
  }

  // Removal from inside the handler would wait on the handler list that dispatch holds.
  void removeHandler() {
    uint32_t id;
    {
      base::MutexLock lk(mu);
      id = handlerID;
      if (id == 0) {
        removeRequested = true;
        return;
      }
    }
    (void)cli->goBackground("qr-remove-handler", [c = cli, id] { (void)c->RemoveEventHandler(id); });
  }

  // Whether the caller is the one to close the queue.
  bool claimClose() {
    base::MutexLock lk(mu);
    return !closed.exchange(true);
  }

  enum class Offer { Taken, Closed, Full };
  // Checked and queued under mu, where every close is claimed: no code lands behind a final item.
  Offer offer(QRChannelItem item) {
    base::MutexLock lk(mu);
    if (closed.load()) return Offer::Closed;
    return output->TrySend(std::move(item)) ? Offer::Taken : Offer::Full;
  }

  void emitQRs(std::vector<std::string> codes) {
    size_t next = 0;
    while (next < codes.size()) {
      const auto timeout = codes.size() - next == kFullRefCount ? kFirstCodeTimeout : kCodeTimeout;
      switch (offer({.Event = std::string(QRChannelEventCode), .Code = codes[next], .Timeout = timeout})) {
        case Offer::Taken:
          break;
        case Offer::Closed:
          log->Debugf("QR code channel is closed, exiting QR emitter");
          return;
        case Offer::Full:
          log->Debugf("Output channel didn't accept code, exiting QR emitter");
          if (claimClose()) closeQueueAndDisconnect();
          return;
      }
      events::RotateADVSecret rotation;
      switch (waitNext(cli->Clock().Now() + timeout, &rotation)) {
        case Wake::ContextDone:
          log->Debugf("Context is done, stopping QR emitter");
          if (claimClose()) closeQueueAndDisconnect();
          break;
        case Wake::Rotate:
          log->Debugf("Rotating ADV secrets in remaining QR codes");
          for (size_t i = next; i < codes.size(); i++) {
            const size_t at = codes[i].find(rotation.OldSecret);
            if (at != std::string::npos) codes[i].replace(at, rotation.OldSecret.size(), rotation.NewSecret);
          }
          break;
        case Wake::ExpectedDisconnect:
          log->Debugf("Client is expected to disconnect, stopping QR emitter");
          return;
        case Wake::Stop:
          log->Debugf("Got signal to stop QR emitter");
          return;
        case Wake::Timeout:
          next++;
          break;
      }
    }
    if (!claimClose()) {
      log->Debugf("Ran out of QR codes, but channel is already closed");
      return;
    }
    log->Debugf("Ran out of QR codes, closing channel with status {} and disconnecting client",
                QRChannelTimeout.Event);
    (void)output->Send(ctx, QRChannelTimeout);
    closeQueueAndDisconnect();
  }

  // Waits for the first of: ctx's end, a rotation (taken into *rotation), the client's
  // expected-disconnect signal, the stop signal, or the deadline on the client's clock.
  Wake waitNext(base::TimePoint deadline, events::RotateADVSecret* rotation) {
    for (;;) {
      if (ctx.Done()) return Wake::ContextDone;
      auto [waitCtx, wake] = base::WithCancel(ctx);
      std::list<base::CancelFunc>::iterator waiting;
      {
        base::MutexLock lk(mu);
        if (!rotations.empty()) {
          *rotation = std::move(rotations.front());
          rotations.pop_front();
          wake();
          return Wake::Rotate;
        }
        if (stopped) {
          wake();
          return Wake::Stop;
        }
        waiting = waits.insert(waits.end(), wake);
      }
      Error err = cli->ExpectedDisconnect().WaitFor(waitCtx, cli->Clock(), deadline - cli->Clock().Now());
      {
        base::MutexLock lk(mu);
        waits.erase(waiting);
      }
      wake();
      // The run's end also disconnects the client: when both are seen, the end is the reason.
      if (ctx.Done()) return Wake::ContextDone;
      if (!err) return Wake::ExpectedDisconnect;
      if (err == base::ErrTimedOut) return Wake::Timeout;
      // Woken by a signal or by ctx: the next round tells which.
    }
  }

  void wakeEmittersLocked() ORV_REQUIRES(mu) {
    for (const auto& wake : waits) wake();
  }

  // Set while the channel is built (closeReg by Start) and touched again only by the destructor.
  base::CancelFunc cancelCtx;
  base::CancelRegistration lifeReg;
  base::CancelRegistration closeReg;
  // Decides who closes the output queue: whoever swaps it to true (under mu). Read without mu
  // where a late answer does no harm.
  std::atomic<bool> closed{false};
  std::atomic<bool> codesReceived{false};  // the service sent the run's codes

  base::Mutex mu;
  uint32_t handlerID ORV_GUARDED_BY(mu) = 0;                         // 0 until registered
  bool removeRequested ORV_GUARDED_BY(mu) = false;                   // closed before the registration was known
  bool stopped ORV_GUARDED_BY(mu) = false;                           // the stop signal
  std::deque<events::RotateADVSecret> rotations ORV_GUARDED_BY(mu);  // at most kRotateCapacity
  std::list<base::CancelFunc> waits ORV_GUARDED_BY(mu);              // wakes each emitter's current wait
};

}  // namespace

std::string QRChannelItem::String() const {
  return fmt::format("{{Event:{} Error:{} Code:{} Timeout:{}}}", Event, Error, Code,
                     base::FormatDuration(Timeout));
}

base::Result<QRChannel> GetQRChannel(core::Core* cli, const base::Context& ctx) {
  if (cli == nullptr) return core::ErrClientIsNil;
  if (cli->IsConnected()) return core::ErrQRAlreadyConnected;
  if (cli->Store().ID.Load()) return core::ErrQRStoreContainsID;
  auto qrc = std::make_shared<qrChannel>(cli, ctx);
  qrc->Start();
  return qrc->output;
}

std::string QRClientTypeFor(std::string_view override, WACompanionReg::DeviceProps::PlatformType platform,
                            WAWebProtobufsWa6::ClientPayload::UserAgent::Platform uaPlatform) {
  using PT = WACompanionReg::DeviceProps;
  using UA = WAWebProtobufsWa6::ClientPayload::UserAgent;
  if (!override.empty()) return std::string(override);
  switch (platform) {
    case PT::CHROME:
      return "1";
    case PT::EDGE:
      return "2";
    case PT::FIREFOX:
      return "3";
    case PT::IE:
      return "4";
    case PT::OPERA:
      return "5";
    case PT::SAFARI:
      return "6";
    case PT::UWP:
      return "8";
    case PT::ANDROID_PHONE:
      return "e";
    default:
      break;
  }
  switch (uaPlatform) {
    case UA::WEB:
      return "9";
    case UA::MACOS:
      return "c";
    default:
      return "0";
  }
}

std::string MakeQRText(std::string_view shortLinkHost, std::string_view ref, const keys::Key& noisePub,
                       const keys::Key& identityPub, std::string_view advSecret,
                       std::string_view clientType) {
  const auto str = [](const keys::Key& k) {
    return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
  };
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", shortLinkHost, ref,
                     Base64(str(noisePub)), Base64(str(identityPub)), Base64(advSecret), clientType);
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace orvane::pairing
