// A large file on a slow link, through the real binary: a 200 MiB video from a peer, served by a
// media host throttled so that it takes more than a minute, arrives whole and is notified once.
// Runs for over a minute by design.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/mediacrypt.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/peersend.hpp"

namespace {

using nlohmann::json;
using orvane::testservice::PeerMedia;
using namespace e2e::people;
using namespace std::chrono_literals;

// Bytes that differ from place to place, so that a piece out of order or twice shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < n; i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min(sizeof x, n - i));
  }
  return s;
}

// SHA-256 of a file, read in pieces.
std::string FileSHA256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  }
  std::string sum(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, reinterpret_cast<unsigned char*>(sum.data()), &len);
  EVP_MD_CTX_free(md);
  return sum;
}

class LargeMediaE2E : public e2e::ServiceE2E {};

TEST_F(LargeMediaE2E, VideoThatTakesOverAMinuteArrivesWholeAndOnce) {
  StartPaired(
      {{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}}}, {.PN = kAnn, .LID = kAnnLID, .Devices = {{3}}}});
  WaitPreKeysPublished();
  const JID annPhone = Dev(kAnn, 3);
  service_->Senders().AddSender(annPhone, Dev(kAnnLID, 3));

  constexpr size_t kSize = size_t{200} << 20;
  // About 67 s for the whole blob.
  service_->Media().SetRate(uint64_t{3} << 20);
  PeerMedia video{.kind = PeerMedia::Kind::Video,
                  .Bytes = Pattern(kSize),
                  .Mimetype = "video/mp4",
                  .Caption = "the whole film"};
  const std::string want = orvane::testservice::SHA256Of(video.Bytes);
  const auto start = std::chrono::steady_clock::now();
  auto stanza = service_->Senders().SendMedia(service_->Media(), annPhone, kOwnPN, video);
  ASSERT_TRUE(stanza.ok()) << stanza.error().Message();
  video.Bytes.clear();
  video.Bytes.shrink_to_fit();
  const std::string id = stanza->AttrGetter().OptionalString("id");

  auto line = NextMessageLine(5min);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(line) << sidecar_->Err();
  const json msg = json::parse(*line)["params"];
  EXPECT_EQ(msg["id"], id);
  EXPECT_EQ(msg["text"], "the whole film");
  ASSERT_EQ(msg["attachments"].size(), 1u) << msg.dump();
  const json& a = msg["attachments"][0];
  EXPECT_EQ(a.value("bytes", int64_t{0}), static_cast<int64_t>(kSize));
  EXPECT_EQ(FileSHA256(a.value("path", "")), want);
  EXPECT_GT(took, 60s);
  std::cout << "200 MiB arrived after " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
            << " s\n";

  // Once: acknowledged, archived once, and no second notification.
  auto [ctx, cancel] = orvane::base::WithTimeout(orvane::base::Context(), 30s);
  auto acked = service_->Senders().WaitAcknowledged(ctx, id);
  cancel();
  EXPECT_TRUE(acked.ok()) << acked.error().Message();
  EXPECT_FALSE(NextMessageLine(3s));
  const json listed = json::parse(sidecar_->Call(++id_, "messages", "{}"));
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"][0]["id"], id);
  EXPECT_FALSE(Has(sidecar_->Err(), "left for the service to deliver again")) << sidecar_->Err();
}

}  // namespace
