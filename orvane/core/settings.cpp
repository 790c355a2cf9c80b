#include "orvane/core/settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "orvane/util/base/gofmt.hpp"

namespace orvane::core {

keys::Key ServiceSettings::DefaultRootKey() {
  return {0x14, 0x23, 0x75, 0x57, 0x4d, 0x0a, 0x58, 0x71, 0x66, 0xaa, 0xe7, 0x1e, 0xbe, 0x51, 0x64, 0x37,
          0xc4, 0xa2, 0x8b, 0x73, 0xe3, 0x69, 0x5c, 0x6c, 0xe1, 0xf7, 0xf9, 0x54, 0x5d, 0xa8, 0xee, 0x6b};
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

socket::FrameSocket::Options ServiceSettings::FrameSocketOptions() const {
  socket::FrameSocket::Options o;
  o.URL = ChatURL;
  o.HTTPHeaders = {{"Origin", Origin}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  o.CAFile = CAFile;
  o.CAPEM = CAPEM;
  return o;
}

base::Result<ServiceSettings> ServiceSettingsFrom(const char* (*getenv)(const char*)) {
  ServiceSettings s;
  if (const char* v = getenv("WHATSAPP_SIDECAR_CHAT_URL"); v && *v) {
    const std::string url = v;
    const std::string scheme = "wss://";
    const size_t hostStart = scheme.size();
    const size_t pathStart = url.find('/', hostStart);
    if (url.compare(0, scheme.size(), scheme) != 0 || pathStart == hostStart || url.size() == hostStart)
      return base::NewError(fmt::format(
          "invalid WHATSAPP_SIDECAR_CHAT_URL {}: expected a wss:// URL with a host, such as wss://host:port/ws/chat",
          base::Quote(url)));
    s.ChatURL = url;
    // The origin follows the endpoint's host, as the real service's does.
    s.Origin = "https://" + url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  }
  if (const char* v = getenv("WHATSAPP_SIDECAR_ROOT_KEY"); v && *v) {
    const std::string hex = v;
    bool ok = hex.size() == 64;
    for (size_t i = 0; ok && i < 32; i++) {
      const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      if (ok) s.RootKey[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok)
      return base::NewError(fmt::format(
          "invalid WHATSAPP_SIDECAR_ROOT_KEY: expected 64 hexadecimal characters (a 32-byte public key), got {} characters",
          hex.size()));
  }
  if (const char* v = getenv("WHATSAPP_SIDECAR_CA_FILE"); v && *v) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(v, ec))
      return base::NewError(
          fmt::format("invalid WHATSAPP_SIDECAR_CA_FILE: {} is not a readable file", base::Quote(v)));
    std::ifstream f(v);
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof())
      return base::NewError(fmt::format("invalid WHATSAPP_SIDECAR_CA_FILE: cannot read {}", base::Quote(v)));
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return base::NewError(fmt::format(
          "invalid WHATSAPP_SIDECAR_CA_FILE: {} holds no PEM certificate", base::Quote(v)));
    s.CAFile = v;
  }
  return s;
}

base::Result<ServiceSettings> ServiceSettingsFromEnv() {
  return ServiceSettingsFrom([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace orvane::core
