// Linking this device to an account: the host's "pair", the run that copies the QR queue into the
// status, and the fresh device that a second link needs.
#include "dovrel/plugins/whatsapp/sidecar/manager.hpp"

#include <utility>

namespace dovrel::plugins::whatsapp::sidecar {

using orvane::base::Errorf;
using orvane::base::NewError;

namespace {

// How long a replaced client may take to stop before it is set aside still running.
constexpr auto kRetireTimeout = std::chrono::seconds(10);
// How long a new pairing run waits for the previous one to wind down.
constexpr auto kRunEndTimeout = std::chrono::seconds(10);

}  // namespace

Error Manager::StartPairing() {
  uint64_t run;
  orvane::base::Context ctx;
  orvane::base::CancelFunc cancel;
  std::optional<orvane::base::CancelFunc> previous;
  {
    std::lock_guard lk(mu_);
    if (closed_) return NewError("whatsapp: manager closed");
    if (device()->HasID()) return NewError("whatsapp: already paired; log out before pairing");
    if (status_.Pairing) return nullptr;
    status_.Pairing = true;
    status_.QRCode.clear();
    status_.Error.clear();
    std::tie(ctx, cancel) = orvane::base::WithCancel(orvane::base::Context::Background());
    run = ++pairRun_;
    previous = std::exchange(pairCancel_, cancel);
  }
  // A run that reported its end may still be closing its queue, and it disconnects the client as
  // it does: let it finish first, or it would cut this run's connection.
  if (previous) (*previous)();
  if (!pairing_.WaitFor(kRunEndTimeout)) logf("whatsapp: previous pairing run did not end in time");
  // A device the account removed while this process ran cannot connect again; a fresh one can.
  renewDeletedSession();
  auto cli = client();
  if (cli->IsConnected()) cli->Disconnect();
  auto queue = cli->GetQRChannel(ctx);
  if (!queue.ok()) return pairingNotStarted(run, cancel, Errorf("whatsapp: start pairing: {}", queue.error()));
  if (Error e = cli->Connect()) return pairingNotStarted(run, cancel, Errorf("whatsapp: connect for pairing: {}", e));
  pairing_.Go("pair", [this, run, q = *queue, cancel] { pairLoop(run, q, cancel); });
  return nullptr;
}

Error Manager::pairingNotStarted(uint64_t run, const orvane::base::CancelFunc& cancel, Error err) {
  cancel();
  std::lock_guard lk(mu_);
  if (run == pairRun_) {
    pairCancel_.reset();
    status_.Pairing = false;
    status_.QRCode.clear();
    status_.Error = err.Message();
  }
  return err;
}

void Manager::pairLoop(uint64_t run, orvane::pairing::QRChannel queue, orvane::base::CancelFunc cancel) {
  while (true) {
    auto item = queue->Recv(orvane::base::Context::Background());
    if (!item.ok()) break;  // closed and drained
    std::string logLine;
    {
      std::lock_guard lk(mu_);
      // Items of a run that a later one replaced would overwrite that run's status.
      if (run != pairRun_) continue;
      if (item->Event == orvane::pairing::QRChannelEventCode) {
        status_.Pairing = true;
        status_.QRCode = item->Code;
        continue;
      }
      status_.Pairing = false;
      status_.QRCode.clear();
      if (item->Event == orvane::pairing::QRChannelSuccess.Event) {
        status_.Error.clear();
        auto dev = device();
        if (dev->HasID()) status_.JID = dev->OwnAddress();
        status_.PushName = dev->PushName();
        logLine = "whatsapp: pairing successful";
      } else if (item->Event == orvane::pairing::QRChannelTimeout.Event) {
        status_.Error = "pairing timed out";
        logLine = "whatsapp: pairing timed out";
      } else if (item->Event == orvane::pairing::QRChannelEventError) {
        status_.Error = item->Error ? "pairing failed: " + item->Error.Message() : "pairing failed";
        logLine = "whatsapp: " + status_.Error;
      } else {
        status_.Error = "pairing failed: " + item->Event;
        logLine = "whatsapp: pairing failed: " + item->Event;
      }
    }
    logf("{}", logLine);
  }
  // The run is over. Its own context is released whatever happened; the manager's cancel function
  // and status are touched only while no later run has taken them over.
  cancel();
  std::lock_guard lk(mu_);
  if (run != pairRun_) return;
  pairCancel_.reset();
  if (status_.Pairing) {
    status_.Pairing = false;
    status_.QRCode.clear();
  }
}

void Manager::renewDeletedSession() {
  if (!device()->Deleted()) return;
  auto old = client();
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context::Background(), kRetireTimeout);
  Error stopped = old->Close(ctx);
  cancel();
  installSession(container_->NewDevice());
  if (stopped) {
    logf("whatsapp: client did not stop: {}", stopped);
    retired_.push_back(std::move(old));
  }
}

}  // namespace dovrel::plugins::whatsapp::sidecar
