// A state directory in which the sidecar starts as a paired device and logs in.
#pragma once

#include <string>

#include "orvane/types/jid.hpp"
#include "orvane/util/base/error.hpp"

namespace orvane::testservice {

struct PairedDevice {
  types::JID ID;   // phone-number device address
  types::JID LID;  // LID device address of the same device
};

// 5511999990000:7@s.whatsapp.net with LID 100000000000001:7@lid.
PairedDevice DefaultPairedDevice();

// Creates stateDir when missing and in it whatsapp.db holding one device as a completed pairing
// leaves it: fresh keys, ID and LID, the account's statement about the device signed by a fresh
// primary key and countersigned by the device, the primary's identity and the own LID mapping.
// A test service that should accept the device's login needs AddDevice(device.ID, device.LID).
base::Error CreatePairedState(const std::string& stateDir,
                              const PairedDevice& device = DefaultPairedDevice());

}  // namespace orvane::testservice
