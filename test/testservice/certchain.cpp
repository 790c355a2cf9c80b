#include "test/testservice/certchain.hpp"

#include "orvane/proto/WACert.pb.h"

namespace orvane::testservice {

ChainPlan DefaultChain(uint64_t nowUnix) {
  ChainPlan s;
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

void Fill(const CertPlan& plan, const keys::Key& signer, const keys::Key& certified,
          WACert::CertChain::NoiseCertificate* cert) {
  WACert::CertChain::NoiseCertificate::Details d;
  d.set_serial(plan.Serial);
  d.set_issuerserial(plan.IssuerSerial);
  d.set_key(plan.Key ? *plan.Key : std::string(certified.begin(), certified.end()));
  if (plan.NotBefore) d.set_notbefore(*plan.NotBefore);
  if (plan.NotAfter) d.set_notafter(*plan.NotAfter);
  const std::string details = d.SerializeAsString();
  const keys::Signature sig = keys::SignMessage(
      signer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(details.data()), details.size()));
  std::string s(sig.begin(), sig.end());
  if (plan.CorruptSignature) s[10] ^= 0x01;
  if (plan.SignatureLength) s.resize(*plan.SignatureLength, '\0');
  if (!plan.OmitDetails) cert->set_details(details);
  if (!plan.OmitSignature) cert->set_signature(s);
}

}  // namespace

std::string BuildCertChain(const ChainPlan& plan, const keys::KeyPair& root, const keys::KeyPair& intermediate,
                           const keys::Key& leafKey) {
  WACert::CertChain chain;
  Fill(plan.Intermediate, root.Priv, intermediate.Pub, chain.mutable_intermediate());
  Fill(plan.Leaf, intermediate.Priv, leafKey, chain.mutable_leaf());
  return chain.SerializeAsString();
}

}  // namespace orvane::testservice
