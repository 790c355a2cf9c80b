// Media blobs as a phone makes and reads them, with bare OpenSSL so that the client's own media
// code is checked against something it does not share: HKDF-SHA256 of the media key to 112
// bytes (IV, cipher key, MAC key), AES-256-CBC with PKCS#7 padding, and the first 10 bytes of
// HMAC-SHA256 over IV and ciphertext appended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/util/base/result.hpp"

namespace orvane::testservice {

struct SealedMedia {
  std::string Blob;
  std::string MediaKey;
  std::string FileSHA256;
  std::string FileEncSHA256;
  uint64_t FileLength = 0;
};

// Encrypts plaintext for mediaType (the key-expansion info, e.g. "WhatsApp Image Keys"); a
// random media key when mediaKey is empty.
SealedMedia SealMedia(std::string_view plaintext, std::string_view mediaType, std::string mediaKey = {});

// Checks the MAC and decrypts a blob; an error for a wrong MAC, a short blob or bad padding.
base::Result<std::string> OpenMedia(std::string_view blob, std::string_view mediaKey, std::string_view mediaType);

// SHA-256 of data.
std::string SHA256Of(std::string_view data);

}  // namespace orvane::testservice
