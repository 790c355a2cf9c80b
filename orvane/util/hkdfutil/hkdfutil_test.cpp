#include "orvane/util/hkdfutil/hkdfutil.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::hkdfutil {
namespace {

std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 5869 test cases 1 and 3 (the latter has empty salt and info, as the transport's final split).
TEST(HkdfTest, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& tc : cases) {
    auto r = SHA256(Hex(tc.ikm), Hex(tc.salt), Hex(tc.info), Hex(tc.okm).size());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, Hex(tc.okm));
  }
}

TEST(HkdfTest, EmptyKeyMaterial) {
  auto r = SHA256({}, Hex("00"), {}, 64);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 64u);
}

}  // namespace
}  // namespace orvane::hkdfutil
