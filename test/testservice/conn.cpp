#include "test/testservice/conn.hpp"

#include <strings.h>

#include <chrono>

#include "orvane/binary/codec.hpp"
#include "orvane/socket/noisehandshake.hpp"

namespace orvane::testservice {

using base::Error;
using base::Result;
using binary::Node;
namespace Wa6 = WAWebProtobufsWa6;

const Error ErrConnEnded = base::NewError("connection ended");

namespace {

const Error ErrScripted = base::NewError("the service reads this connection's frames itself (use NextNode)");
const Error ErrNotScripted = base::NewError("the connection is not scripted: nothing is recorded");

}  // namespace

Bytes Framed(ByteView payload) {
  Bytes out;
  out.reserve(3 + payload.size());
  out.push_back(static_cast<uint8_t>(payload.size() >> 16));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

uint64_t UnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

NodePredicate IsIQ(std::string xmlns, std::string type) {
  return [xmlns = std::move(xmlns), type = std::move(type)](const Node& n) {
    if (n.Tag != "iq") return false;
    const auto* ns = n.Attrs.Find("xmlns");
    if (ns == nullptr || !ns->Is<binary::Text>() || *ns->Get<binary::Text>() != xmlns) return false;
    if (type.empty()) return true;
    const auto* t = n.Attrs.Find("type");
    return t != nullptr && t->Is<binary::Text>() && *t->Get<binary::Text>() == type;
  };
}

std::string UpgradeInfo::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

Error ServerConn::State::Send(ByteView plaintext, bool corrupt) {
  std::shared_ptr<socket::WriteResult> written;
  {
    std::lock_guard lk(writeMu);
    ORV_TRY(Bytes ct, writeKey->Seal(socket::GenerateIV(writeCounter++), plaintext));
    if (corrupt) ct.back() ^= 0x01;
    written = conn->Write(Framed(ct));
  }
  return written->Wait(base::Context());
}

Result<Bytes> ServerConn::State::Recv(const base::Context& ctx) {
  ORV_TRY(Bytes frame, frames.Recv(ctx));
  std::lock_guard lk(readMu);
  ORV_CHECK(readKey->OpenInPlace(socket::GenerateIV(readCounter++), frame));
  return frame;
}

Error ServerConn::State::SendNode(const Node& node) {
  ORV_TRY(std::string plain, binary::Marshal(node));
  return Send({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
}

Error ServerConn::State::SendAnswer(const std::string& xmlns, Node answer) {
  std::lock_guard lk(answerMu);
  auto mode = answerModes.find(xmlns);
  if (mode == answerModes.end() || mode->second == testservice::Answer::Reply) return SendNode(answer);
  if (mode->second == testservice::Answer::Hold) held[xmlns].push_back(std::move(answer));
  return nullptr;
}

void ServerConn::State::Record(Result<Node> node) {
  std::lock_guard lk(nodesMu);
  nodes.push_back(std::move(node));
  nodesCv.notify_all();
}

void ServerConn::State::MarkClosed() {
  frames.Close();
  std::lock_guard lk(closedMu);
  closed = true;
  closedCv.notify_all();
}

ServerConn::~ServerConn() = default;

const Wa6::ClientPayload& ServerConn::Payload() const { return s_->payload; }
const keys::Key& ServerConn::ClientStaticKey() const { return s_->clientStatic; }
const UpgradeInfo& ServerConn::Upgrade() const { return s_->upgrade; }

Error ServerConn::SendFrame(ByteView plaintext) { return s_->Send(plaintext); }

Error ServerConn::SendFramesSplit(const std::vector<Bytes>& plaintexts, const std::vector<size_t>& cuts) {
  Bytes wire;
  std::vector<std::shared_ptr<socket::WriteResult>> written;
  {
    // One lock for the whole batch: no other frame may take a counter between these.
    std::lock_guard lk(s_->writeMu);
    for (const Bytes& p : plaintexts) {
      ORV_TRY(Bytes ct, s_->writeKey->Seal(socket::GenerateIV(s_->writeCounter++), p));
      Bytes framed = Framed(ct);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(wire.size());
    for (size_t end : ends) {
      if (end < start || end > wire.size()) return base::NewError("cut outside the frames");
      if (end == start) continue;
      written.push_back(s_->conn->Write(Bytes(wire.begin() + start, wire.begin() + end)));
      start = end;
    }
  }
  for (const auto& w : written) ORV_CHECK(w->Wait(base::Context()));
  return nullptr;
}

Error ServerConn::SendUndecryptable() {
  static const uint8_t kText[] = "this frame will not open";
  return s_->Send(kText, /*corrupt=*/true);
}

Error ServerConn::SendGarbage(Garbage kind) {
  switch (kind) {
    case Garbage::Undecryptable:
      return SendUndecryptable();
    case Garbage::Undecompressable: {
      static const uint8_t kNotZlib[] = {0x02, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
      return s_->Send(kNotZlib);
    }
    case Garbage::Undecodable: {
      // A list of five items that ends after its size.
      static const uint8_t kCut[] = {0x00, 0xf8, 0x05};
      return s_->Send(kCut);
    }
  }
  return base::NewError("unknown kind of garbage");
}

Error ServerConn::SendNode(const Node& node) { return s_->SendNode(node); }

Result<Bytes> ServerConn::RecvFrame(const base::Context& ctx) {
  if (s_->scripted) return ErrScripted;
  return s_->Recv(ctx);
}

Result<Node> ServerConn::RecvNode(const base::Context& ctx) {
  ORV_TRY(Bytes frame, RecvFrame(ctx));
  ORV_TRY(binary::Bytes unpacked, binary::Unpack(binary::Bytes(std::move(frame))));
  return binary::Unmarshal(unpacked);
}

void ServerConn::Drop() { (void)s_->conn->Close(0); }

void ServerConn::Close(int code) { (void)s_->conn->Close(code); }

Error ServerConn::WaitClosed(const base::Context& ctx) {
  std::unique_lock lk(s_->closedMu);
  return ctx.Wait(lk, s_->closedCv, [&] { return s_->closed; });
}

std::optional<types::JID> ServerConn::LoggedInDevice() const {
  std::lock_guard lk(s_->nodesMu);
  return s_->device;
}

Result<Node> ServerConn::NextNode(const base::Context& ctx) {
  if (!s_->scripted) return ErrNotScripted;
  std::unique_lock lk(s_->nodesMu);
  ORV_CHECK(ctx.Wait(lk, s_->nodesCv, [&] { return s_->nextNode < s_->nodes.size() || s_->nodesEnded; }));
  if (s_->nextNode == s_->nodes.size()) return ErrConnEnded;
  return s_->nodes[s_->nextNode++];
}

Result<Node> ServerConn::WaitNode(const base::Context& ctx, const NodePredicate& pred) {
  while (true) {
    ORV_TRY(Node n, NextNode(ctx));
    if (pred(n)) return n;
  }
}

Error ServerConn::SetAnswer(const std::string& xmlns, Answer mode) {
  std::lock_guard lk(s_->answerMu);
  s_->answerModes[xmlns] = mode;
  if (mode != Answer::Reply) return nullptr;
  auto held = s_->held.find(xmlns);
  if (held == s_->held.end()) return nullptr;
  std::vector<Node> answers = std::move(held->second);
  s_->held.erase(held);
  for (const Node& a : answers) ORV_CHECK(s_->SendNode(a));
  return nullptr;
}

Error ServerConn::SendStreamError(const std::string& code, const std::string& conflictType) {
  Node n{"stream:error"};
  if (!code.empty()) n.Attrs.Set("code", code);
  if (!conflictType.empty()) n.Content = binary::MakeNodes(Node{"conflict", {{"type", conflictType}}});
  Error err = s_->SendNode(n);
  Close();
  return err;
}

Error ServerConn::SendFailure(int reason, const binary::AttrMap& extra) {
  Node n{"failure", extra};
  n.Attrs.Set("reason", reason);
  Error err = s_->SendNode(n);
  Close();
  return err;
}

Error ServerConn::SendIB(binary::Nodes children) { return s_->SendNode(Node{"ib", {}, std::move(children)}); }

}  // namespace orvane::testservice
