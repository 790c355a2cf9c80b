// HTTPSClient: one HTTP/1.1 exchange per call over TLS, on the same TLS stack and CA configuration
// as the frame socket's connection. Bodies stream: an upload is read from a file descriptor of
// known length, a download is handed to a sink piece by piece, so memory stays flat for any size.
//
// Redirects are not followed (the 3xx answer is the result), the connection is never reused, and
// the call runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::socket {

// A failure below HTTP: the name lookup, the connection, TLS (certificate or host name check
// included), a connection that broke, stalled or timed out, or an answer that is not HTTP.
class HTTPSTransportError final : public base::ErrorValue {
 public:
  explicit HTTPSTransportError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

struct HTTPSOptions {
  // Trusted beside the system's certificate store: a PEM file and/or PEM text.
  std::string CAFile;
  std::string CAPEM;
  // The name lookup and TCP connect together, then the TLS handshake.
  std::chrono::milliseconds ConnectTimeout{30'000};
  std::chrono::milliseconds TLSTimeout{30'000};
  // A transfer that moves no piece (up to 64 KiB) either way for this long is given up.
  std::chrono::milliseconds StallTimeout{60'000};
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPSRequest {
  std::string Method = "GET";
  // https://host[:port][/path[?query]]
  std::string URL;
  // Sent as given after Host (and Content-Length for a body).
  HTTPHeaders Headers;
  // The body: bytes [0, BodyLength) of BodyFd, read with pread (the descriptor's offset is left
  // alone). No body when BodyFd is negative.
  int BodyFd = -1;
  uint64_t BodyLength = 0;
  // Takes the body of a 200 answer piece by piece with the announced length (-1 when the answer
  // has none); an error it returns ends the transfer and is the call's result. Without a sink,
  // and for every other status, the body is collected into HTTPSResponse::Body.
  std::function<base::Error(const uint8_t* data, size_t n, int64_t contentLength)> Sink;
  // Collected bytes past this are read and dropped.
  size_t CollectLimit = size_t{1} << 20;
  // A longer body, announced or received, fails the call.
  uint64_t MaxBodySize = uint64_t{1} << 40;
};

struct HTTPSResponse {
  int Status = 0;
  HTTPHeaders Headers;
  std::string Body;

  // The first header of that name (compared without case), or empty.
  std::string Header(std::string_view name) const;
};

class HTTPSClient {
 public:
  // Loads the system's store and the extra CAs once. Errors: "failed to load CA file ...",
  // "failed to load CA certificate: ...".
  static base::Result<std::shared_ptr<HTTPSClient>> New(HTTPSOptions opts);
  ~HTTPSClient();
  HTTPSClient(const HTTPSClient&) = delete;
  HTTPSClient& operator=(const HTTPSClient&) = delete;

  // One exchange. Any status is a result; failures below HTTP are HTTPSTransportError; a ctx
  // that ends (cancelled, or past its deadline) ends the call at once with ctx's error. Safe to
  // call from several threads at once.
  base::Result<HTTPSResponse> Do(const base::Context& ctx, const HTTPSRequest& req) const;

 private:
  struct Impl;
  explicit HTTPSClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::socket
