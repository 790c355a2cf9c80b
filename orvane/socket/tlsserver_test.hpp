// A small TLS server on 127.0.0.1 for tests and benchmarks of the HTTPS client: it takes one
// connection at a time and hands each request (head and body) to a handler that writes whatever
// answer the case needs, right or wrong. Compiles Asio's TLS stream, so only its users include it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::socket::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

struct TestCertificate {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed certificate (also its own CA) for the given subject alternative names, e.g.
// "DNS:localhost,IP:127.0.0.1".
inline TestCertificate MakeTestCertificate(const char* names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, names}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  TestCertificate out;
  for (int part = 0; part < 2; part++) {
    BIO* b = BIO_new(BIO_s_mem());
    if (part == 0) {
      PEM_write_bio_X509(b, x);
    } else {
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    (part == 0 ? out.certPEM : out.keyPEM).assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

class TLSServer {
 public:
  using Stream = ssl::stream<tcp::socket>;
  // Called on the server's thread with the request's head (request line and headers, up to the
  // blank line) and its body (by Content-Length). Exceptions (a client that went away) end the
  // connection.
  using Handler = std::function<void(Stream& s, const std::string& head, const std::string& body)>;

  // With handshake false, connections are accepted and held without a TLS handshake.
  TLSServer(const TestCertificate& cert, Handler handler, bool handshake = true)
      : handler_(std::move(handler)), handshake_(handshake) {
    ctx_.use_certificate_chain(net::buffer(cert.certPEM));
    ctx_.use_private_key(net::buffer(cert.keyPEM), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  // Wakes the accept with a connection of its own and joins the thread. A handler still waiting
  // must watch Stopping().
  ~TLSServer() {
    stopping_ = true;
    try {
      net::io_context io;
      tcp::socket wake(io);
      wake.connect(acceptor_.local_endpoint());
    } catch (const std::exception&) {
    }
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  bool Stopping() const { return stopping_; }

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      if (!handshake_) {
        held_.push_back(std::move(sock));
        continue;
      }
      try {
        Stream s(std::move(sock), ctx_);
        s.handshake(ssl::stream_base::server);
        std::string in;
        const size_t headEnd = net::read_until(s, net::dynamic_buffer(in), "\r\n\r\n");
        std::string head = in.substr(0, headEnd);
        std::string body = in.substr(headEnd);
        size_t length = 0;
        for (const char* name : {"\r\ncontent-length:", "\r\nContent-Length:"}) {
          if (size_t at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 17));
        }
        if (body.size() < length) {
          const size_t have = body.size();
          body.resize(length);
          net::read(s, net::buffer(body.data() + have, length - have));
        }
        handler_(s, head, body);
        boost::system::error_code ignored;
        s.shutdown(ignored);
      } catch (const std::exception&) {
      }
    }
  }

  Handler handler_;
  const bool handshake_;
  std::atomic<bool> stopping_{false};
  net::io_context io_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

// Writes all of text.
inline void Send(TLSServer::Stream& s, const std::string& text) { net::write(s, net::buffer(text)); }

}  // namespace orvane::socket::testing
