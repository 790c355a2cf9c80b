// Mime types of files to send: the extension table and the content sniffing of the WHATWG MIME
// Sniffing standard for a resource that comes without a type.
#include "dovrel/plugins/whatsapp/sidecar/mime.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace dovrel::plugins::whatsapp::sidecar {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The essence of a type as written: everything before the first ";", blanks trimmed.
std::string essence(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && isBlank(type.front())) type.remove_prefix(1);
  while (!type.empty() && isBlank(type.back())) type.remove_suffix(1);
  return std::string(type);
}

// clang-format off
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {".3gp", "video/3gpp"},
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".amr", "audio/amr"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".vcf", "text/vcard"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};
// clang-format on

// The admin's file first, then the copies web servers install.
constexpr const char* kSystemFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// --- Content sniffing ---

using Bytes = std::string_view;

uint8_t at(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

bool isWhitespaceByte(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// One row of a pattern table. An empty mask means all 0xFF. With `tagTerminated`, the byte after
// the pattern must be a blank or ">" (so "<b" matches "<b>" but not "<body" or "<bogus").
struct Pattern {
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace = false;
  bool tagTerminated = false;
  const char* type;
};

bool matches(Bytes input, const Pattern& p) {
  if (input.size() < p.pattern.size()) return false;
  size_t s = 0;
  if (p.skipWhitespace) {
    while (s < input.size() && isWhitespaceByte(at(input, s))) s++;
  }
  for (size_t i = 0; i < p.pattern.size(); i++, s++) {
    if (s >= input.size()) return false;
    const uint8_t mask = p.mask.empty() ? 0xFF : static_cast<uint8_t>(p.mask[i]);
    if ((at(input, s) & mask) != static_cast<uint8_t>(p.pattern[i])) return false;
  }
  if (p.tagTerminated) return s < input.size() && (at(input, s) == 0x20 || at(input, s) == 0x3E);
  return true;
}

const char* firstMatch(Bytes input, std::initializer_list<Pattern> table) {
  for (const auto& p : table) {
    if (matches(input, p)) return p.type;
  }
  return nullptr;
}

using namespace std::string_view_literals;

// Letters masked with 0xDF compare without regard to case; the patterns hold them upper-cased.
constexpr std::string_view kMaskDocType = "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv;
constexpr std::string_view kMaskTag1 = "\xFF\xDF"sv;
constexpr std::string_view kMaskTag2 = "\xFF\xDF\xDF"sv;
constexpr std::string_view kMaskTag3 = "\xFF\xDF\xDF\xDF"sv;
constexpr std::string_view kMaskTag4 = "\xFF\xDF\xDF\xDF\xDF"sv;
constexpr std::string_view kMaskTag5 = "\xFF\xDF\xDF\xDF\xDF\xDF"sv;
constexpr std::string_view kMaskTag6 = "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv;

// Pattern tables read best one row per line.
// clang-format off
const char* sniffMarkup(Bytes b) {
  return firstMatch(b, {
      {"<!DOCTYPE HTML"sv, kMaskDocType, true, true, "text/html"},
      {"<HTML"sv, kMaskTag4, true, true, "text/html"},
      {"<HEAD"sv, kMaskTag4, true, true, "text/html"},
      {"<SCRIPT"sv, kMaskTag6, true, true, "text/html"},
      {"<IFRAME"sv, kMaskTag6, true, true, "text/html"},
      {"<H1"sv, "\xFF\xDF\xFF"sv, true, true, "text/html"},
      {"<DIV"sv, kMaskTag3, true, true, "text/html"},
      {"<FONT"sv, kMaskTag4, true, true, "text/html"},
      {"<TABLE"sv, kMaskTag5, true, true, "text/html"},
      {"<A"sv, kMaskTag1, true, true, "text/html"},
      {"<STYLE"sv, kMaskTag5, true, true, "text/html"},
      {"<TITLE"sv, kMaskTag5, true, true, "text/html"},
      {"<B"sv, kMaskTag1, true, true, "text/html"},
      {"<BODY"sv, kMaskTag4, true, true, "text/html"},
      {"<BR"sv, kMaskTag2, true, true, "text/html"},
      {"<P"sv, kMaskTag1, true, true, "text/html"},
      {"<!--"sv, {}, true, true, "text/html"},
      {"<?xml"sv, {}, true, false, "text/xml"},
      {"%PDF-"sv, {}, false, false, "application/pdf"},
  });
}

const char* sniffTextMarkers(Bytes b) {
  return firstMatch(b, {
      {"%!PS-Adobe-"sv, {}, false, false, "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, false, "text/plain"},
  });
}

constexpr std::string_view kMaskRIFF = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
constexpr std::string_view kMaskWebP = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;

const char* sniffImage(Bytes b) {
  return firstMatch(b, {
      {"\x00\x00\x01\x00"sv, {}, false, false, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, {}, false, false, "image/x-icon"},
      {"BM"sv, {}, false, false, "image/bmp"},
      {"GIF87a"sv, {}, false, false, "image/gif"},
      {"GIF89a"sv, {}, false, false, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, kMaskWebP, false, false, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, {}, false, false, "image/png"},
      {"\xFF\xD8\xFF"sv, {}, false, false, "image/jpeg"},
  });
}

uint32_t bigEndian32(Bytes b, size_t i) {
  return uint32_t(at(b, i)) << 24 | uint32_t(at(b, i + 1)) << 16 | uint32_t(at(b, i + 2)) << 8 | at(b, i + 3);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, major or compatible.
bool isMP4(Bytes b) {
  if (b.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(b, 0);
  if (b.size() < boxSize || boxSize % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the major brand and the minor version, four bytes each.
  for (size_t i = 16; i < boxSize; i += 4) {
    if (b.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer at b[i].
size_t vintLength(Bytes b, size_t i) {
  uint8_t mask = 0x80;
  size_t n = 1;
  while (n < 8 && (at(b, i) & mask) == 0) {
    mask >>= 1;
    n++;
  }
  return n;
}

// pattern at b[offset], after any number of 0x00 bytes.
bool paddedMatch(Bytes b, size_t offset, std::string_view pattern) {
  while (offset < b.size() && at(b, offset) == 0) offset++;
  return b.substr(offset, pattern.size()) == pattern;
}

// An EBML document whose DocType element (0x42 0x82), within the first 38 bytes, says "webm".
bool isWebM(Bytes b) {
  if (b.size() < 4 || b.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t i = 4; i < b.size() && i < 38; i++) {
    if (i + 1 < b.size() && at(b, i) == 0x42 && at(b, i + 1) == 0x82) {
      i += 2;
      if (i >= b.size()) break;
      i += vintLength(b, i);
      // A marker that ends with the data still counts, as it does in browsers.
      if (i + 4 > b.size()) break;
      if (paddedMatch(b, i, "webm")) return true;
    }
  }
  return false;
}

// An MPEG-1 Layer III frame header at b[s]. The standard's text of this check is garbled (its sync
// test joins the two halves with "and", and its layer test subtracts the whole byte); this is what
// it means: eleven sync bits, Layer III, a usable bit rate and sample rate.
bool mp3Header(Bytes b, size_t s) {
  if (s + 4 > b.size()) return false;
  if (at(b, s) != 0xFF || (at(b, s + 1) & 0xE0) != 0xE0) return false;
  const int layer = (at(b, s + 1) & 0x06) >> 1;
  if (layer != 1) return false;
  if (((at(b, s + 2) & 0xF0) >> 4) == 15) return false;
  if (((at(b, s + 2) & 0x0C) >> 2) == 3) return false;
  return true;
}

// The length of the frame whose header is at b[s], or 0 for a free-format one.
size_t mp3FrameSize(Bytes b, size_t s) {
  static constexpr std::array<uint32_t, 16> kMP3Rates = {0,      32000,  40000,  48000,  56000,  64000,
                                                         80000,  96000,  112000, 128000, 160000, 192000,
                                                         224000, 256000, 320000, 0};
  static constexpr std::array<uint32_t, 16> kMP25Rates = {0,     8000,  16000, 24000,  32000,  40000,
                                                          48000, 56000, 64000, 80000,  96000,  112000,
                                                          128000, 144000, 160000, 0};
  static constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  const int version = (at(b, s + 1) & 0x18) >> 3;
  const int rateIndex = (at(b, s + 2) & 0xF0) >> 4;
  const uint32_t bitRate = (version & 0x01) != 0 ? kMP3Rates[rateIndex] : kMP25Rates[rateIndex];
  const uint32_t freq = kSampleRates[(at(b, s + 2) & 0x0C) >> 2];
  const bool pad = (at(b, s + 2) & 0x02) != 0;
  const uint32_t scale = version == 1 ? 72 : 144;
  return bitRate * scale / freq + (pad ? 1 : 0);
}

// An MP3 stream without an ID3 tag: a frame header, and another right where that frame ends.
bool isMP3WithoutID3(Bytes b) {
  if (!mp3Header(b, 0)) return false;
  const size_t size = mp3FrameSize(b, 0);
  if (size < 4 || size > b.size()) return false;
  return mp3Header(b, size);
}

const char* sniffAudioVideo(Bytes b) {
  if (const char* t = firstMatch(b, {
          {"FORM\x00\x00\x00\x00" "AIFF"sv, kMaskRIFF, false, false, "audio/aiff"},
          {"ID3"sv, {}, false, false, "audio/mpeg"},
          {"OggS\x00"sv, {}, false, false, "application/ogg"},
          {"MThd\x00\x00\x00\x06"sv, {}, false, false, "audio/midi"},
          {"RIFF\x00\x00\x00\x00" "AVI "sv, kMaskRIFF, false, false, "video/avi"},
          {"RIFF\x00\x00\x00\x00" "WAVE"sv, kMaskRIFF, false, false, "audio/wave"},
      })) {
    return t;
  }
  if (isMP4(b)) return "video/mp4";
  if (isWebM(b)) return "video/webm";
  if (isMP3WithoutID3(b)) return "audio/mpeg";
  return nullptr;
}

// RAR archives begin with "Rar!" (the standard's table has a blank for the "!", which no RAR file
// carries); both the 1.5 and the 5.0 signature count.
const char* sniffArchive(Bytes b) {
  return firstMatch(b, {
      {"\x1F\x8B\x08"sv, {}, false, false, "application/x-gzip"},
      {"PK\x03\x04"sv, {}, false, false, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, {}, false, false, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, {}, false, false, "application/x-rar-compressed"},
  });
}

// clang-format on

bool isBinaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

MimeTypes::MimeTypes() {
  for (const auto& [ext, type] : kBuiltIn) types_.emplace(ext, type);
}

void MimeTypes::AddFile(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type[0] == '#') continue;
    std::string ext;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      std::string key(1, '.');
      key += lower(ext);
      types_.emplace(std::move(key), type);  // keeps an entry already there
    }
  }
}

std::string MimeTypes::TypeOf(std::string_view ext) const {
  auto it = types_.find(ext);
  return it == types_.end() ? std::string() : it->second;
}

const MimeTypes& MimeTypes::System() {
  static const MimeTypes table = [] {
    MimeTypes t;
    for (const char* path : kSystemFiles) {
      std::ifstream f(path);
      if (!f) continue;
      std::ostringstream text;
      text << f.rdbuf();
      t.AddFile(text.str());
    }
    return t;
  }();
  return table;
}

std::string detectMime(std::string_view path, std::string_view head, const MimeTypes& types) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string type = types.TypeOf(lower(name.substr(dot)));
    if (!type.empty()) return essence(type);
  }
  return essence(sniffMime(head));
}

std::string sniffMime(std::string_view head) {
  const Bytes b = head.substr(0, kMimeSniffLen);
  for (auto* sniff : {sniffMarkup, sniffTextMarkers, sniffImage, sniffAudioVideo, sniffArchive}) {
    if (const char* t = sniff(b)) return t;
  }
  for (char c : b) {
    if (isBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

std::string mediaClass(std::string_view mime) {
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("video/")) return "video";
  if (mime.starts_with("audio/")) return "audio";
  return "document";
}

}  // namespace dovrel::plugins::whatsapp::sidecar
