// Pairing by QR code: the server's pair-device request (references that become QR texts), its
// pair-success answer once the phone scanned one (the account's signed statement about this
// device, checked, countersigned and stored), and the rotation of the pairing secret. The queue
// that offers the codes to the application is in qrchan.hpp.
#pragma once

#include <functional>
#include <string>

#include "orvane/binary/node.hpp"
#include "orvane/core/core.hpp"
#include "orvane/types/jid.hpp"

namespace orvane::pairing {

// Safe from any thread; the settings are set before the first Connect.
class Pairing {
 public:
  // Registers the "iq" node handler.
  explicit Pairing(core::Core& core);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // The client-type character at the end of each QR text; empty: follows the device's platform.
  std::string QRClientType;
  // Asked before a pairing is confirmed, with the new address, the platform and the business
  // name; false refuses the pairing. Absent: every pairing the account signed is accepted.
  std::function<bool(const types::JID& id, const std::string& platform, const std::string& businessName)>
      PrePairCallback;

  // The "iq" node handler: acts only on the server's pair-device and pair-success requests.
  void handleIQ(const base::Context& ctx, const binary::Node& node);
  // A companion_reg_refresh notification: a fresh pairing secret for the QR codes still to come.
  void handleCompanionRegRefresh(const binary::Node& node);
  // A link_code_companion_reg notification: pairing by phone-number code is never started here.
  void handleCodePairNotification(const binary::Node& node);

 private:
  core::Core& core_;
};

}  // namespace orvane::pairing
