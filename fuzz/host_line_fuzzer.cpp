// Feeds the host's input through the line reader and the method dispatch, to a manager on a fake
// session (a paired device whose client answers at once), and holds every line to the host
// contract: whatever a line holds, the sidecar writes valid JSON lines only, and exactly one reply
// carrying the line's id when the line is a request with a non-zero integer id, none otherwise.
//
// Each input gets a fresh manager and archive, so that a finding reproduces from its input alone;
// an input of several lines runs them in order on one manager (a "send" and then a "reply" to it).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/fakesession.hpp"
#include "dovrel/plugins/whatsapp/sidecar/json.hpp"
#include "dovrel/plugins/whatsapp/sidecar/protocol.hpp"

namespace {

namespace sc = dovrel::plugins::whatsapp::sidecar;

[[noreturn]] void Fail(const char* why, std::string_view line, std::string_view written) {
  std::fprintf(stderr, "host line fuzzer: %s\nline: %.*s\nwritten: %.*s\n", why,
               static_cast<int>(line.size()), line.data(), static_cast<int>(written.size()), written.data());
  std::abort();
}

bool IsKey(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// What the host contract promises for one line, read off the line with a JSON reader of its own:
// a reply with this id, no reply, or nothing known (nesting beyond what any reader must take).
struct Expectation {
  enum class Kind { kReply, kNone, kUnknown };
  Kind kind = Kind::kNone;
  int64_t id = 0;
};

// Follows the members of the top-level object: "id" (in any letter case; the last wins, null
// leaves it as it was) must be an integer, "method" a string or null; any other type makes the
// line no request.
class RequestShape : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool isObject = false;
  bool wrongType = false;
  std::optional<int64_t> id;
  size_t maxDepth = 0;

  bool null() override { return Value(Type::kNull); }
  bool boolean(bool) override { return Value(Type::kOther); }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return Value(Type::kInteger);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(Type::kOther);
    integer_ = static_cast<int64_t>(v);
    return Value(Type::kInteger);
  }
  bool number_float(number_float_t, const string_t&) override { return Value(Type::kOther); }
  bool string(string_t&) override { return Value(Type::kString); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject = true;
    Value(Type::kOther);
    maxDepth = std::max(maxDepth, ++depth_);
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(Type::kOther);
    maxDepth = std::max(maxDepth, ++depth_);
    return true;
  }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Type { kNull, kInteger, kString, kOther };
  bool Value(Type t) {
    if (depth_ != 1) return true;
    if (IsKey(key_, "id")) {
      if (t == Type::kInteger) {
        id = integer_;
      } else if (t != Type::kNull) {
        wrongType = true;
      }
    } else if (IsKey(key_, "method")) {
      if (t != Type::kString && t != Type::kNull) wrongType = true;
    }
    return true;
  }
  size_t depth_ = 0;
  std::string key_;
  int64_t integer_ = 0;
};

Expectation Expect(std::string_view line) {
  // Bytes that are not UTF-8 count as U+FFFD; a byte order mark is not JSON.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return {};
  const std::string text = sc::json::ToValidUTF8(line);
  RequestShape shape;
  if (!nlohmann::json::sax_parse(text, &shape, nlohmann::json::input_format_t::json, true)) return {};
  if (shape.maxDepth > 1000) return {Expectation::Kind::kUnknown};
  if (!shape.isObject || shape.wrongType || !shape.id || *shape.id == 0) return {};
  return {Expectation::Kind::kReply, *shape.id};
}

// Checks what the dispatch wrote for one line.
void CheckWritten(std::string_view line, std::string_view written) {
  const Expectation want = Expect(line);
  size_t replies = 0;
  std::optional<int64_t> repliedTo;
  for (std::string_view rest = written; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) Fail("a line without its newline", line, written);
    const std::string_view out = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // The library is strict about UTF-8 and JSON syntax; the host's reader is no less.
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) Fail("a line that is not a JSON object", line, written);
    if (!j.contains("jsonrpc") || j["jsonrpc"] != "2.0") Fail("a line without jsonrpc 2.0", line, written);
    if (j.contains("method")) continue;  // a notification
    replies++;
    if (!j.contains("id") || !j["id"].is_number_integer())
      Fail("a reply without an integer id", line, written);
    if (j.contains("result") == j.contains("error"))
      Fail("a reply with neither or both of result and error", line, written);
    if (j.contains("error") &&
        !(j["error"].is_object() && j["error"].contains("message") && j["error"]["message"].is_string())) {
      Fail("an error without its message", line, written);
    }
    repliedTo = j["id"].get<int64_t>();
  }
  switch (want.kind) {
    case Expectation::Kind::kReply:
      if (replies != 1 || repliedTo != want.id)
        Fail("a request did not get exactly one reply with its id", line, written);
      break;
    case Expectation::Kind::kNone:
      if (replies != 0) Fail("a line that is no request got a reply", line, written);
      break;
    case Expectation::Kind::kUnknown:
      if (replies > 1) Fail("more than one reply to a line", line, written);
      break;
  }
}

// An anonymous in-memory file.
int MemFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return fd;
}

std::string Drain(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  std::string out(static_cast<size_t>(end), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return out;
}

// The state directory (in memory where the system offers it, as every input opens a database
// there), removed when the process exits; and the host's two ends.
struct Rig {
  std::string dir;
  int in = MemFile("host-input");
  int out = MemFile("host-output");
  Rig() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "host-line-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  static Rig& Get() {
    static Rig* const rig = [] {
      auto* r = new Rig;  // lives as long as the process
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(Get().dir, ec);
      });
      return r;
    }();
    return *rig;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = Rig::Get();
  sc::testing::FakeWorld world;
  world.has_id = true;
  world.own_address = "5511888880000@s.whatsapp.net";
  world.push_name = "Me";
  world.connected = world.logged_in = true;
  auto made = sc::Manager::New(rig.dir, nullptr, sc::testing::FakeOptions(&world));
  if (!made.ok()) {
    std::fprintf(stderr, "host line fuzzer: %s\n", made.error().Message().c_str());
    std::abort();
  }
  std::unique_ptr<sc::Manager> mgr = std::move(*made);
  sc::Output out(rig.out);

  if (::ftruncate(rig.in, 0) != 0 || ::pwrite(rig.in, data, size, 0) != static_cast<ssize_t>(size) ||
      ::lseek(rig.in, 0, SEEK_SET) != 0) {
    std::abort();
  }
  sc::readLines(rig.in, [&](std::string_view line) {
    sc::handleLine(*mgr, out, line);
    CheckWritten(line, Drain(rig.out));
  });

  (void)mgr->Close();
  mgr.reset();
  for (const char* f : {"whatsapp.db", "whatsapp.db-wal", "whatsapp.db-shm"}) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(rig.dir) / f, ec);
  }
  return 0;
}
