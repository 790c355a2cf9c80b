// The test service's media host: HTTPS on 127.0.0.1 with the service's test certificate. It takes
// uploads ("POST /mms/TYPE/TOKEN?auth=..&token=..") after checking the credential and that the
// token is the hash of the body, serves the stored blobs at their direct paths, deletes them on
// "DELETE /mms/...", and fails on demand.
//
// A host object listens on one port per host name it offers: the main one, and any number of
// extra ones placed before it in the media connection's host list, each with its own fault (a
// bad host before a good one). All of them serve the same blobs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/binary/node.hpp"
#include "orvane/util/base/context.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::testservice {

// What a host does to the requests it gets.
struct MediaFault {
  enum class Kind {
    None,
    Status,    // answers Status (with RetryAfter as a Retry-After header when set)
    Truncate,  // serves only the first Bytes bytes of the blob, as a complete answer
    Corrupt,   // flips the last bit of byte Bytes of the blob (counted from 0)
    Extra,     // appends Bytes zero bytes to the blob
    Stall,     // sends the header and half the body, then waits for ReleaseStalled or shutdown
    Drop,      // sends the header (announcing the whole blob) and half the body, then closes;
               // other requests than downloads are closed without an answer
    Silent,    // reads the request and answers nothing until ReleaseStalled or shutdown
  };
  Kind kind = Kind::None;
  int Status = 0;
  std::string RetryAfter = {};
  uint64_t Bytes = 0;
  // Sends the body in chunks without announcing its length.
  bool Chunked = false;
  // How many requests it applies to before the host behaves again; -1: all.
  int Times = -1;
};

class MediaHost {
 public:
  struct Impl;
  // Listens on a free port of 127.0.0.1 with the given certificate and key (PEM).
  static base::Result<std::unique_ptr<MediaHost>> Start(const std::string& certPEM,
                                                        const std::string& keyPEM);
  // Stops listening, ends every transfer (stalled ones too) and joins its threads.
  ~MediaHost();

  // The main host name, "127.0.0.1:PORT".
  std::string Hostname() const;
  // Every host name in the order the media connection lists them (extra hosts first).
  std::vector<std::string> Hostnames() const;
  // The upload credential the host accepts.
  std::string Auth() const;
  // The <media_conn> node the service answers the media connection query with.
  binary::Node MediaConnNode() const;
  // How many media connection queries were answered.
  int MediaConnQueries() const;
  // The ttl attribute of the answer (seconds; default 3600).
  void SetTTL(int64_t seconds);

  // Fault of the main host.
  void SetFault(MediaFault f);
  // Serves the bodies of downloads at most this many bytes a second, on every host; 0: as fast as
  // the connection goes.
  void SetRate(uint64_t bytesPerSecond);
  // A new host name before the others, with its own fault; returns it.
  base::Result<std::string> AddHostBefore(MediaFault f);
  // Lets stalled (and silent) transfers finish.
  void ReleaseStalled();
  // Waits until a transfer is stalled or silent.
  base::Error WaitStalled(const base::Context& ctx);

  // Stores a blob under a new direct path (which carries its own query) and returns the path.
  std::string PutBlob(std::string blob);
  // The blob under a direct path (uploads included).
  std::optional<std::string> Blob(const std::string& directPath) const;

  struct Upload {
    std::string MMSType;
    std::string Token;
    std::string DirectPath;
    std::string Blob;
    std::map<std::string, std::string> Headers;  // lower-case names
  };
  // Accepted uploads, in order.
  std::vector<Upload> Uploads() const;

  struct Request {
    std::string Host;  // the host name it came to
    std::string Method;
    std::string Target;
    std::map<std::string, std::string> Headers;  // lower-case names
    int Status = 0;                              // what the host answered
  };
  // Every request, in order of arrival.
  std::vector<Request> Requests() const;

 private:
  explicit MediaHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testservice
