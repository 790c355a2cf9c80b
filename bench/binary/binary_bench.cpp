// Encode and decode speed of realistic stanzas, next to protobuf serialize and parse of messages
// of about the same size and shape, measured in the same run.
//
//   build/bench/binary/orvane_binary_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_stanza.pb.h"
#include "orvane/binary/codec.hpp"
#include "orvane/binary/token/token.hpp"

namespace {

using orvane::binary::Bytes;
using orvane::binary::Node;
using orvane::binary::MakeNodes;
using orvane::binary::Nodes;
using orvane::types::NewADJID;
using orvane::types::NewJID;

std::string Payload(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x = x * 16777619u + 1;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Phone(int i) { return std::to_string(5511900000000LL + i * 7919); }

// The inputs of the builders, made once so that timing a build measures the stanza, not them.
struct Inputs {
  std::vector<std::string> payloads200, payloads60, phones;
  std::vector<uint32_t> device_ids, key_indexes;
  int64_t key_index_ts = 1700000000;
  std::string sender_key = Payload(120, 99);
  Inputs() {
    for (int i = 0; i < 100; i++) {
      payloads200.push_back(Payload(200, i));
      payloads60.push_back(Payload(60, i));
      phones.push_back(Phone(i));
    }
    for (int d = 0; d < 5; d++) {
      device_ids.push_back(static_cast<uint32_t>(d * 7));
      key_indexes.push_back(static_cast<uint32_t>(d));
    }
  }
};
const Inputs& In() {
  static const Inputs in;
  return in;
}

// A group message to 50 devices, each with a 200-byte pre-key message.
Node GroupMessageNode() {
  Nodes to;
  to.reserve(50);
  for (int i = 0; i < 50; i++) {
    to.push_back(Node{"to",
                      {{"jid", NewADJID(In().phones[i], 0, static_cast<uint8_t>(i % 5 + 1))}},
                      MakeNodes(Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Bytes(In().payloads200[i])})});
  }
  return Node{"message",
              {{"id", "3EB0C431C26A1916E5E0"},
               {"to", NewJID("120363025918290371", "g.us")},
               {"type", "text"},
               {"phash", "2:Yb2nHq0a"}},
              MakeNodes(Node{"participants", {}, std::move(to)},
                        Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, Bytes(In().sender_key)})};
}

orvane::bench::GroupMessage GroupMessageProto() {
  orvane::bench::GroupMessage m;
  m.set_id("3EB0C431C26A1916E5E0");
  m.set_to("120363025918290371@g.us");
  m.set_type("text");
  m.set_t(1700000000);
  for (int i = 0; i < 50; i++) {
    auto* p = m.add_participants();
    p->set_jid(In().phones[i] + ":" + std::to_string(i % 5 + 1) + "@s.whatsapp.net");
    p->mutable_enc()->set_type("pkmsg");
    p->mutable_enc()->set_v(2);
    p->mutable_enc()->set_payload(In().payloads200[i]);
  }
  m.mutable_sender_key()->set_type("skmsg");
  m.mutable_sender_key()->set_v(2);
  m.mutable_sender_key()->set_payload(In().sender_key);
  return m;
}

// A device-list query result: 100 users with 5 devices each (500 devices).
Node DeviceListNode() {
  Nodes users;
  users.reserve(100);
  for (int u = 0; u < 100; u++) {
    Nodes devices;
    devices.reserve(5);
    for (int d = 0; d < 5; d++) {
      devices.push_back(Node{"device", {{"id", In().device_ids[d]}, {"key-index", In().key_indexes[d]}}, {}});
    }
    users.push_back(Node{
        "user",
        {{"jid", NewJID(In().phones[u], "s.whatsapp.net")}},
        MakeNodes(Node{
            "devices",
            {},
            MakeNodes(Node{"device-list", {}, std::move(devices)},
                      Node{"key-index-list", {{"ts", In().key_index_ts}}, Bytes(In().payloads60[u])})})});
  }
  return Node{"iq",
              {{"from", NewJID("", "s.whatsapp.net")}, {"id", "1700000000-42"}, {"type", "result"}},
              MakeNodes(Node{"usync",
                             {{"sid", "1700000000-43"}, {"index", "0"}, {"last", "true"}, {"mode", "query"},
                              {"context", "message"}},
                             MakeNodes(Node{"list", {}, std::move(users)})})};
}

orvane::bench::DeviceListResult DeviceListProto() {
  orvane::bench::DeviceListResult r;
  r.set_id("1700000000-42");
  r.set_from("s.whatsapp.net");
  r.set_sid("1700000000-43");
  for (int u = 0; u < 100; u++) {
    auto* user = r.add_users();
    user->set_jid(In().phones[u] + "@s.whatsapp.net");
    for (int d = 0; d < 5; d++) {
      auto* dev = user->add_devices();
      dev->set_id(In().device_ids[d]);
      dev->set_key_index(In().key_indexes[d]);
    }
    user->set_key_index_ts(In().key_index_ts);
    user->set_key_index_list(In().payloads60[u]);
  }
  return r;
}

void Encode(benchmark::State& state, const Node& node) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = orvane::binary::Marshal(node);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["size"] = static_cast<double>(bytes);
}

void Decode(benchmark::State& state, const Node& node) {
  Bytes body = Bytes(*orvane::binary::Marshal(node)).Slice(1);
  for (auto _ : state) {
    auto out = orvane::binary::Unmarshal(body);
    if (!out.ok()) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["size"] = static_cast<double>(body.size());
}

template <class Msg>
void ProtoSerialize(benchmark::State& state, const Msg& msg) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    msg.SerializeToString(&out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["size"] = static_cast<double>(bytes);
}

template <class Msg>
void ProtoParse(benchmark::State& state, const Msg& msg) {
  std::string data = msg.SerializeAsString();
  for (auto _ : state) {
    Msg out;
    if (!out.ParseFromString(data)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["size"] = static_cast<double>(data.size());
}

const Node& GroupNode() {
  static const Node n = GroupMessageNode();
  return n;
}
const Node& DevicesNode() {
  static const Node n = DeviceListNode();
  return n;
}
const orvane::bench::GroupMessage& GroupProto() {
  static const auto m = GroupMessageProto();
  return m;
}
const orvane::bench::DeviceListResult& DevicesProto() {
  static const auto m = DeviceListProto();
  return m;
}

void BM_GroupMessage_Encode(benchmark::State& s) { Encode(s, GroupNode()); }
void BM_GroupMessage_Decode(benchmark::State& s) { Decode(s, GroupNode()); }
void BM_GroupMessage_ProtoSerialize(benchmark::State& s) { ProtoSerialize(s, GroupProto()); }
void BM_GroupMessage_ProtoParse(benchmark::State& s) { ProtoParse(s, GroupProto()); }
void BM_DeviceList_Encode(benchmark::State& s) { Encode(s, DevicesNode()); }
void BM_DeviceList_Decode(benchmark::State& s) { Decode(s, DevicesNode()); }
void BM_DeviceList_ProtoSerialize(benchmark::State& s) { ProtoSerialize(s, DevicesProto()); }
void BM_DeviceList_ProtoParse(benchmark::State& s) { ProtoParse(s, DevicesProto()); }

// Building the stanza and encoding it: a text finds its dictionary code when it is set on a
// node, so this shows that cost, which the encode figures above leave out; protobuf likewise
// does its setting in the build.
template <class Build>
void BuildAndEncode(benchmark::State& state, Build build) {
  for (auto _ : state) {
    auto out = orvane::binary::Marshal(build());
    benchmark::DoNotOptimize(out);
  }
}
template <class Build>
void ProtoBuildAndSerialize(benchmark::State& state, Build build) {
  for (auto _ : state) {
    std::string out;
    build().SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
void BM_GroupMessage_BuildAndEncode(benchmark::State& s) { BuildAndEncode(s, GroupMessageNode); }
void BM_GroupMessage_ProtoBuildAndSerialize(benchmark::State& s) {
  ProtoBuildAndSerialize(s, GroupMessageProto);
}
void BM_DeviceList_BuildAndEncode(benchmark::State& s) { BuildAndEncode(s, DeviceListNode); }
void BM_DeviceList_ProtoBuildAndSerialize(benchmark::State& s) {
  ProtoBuildAndSerialize(s, DeviceListProto);
}

// A dictionary lookup, as made for every text set on a node: a mix of hits and misses.
void BM_TokenLookup(benchmark::State& state) {
  const std::string words[] = {"device", "id", "key-index", "0", "14", "user", "jid", "s.whatsapp.net",
                               "5511900007919", "devices", "device-list", "key-index-list", "ts",
                               "1700000000", "type", "result"};
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& w : words) found += orvane::binary::token::IndexOfToken(w).has_value();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(words)));
}

BENCHMARK(BM_TokenLookup);
BENCHMARK(BM_GroupMessage_Encode);
BENCHMARK(BM_GroupMessage_ProtoSerialize);
BENCHMARK(BM_GroupMessage_Decode);
BENCHMARK(BM_GroupMessage_ProtoParse);
BENCHMARK(BM_DeviceList_Encode);
BENCHMARK(BM_DeviceList_ProtoSerialize);
BENCHMARK(BM_DeviceList_Decode);
BENCHMARK(BM_DeviceList_ProtoParse);
BENCHMARK(BM_GroupMessage_BuildAndEncode);
BENCHMARK(BM_GroupMessage_ProtoBuildAndSerialize);
BENCHMARK(BM_DeviceList_BuildAndEncode);
BENCHMARK(BM_DeviceList_ProtoBuildAndSerialize);

}  // namespace

BENCHMARK_MAIN();
