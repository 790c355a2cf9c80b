// One download of 32 MiB over loopback TLS from the same server, through the HTTPS client and
// through libcurl, both handing the body to a sink that only counts it.
//
//   build/bench/socket/bench_https
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "orvane/socket/httpsclient.hpp"
#include "orvane/socket/tlsserver_test.hpp"

namespace orvane::socket {
namespace {

constexpr size_t kSize = 32 << 20;

struct Fixture {
  testing::TestCertificate cert = testing::MakeTestCertificate("DNS:localhost,IP:127.0.0.1");
  std::string answer;
  std::unique_ptr<testing::TLSServer> server;
  Fixture() {
    answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" + std::string(kSize, 'x');
    server =
        std::make_unique<testing::TLSServer>(cert, [this](testing::TLSServer::Stream& s, const std::string&,
                                                          const std::string&) { testing::Send(s, answer); });
  }
  std::string URL() const { return "https://localhost:" + std::to_string(server->Port()) + "/blob"; }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_HTTPSClientDownload(benchmark::State& state) {
  HTTPSOptions opts;
  opts.CAPEM = F().cert.certPEM;
  auto client = HTTPSClient::New(opts);
  for (auto _ : state) {
    size_t got = 0;
    HTTPSRequest req;
    req.URL = F().URL();
    req.Sink = [&](const uint8_t*, size_t n, int64_t) -> base::Error {
      got += n;
      return nullptr;
    };
    auto res = (*client)->Do(base::Context(), req);
    if (!res.ok() || got != kSize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

size_t Count(char*, size_t size, size_t n, void* ud) {
  *static_cast<size_t*>(ud) += size * n;
  return size * n;
}

void BM_CurlDownload(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    size_t got = 0;
    CURL* e = curl_easy_init();
    const std::string url = F().URL();
    curl_blob blob{const_cast<char*>(F().cert.certPEM.data()), F().cert.certPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    if (rc != CURLE_OK || got != kSize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_HTTPSClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::socket

BENCHMARK_MAIN();
