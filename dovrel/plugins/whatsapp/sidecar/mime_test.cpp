// Mime types of files to send: by extension first, by content otherwise.
#include "dovrel/plugins/whatsapp/sidecar/mime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel::plugins::whatsapp::sidecar {
namespace {

using namespace std::string_literals;

// Two MPEG-1 Layer III frames at 128 kbit/s and 44.1 kHz (417 bytes each), with no ID3 tag.
std::string mp3Frames() {
  std::string frame = "\xFF\xFB\x90\x00"s;
  frame.resize(417, '\x55');
  return frame + frame;
}

TEST(DetectMime, ByExtensionThenByContent) {
  struct Case {
    const char* name;
    std::string path;
    std::string head;
    std::string want;
  };
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  const Case cases[] = {
      {"extension in any case", "/tmp/photo.JPG", "not an image", "image/jpeg"},
      {"extension beats content", "scan.pdf", png, "application/pdf"},
      {"charset parameter dropped", "notes.txt", "hello", "text/plain"},
      {"last extension counts", "backup.TAR.GZ", "x", "application/gzip"},
      {"ogg by extension", "voice.ogg", "OggS\0\x02"s, "audio/ogg"},
      {"no extension: png", "/tmp/picture", png, "image/png"},
      {"dot only in a directory", "dir.d/file", png, "image/png"},
      {"unknown extension sniffs", "photo.unknownext", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"bare dot sniffs", "file.", "plain words", "text/plain"},
      {"empty data", "file", "", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectMime(c.path, c.head), c.want);
  }
}

TEST(SniffMime, Patterns) {
  struct Case {
    const char* name;
    std::string head;
    std::string want;
  };
  std::string textThenBinary(600, 'a');
  textThenBinary[kMimeSniffLen] = '\0';
  std::string mp3Cut = mp3Frames().substr(0, 420);
  mp3Cut[417] = 'x';  // the second frame's sync is gone
  // clang-format off
  const Case cases[] = {
      {"html doctype, any case, after blanks", " \r\n\t<!doctype HTML>", "text/html"},
      {"html tag", "<b>bold</b>", "text/html"},
      {"html tag with blank", "<BODY class=x>", "text/html"},
      {"html comment", "<!-- c -->", "text/html"},
      {"tag needs its terminator", "<bogus>", "text/plain"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3"s, "application/pdf"},
      {"pdf only at the start", " %PDF-1.7", "text/plain"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xDB"s, "image/jpeg"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"mp3 with id3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"mp3 without id3", mp3Frames(), "audio/mpeg"},
      {"one mp3 frame header is not enough", mp3Cut, "application/octet-stream"},
      {"basic audio is no longer sniffed", ".snd", "text/plain"},
      {"basic audio header", ".snd\0\0\0\x18\0\0\0\x08"s, "application/octet-stream"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"mp4 compatible brand", "\0\0\0\x18" "ftypisom\0\0\0\x01isommp41"s, "video/mp4"},
      {"quicktime is not mp4", "\0\0\0\x14" "ftypqt  \0\0\0\0qt  "s, "application/octet-stream"},
      {"mp4 box larger than the data", "\0\0\x10\0" "ftypmp42\0\0\0\0"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
      {"webm marker at the very end", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87"s,
       "application/octet-stream"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"rar", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"text", "hello, world\n", "text/plain"},
      {"binary", "\x01\x02\x03hello"s, "application/octet-stream"},
      {"escape and form feed are text", "\x1B[0m\x0C"s, "text/plain"},
      {"only the first 512 bytes count", textThenBinary, "text/plain"},
      {"empty", "", "text/plain"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffMime(c.head), c.want);
    // Every cut of the content is read within its bounds (each in a heap block of its exact size,
    // so that the sanitizer run sees a read past the end) and still gets a type.
    for (size_t n = 0; n < c.head.size() && n <= kMimeSniffLen; n++) {
      const std::vector<char> cut(c.head.begin(), c.head.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(sniffMime(std::string_view(cut.data(), cut.size())).empty());
    }
  }
  // One byte earlier, the binary byte counts.
  textThenBinary[kMimeSniffLen - 1] = '\0';
  EXPECT_EQ(sniffMime(textThenBinary), "application/octet-stream");
}

TEST(MimeTypes, SystemFilesOnlyAddWhatTheBuiltInListLacks) {
  MimeTypes t;
  t.AddFile(
      "# a comment line\n"
      "text/x-custom   foo BAR # bar is listed, baz is not baz\n"
      "image/x-other   jpg\n"
      "application/first dup\n"
      "application/second dup\n"
      "application/alone\n");
  t.AddFile("application/later-file foo\n");
  EXPECT_EQ(t.TypeOf(".foo"), "text/x-custom");
  EXPECT_EQ(t.TypeOf(".bar"), "text/x-custom");
  EXPECT_EQ(t.TypeOf(".baz"), "");
  EXPECT_EQ(t.TypeOf(".jpg"), "image/jpeg");
  EXPECT_EQ(t.TypeOf(".dup"), "application/first");
  EXPECT_EQ(t.TypeOf(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(detectMime("Report.Bar", "x", t), "text/x-custom");
  EXPECT_EQ(detectMime("photo.jpg", "x", t), "image/jpeg");

  // Whatever this machine's files say, the built-in types hold.
  EXPECT_EQ(MimeTypes::System().TypeOf(".ogg"), "audio/ogg");
  EXPECT_EQ(MimeTypes::System().TypeOf(".js"), "text/javascript; charset=utf-8");
}

TEST(MediaClass, ByTypePrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/jpeg", "image"},         {"image/webp", "image"},
      {"video/mp4", "video"},          {"audio/ogg", "audio"},
      {"audio/mpeg", "audio"},         {"application/ogg", "document"},
      {"application/pdf", "document"}, {"text/plain", "document"},
      {"imagefoo", "document"},        {"", "document"},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(mediaClass(mime), want) << mime;
}

}  // namespace
}  // namespace dovrel::plugins::whatsapp::sidecar
