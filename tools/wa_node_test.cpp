#include "tools/wa_node.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "orvane/binary/node.hpp"

namespace orvane::tools {
namespace {

TEST(WaNodeTest, Runs) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"decode without flag byte", {"decode"}, "f8 04 19 08 fc 01 61 03\n", 0,
       "<iq id=\"a\">s.whatsapp.net</iq>\n", ""},
      {"decode with flag byte", {"decode"}, "00f804190 8fc016103", 0,
       "<iq id=\"a\">s.whatsapp.net</iq>\n", ""},
      {"decode compressed frame", {"decode"}, "02 789cfbc118060003430150", 0,
       "<ping/>\n", ""},
      {"decode indents children", {"decode"}, "f80219f80 2f80156f80156", 0,
       "<iq>\n  <ping/>\n  <ping/>\n</iq>\n", ""},
      {"decode leftover bytes prints the node", {"decode"}, "f8011919", 1, "<iq/>\n",
       "wa-node: failed to decode node: 1 leftover bytes after decoding\n"},
      {"decode bad node", {"decode"}, "f800", 1, "", "wa-node: failed to decode node: invalid node\n"},
      {"decode truncated", {"decode"}, "f80219fc05", 1, "", "wa-node: failed to decode node: EOF\n"},
      {"decode bad hex", {"decode"}, "f8zz", 1, "", "wa-node: invalid hex character \"z\" at offset 2\n"},
      {"decode odd hex", {"decode"}, "f80", 1, "", "wa-node: odd number of hex digits\n"},
      {"decode nothing", {"decode"}, "  \n", 1, "", "wa-node: no input\n"},
      {"decode bad zlib", {"decode"}, "020000", 1, "",
       "wa-node: failed to unpack frame: failed to create zlib reader: zlib: invalid header\n"},
      {"encode", {"encode"},
       R"({"Tag":"iq","Attrs":{"id":"a","to":"s.whatsapp.net"},"Content":[{"Tag":"ping"}]})", 0,
       "f80619" "08fc0161" "11fa0003" "f801f80156\n", ""},
      {"encode base64 content", {"encode"}, R"({"Tag":"enc","Content":"AQI="})", 0,
       "f8021dfc020102\n", ""},
      {"encode bad JSON", {"encode"}, "{", 1, "", "wa-node: failed to read node: invalid JSON\n"},
      {"encode bad content", {"encode"}, R"({"Tag":"iq","Content":1})", 1, "",
       "wa-node: failed to read node: node content must be an array of nodes or a base64 string\n"},
      {"no command", {}, "", 2, "", "usage"},
      {"unknown command", {"frob"}, "", 2, "", "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.in);
    std::ostringstream out, err;
    EXPECT_EQ(RunWaNode(c.args, in, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    if (c.err == "usage") {
      EXPECT_EQ(err.str().rfind("usage: wa-node decode", 0), 0u) << err.str();
    } else {
      EXPECT_EQ(err.str(), c.err);
    }
    binary::IndentXML = false;
  }
}

}  // namespace
}  // namespace orvane::tools
