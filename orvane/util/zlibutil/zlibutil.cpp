#include "orvane/util/zlibutil/zlibutil.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace orvane::zlibutil {

using base::Error;
using base::Result;

const Error ErrTooLarge = base::NewError("inflated data exceeds the size limit");
const Error ErrTruncated = base::NewError("unexpected end of compressed data");
const Error ErrCorrupt = base::NewError("corrupt compressed data");

namespace {

// zlib takes 32-bit lengths; larger pieces go in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

int WindowBits(Format f) {
  switch (f) {
    case Format::Zlib:
      return 15;
    case Format::Gzip:
      return 15 + 16;
    case Format::Auto:
      break;
  }
  return 15 + 32;
}

}  // namespace

struct Inflater::Impl {
  z_stream zs{};
  bool initialised = false;
  bool done = false;
  uint64_t maxSize = 0;
  std::string out;
  Error err;
  std::array<uint8_t, 64 << 10> scratch;

  ~Impl() {
    if (initialised) inflateEnd(&zs);
  }

  Error Fail(Error e) {
    err = std::move(e);
    // Nothing of a refused stream is kept, not even in memory.
    std::string().swap(out);
    return err;
  }

  // One inflate call into the scratch buffer, its output kept within the cap. Sets produced to
  // the bytes it gave; a zlib error fails the stream.
  Error Step(size_t& produced) {
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = scratch.size() - zs.avail_out;
    if (produced > maxSize - out.size())
      return Fail(base::Errorf("{}: more than {} bytes", ErrTooLarge, maxSize));
    out.append(reinterpret_cast<const char*>(scratch.data()), produced);
    switch (rc) {
      case Z_STREAM_END:
        done = true;
        return nullptr;
      case Z_OK:
      case Z_BUF_ERROR:
        return nullptr;
      case Z_NEED_DICT:
        return Fail(base::Errorf("{} (preset dictionary required)", ErrCorrupt));
      case Z_DATA_ERROR:
        return Fail(base::Errorf("{} ({})", ErrCorrupt, zs.msg ? zs.msg : "bad data"));
      case Z_MEM_ERROR:
        return Fail(base::NewError("inflate ran out of memory"));
      default:
        return Fail(base::Errorf("inflate failed with code {}", rc));
    }
  }
};

Inflater::Inflater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

Result<Inflater> Inflater::New(Format format, uint64_t maxSize) {
  auto impl = std::make_unique<Impl>();
  if (inflateInit2(&impl->zs, WindowBits(format)) != Z_OK)
    return base::NewError("failed to initialise inflate");
  impl->initialised = true;
  impl->maxSize = maxSize;
  return Inflater(std::move(impl));
}

bool Inflater::Done() const { return impl_->done; }

Error Inflater::Write(std::span<const uint8_t> chunk) {
  Impl& s = *impl_;
  if (s.err) return s.err;
  while (!chunk.empty() && !s.done) {
    const size_t n = std::min(chunk.size(), kMaxSlice);
    s.zs.next_in = const_cast<Bytef*>(chunk.data());
    s.zs.avail_in = static_cast<uInt>(n);
    while (s.zs.avail_in > 0 && !s.done) {
      size_t produced;
      if (Error e = s.Step(produced)) return e;
    }
    chunk = chunk.subspan(n);
  }
  return nullptr;
}

Result<std::string> Inflater::Finish() {
  Impl& s = *impl_;
  if (s.err) return s.err;
  // The last input may have filled the scratch buffer exactly, leaving output inside zlib.
  while (!s.done) {
    s.zs.next_in = nullptr;
    s.zs.avail_in = 0;
    size_t produced;
    if (Error e = s.Step(produced)) return e;
    if (!s.done && produced == 0) return s.Fail(ErrTruncated);
  }
  return std::move(s.out);
}

Result<std::string> Inflate(std::string_view data, uint64_t maxSize, Format format) {
  ORV_TRY(Inflater in, Inflater::New(format, maxSize));
  ORV_CHECK(in.Write(data));
  return in.Finish();
}

}  // namespace orvane::zlibutil
