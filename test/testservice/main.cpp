// The test service as a helper process, for runs of the sidecar against it by hand.
//
//   testservice CA_FILE [STATE_DIR]
//
// Writes the server certificate to CA_FILE, prints the settings that point a sidecar at it as
// environment assignments on standard output (one per line), then plays the chat service until
// standard input ends. With STATE_DIR it first creates there the state of a paired device that
// the service knows, so a sidecar started with --state-dir STATE_DIR logs in. Connections, login
// payloads and every node a client sends are logged on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "orvane/util/base/tasks.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/testservice.hpp"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: testservice CA_FILE [STATE_DIR]\n");
    return 2;
  }
  auto svc = testservice::TestService::Start({.Scripted = true});
  if (!svc.ok()) {
    std::fprintf(stderr, "testservice: %s\n", svc.error().Message().c_str());
    return 1;
  }
  if (argc == 3) {
    const testservice::PairedDevice device = testservice::DefaultPairedDevice();
    if (base::Error e = testservice::CreatePairedState(argv[2], device)) {
      std::fprintf(stderr, "testservice: paired state: %s\n", e.Message().c_str());
      return 1;
    }
    (*svc)->AddDevice(device.ID, device.LID);
    std::fprintf(stderr, "testservice: %s holds device %s (LID %s)\n", argv[2], device.ID.String().c_str(),
                 device.LID.String().c_str());
  }
  std::ofstream(argv[1]) << (*svc)->CertificatePEM();
  std::string rootHex;
  for (uint8_t b : (*svc)->RootKey()) rootHex += fmt::format("{:02x}", b);
  std::printf("WHATSAPP_SIDECAR_CHAT_URL=%s\nWHATSAPP_SIDECAR_ROOT_KEY=%s\nWHATSAPP_SIDECAR_CA_FILE=%s\n",
              (*svc)->URL().c_str(), rootHex.c_str(), argv[1]);
  std::fflush(stdout);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::TaskGroup tasks;
  tasks.Go("log-conns", [&, ctx = ctx] {
    for (int n = 1;; n++) {
      auto conn = (*svc)->NextConn(ctx);
      if (!conn.ok()) return;
      std::fprintf(stderr, "testservice: [%d] handshake done: %s\n", n,
                   (*conn)->Payload().ShortDebugString().c_str());
      tasks.Go("log-nodes", [n, ctx, conn = *conn] {
        while (true) {
          auto node = conn->NextNode(ctx);
          if (!node.ok() && base::Is(node.error(), testservice::ErrConnEnded)) break;
          if (!node.ok() && ctx.Err()) break;
          std::fprintf(stderr, "testservice: [%d] %s\n", n,
                       node.ok() ? node->String().c_str() : node.error().Message().c_str());
        }
        std::fprintf(stderr, "testservice: [%d] connection ended\n", n);
      });
    }
  });
  tasks.Go("log-failures", [&, ctx = ctx] {
    while (true) {
      auto f = (*svc)->NextFailure(ctx);
      if (!f.ok()) return;
      std::fprintf(stderr, "testservice: connection failed: %s\n", f->Err.Message().c_str());
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  cancel();
  tasks.Wait();
  return 0;
}
