// The service's endpoint and trust anchors. The defaults are the real service's; test and lab
// deployments override them from the environment (ServiceSettingsFromEnv) or, in-process, by
// setting the fields.
#pragma once

#include <string>

#include "orvane/socket/framesocket.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/keys/keypair.hpp"

namespace orvane::core {

struct ServiceSettings {
  // The chat WebSocket endpoint.
  std::string ChatURL = "wss://web.whatsapp.com/ws/chat";
  // The "Origin" header of the WebSocket upgrade.
  std::string Origin = "https://web.whatsapp.com";
  // The root public key that the server's certificate chain must lead to.
  keys::Key RootKey = DefaultRootKey();
  // Extra CA certificates (PEM file) trusted for the chat and media TLS connections, on top of
  // the system's store; empty for none.
  std::string CAFile;
  // The same as PEM text (tests trust their loopback service's certificate this way).
  std::string CAPEM;
  // The host of the service's short links; the QR text of pairing is an address on it.
  std::string ShortLinkHost = "wa.me";

  static keys::Key DefaultRootKey();

  // The frame socket settings for one connection: the endpoint, the upgrade headers ("Origin",
  // "Cache-Control" and "Pragma") and the extra CA file. The client adds its own headers after.
  socket::FrameSocket::Options FrameSocketOptions() const;
};

// The defaults, with WHATSAPP_SIDECAR_CHAT_URL, WHATSAPP_SIDECAR_ROOT_KEY and
// WHATSAPP_SIDECAR_CA_FILE applied when set. A malformed value is an error naming the variable.
base::Result<ServiceSettings> ServiceSettingsFromEnv();

// The same from an explicit lookup (name -> value or null), for tests.
base::Result<ServiceSettings> ServiceSettingsFrom(const char* (*getenv)(const char*));

}  // namespace orvane::core
