// The client payload of the login handshake: the client version, the base payload, the device
// properties, and the registration (not yet paired) and login (paired) forms built from a Device.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvane/proto/WACompanionReg.pb.h"
#include "orvane/proto/WAWebProtobufsWa6.pb.h"
#include "orvane/util/base/result.hpp"

namespace orvane::store {

class Device;

// A client version: three numbers, written "a.b.c".
struct WAVersionContainer {
  std::array<uint32_t, 3> Parts{};

  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;
  friend bool operator==(const WAVersionContainer&, const WAVersionContainer&) = default;
};

// The version this client reports, and its hash (computed once).
const WAVersionContainer& GetWAVersion();
const std::array<uint8_t, 16>& GetWAVersionHash();

// Process-wide values, built once; callers copy them.
const WAWebProtobufsWa6::ClientPayload& BaseClientPayload();
const WACompanionReg::DeviceProps& DeviceProps();

// The base payload plus the pairing data of the device's keys.
WAWebProtobufsWa6::ClientPayload GetRegistrationPayload(const Device& device);
// The base payload plus the device's address, for a paired device. Fails when the device has no ID
// or its ID is the empty JID.
base::Result<WAWebProtobufsWa6::ClientPayload> GetLoginPayload(const Device& device);
// Registration payload without ID, login payload with one. An ID equal to the empty JID is a
// caller's mistake: "GetClientPayload called with empty JID".
base::Result<WAWebProtobufsWa6::ClientPayload> GetClientPayload(const Device& device);

}  // namespace orvane::store
