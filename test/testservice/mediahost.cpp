// The media host's HTTPS server: one accepting thread per host name and one thread per
// connection, each connection serving one request and closing.
#include "test/testservice/mediahost.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "orvane/util/base/tasks.hpp"

namespace orvane::testservice {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using base::Error;
using base::Result;

namespace {

std::string Token(std::string_view data) {
  unsigned char sum[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string out(48, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sum, 32)));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    out[Unescape(part.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

struct MediaHost::Impl {
  std::string certPEM, keyPEM;
  std::string auth = "AU" + RandomHex(4) + "+/a=b&" + RandomHex(8) + "==";

  struct Listener {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::string hostname;
    MediaFault fault;  // guarded by Impl::mu
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Listener>> listeners;  // guarded by mu; the main one is last
  // Shared, so that serving a large blob does not copy it.
  std::map<std::string, std::shared_ptr<const std::string>> blobs;  // guarded by mu
  std::vector<Upload> uploads;                       // guarded by mu
  std::vector<Request> requests;                     // guarded by mu
  std::set<int> liveFds;                             // guarded by mu
  int64_t ttl = 3600;                                // guarded by mu
  uint64_t rate = 0;                                 // guarded by mu: bytes a second, 0 for no limit
  int connQueries = 0;                               // guarded by mu
  int stalled = 0;                                   // guarded by mu
  bool released = false;                             // guarded by mu
  bool stopping = false;                             // guarded by mu
  uint64_t seq = 0;                                  // guarded by mu
  base::TaskGroup tasks;

  Result<Listener*> Listen(MediaFault fault) {
    auto l = std::make_unique<Listener>();
    boost::system::error_code ec;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::NewError("media host listen: " + ec.message());
    l->port = l->acceptor.local_endpoint().port();
    l->hostname = "127.0.0.1:" + std::to_string(l->port);
    l->fault = fault;
    Listener* p = l.get();
    {
      std::lock_guard lk(mu);
      listeners.insert(listeners.begin(), std::move(l));
    }
    tasks.Go("media-accept", [this, p] { AcceptLoop(*p); });
    return p;
  }

  void AcceptLoop(Listener& l) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(l.ioc);
      l.acceptor.accept(sock, ec);
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        if (ec) continue;
        liveFds.insert(sock.native_handle());
      }
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      if (!tasks.Go("media-conn", [this, &l, s] { Serve(l, std::move(*s)); })) return;
    }
  }

  // The fault for one request of this method, used up by one when it counts.
  MediaFault TakeFault(Listener& l, const std::string& method) {
    std::lock_guard lk(mu);
    MediaFault f = l.fault;
    if (f.kind == MediaFault::Kind::None) return f;
    if (f.kind != MediaFault::Kind::Status && f.kind != MediaFault::Kind::Drop && method != "GET")
      return MediaFault{};
    if (l.fault.Times > 0 && --l.fault.Times == 0) l.fault = MediaFault{};
    return f;
  }

  void Record(const Listener& l, const http::request<http::string_body>& req, int status) {
    Request r;
    r.Host = l.hostname;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.Headers[name] = std::string(h.value());
    }
    r.Status = status;
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
  }

  void Serve(Listener& l, tcp::socket sock) {
    const int fd = sock.native_handle();
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain(net::buffer(certPEM));
    ctx.use_private_key(net::buffer(keyPEM), ssl::context::pem);
    ssl::stream<tcp::socket> stream(std::move(sock), ctx);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) Handle(l, stream);
    {
      std::lock_guard lk(mu);
      liveFds.erase(fd);
    }
    // One close_notify without waiting for the peer's, then the socket goes.
    ::SSL_shutdown(stream.native_handle());
    stream.lowest_layer().close(ec);
  }

  void Handle(Listener& l, ssl::stream<tcp::socket>& stream) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(uint64_t{1} << 32);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const std::string method(req.method_string());
    const std::string target(req.target());
    const MediaFault fault = TakeFault(l, method);
    if (fault.kind == MediaFault::Kind::Status) {
      std::string extra = fault.RetryAfter.empty() ? "" : "Retry-After: " + fault.RetryAfter + "\r\n";
      Record(l, req, fault.Status);
      Send(stream, fault.Status, "{\"error\":\"fault\"}", extra, false);
      return;
    }
    if (fault.kind == MediaFault::Kind::Drop && method != "GET") {
      Record(l, req, 0);
      return;
    }
    if (method == "POST") return HandleUpload(l, stream, req, target);
    if (method == "DELETE") return HandleDelete(l, stream, req, target);
    if (method != "GET") {
      Record(l, req, 400);
      return Send(stream, 400, "", "", false);
    }
    const size_t cut = target.find("&hash=");
    const std::string path = target.substr(0, cut);
    std::shared_ptr<const std::string> blob;
    uint64_t bytesPerSecond = 0;
    {
      std::lock_guard lk(mu);
      auto it = blobs.find(path);
      if (it != blobs.end()) blob = it->second;
      bytesPerSecond = rate;
    }
    if (!blob) {
      Record(l, req, 404);
      return Send(stream, 404, "", "", false);
    }
    Record(l, req, 200);
    if (fault.kind == MediaFault::Kind::Silent) {
      WaitReleased();
      return;
    }
    std::string changed;
    std::string_view body = *blob;
    switch (fault.kind) {
      case MediaFault::Kind::Truncate:
        body = body.substr(0, std::min<uint64_t>(fault.Bytes, body.size()));
        break;
      case MediaFault::Kind::Corrupt:
        changed = *blob;
        if (fault.Bytes < changed.size()) changed[fault.Bytes] = static_cast<char>(changed[fault.Bytes] ^ 1);
        body = changed;
        break;
      case MediaFault::Kind::Extra:
        changed = *blob + std::string(fault.Bytes, '\0');
        body = changed;
        break;
      default:
        break;
    }
    if (fault.kind == MediaFault::Kind::Stall || fault.kind == MediaFault::Kind::Drop) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n";
      net::write(stream, net::buffer(head), ec);
      if (!ec) net::write(stream, net::buffer(body.data(), body.size() / 2), ec);
      if (ec || fault.kind == MediaFault::Kind::Drop) return;
      if (!WaitReleased()) return;
      net::write(stream, net::buffer(body.data() + body.size() / 2, body.size() - body.size() / 2), ec);
      return;
    }
    Send(stream, 200, body, "", fault.Chunked, bytesPerSecond);
  }

  // Holds a transfer until ReleaseStalled (true) or shutdown (false).
  bool WaitReleased() {
    std::unique_lock lk(mu);
    stalled++;
    cv.notify_all();
    cv.wait(lk, [&] { return released || stopping; });
    stalled--;
    return !stopping;
  }

  void HandleUpload(Listener& l, ssl::stream<tcp::socket>& stream,
                    const http::request<http::string_body>& req, const std::string& target) {
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    auto query = ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
    const std::string prefix = "/mms/";
    const size_t slash = path.find('/', prefix.size());
    if (!path.starts_with(prefix) || slash == std::string::npos) {
      Record(l, req, 404);
      return Send(stream, 404, "", "", false);
    }
    const std::string mms = path.substr(prefix.size(), slash - prefix.size());
    const std::string token = path.substr(slash + 1);
    if (query["auth"] != auth) {
      Record(l, req, 401);
      return Send(stream, 401, "{\"error\":\"unauthorized\"}", "", false);
    }
    if (query["token"] != token || Token(req.body()) != token) {
      Record(l, req, 400);
      return Send(stream, 400, "{\"error\":\"hash mismatch\"}", "", false);
    }
    Upload up;
    up.MMSType = mms;
    up.Token = token;
    up.Blob = req.body();
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      up.Headers[name] = std::string(h.value());
    }
    up.DirectPath = PutBlob(req.body());
    const std::string handle = RandomHex(8);
    const std::string objectID = RandomHex(6);
    std::string hostname;
    {
      std::lock_guard lk(mu);
      hostname = l.hostname;
      uploads.push_back(up);
    }
    Record(l, req, 200);
    Send(stream, 200,
         "{\"url\":\"https://" + hostname + up.DirectPath + "&mms3=true\",\"direct_path\":\"" +
             up.DirectPath + "\",\"handle\":\"" + handle + "\",\"object_id\":\"" + objectID + "\"}",
         "Content-Type: application/json\r\n", false);
  }

  void HandleDelete(Listener& l, ssl::stream<tcp::socket>& stream,
                    const http::request<http::string_body>& req, const std::string& target) {
    const size_t q = target.find('?');
    auto query = ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
    if (query["auth"] != auth) {
      Record(l, req, 401);
      return Send(stream, 401, "", "", false);
    }
    // d_md is the direct path without its query, in URL-safe base64 without padding.
    std::string b64 = query["d_md"];
    for (char& c : b64) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (b64.size() % 4 != 0) b64 += '=';
    std::string raw(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    raw.resize(n < 0 ? 0 : static_cast<size_t>(n));
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    int status = 404;
    {
      std::lock_guard lk(mu);
      for (auto it = blobs.begin(); it != blobs.end(); ++it) {
        if (it->first.substr(0, it->first.find('?')) == raw) {
          blobs.erase(it);
          status = 200;
          break;
        }
      }
    }
    Record(l, req, status);
    Send(stream, status, "", "", false);
  }

  // Writes one answer; at most bytesPerSecond of its body a second when that is not 0.
  static void Send(ssl::stream<tcp::socket>& stream, int status, std::string_view body,
                   const std::string& extra, bool chunked, uint64_t bytesPerSecond = 0) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extra +
                      "Connection: close\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 4096) {
        const size_t n = std::min<size_t>(4096, body.size() - off);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        out += len;
        out.append(body.substr(off, n));
        out += "\r\n";
      }
      out += "0\r\n\r\n";
      body = {};
    } else {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    }
    boost::system::error_code ec;
    net::write(stream, net::buffer(out), ec);
    // Pieces of a twentieth of a second at the rate, each sent when the rate allows it.
    const size_t piece = bytesPerSecond == 0 ? body.size() : std::max<size_t>(bytesPerSecond / 20, 1);
    const auto start = std::chrono::steady_clock::now();
    for (size_t off = 0; !ec && off < body.size(); off += piece) {
      if (bytesPerSecond != 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(off * 1000000 / bytesPerSecond));
      }
      net::write(stream, net::buffer(body.substr(off, piece)), ec);
    }
  }

  std::string PutBlob(std::string blob) {
    auto shared = std::make_shared<const std::string>(std::move(blob));
    std::lock_guard lk(mu);
    const std::string path = "/v/t62.7118-24/" + std::to_string(++seq) + "_" + RandomHex(8) +
                             ".enc?ccb=11-4&oh=01_" + RandomHex(10) + "&oe=" + RandomHex(4) +
                             "&_nc_sid=5e03e0";
    blobs[path] = std::move(shared);
    return path;
  }

  void Stop() {
    std::vector<Listener*> ls;
    {
      std::lock_guard lk(mu);
      stopping = true;
      for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
      for (auto& l : listeners) ls.push_back(l.get());
      cv.notify_all();
    }
    // Wakes the blocked accepts.
    for (Listener* l : ls) ::shutdown(l->acceptor.native_handle(), SHUT_RDWR);
    tasks.Wait();
  }
};

MediaHost::MediaHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaHost::~MediaHost() { impl_->Stop(); }

Result<std::unique_ptr<MediaHost>> MediaHost::Start(const std::string& certPEM, const std::string& keyPEM) {
  auto impl = std::make_unique<Impl>();
  impl->certPEM = certPEM;
  impl->keyPEM = keyPEM;
  auto l = impl->Listen(MediaFault{});
  if (!l.ok()) return l.error();
  return std::unique_ptr<MediaHost>(new MediaHost(std::move(impl)));
}

std::string MediaHost::Hostname() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listeners.back()->hostname;
}

std::vector<std::string> MediaHost::Hostnames() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l->hostname);
  return out;
}

std::string MediaHost::Auth() const { return impl_->auth; }

binary::Node MediaHost::MediaConnNode() const {
  binary::Nodes hosts;
  for (const std::string& h : Hostnames()) hosts.push_back(binary::Node("host", {{"hostname", h}}));
  std::lock_guard lk(impl_->mu);
  impl_->connQueries++;
  return binary::Node("media_conn",
                      {{"auth", impl_->auth}, {"ttl", impl_->ttl}, {"auth_ttl", 21600}, {"max_buckets", 12}},
                      std::move(hosts));
}

int MediaHost::MediaConnQueries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connQueries;
}

void MediaHost::SetTTL(int64_t seconds) {
  std::lock_guard lk(impl_->mu);
  impl_->ttl = seconds;
}

void MediaHost::SetFault(MediaFault f) {
  std::lock_guard lk(impl_->mu);
  impl_->listeners.back()->fault = f;
}

Result<std::string> MediaHost::AddHostBefore(MediaFault f) {
  auto l = impl_->Listen(f);
  if (!l.ok()) return l.error();
  return (*l)->hostname;
}

void MediaHost::SetRate(uint64_t bytesPerSecond) {
  std::lock_guard lk(impl_->mu);
  impl_->rate = bytesPerSecond;
}

void MediaHost::ReleaseStalled() {
  std::lock_guard lk(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

Error MediaHost::WaitStalled(const base::Context& ctx) {
  std::unique_lock lk(impl_->mu);
  return ctx.Wait(lk, impl_->cv, [&] { return impl_->stalled > 0; });
}

std::string MediaHost::PutBlob(std::string blob) { return impl_->PutBlob(std::move(blob)); }

std::optional<std::string> MediaHost::Blob(const std::string& directPath) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->blobs.find(directPath);
  if (it == impl_->blobs.end()) return std::nullopt;
  return *it->second;
}

std::vector<MediaHost::Upload> MediaHost::Uploads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->uploads;
}

std::vector<MediaHost::Request> MediaHost::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

}  // namespace orvane::testservice
