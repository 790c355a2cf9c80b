// Building the server's certificate chain, correct or broken on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvane/util/keys/keypair.hpp"

namespace orvane::testservice {

struct CertPlan {
  uint32_t Serial = 0;
  uint32_t IssuerSerial = 0;
  // The certified key; the signer's choice when unset (intermediate key, server static key).
  std::optional<std::string> Key;
  std::optional<uint64_t> NotBefore;  // seconds since 1970; unset leaves the field out
  std::optional<uint64_t> NotAfter;
  bool CorruptSignature = false;        // flip a bit of a valid signature
  std::optional<size_t> SignatureLength;  // cut or pad the signature to this length
  bool OmitDetails = false;
  bool OmitSignature = false;
};

struct ChainPlan {
  CertPlan Intermediate;
  CertPlan Leaf;
};

// A valid chain for certificates issued now: intermediate serial 1 issued by 0, leaf serial 2
// issued by 1, both valid from an hour ago for a day.
ChainPlan DefaultChain(uint64_t nowUnix);

// The encoded CertChain: the intermediate signed by root, the leaf by intermediate.
std::string BuildCertChain(const ChainPlan& plan, const keys::KeyPair& root, const keys::KeyPair& intermediate,
                           const keys::Key& leafKey);

}  // namespace orvane::testservice
