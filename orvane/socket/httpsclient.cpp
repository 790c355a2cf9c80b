// The HTTPS client over Beast's HTTP parser and Asio's TLS stream. Every step is an asynchronous
// operation run to completion on a private io_context on the caller's thread, with a timer as the
// step's bound: that keeps the code in the order of the exchange while a cancellation, posted
// from any thread, still ends whatever is pending.

#include "orvane/socket/httpsclient.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "orvane/util/base/gofmt.hpp"

namespace orvane::socket {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using base::Error;
using base::Result;
using Millis = std::chrono::milliseconds;

namespace {

constexpr size_t kPiece = 64 << 10;

Error Transport(std::string text) { return base::MakeError<HTTPSTransportError>(std::move(text)); }

struct URLParts {
  std::string host;
  std::string port;
  std::string target;
};

Result<URLParts> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return base::NewError(fmt::format("unsupported URL {} (need https://)", base::Quote(url)));
  std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  URLParts u;
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::NewError(fmt::format("bad host in URL {}", base::Quote(url)));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    u.port = after.size() > 1 && after[0] == ':' ? std::string(after.substr(1)) : "443";
  } else {
    const size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "443" : std::string(authority.substr(colon + 1));
  }
  // Blanks or control characters would change the request line.
  const bool clean = std::none_of(u.target.begin(), u.target.end(),
                                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos ||
      !clean)
    return base::NewError(fmt::format("bad host, port or path in URL {}", base::Quote(url)));
  return u;
}

bool IsIPLiteral(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One exchange: the stream, its io_context and the step runner.
class Exchange {
 public:
  Exchange(const base::Context& ctx, ssl::context& sslctx) : ctx_(ctx), stream_(ioc_, sslctx) {}

  // Ends whatever is pending; callable from any thread (the work runs on the context's thread).
  void Cancel() {
    net::post(ioc_, [this] {
      cancelled_ = true;
      Abort();
    });
  }

  Result<HTTPSResponse> Run(const URLParts& u, const HTTPSRequest& req, const HTTPSOptions& opts);

 private:
  // Starts an operation with a completion handler and runs the context until it completes, the
  // bound passes (ctx's deadline if that comes first) or a cancellation closes the socket. The
  // bound is a timer of its own, cancelled when the operation completes, so that the context
  // runs out of work and the thread sleeps in the poll while the operation waits. The error is
  // ctx's when ctx ended the step.
  template <class Start>
  Error Step(const char* what, Millis bound, Start start) {
    if (Error e = Ended()) return e;
    if (auto left = ctx_.Remaining()) bound = std::min(bound, std::chrono::ceil<Millis>(*left));
    bool done = false, timedOut = false;
    beast::error_code result;
    timer_.expires_after(bound);
    timer_.async_wait([this, &done, &timedOut](beast::error_code ec) {
      if (ec || done) return;
      timedOut = true;
      Abort();
    });
    start([this, &done, &result](beast::error_code ec, size_t = 0) {
      result = ec;
      done = true;
      timer_.cancel();
    });
    ioc_.restart();
    ioc_.run();
    if (Error e = Ended()) return e;
    if (timedOut) return Transport(fmt::format("{}: timed out", what));
    if (!result) return nullptr;
    return Transport(fmt::format("{}: {}", what, result.message()));
  }
  // Ends the pending operation: the connection is given up.
  void Abort() {
    resolver_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }
  Error Ended() const {
    if (Error e = ctx_.Err()) return e;
    if (cancelled_) return base::NewError("canceled");  // the context's error is not set yet
    return nullptr;
  }

  Error Connect(const URLParts& u, const HTTPSOptions& opts);
  Error SendBody(const HTTPSRequest& req, const HTTPSOptions& opts);
  Error ReadAnswer(const HTTPSRequest& req, const HTTPSOptions& opts, HTTPSResponse& res);

  const base::Context& ctx_;
  net::io_context ioc_{1};
  beast::ssl_stream<beast::tcp_stream> stream_;
  tcp::resolver resolver_{ioc_};
  net::steady_timer timer_{ioc_};
  bool cancelled_ = false;  // set on the io_context, read between steps on the same thread
};

Error Exchange::Connect(const URLParts& u, const HTTPSOptions& opts) {
  tcp::resolver::results_type endpoints;
  ORV_CHECK(Step("name lookup", opts.ConnectTimeout, [&](auto done) {
    resolver_.async_resolve(u.host, u.port,
                            [&endpoints, done](beast::error_code ec, tcp::resolver::results_type r) mutable {
                              endpoints = std::move(r);
                              done(ec);
                            });
  }));
  ORV_CHECK(Step("connect", opts.ConnectTimeout, [&](auto done) {
    beast::get_lowest_layer(stream_).async_connect(
        endpoints, [done](beast::error_code ec, const tcp::endpoint&) mutable { done(ec); });
  }));
  if (!IsIPLiteral(u.host) && !SSL_set_tlsext_host_name(stream_.native_handle(), u.host.c_str()))
    return Transport("failed to set TLS server name");
  stream_.set_verify_callback(ssl::host_name_verification(u.host));
  return Step("tls handshake", opts.TLSTimeout, [&](auto done) {
    stream_.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) mutable { done(ec); });
  });
}

Error Exchange::SendBody(const HTTPSRequest& req, const HTTPSOptions& opts) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kPiece, req.BodyLength)));
  for (uint64_t sent = 0; sent < req.BodyLength;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), req.BodyLength - sent));
    ssize_t got = ::pread(req.BodyFd, buf.data(), want, static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Errorf("failed to read the body: {}", std::strerror(errno));
    if (got == 0) return base::NewError("failed to read the body: the file is shorter than its length");
    ORV_CHECK(Step("send", opts.StallTimeout, [&](auto done) {
      net::async_write(stream_, net::buffer(buf.data(), static_cast<size_t>(got)), done);
    }));
    sent += static_cast<uint64_t>(got);
  }
  return nullptr;
}

Error Exchange::ReadAnswer(const HTTPSRequest& req, const HTTPSOptions& opts, HTTPSResponse& res) {
  // Reads take the buffer's free room, at least 512 bytes: with a small one, every TLS record
  // would be read in many pieces.
  beast::flat_buffer buffer;
  buffer.reserve(kPiece);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(req.MaxBodySize);
  if (SameName(req.Method, "HEAD")) parser.skip(true);
  // The parser's own error where it has one to say (a body over the bound, a truncated answer).
  beast::error_code raw;
  const auto tooLarge = [&] {
    return Transport(fmt::format("answer body larger than {} bytes", req.MaxBodySize));
  };
  Error err = Step("read answer", opts.StallTimeout, [&](auto done) {
    http::async_read_header(stream_, buffer, parser, [&raw, done](beast::error_code ec, size_t n) mutable {
      raw = ec;
      done(ec, n);
    });
  });
  if (raw == http::error::body_limit) return tooLarge();
  if (err) return err;
  const auto& head = parser.get();
  res.Status = static_cast<int>(head.result_int());
  for (const auto& field : head)
    res.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const int64_t length = parser.content_length() ? static_cast<int64_t>(*parser.content_length()) : -1;
  const bool stream = res.Status == 200 && req.Sink;
  std::vector<char> piece(kPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    err = Step("read body", opts.StallTimeout, [&](auto done) {
      // Reads until the piece is full or the body ends (a read_some stops at every record).
      http::async_read(stream_, buffer, parser, [&raw, done](beast::error_code ec, size_t n) mutable {
        raw = ec;
        // A full piece is no failure: it is handed on and the read goes on.
        done(ec == http::error::need_buffer ? beast::error_code() : ec, n);
      });
    });
    if (raw == http::error::body_limit) return tooLarge();
    if (err && raw == ssl::error::stream_truncated && parser.need_eof()) {
      // A body that runs to the end of the connection, closed without a TLS goodbye.
      beast::error_code eof;
      parser.put_eof(eof);
      if (!eof) err = nullptr;
    }
    if (err) return err;
    const size_t n = piece.size() - parser.get().body().size;
    if (n == 0) continue;
    if (stream) {
      ORV_CHECK(req.Sink(reinterpret_cast<const uint8_t*>(piece.data()), n, length));
    } else if (res.Body.size() < req.CollectLimit) {
      res.Body.append(piece.data(), std::min(n, req.CollectLimit - res.Body.size()));
    }
  }
  return nullptr;
}

Result<HTTPSResponse> Exchange::Run(const URLParts& u, const HTTPSRequest& req, const HTTPSOptions& opts) {
  ORV_CHECK(Connect(u, opts));
  http::request<http::empty_body> head;
  head.method_string(req.Method);
  head.target(u.target);
  head.version(11);
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  head.set(http::field::host, u.port == "443" ? host : host + ":" + u.port);
  for (const auto& [name, value] : req.Headers) head.insert(name, value);
  if (req.BodyFd >= 0) head.content_length(req.BodyLength);
  http::request_serializer<http::empty_body> serializer(head);
  ORV_CHECK(Step("send", opts.StallTimeout,
                 [&](auto done) { http::async_write_header(stream_, serializer, done); }));
  if (req.BodyFd >= 0) ORV_CHECK(SendBody(req, opts));
  HTTPSResponse res;
  ORV_CHECK(ReadAnswer(req, opts, res));
  // No TLS close: the connection is not reused, and a peer's close_notify is not waited for.
  beast::error_code ec;
  beast::get_lowest_layer(stream_).socket().close(ec);
  return res;
}

}  // namespace

std::string HTTPSResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

struct HTTPSClient::Impl {
  HTTPSOptions opts;
  mutable ssl::context sslctx{ssl::context::tls_client};
};

HTTPSClient::HTTPSClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPSClient::~HTTPSClient() = default;

Result<std::shared_ptr<HTTPSClient>> HTTPSClient::New(HTTPSOptions opts) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->sslctx.set_default_verify_paths(ec);
  if (!opts.CAFile.empty()) {
    impl->sslctx.load_verify_file(opts.CAFile, ec);
    if (ec)
      return base::NewError(
          fmt::format("failed to load CA file {}: {}", base::Quote(opts.CAFile), ec.message()));
  }
  if (!opts.CAPEM.empty()) {
    impl->sslctx.add_certificate_authority(net::buffer(opts.CAPEM), ec);
    if (ec) return base::NewError(fmt::format("failed to load CA certificate: {}", ec.message()));
  }
  impl->sslctx.set_verify_mode(ssl::verify_peer);
  impl->opts = std::move(opts);
  return std::shared_ptr<HTTPSClient>(new HTTPSClient(std::move(impl)));
}

Result<HTTPSResponse> HTTPSClient::Do(const base::Context& ctx, const HTTPSRequest& req) const {
  if (Error e = ctx.Err()) return e;
  ORV_TRY(URLParts u, ParseURL(req.URL));
  if (req.BodyFd < 0 && req.BodyLength != 0) return base::NewError("a body length without a body");
  Exchange ex(ctx, impl_->sslctx);
  base::CancelRegistration cancel = ctx.OnCancel([&ex] { ex.Cancel(); });
  auto res = ex.Run(u, req, impl_->opts);
  cancel.Reset();
  if (!res.ok()) {
    if (Error e = ctx.Err()) return e;
  }
  return res;
}

}  // namespace orvane::socket
