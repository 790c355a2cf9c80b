#include "orvane/appstate/hash.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "orvane/appstate/hmac.hpp"
#include "orvane/util/hkdfutil/hkdfutil.hpp"

namespace orvane::appstate {

namespace {

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::array<uint8_t, 8> BigEndian64(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; i--) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

base::Result<MAC> Finish(Hmac& h) {
  std::array<uint8_t, 64> full;
  ORV_CHECK(h.Final(full));
  MAC out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

constexpr std::string_view kMutationKeysInfo = "WhatsApp Mutation Keys";

}  // namespace

base::Result<ExpandedAppStateKeys> ExpandAppStateKeys(std::string_view keyData) {
  ORV_TRY(auto okm, hkdfutil::SHA256(Span(keyData), {}, Span(kMutationKeysInfo), 160));
  ExpandedAppStateKeys k;
  Key* parts[] = {&k.Index, &k.ValueEncryption, &k.ValueMAC, &k.SnapshotMAC, &k.PatchMAC};
  for (size_t i = 0; i < 5; i++) std::memcpy(parts[i]->data(), okm.data() + 32 * i, 32);
  OPENSSL_cleanse(okm.data(), okm.size());
  return k;
}

base::Result<MAC> IndexMAC(const Key& indexKey, std::string_view index) {
  ORV_TRY(Hmac h, Hmac::New(Hmac::Digest::SHA256, indexKey));
  ORV_CHECK(h.Update(index));
  return Finish(h);
}

base::Result<MAC> ValueMAC(const Key& valueMACKey, Operation op, std::string_view keyID,
                           std::string_view ivAndCiphertext) {
  ORV_TRY(Hmac h, Hmac::New(Hmac::Digest::SHA512, valueMACKey));
  const uint8_t opByte = static_cast<uint8_t>(op) + 1;
  ORV_CHECK(h.Update(std::span(&opByte, 1)));
  ORV_CHECK(h.Update(keyID));
  ORV_CHECK(h.Update(ivAndCiphertext));
  ORV_CHECK(h.Update(BigEndian64(keyID.size() + 1)));
  return Finish(h);
}

base::Result<MAC> SnapshotMAC(const Key& snapshotMACKey, const AppStateHash& hash, uint64_t version,
                              std::string_view name) {
  ORV_TRY(Hmac h, Hmac::New(Hmac::Digest::SHA256, snapshotMACKey));
  ORV_CHECK(h.Update(hash));
  ORV_CHECK(h.Update(BigEndian64(version)));
  ORV_CHECK(h.Update(name));
  return Finish(h);
}

base::Result<MAC> PatchMAC(const Key& patchMACKey, std::string_view snapshotMAC,
                           std::span<const std::string_view> valueMACs, uint64_t version,
                           std::string_view name) {
  ORV_TRY(Hmac h, Hmac::New(Hmac::Digest::SHA256, patchMACKey));
  ORV_CHECK(h.Update(snapshotMAC));
  for (std::string_view m : valueMACs) ORV_CHECK(h.Update(m));
  ORV_CHECK(h.Update(BigEndian64(version)));
  ORV_CHECK(h.Update(name));
  return Finish(h);
}

bool EqualMAC(std::string_view received, const MAC& expected) {
  return received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

base::Result<AppStateHash> ExpandValueMAC(std::string_view valueMAC) {
  ORV_TRY(IntegrityExpander e, IntegrityExpander::New());
  return e.Expand(valueMAC);
}

void LTHashAdd(AppStateHash& hash, const AppStateHash& item) {
  for (size_t i = 0; i < hash.size(); i += 2) {
    const uint16_t sum = static_cast<uint16_t>((hash[i] | hash[i + 1] << 8) + (item[i] | item[i + 1] << 8));
    hash[i] = static_cast<uint8_t>(sum);
    hash[i + 1] = static_cast<uint8_t>(sum >> 8);
  }
}

void LTHashSubtract(AppStateHash& hash, const AppStateHash& item) {
  for (size_t i = 0; i < hash.size(); i += 2) {
    const uint16_t diff = static_cast<uint16_t>((hash[i] | hash[i + 1] << 8) - (item[i] | item[i + 1] << 8));
    hash[i] = static_cast<uint8_t>(diff);
    hash[i + 1] = static_cast<uint8_t>(diff >> 8);
  }
}

}  // namespace orvane::appstate
