// Inflating zlib (RFC 1950) and gzip (RFC 1952) streams that came from outside, with a cap on
// the inflated size: a few kilobytes of input can claim gigabytes, so the output is checked as
// it is produced and the work stops at the first byte past the cap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvane/util/base/result.hpp"

namespace orvane::zlibutil {

// The client's default cap on anything it inflates.
inline constexpr uint64_t kDefaultMaxSize = uint64_t{256} << 20;

enum class Format {
  Zlib,
  Gzip,
  Auto,  // either, told apart by the header
};

// "inflated data exceeds the size limit"
extern const base::Error ErrTooLarge;
// "unexpected end of compressed data"
extern const base::Error ErrTruncated;
// "corrupt compressed data": not a stream of the format, bad data or a wrong checksum.
extern const base::Error ErrCorrupt;

// Inflates one stream fed in pieces. Bytes after the end of the stream are ignored. After an
// error every later call returns that error, and nothing inflated so far can be taken out. Not
// safe for concurrent use.
class Inflater {
 public:
  static base::Result<Inflater> New(Format format, uint64_t maxSize);
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  ~Inflater();

  base::Error Write(std::span<const uint8_t> chunk);
  base::Error Write(std::string_view chunk) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
  // Whether the end of the stream has been read.
  bool Done() const;
  // The inflated stream; ErrTruncated when its end was not reached.
  base::Result<std::string> Finish();

 private:
  struct Impl;
  explicit Inflater(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Inflates a whole stream held in memory.
base::Result<std::string> Inflate(std::string_view data, uint64_t maxSize, Format format = Format::Auto);

}  // namespace orvane::zlibutil
