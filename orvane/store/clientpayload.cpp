#include "orvane/store/clientpayload.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "orvane/store/device.hpp"

namespace orvane::store {

namespace Wa6 = WAWebProtobufsWa6;

std::string WAVersionContainer::String() const { return fmt::format("{}.{}.{}", Parts[0], Parts[1], Parts[2]); }

std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  const std::string text = String();
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

const WAVersionContainer& GetWAVersion() {
  static const WAVersionContainer v{{2, 3000, 1049294120}};
  return v;
}

const std::array<uint8_t, 16>& GetWAVersionHash() {
  static const std::array<uint8_t, 16> h = GetWAVersion().Hash();
  return h;
}

const Wa6::ClientPayload& BaseClientPayload() {
  static const Wa6::ClientPayload p = [] {
    Wa6::ClientPayload p;
    auto* ua = p.mutable_useragent();
    ua->set_platform(Wa6::ClientPayload::UserAgent::WEB);
    const auto& v = GetWAVersion();
    ua->mutable_appversion()->set_primary(v.Parts[0]);
    ua->mutable_appversion()->set_secondary(v.Parts[1]);
    ua->mutable_appversion()->set_tertiary(v.Parts[2]);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_releasechannel(Wa6::ClientPayload::UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    p.mutable_webinfo()->set_websubplatform(Wa6::ClientPayload::WebInfo::WEB_BROWSER);
    p.set_connecttype(Wa6::ClientPayload::WIFI_UNKNOWN);
    p.set_connectreason(Wa6::ClientPayload::USER_ACTIVATED);
    return p;
  }();
  return p;
}

const WACompanionReg::DeviceProps& DeviceProps() {
  static const WACompanionReg::DeviceProps d = [] {
    WACompanionReg::DeviceProps d;
    d.set_os("orvane");
    d.mutable_version()->set_primary(0);
    d.mutable_version()->set_secondary(1);
    d.mutable_version()->set_tertiary(0);
    d.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
    d.set_requirefullsync(false);
    auto* h = d.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_thumbnailsyncdayslimit(60);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportfbidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_supportmanushistory(true);
    h->set_supporthatchhistory(true);
    return d;
  }();
  return d;
}

namespace {

std::string BigEndian(uint32_t v, int bytes) {
  std::string out(bytes, '\0');
  for (int i = 0; i < bytes; i++) out[bytes - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

template <size_t N>
std::string Str(const std::array<uint8_t, N>& a) {
  return std::string(a.begin(), a.end());
}

}  // namespace

Wa6::ClientPayload GetRegistrationPayload(const Device& device) {
  Wa6::ClientPayload p = BaseClientPayload();
  auto* reg = p.mutable_devicepairingdata();
  reg->set_eregid(BigEndian(device.RegistrationID, 4));
  reg->set_ekeytype(std::string(1, '\x05'));
  reg->set_eident(Str(device.IdentityKey.Pub));
  reg->set_eskeyid(BigEndian(device.SignedPreKey.KeyID, 3));
  reg->set_eskeyval(Str(device.SignedPreKey.Pair.Pub));
  reg->set_eskeysig(device.SignedPreKey.Sig ? Str(*device.SignedPreKey.Sig) : std::string());
  reg->set_buildhash(Str(GetWAVersionHash()));
  std::string props;
  if (!DeviceProps().SerializeToString(&props)) props.clear();
  reg->set_deviceprops(props);
  p.set_passive(false);
  p.set_pull(false);
  return p;
}

base::Result<Wa6::ClientPayload> GetLoginPayload(const Device& device) {
  const std::optional<types::JID> id = device.ID.Load();
  if (!id || *id == types::JID{}) return base::NewError("GetClientPayload called with empty JID");
  Wa6::ClientPayload p = BaseClientPayload();
  p.set_username(id->UserInt());
  p.set_device(id->Device);
  p.set_passive(true);
  p.set_pull(true);
  p.set_liddbmigrated(true);
  if (!p.has_lc()) p.set_lc(1);
  return p;
}

base::Result<Wa6::ClientPayload> GetClientPayload(const Device& device) {
  if (!device.ID.Load()) return GetRegistrationPayload(device);
  return GetLoginPayload(device);
}

}  // namespace orvane::store
