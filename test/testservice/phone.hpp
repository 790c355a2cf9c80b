// The account's primary phone, as the scripted test service plays it for pairing.
//
// A scripted connection whose login is a registration (a device without an identity) is offered
// six pairing references at once (<pair-device>). A test then reads the QR text the client made
// of one and hands it to ScanQR, as a phone's camera would: the phone answers the device that
// showed it with <pair-success> for a test account (the account's statement about the device,
// signed with the account's identity key, and an HMAC keyed with the pairing secret of the QR
// text), waits for the device's reply and checks its countersignature. An accepted pairing ends
// the stream with <stream:error code="515"/>, as the service does, and the service accepts the
// new device's login from then on. On request the statement is broken in one of the ways a device
// must refuse; refusals are recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/proto/WACompanionReg.pb.h"
#include "orvane/types/jid.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"
#include "orvane/util/keys/keypair.hpp"
#include "test/testservice/testservice.hpp"

namespace orvane::testservice {

class Registry;

// How the phone breaks its pair-success on purpose.
enum class PairFault {
  None,
  WrongHMAC,              // keyed with another secret than the QR text's
  ShortAccountSignature,  // the account signature cut to 63 bytes
  WrongAccountSignature,  // signed by another key than the account key it names
  WrongKeyIndex,          // key index changed after the account signed the statement
  UndecodableIdentity,    // device-identity that is no protobuf at all
};

// The new device's place in the account.
struct PairAccount {
  types::JID ID;             // phone-number device address
  types::JID LID;            // LID device address
  std::string BusinessName;  // no <biz> when empty
  std::string Platform = "android";
  uint32_t KeyIndex = 1;
  // A hosted account: the HMAC and the account signature carry the hosted prefix.
  bool Hosted = false;
  WACompanionReg::ClientPairingProps Props;
  // The t attribute, seconds since 1970; 0 means now.
  uint64_t Time = 0;
};

// 5511999990000:9@s.whatsapp.net with LID 100000000000001:9@lid, business "Ann's Bakery".
PairAccount DefaultPairAccount();

// The device's answer to one pair-success.
struct PairReply {
  bool Accepted = false;  // a pair-device-sign whose device signature verifies
  int Code = 0;           // a refusal's error code and text
  std::string Text;
  binary::Node Node;  // the reply as the device sent it
};

class Phone {
 public:
  Phone();

  // The account's identity key, which signs the statements about its devices.
  const keys::KeyPair& AccountKey() const { return account_; }

  // Scans qrText: fails when it is no QR text of this service's pairing, or names a reference,
  // a noise key or an identity key that no connected device was offered or registered with.
  // Otherwise sends the pair-success (broken as fault says) to that device and waits for its
  // reply: a refusal is returned (and recorded); an acceptance whose countersignature does not
  // verify is an error; a verified one registers the device, ends the stream with 515 and is
  // returned.
  base::Result<PairReply> ScanQR(const base::Context& ctx, const std::string& qrText,
                                 const PairAccount& account, PairFault fault = PairFault::None);

  // Every refusal so far, in order.
  std::vector<PairReply> Refusals() const;

  // --- For the service ---

  // Offers references to a connection that registered.
  void Offer(const std::shared_ptr<ServerConn::State>& st);
  // Every <iq> the client sent on a scripted connection; takes the replies to pair-success.
  void OnClientIQ(const binary::Node& iq);

  // Attached by the service; devices accepted here may log in.
  std::shared_ptr<Registry> registry;

 private:
  struct Offered {
    std::weak_ptr<ServerConn::State> conn;
    std::vector<std::string> refs;
    keys::Key noise{};
    keys::Key identity{};
  };

  const keys::KeyPair account_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Offered> offered_;       // guarded by mu_
  uint64_t nextID_ = 0;                // guarded by mu_
  std::string waitingFor_;             // guarded by mu_: id of the pair-success out
  std::optional<binary::Node> reply_;  // guarded by mu_
  std::vector<PairReply> refusals_;    // guarded by mu_
};

}  // namespace orvane::testservice
