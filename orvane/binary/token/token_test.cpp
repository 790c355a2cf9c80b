#include "orvane/binary/token/token.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "orvane/types/jid.hpp"

namespace orvane::binary::token {
namespace {

TEST(TokenTest, SpotChecksAcrossTheLists) {
  struct Case {
    int dict;  // -1 single byte
    int index;
    std::string_view word;
  };
  const Case cases[] = {
      {-1, 1, "xmlstreamstart"}, {-1, 4, "type"},           {-1, 45, "0"},
      {-1, 85, "1"},             {-1, 207, "12"},           {-1, 235, "screen_height"},
      {0, 0, "read-self"},       {0, 204, "."},             {0, 255, "mute_v2"},
      {1, 0, "reject"},          {1, 247, "-"},             {1, 255, "u_aud_limit_sil_restarts_test1"},
      {2, 0, "64"},              {2, 103, ".."},            {2, 255, "1537"},
      {3, 0, "1724"},            {3, 160, "NON_TRANSACTIONAL"}, {3, 255, "1961"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    if (c.dict < 0) {
      EXPECT_EQ(SingleByteTokens[c.index], c.word);
      EXPECT_EQ(IndexOfSingleToken(c.word), c.index);
      EXPECT_FALSE(IndexOfDoubleByteToken(c.word));
    } else {
      EXPECT_EQ(DoubleByteTokens[c.dict][c.index], c.word);
      auto at = IndexOfDoubleByteToken(c.word);
      ASSERT_TRUE(at);
      EXPECT_EQ(at->first, c.dict);
      EXPECT_EQ(at->second, c.index);
      EXPECT_FALSE(IndexOfSingleToken(c.word));
    }
  }
}

TEST(TokenTest, ServerNamesAreTokens) {
  EXPECT_EQ(SingleByteTokens[3], types::PhoneNumberServer);
  EXPECT_EQ(SingleByteTokens[28], types::GroupChatServer);
}

TEST(TokenTest, EveryWordOnceAndFoundWhereItIs) {
  std::set<std::string_view> seen;
  EXPECT_EQ(SingleByteTokens[0], "");
  for (size_t i = 1; i < SingleByteTokens.size(); i++) {
    EXPECT_TRUE(seen.insert(SingleByteTokens[i]).second) << SingleByteTokens[i];
    EXPECT_EQ(IndexOfSingleToken(SingleByteTokens[i]), i);
  }
  for (size_t d = 0; d < 4; d++) {
    for (size_t i = 0; i < 256; i++) {
      std::string_view w = DoubleByteTokens[d][i];
      EXPECT_FALSE(w.empty());
      EXPECT_TRUE(seen.insert(w).second) << w;
      auto at = IndexOfDoubleByteToken(w);
      ASSERT_TRUE(at) << w;
      EXPECT_EQ(at->first, d);
      EXPECT_EQ(at->second, i);
    }
  }
  EXPECT_EQ(seen.size(), 235u + 4 * 256u);
  EXPECT_FALSE(IndexOfToken(""));
  EXPECT_FALSE(IndexOfToken("not-a-dictionary-word"));
  EXPECT_FALSE(IndexOfToken(std::string(300, 'x')));
}

// Words that differ from a dictionary word in one byte, or are one byte shorter or longer, are
// found only when they are themselves in the dictionary: the lookup compares every byte.
TEST(TokenTest, NearMissesAreNotFound) {
  std::map<std::string, TokenIndex, std::less<>> words;
  for (size_t i = 1; i < SingleByteTokens.size(); i++) {
    words.emplace(SingleByteTokens[i], TokenIndex{-1, static_cast<uint8_t>(i)});
  }
  for (size_t d = 0; d < 4; d++) {
    for (size_t i = 0; i < 256; i++) {
      words.emplace(DoubleByteTokens[d][i],
                    TokenIndex{static_cast<int8_t>(d), static_cast<uint8_t>(i)});
    }
  }
  auto check = [&](const std::string& w) {
    auto got = IndexOfToken(w);
    auto it = words.find(w);
    if (it == words.end()) {
      EXPECT_FALSE(got) << w;
      return;
    }
    ASSERT_TRUE(got) << w;
    EXPECT_EQ(got->Dictionary, it->second.Dictionary) << w;
    EXPECT_EQ(got->Index, it->second.Index) << w;
  };
  for (const auto& [word, at] : words) {
    for (size_t p = 0; p < word.size(); p++) {
      std::string w = word;
      w[p] = static_cast<char>(w[p] ^ 0x01);
      check(w);
      w[p] = '\0';
      check(w);
    }
    check(word.substr(0, word.size() - 1));
    check(word.substr(1));
    check(word + "s");
    check("x" + word);
  }
}

TEST(TokenTest, GetDoubleToken) {
  auto ok = GetDoubleToken(2, 29);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "mute");
  EXPECT_EQ(GetDoubleToken(4, 1).error().Message(), "index out of double byte token bounds 4-1");
  EXPECT_EQ(GetDoubleToken(0, 256).error().Message(),
            "index out of double byte token index 256 bounds 256");
}

}  // namespace
}  // namespace orvane::binary::token
