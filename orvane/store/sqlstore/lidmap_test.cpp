#include "orvane/store/sqlstore/lidmap.hpp"

#include <gtest/gtest.h>

#include "orvane/store/sqlstore/testutil.hpp"

namespace orvane::store::sqlstore {
namespace {

using types::JID;

const base::Context kCtx;

JID J(const std::string& s) { return *types::ParseJID(s); }

class LIDMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = testing::OpenContainer(dir.File("a.db"));
    m = c->LIDMap;
  }
  void InsertBehindTheCache(const std::string& lid, const std::string& pn) {
    ASSERT_TRUE(c->DB().Exec(kCtx, "INSERT INTO orvane_lid_map (lid, pn) VALUES ($1, $2)", lid, pn).ok());
  }
  std::map<std::string, std::string> Rows() {
    std::map<std::string, std::string> out;
    auto rows = c->DB().Query(kCtx, "SELECT lid, pn FROM orvane_lid_map");
    for (const auto& r : *rows) out[r.Text(0)] = r.Text(1);
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<CachedLIDMap> m;
};

TEST_F(LIDMapTest, LookupsKeepTheDeviceAndCheckTheServer) {
  ASSERT_FALSE(m->PutLIDMapping(kCtx, J("77@lid"), J("1@s.whatsapp.net")));
  auto lid = m->GetLIDForPN(kCtx, J("1:4@s.whatsapp.net"));
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(lid->String(), "77:4@lid");
  auto pn = m->GetPNForLID(kCtx, J("77:2@lid"));
  EXPECT_EQ(pn->String(), "1:2@s.whatsapp.net");

  EXPECT_EQ(m->GetLIDForPN(kCtx, J("77@lid")).error().Message(), "invalid GetLIDForPN call with non-PN JID 77@lid");
  EXPECT_EQ(m->GetPNForLID(kCtx, J("1@s.whatsapp.net")).error().Message(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  EXPECT_EQ(m->PutLIDMapping(kCtx, J("1@s.whatsapp.net"), J("77@lid")).Message(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/77@lid");
}

TEST_F(LIDMapTest, AnswersComeFromMemoryAfterTheFirstQuery) {
  // Negative answers too: a row added behind the cache's back is not seen.
  EXPECT_TRUE(m->GetLIDForPN(kCtx, J("2@s.whatsapp.net"))->IsEmpty());
  InsertBehindTheCache("88", "2");
  EXPECT_TRUE(m->GetLIDForPN(kCtx, J("2@s.whatsapp.net"))->IsEmpty());
  // The other direction was never asked, so it reads the row, and caches both directions.
  EXPECT_EQ(m->GetPNForLID(kCtx, J("88@lid"))->String(), "2@s.whatsapp.net");
  ASSERT_TRUE(c->DB().Exec(kCtx, "DELETE FROM orvane_lid_map").ok());
  EXPECT_EQ(m->GetPNForLID(kCtx, J("88@lid"))->String(), "2@s.whatsapp.net");
}

TEST_F(LIDMapTest, MovingAPhoneNumberToANewLID) {
  ASSERT_FALSE(m->PutLIDMapping(kCtx, J("10@lid"), J("5@s.whatsapp.net")));
  EXPECT_EQ(m->GetPNForLID(kCtx, J("10@lid"))->String(), "5@s.whatsapp.net");
  ASSERT_FALSE(m->PutLIDMapping(kCtx, J("11@lid"), J("5@s.whatsapp.net")));
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"11", "5"}}));
  EXPECT_EQ(m->GetLIDForPN(kCtx, J("5@s.whatsapp.net"))->String(), "11@lid");
  EXPECT_TRUE(m->GetPNForLID(kCtx, J("10@lid"))->IsEmpty());

  // And a LID to a new phone number.
  ASSERT_FALSE(m->PutLIDMapping(kCtx, J("11@lid"), J("6@s.whatsapp.net")));
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"11", "6"}}));
  EXPECT_TRUE(m->GetLIDForPN(kCtx, J("5@s.whatsapp.net"))->IsEmpty());
  EXPECT_EQ(m->GetPNForLID(kCtx, J("11@lid"))->String(), "6@s.whatsapp.net");
}

TEST_F(LIDMapTest, MovingAPhoneNumberDropsAStaleReverseEntryLearntByLookup) {
  InsertBehindTheCache("20", "7");
  // Only the LID direction is cached here.
  EXPECT_EQ(m->GetPNForLID(kCtx, J("20@lid"))->String(), "7@s.whatsapp.net");
  ASSERT_FALSE(m->PutLIDMapping(kCtx, J("21@lid"), J("7@s.whatsapp.net")));
  EXPECT_TRUE(m->GetPNForLID(kCtx, J("20@lid"))->IsEmpty());
}

TEST_F(LIDMapTest, ManyMappings) {
  ASSERT_FALSE(m->PutManyLIDMappings(kCtx, {{J("31@lid"), J("3@s.whatsapp.net")},
                                            {J("3@s.whatsapp.net"), J("31@lid")},  // invalid, ignored
                                            {J("32@lid"), J("4@s.whatsapp.net")},
                                            {J("32@lid"), J("4@s.whatsapp.net")}}));
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"31", "3"}, {"32", "4"}}));

  // Only invalid or already known pairs: nothing is written (the table is gone, so any write
  // would fail).
  ASSERT_TRUE(c->DB().Exec(kCtx, "ALTER TABLE orvane_lid_map RENAME TO gone").ok());
  EXPECT_FALSE(m->PutManyLIDMappings(kCtx, {{J("31@lid"), J("3@s.whatsapp.net")}, {J("x@g.us"), J("y@g.us")}}));
  EXPECT_FALSE(m->PutLIDMapping(kCtx, J("32@lid"), J("4@s.whatsapp.net")));
  EXPECT_FALSE(m->PutManyLIDMappings(kCtx, {}));
}

TEST_F(LIDMapTest, GetManyLIDsForPNs) {
  ASSERT_FALSE(m->PutLIDMapping(kCtx, J("41@lid"), J("1@s.whatsapp.net")));
  InsertBehindTheCache("42", "2");
  auto got = m->GetManyLIDsForPNs(kCtx, {J("1:3@s.whatsapp.net"), J("2@s.whatsapp.net"), J("2:9@s.whatsapp.net"),
                                         J("3@s.whatsapp.net"), J("42@lid")});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::unordered_map<JID, JID>{{J("1:3@s.whatsapp.net"), J("41:3@lid")},
                                                {J("2@s.whatsapp.net"), J("42@lid")},
                                                {J("2:9@s.whatsapp.net"), J("42:9@lid")}}));
  EXPECT_TRUE(m->GetManyLIDsForPNs(kCtx, {})->empty());
  // What the batch found is cached in both directions.
  ASSERT_TRUE(c->DB().Exec(kCtx, "DELETE FROM orvane_lid_map").ok());
  EXPECT_EQ(m->GetPNForLID(kCtx, J("42@lid"))->String(), "2@s.whatsapp.net");
}

// The cache mirrors committed rows only: a write inside a transaction that rolls back leaves
// it as it was, and one that commits reaches it at commit.
TEST_F(LIDMapTest, CacheFollowsTheCallersTransaction) {
  const Error boom = base::NewError("boom");
  Error err = c->DB().Transaction(kCtx, [&](const base::Context& tx) -> Error {
    ORV_CHECK(m->PutLIDMapping(tx, J("51@lid"), J("5@s.whatsapp.net")));
    EXPECT_EQ(m->GetLIDForPN(tx, J("5@s.whatsapp.net"))->String(), "51@lid");
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_TRUE(m->GetLIDForPN(kCtx, J("5@s.whatsapp.net"))->IsEmpty());
  EXPECT_TRUE(m->GetPNForLID(kCtx, J("51@lid"))->IsEmpty());

  ASSERT_FALSE(c->DB().Transaction(kCtx, [&](const base::Context& tx) -> Error {
    return m->PutManyLIDMappings(tx, {{J("52@lid"), J("5@s.whatsapp.net")}});
  }));
  EXPECT_EQ(m->GetLIDForPN(kCtx, J("5@s.whatsapp.net"))->String(), "52@lid");
}

}  // namespace
}  // namespace orvane::store::sqlstore
