#include "orvane/core/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "orvane/proto/WACert.pb.h"
#include "orvane/socket/noisehandshake.hpp"

namespace orvane::core {

using base::Error;
using base::Result;
using socket::Bytes;
namespace Wa6 = WAWebProtobufsWa6;
using Details = WACert::CertChain::NoiseCertificate::Details;

namespace {

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Seconds since 1970 in the local zone, as "2006-01-02 15:04:05 -0700 MST".
std::string FormatTime(int64_t unixSeconds) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  char buf[64];
  if (localtime_r(&secs, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm) == 0)
    return fmt::format("@{}", unixSeconds);  // beyond what the calendar functions take
  return buf;
}

// Bounds come from the server as unsigned seconds; they are compared as seconds (never converted
// to the clock's finer unit, which a huge value would overflow).
Error CheckValidity(const Details& d, std::chrono::system_clock::time_point now) {
  const int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const uint64_t nowU = nowSecs < 0 ? 0 : static_cast<uint64_t>(nowSecs);
  auto clamp = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };
  if (nowSecs < 0 ? d.notbefore() > 0 : nowU < d.notbefore())
    return base::NewError(fmt::format("certificate not valid yet (current time {} is before {})", FormatTime(nowSecs),
                                      FormatTime(clamp(d.notbefore()))));
  if (nowSecs >= 0 && nowU > d.notafter())
    return base::NewError(fmt::format("certificate expired (current time {} is after {})", FormatTime(nowSecs),
                                      FormatTime(clamp(d.notafter()))));
  return nullptr;
}

bool Verify(const keys::Key& pub, const std::string& message, const std::string& sig) {
  return keys::VerifySignature(pub, View(message), View(sig));
}

}  // namespace

Error VerifyServerCert(std::span<const uint8_t> certDecrypted, std::span<const uint8_t> staticDecrypted,
                       const keys::Key& rootKey, std::chrono::system_clock::time_point now) {
  WACert::CertChain chain;
  if (!chain.ParseFromArray(certDecrypted.data(), static_cast<int>(certDecrypted.size())))
    return base::Errorf("failed to unmarshal noise certificate: {}", base::NewError("invalid protobuf"));
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (!inter.has_details() || !inter.has_signature() || !leaf.has_details() || !leaf.has_signature())
    return base::NewError("missing parts of noise certificate");
  if (inter.signature().size() != 64)
    return base::NewError(
        fmt::format("unexpected length of intermediate cert signature {} (expected 64)", inter.signature().size()));
  if (leaf.signature().size() != 64)
    return base::NewError(
        fmt::format("unexpected length of leaf cert signature {} (expected 64)", leaf.signature().size()));
  if (!Verify(rootKey, inter.details(), inter.signature()))
    return base::NewError("failed to verify intermediate cert signature");
  Details interDetails;
  if (!interDetails.ParseFromString(inter.details()))
    return base::Errorf("failed to unmarshal noise certificate details: {}", base::NewError("invalid protobuf"));
  if (interDetails.issuerserial() != WACertIssuerSerial)
    return base::NewError(fmt::format("unexpected intermediate issuer serial {} (expected {})",
                                      interDetails.issuerserial(), WACertIssuerSerial));
  if (interDetails.key().size() != 32)
    return base::NewError(
        fmt::format("unexpected length of intermediate cert key {} (expected 32)", interDetails.key().size()));
  keys::Key interKey;
  std::copy(interDetails.key().begin(), interDetails.key().end(), interKey.begin());
  // The leaf is signed by the intermediate; its failure reads the same as the intermediate's.
  if (!Verify(interKey, leaf.details(), leaf.signature()))
    return base::NewError("failed to verify intermediate cert signature");
  if (Error e = CheckValidity(interDetails, now)) return base::Errorf("intermediate cert {}", e);
  Details leafDetails;
  if (!leafDetails.ParseFromString(leaf.details()))
    return base::Errorf("failed to unmarshal noise certificate details: {}", base::NewError("invalid protobuf"));
  if (leafDetails.issuerserial() != interDetails.serial())
    return base::NewError(fmt::format("unexpected leaf issuer serial {} (expected {})", leafDetails.issuerserial(),
                                      interDetails.serial()));
  const std::string& leafKey = leafDetails.key();
  if (leafKey.size() != staticDecrypted.size() ||
      CRYPTO_memcmp(leafKey.data(), staticDecrypted.data(), leafKey.size()) != 0)
    return base::NewError("cert key doesn't match decrypted static");
  if (Error e = CheckValidity(leafDetails, now)) return base::Errorf("leaf cert cert {}", e);
  return nullptr;
}

Result<std::shared_ptr<socket::NoiseSocket>> DoHandshake(const base::Context& ctx,
                                                         const std::shared_ptr<socket::FrameSocket>& fs,
                                                         const keys::KeyPair& ephemeral,
                                                         const HandshakeParams& params) {
  socket::NoiseHandshake nh;
  ORV_CHECK(nh.Start(socket::NoiseStartPattern, fs->Header()));
  nh.Authenticate(ephemeral.Pub);

  Wa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(Str(ephemeral.Pub));
  std::string data;
  if (!hello.SerializeToString(&data))
    return base::Errorf("failed to marshal handshake message: {}", base::NewError("protobuf encoding failed"));
  if (Error e = fs->SendFrame(ctx, View(data))) return base::Errorf("failed to send handshake message: {}", e);

  // Ends at the response timeout, with ctx, or when the connection does.
  auto [waitCtx, cancelWait] = base::WithTimeout(ctx, params.ResponseTimeout);
  auto resp = fs->RecvFrame(waitCtx);
  cancelWait();
  if (!resp.ok()) {
    if (base::Is(resp.error(), base::ErrDeadlineExceeded) && !ctx.Done())
      return base::NewError("timed out waiting for handshake response");
    return base::Errorf("failed to receive handshake response: {}", resp.error());
  }
  Wa6::HandshakeMessage response;
  if (!response.ParseFromArray(resp->data(), static_cast<int>(resp->size())))
    return base::Errorf("failed to unmarshal handshake response: {}", base::NewError("invalid protobuf"));
  const auto& sh = response.serverhello();
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload())
    return base::NewError("missing parts of handshake response");
  keys::Key serverEphemeral;
  std::copy(sh.ephemeral().begin(), sh.ephemeral().end(), serverEphemeral.begin());

  nh.Authenticate(serverEphemeral);
  if (Error e = nh.MixSharedSecretIntoKey(ephemeral.Priv, serverEphemeral))
    return base::Errorf("failed to mix server ephemeral key in: {}", e);

  auto staticDecrypted = nh.Decrypt(View(sh.static_()));
  if (!staticDecrypted.ok())
    return base::Errorf("failed to decrypt server static ciphertext: {}", staticDecrypted.error());
  if (staticDecrypted->size() != 32)
    return base::NewError(
        fmt::format("unexpected length of server static plaintext {} (expected 32)", staticDecrypted->size()));
  if (Error e = nh.MixSharedSecretIntoKey(ephemeral.Priv, *staticDecrypted))
    return base::Errorf("failed to mix server static key in: {}", e);

  auto certDecrypted = nh.Decrypt(View(sh.payload()));
  if (!certDecrypted.ok())
    return base::Errorf("failed to decrypt noise certificate ciphertext: {}", certDecrypted.error());
  if (Error e = VerifyServerCert(*certDecrypted, *staticDecrypted, params.RootKey, params.Now()))
    return base::Errorf("failed to verify server cert: {}", e);

  auto encryptedPubkey = nh.Encrypt(params.NoiseKey.Pub);
  if (!encryptedPubkey.ok()) return encryptedPubkey.error();
  if (Error e = nh.MixSharedSecretIntoKey(params.NoiseKey.Priv, serverEphemeral))
    return base::Errorf("failed to mix noise private key in: {}", e);

  std::shared_ptr<Wa6::ClientPayload> payload;
  if (params.GetClientPayload) {
    ORV_TRY(payload, params.GetClientPayload());
  }
  if (!payload) return base::NewError("got nil client payload");
  std::string payloadBytes;
  if (!payload->SerializeToString(&payloadBytes))
    return base::Errorf("failed to marshal client finish payload: {}", base::NewError("protobuf encoding failed"));
  auto encryptedPayload = nh.Encrypt(View(payloadBytes));
  if (!encryptedPayload.ok()) return encryptedPayload.error();

  Wa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(Str(*encryptedPubkey));
  finish.mutable_clientfinish()->set_payload(Str(*encryptedPayload));
  data.clear();
  if (!finish.SerializeToString(&data))
    return base::Errorf("failed to marshal handshake finish message: {}", base::NewError("protobuf encoding failed"));
  if (Error e = fs->SendFrame(ctx, View(data)))
    return base::Errorf("failed to send handshake finish message: {}", e);

  auto ns = nh.Finish(fs, params.FrameHandler, params.DisconnectHandler);
  if (!ns.ok()) return ns.error();
  return ns;
}

}  // namespace orvane::core
