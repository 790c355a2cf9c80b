// The sidecar's peak resident memory while it sends one large file and receives another, each
// far larger than the memory it should take: the real binary against the loopback test service.
// Run by hand (a Release build): build/bench/media/media_memory_bench [MiB, default 512].
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "test/e2e/people.hpp"
#include "test/e2e/service_fixture.hpp"
#include "test/testservice/mediacrypt.hpp"
#include "test/testservice/mediahost.hpp"
#include "test/testservice/pairedstate.hpp"
#include "test/testservice/peersend.hpp"
#include "test/testservice/world.hpp"

namespace {

using orvane::types::JID;
using namespace e2e::people;

size_t gMiB = 512;

// VmHWM (peak) and VmRSS (now) of a process, in KiB.
std::pair<long, long> Memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long hwm = -1, rss = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {hwm, rss};
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

class MediaMemory : public e2e::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    StartPaired(
        {{.PN = kOwnPN, .LID = kOwnLID, .Devices = {{0}}}, {.PN = kAnn, .LID = kAnnLID, .Devices = {{0}}}});
    WaitPreKeysPublished();
  }

  // The reply or notification line that pred picks, waiting up to two minutes per line.
  std::string WaitLine(const std::function<bool(const std::string&)>& pred) {
    for (;;) {
      auto line = sidecar_->ReadLine(std::chrono::minutes(2));
      if (!line) return "";
      if (pred(*line)) return *line;
    }
  }
};

TEST_F(MediaMemory, SendAndReceiveOneLargeFileEach) {
  const size_t size = gMiB << 20;
  const std::string data = Bytes(size);
  const auto [idleHWM, idleRSS] = Memory(sidecar_->Pid());

  // Sending: the host's "sendFile" of a file on disk.
  const std::string path = dir_ + "/big.bin";
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  const auto sendStart = std::chrono::steady_clock::now();
  const int sendID = ++id_;
  sidecar_->Write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(sendID) +
                  ",\"method\":\"sendFile\",\"params\":{\"chat\":\"" + kAnn.String() + "\",\"path\":\"" +
                  path + "\"}}\n");
  const std::string sent = WaitLine(
      [&](const std::string& l) { return l.rfind("{\"id\":" + std::to_string(sendID) + ",", 0) == 0; });
  const double sendSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sendStart).count();
  ASSERT_TRUE(Has(sent, "\"result\"")) << sent << "\n" << sidecar_->Err();
  const auto [sendHWM, sendRSS] = Memory(sidecar_->Pid());
  std::filesystem::remove(path);

  // Receiving: a peer's document of the same size.
  const orvane::testservice::SealedMedia sealed =
      orvane::testservice::SealMedia(data, "WhatsApp Document Keys");
  WAWebProtobufsE2E::Message m;
  auto* doc = m.mutable_documentmessage();
  doc->set_mimetype("application/octet-stream");
  doc->set_filename("big.bin");
  doc->set_directpath(service_->Media().PutBlob(sealed.Blob));
  doc->set_url("https://" + service_->Media().Hostname() + doc->directpath());
  doc->set_mediakey(sealed.MediaKey);
  doc->set_filesha256(sealed.FileSHA256);
  doc->set_fileencsha256(sealed.FileEncSHA256);
  doc->set_filelength(sealed.FileLength);
  auto& senders = service_->Senders();
  senders.AddSender(Dev(kAnn, 0), Dev(kAnnLID, 0));
  const auto recvStart = std::chrono::steady_clock::now();
  auto stanza = senders.Send(Dev(kAnn, 0), kOwnPN, m);
  ASSERT_TRUE(stanza.ok()) << stanza.error().Message();
  const std::string note = NextMessageLine(std::chrono::minutes(2)).value_or("");
  const double recvSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - recvStart).count();
  ASSERT_TRUE(Has(note, "\"bytes\":" + std::to_string(size))) << note << "\n" << sidecar_->Err();
  const auto [recvHWM, recvRSS] = Memory(sidecar_->Pid());

  std::printf("file size: %zu MiB\n", gMiB);
  std::printf("idle, logged in:   peak %6.1f MiB, resident %6.1f MiB\n", idleHWM / 1024.0, idleRSS / 1024.0);
  std::printf("after sendFile:    peak %6.1f MiB, resident %6.1f MiB (%.1f s)\n", sendHWM / 1024.0,
              sendRSS / 1024.0, sendSeconds);
  std::printf("after receiving:   peak %6.1f MiB, resident %6.1f MiB (%.1f s)\n", recvHWM / 1024.0,
              recvRSS / 1024.0, recvSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gMiB = std::stoul(argv[1]);
  return RUN_ALL_TESTS();
}
