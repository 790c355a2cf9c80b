#include "orvane/types/jid_sql.hpp"

#include <gtest/gtest.h>

namespace orvane::types {
namespace {

TEST(JIDTest, ColumnForm) {
  EXPECT_EQ(ToValue(JID{}), sqldb::Value{});
  EXPECT_EQ(ToValue(NewJID("123", "")), sqldb::Value{});
  EXPECT_EQ(ToValue(NewADJID("1", 0, 2)), sqldb::Value{std::string("1:2@s.whatsapp.net")});

  JID target = NewJID("keep", "me");
  EXPECT_FALSE(ScanJID(sqldb::Value{}, &target));
  EXPECT_EQ(target, NewJID("keep", "me"));
  EXPECT_FALSE(ScanJID(sqldb::Value{std::string("9@g.us")}, &target));
  EXPECT_EQ(target, NewJID("9", "g.us"));
  EXPECT_FALSE(ScanJID(sqldb::Value{sqldb::Blob{"8@lid"}}, &target));
  EXPECT_EQ(target, NewJID("8", "lid"));
  EXPECT_EQ(ScanJID(sqldb::Value{std::string("1:2:3@x")}, &target).Message(),
            "unexpected number of colons in JID");
  EXPECT_EQ(target, NewJID("8", "lid"));
  EXPECT_EQ(ScanJID(sqldb::Value{int64_t{5}}, &target).Message(),
            "unsupported type int64 for scanning JID");
  EXPECT_EQ(ScanJID(sqldb::Value{1.5}, &target).Message(),
            "unsupported type float64 for scanning JID");
}

}  // namespace
}  // namespace orvane::types
