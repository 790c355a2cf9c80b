#include "orvane/util/zlibutil/zlibutil.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace orvane::zlibutil {
namespace {

// windowBits 15: zlib, 31: gzip.
std::string Deflate(const std::string& in, int windowBits = 15) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 8);
  return s;
}

TEST(ZlibTest, BothFormatsRoundTrip) {
  const std::string plain = Noise(300000);
  struct Case {
    int windowBits;
    Format format;
  };
  for (Case c :
       {Case{15, Format::Zlib}, Case{15, Format::Auto}, Case{31, Format::Gzip}, Case{31, Format::Auto}}) {
    auto out = Inflate(Deflate(plain, c.windowBits), kDefaultMaxSize, c.format);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, plain);
  }
  // The wrong format is refused.
  EXPECT_TRUE(base::Is(Inflate(Deflate(plain, 31), kDefaultMaxSize, Format::Zlib).error(), ErrCorrupt));
  EXPECT_TRUE(base::Is(Inflate(Deflate(plain, 15), kDefaultMaxSize, Format::Gzip).error(), ErrCorrupt));
}

TEST(ZlibTest, ExactlyAtTheCapPassesAndOneByteMoreFails) {
  const std::string plain = Noise(200000);
  const std::string z = Deflate(plain);
  auto at = Inflate(z, plain.size());
  ASSERT_TRUE(at.ok()) << at.error().Message();
  EXPECT_EQ(*at, plain);
  auto over = Inflate(z, plain.size() - 1);
  EXPECT_TRUE(base::Is(over.error(), ErrTooLarge)) << over.error().Message();
  EXPECT_EQ(over.error().Message(), "inflated data exceeds the size limit: more than 199999 bytes");
}

// 64 MiB of zeros deflate to about 64 KiB. Fed in 1 KiB pieces against a 1 MiB cap, the refusal
// comes within the first pieces, not after the whole input was inflated.
TEST(ZlibTest, BombStopsAtTheCap) {
  const std::string bomb = Deflate(std::string(64 << 20, '\0'));
  auto in = Inflater::New(Format::Auto, 1 << 20);
  ASSERT_TRUE(in.ok());
  size_t fed = 0;
  base::Error err;
  while (fed < bomb.size() && !err) {
    const size_t n = std::min<size_t>(1024, bomb.size() - fed);
    err = in->Write(std::string_view(bomb).substr(fed, n));
    fed += n;
  }
  ASSERT_TRUE(base::Is(err, ErrTooLarge)) << err.Message();
  EXPECT_LT(fed, bomb.size() / 8);
  // Sticky, and nothing comes out.
  EXPECT_TRUE(base::Is(in->Write(std::string_view("x")), ErrTooLarge));
  EXPECT_TRUE(base::Is(in->Finish().error(), ErrTooLarge));
}

TEST(ZlibTest, EveryTruncationIsAnError) {
  const std::string plain = Noise(5000);
  for (int wb : {15, 31}) {
    const std::string z = Deflate(plain, wb);
    for (size_t cut = 0; cut < z.size(); cut++) {
      auto out = Inflate(std::string_view(z).substr(0, cut), kDefaultMaxSize);
      ASSERT_FALSE(out.ok()) << "cut " << cut;
      // A cut inside the gzip header may leave bytes that cannot be a header.
      EXPECT_TRUE(base::Is(out.error(), ErrTruncated) || base::Is(out.error(), ErrCorrupt))
          << "cut " << cut << ": " << out.error().Message();
    }
  }
  EXPECT_TRUE(base::Is(Inflate(Deflate(plain).substr(0, 100), kDefaultMaxSize).error(), ErrTruncated));
}

TEST(ZlibTest, NotDeflateAndBadChecksum) {
  for (const std::string& junk :
       {std::string("hello, this is plain text"), std::string("\x78\x9c\xff\xff\xff", 5)}) {
    auto out = Inflate(junk, kDefaultMaxSize);
    EXPECT_TRUE(base::Is(out.error(), ErrCorrupt)) << out.error().Message();
  }
  std::string z = Deflate(Noise(1000));
  z.back() ^= 1;  // the Adler-32 trailer
  auto out = Inflate(z, kDefaultMaxSize);
  EXPECT_TRUE(base::Is(out.error(), ErrCorrupt)) << out.error().Message();
}

TEST(ZlibTest, PiecesAndTrailingBytes) {
  const std::string plain = Noise(100000);
  const std::string z = Deflate(plain) + "trailing";
  auto in = Inflater::New(Format::Zlib, kDefaultMaxSize);
  ASSERT_TRUE(in.ok());
  for (char c : z) ASSERT_FALSE(in->Write(std::string_view(&c, 1)));
  EXPECT_TRUE(in->Done());
  auto out = in->Finish();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, plain);
}

}  // namespace
}  // namespace orvane::zlibutil
