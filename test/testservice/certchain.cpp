#include "test/testservice/certchain.hpp"

#include "orvane/proto/WACert.pb.h"

namespace orvane::testservice {

ChainSpec DefaultChain(uint64_t nowUnix) {
  ChainSpec s;
  s.Intermediate.Serial = 1;
  s.Intermediate.IssuerSerial = 0;
  s.Intermediate.NotBefore = nowUnix - 3600;
  s.Intermediate.NotAfter = nowUnix + 86400;
  s.Leaf.Serial = 2;
  s.Leaf.IssuerSerial = 1;
  s.Leaf.NotBefore = nowUnix - 3600;
  s.Leaf.NotAfter = nowUnix + 86400;
  return s;
}

namespace {

void Fill(const CertSpec& spec, const keys::Key& signer, const keys::Key& certified,
          WACert::CertChain::NoiseCertificate* cert) {
  WACert::CertChain::NoiseCertificate::Details d;
  d.set_serial(spec.Serial);
  d.set_issuerserial(spec.IssuerSerial);
  d.set_key(spec.Key ? *spec.Key : std::string(certified.begin(), certified.end()));
  if (spec.NotBefore) d.set_notbefore(*spec.NotBefore);
  if (spec.NotAfter) d.set_notafter(*spec.NotAfter);
  const std::string details = d.SerializeAsString();
  const keys::Signature sig = keys::SignMessage(
      signer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(details.data()), details.size()));
  std::string s(sig.begin(), sig.end());
  if (spec.CorruptSignature) s[10] ^= 0x01;
  if (spec.SignatureLength) s.resize(*spec.SignatureLength, '\0');
  if (!spec.OmitDetails) cert->set_details(details);
  if (!spec.OmitSignature) cert->set_signature(s);
}

}  // namespace

std::string BuildCertChain(const ChainSpec& spec, const keys::KeyPair& root, const keys::KeyPair& intermediate,
                           const keys::Key& leafKey) {
  WACert::CertChain chain;
  Fill(spec.Intermediate, root.Priv, intermediate.Pub, chain.mutable_intermediate());
  Fill(spec.Leaf, intermediate.Priv, leafKey, chain.mutable_leaf());
  return chain.SerializeAsString();
}

}  // namespace orvane::testservice
