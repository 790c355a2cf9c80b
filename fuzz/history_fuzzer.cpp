// Feeds arbitrary bytes to the history chunk reader as a compressed chunk under a small cap, and
// checks what a read chunk promises: it came from no more inflated bytes than the cap allows.
// Seeds are deflated chunks, so that mutations reach the protobuf decoder as well as the inflater.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvane/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kCap = 1 << 20;
  auto chunk =
      orvane::protocol::ReadHistoryChunk(std::string_view(reinterpret_cast<const char*>(data), size), kCap);
  if (chunk.ok() && (*chunk)->ByteSizeLong() > kCap) {
    std::fprintf(stderr, "chunk of %zu bytes read past the %llu-byte cap\n", (*chunk)->ByteSizeLong(),
                 static_cast<unsigned long long>(kCap));
    std::abort();
  }
  return 0;
}
