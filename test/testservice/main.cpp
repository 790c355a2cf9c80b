// The test service as a helper process, for end-to-end runs of the sidecar against it.
//
//   testservice CA_FILE
//
// Writes the server certificate to CA_FILE, prints the settings that point a sidecar at it as
// environment assignments on standard output (one per line), then serves until standard input
// ends. Connection attempts and client payloads are logged on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "test/testservice/testservice.hpp"
#include "orvane/util/base/tasks.hpp"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: testservice CA_FILE\n");
    return 2;
  }
  auto svc = testservice::TestService::Start();
  if (!svc.ok()) {
    std::fprintf(stderr, "testservice: %s\n", svc.error().Message().c_str());
    return 1;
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
    while (true) {
      auto conn = (*svc)->NextConn(ctx);
      if (!conn.ok()) return;
      std::fprintf(stderr, "testservice: handshake done: %s\n", (*conn)->Payload().ShortDebugString().c_str());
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
