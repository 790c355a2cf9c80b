#include "orvane/socket/httpsclient.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "orvane/socket/tlsserver_test.hpp"

namespace orvane::socket {
namespace {

using namespace std::chrono_literals;
using testing::MakeTestCertificate;
using testing::Send;
using testing::TestCertificate;
using testing::TLSServer;

const TestCertificate& GoodCert() {
  static const TestCertificate c = MakeTestCertificate("DNS:localhost,IP:127.0.0.1");
  return c;
}

std::shared_ptr<HTTPSClient> Client(HTTPSOptions opts = {}) {
  if (opts.CAPEM.empty()) opts.CAPEM = GoodCert().certPEM;
  auto c = HTTPSClient::New(std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

std::string URL(const TLSServer& s, const std::string& path = "/blob") {
  return "https://localhost:" + std::to_string(s.Port()) + path;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string part = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HTTPSClientTest, AnswersStreamWhen200AndAreCollectedOtherwise) {
  const std::string big = Pattern(300 << 10);  // several pieces
  struct Case {
    std::string name;
    std::string answer;
    int status;
    bool streamed;
    std::string body;    // what the sink or the collected body must hold
    int64_t length;      // announced to the sink
    std::string header;  // Retry-After
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 200,
       true, big, static_cast<int64_t>(big.size()), ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big), 200, true, big, -1,
       ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, 200, true, big, -1, ""},
      {"error", "HTTP/1.1 429 Too Many\r\nRetry-After: 7\r\nContent-Length: 4\r\n\r\nslow", 429, false,
       "slow", 0, "7"},
      {"redirect not followed",
       "HTTP/1.1 302 Found\r\nLocation: https://localhost:1/x\r\nContent-Length: 0\r\n\r\n", 302, false, "",
       0, ""},
      // Collected bodies stop at the limit; the rest is read and dropped.
      {"collect limit",
       "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 500, false,
       big.substr(0, 1000), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer server(
        GoodCert(), [&](TLSServer::Stream& s, const std::string&, const std::string&) { Send(s, c.answer); });
    std::string sunk;
    int64_t announced = -2;
    HTTPSRequest req;
    req.URL = URL(server);
    req.CollectLimit = 1000;
    req.Sink = [&](const uint8_t* p, size_t n, int64_t length) -> base::Error {
      sunk.append(reinterpret_cast<const char*>(p), n);
      announced = length;
      return nullptr;
    };
    auto res = Client()->Do(base::Context(), req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Header("retry-after"), c.header);
    if (c.streamed) {
      EXPECT_TRUE(sunk == c.body) << sunk.size();
      EXPECT_EQ(announced, c.length);
      EXPECT_TRUE(res->Body.empty());
    } else {
      EXPECT_TRUE(sunk.empty());
      EXPECT_TRUE(res->Body == c.body) << res->Body.size();
    }
  }
}

TEST(HTTPSClientTest, UploadsAFileOfKnownLengthWithTheGivenHeaders) {
  const std::string data = Pattern(200 << 10);
  char path[] = "/tmp/httpsclient-upload-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // Trailing bytes past the length must not be sent.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::write(fd, "tail", 4), 4);
  std::string head, body;
  TLSServer server(GoodCert(), [&](TLSServer::Stream& s, const std::string& h, const std::string& b) {
    head = h;
    body = b;
    Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HTTPSRequest req;
  req.Method = "POST";
  req.URL = URL(server, "/mms/image/tok?auth=a%2Bb&token=t");
  req.Headers = {{"Origin", "https://example.test"}, {"User-Agent", "tester"}};
  req.BodyFd = fd;
  req.BodyLength = data.size();
  auto res = Client()->Do(base::Context(), req);
  ::close(fd);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "ok");
  EXPECT_EQ(head.rfind("POST /mms/image/tok?auth=a%2Bb&token=t HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: localhost:" + std::to_string(server.Port()) + "\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("Origin: https://example.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_TRUE(body == data) << body.size();
}

TEST(HTTPSClientTest, RefusesWhatItMustNotTake) {
  const TestCertificate otherName = MakeTestCertificate("DNS:other.example");
  const std::string big = Pattern(10 << 10);
  struct Case {
    std::string name;
    const TestCertificate* serverCert;
    std::string trusted;  // CA PEM the client trusts
    std::string answer;
    std::string error;  // part of the error's text
  };
  const Case cases[] = {
      {"unknown issuer", &GoodCert(), otherName.certPEM, "", "tls handshake"},
      {"other host name", &otherName, otherName.certPEM, "", "tls handshake"},
      {"announced body over the bound", &GoodCert(), GoodCert().certPEM,
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "larger than 4096 bytes"},
      {"chunked body over the bound", &GoodCert(), GoodCert().certPEM,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big), "larger than 4096 bytes"},
      {"not HTTP", &GoodCert(), GoodCert().certPEM, "SSH-2.0-nonsense\r\n\r\n", "read answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer server(*c.serverCert, [&](TLSServer::Stream& s, const std::string&, const std::string&) {
      Send(s, c.answer);
    });
    HTTPSOptions opts;
    opts.CAPEM = c.trusted;
    HTTPSRequest req;
    req.URL = URL(server);
    req.MaxBodySize = 4096;
    req.Sink = [](const uint8_t*, size_t, int64_t) -> base::Error { return nullptr; };
    auto res = Client(opts)->Do(base::Context(), req);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(base::As<HTTPSTransportError>(res.error()), nullptr) << res.error().Message();
    EXPECT_NE(res.error().Message().find(c.error), std::string::npos) << res.error().Message();
  }
}

TEST(HTTPSClientTest, ASinkErrorEndsTheTransfer) {
  const std::string big = Pattern(300 << 10);
  TLSServer server(GoodCert(), [&](TLSServer::Stream& s, const std::string&, const std::string&) {
    Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  const base::Error full = base::NewError("disk full");
  HTTPSRequest req;
  req.URL = URL(server);
  req.Sink = [&](const uint8_t*, size_t, int64_t) { return full; };
  auto res = Client()->Do(base::Context(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), full);
}

// A server that answers the header and part of the body, then waits until the test ends.
void Stall(TLSServer& self, TLSServer::Stream& s) {
  Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
  while (!self.Stopping()) std::this_thread::sleep_for(5ms);
}

TEST(HTTPSClientTest, StallsTimeoutsAndTheContextEndTheCall) {
  struct Case {
    std::string name;
    bool handshake;     // the server answers TLS at all
    bool cancel;        // the context is cancelled from another thread
    bool deadline;      // the context has a short deadline
    std::string error;  // part of the error's text
  };
  const Case cases[] = {
      {"no TLS answer", false, false, false, "tls handshake: timed out"},
      {"stalled body", true, false, false, "read body: timed out"},
      {"cancelled", true, true, false, base::ErrCanceled.Message()},
      {"deadline", true, false, true, base::ErrDeadlineExceeded.Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer* self = nullptr;
    TLSServer server(
        GoodCert(), [&](TLSServer::Stream& s, const std::string&, const std::string&) { Stall(*self, s); },
        c.handshake);
    self = &server;
    HTTPSOptions opts;
    // Long where the context is to end the call, so that only the context can.
    const auto bound = c.cancel || c.deadline ? 30s : 300ms;
    opts.TLSTimeout = opts.StallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
    auto [ctx, cancel] =
        c.deadline ? base::WithTimeout(base::Context(), 300ms) : base::WithCancel(base::Context());
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    HTTPSRequest req;
    req.URL = URL(server);
    req.Sink = [](const uint8_t*, size_t, int64_t) -> base::Error { return nullptr; };
    const auto start = std::chrono::steady_clock::now();
    auto res = Client(opts)->Do(ctx, req);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().Message().find(c.error), std::string::npos) << res.error().Message();
    EXPECT_LT(took, 10s);  // a hang, not a speed bound
  }
}

}  // namespace
}  // namespace orvane::socket
