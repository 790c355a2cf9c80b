// Store operations from several threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "orvane/store/sqlstore/sqlstore.hpp"
#include "orvane/store/sqlstore/testutil.hpp"
#include "orvane/util/base/tasks.hpp"

namespace orvane::store::sqlstore {
namespace {

using types::JID;

const base::Context kCtx;
constexpr int kThreads = 4;

JID J(const std::string& s) { return *types::ParseJID(s); }

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = testing::OpenContainer(dir.File("a.db"));
    dev = testing::PairedDevice(*c, "1000@s.whatsapp.net");
  }
  testing::TempDir dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<store::Device> dev;
};

TEST_F(ConcurrencyTest, PreKeyNumbersAreNeverGivenTwice) {
  std::mutex mu;
  std::multiset<uint32_t> uploaded;
  std::atomic<int> failures{0};
  {
    base::TaskGroup tasks;
    for (int t = 0; t < kThreads; t++) {
      tasks.Go("prekeys", [&] {
        for (int i = 0; i < 10; i++) {
          auto one = dev->PreKeys.Load()->GenOnePreKey(kCtx);
          if (!one.ok()) {
            failures++;
            continue;
          }
          std::lock_guard<std::mutex> g(mu);
          uploaded.insert(one->KeyID);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(uploaded.size(), static_cast<size_t>(kThreads * 10));
  EXPECT_EQ(std::set<uint32_t>(uploaded.begin(), uploaded.end()).size(), uploaded.size());
  EXPECT_EQ(*dev->PreKeys.Load()->UploadedPreKeyCount(kCtx), kThreads * 10);
}

TEST_F(ConcurrencyTest, MixedStoreOperations) {
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures++;
  };
  {
    base::TaskGroup tasks;
    for (int t = 0; t < kThreads; t++) {
      tasks.Go("store", [&, t] {
        auto sessions = dev->Sessions.Load();
        auto contacts = dev->Contacts.Load();
        auto lids = dev->LIDs.Load();
        auto buffer = dev->EventBuffer.Load();
        for (int i = 0; i < 20; i++) {
          const std::string addr = fmt::format("{}:{}", 100 + t, i);
          check(!sessions->PutSession(kCtx, addr, "s" + std::to_string(i)));
          auto got = sessions->GetSession(kCtx, addr);
          check(got.ok() && *got == "s" + std::to_string(i));
          const JID user = J(fmt::format("{}@s.whatsapp.net", 500 + i));
          auto r = contacts->PutPushName(kCtx, user, fmt::format("name{}-{}", t, i));
          check(r.ok());
          check(contacts->GetContact(kCtx, user).ok());
          const JID pn = J(fmt::format("{}@s.whatsapp.net", 700 + i));
          const JID lid = J(fmt::format("{}@lid", 900 + i));
          check(!lids->PutLIDMapping(kCtx, lid, pn));
          auto l = lids->GetLIDForPN(kCtx, pn);
          check(l.ok() && *l == lid);
          auto p = lids->GetPNForLID(kCtx, lid);
          check(p.ok() && *p == pn);
          check(!buffer->DoDecryptionTxn(kCtx, [&](const base::Context& tx) -> Error {
            ORV_CHECK(sessions->PutSession(tx, addr, "advanced"));
            return buffer->PutBufferedEvent(tx, fmt::format("{:032}", t * 100 + i), "p",
                                            std::chrono::system_clock::now());
          }));
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto all = dev->Sessions.Load()->GetManySessions(kCtx, {"100:0", "103:19"});
  EXPECT_EQ(all->at("100:0"), "advanced");
  EXPECT_EQ(all->at("103:19"), "advanced");
  auto contacts = dev->Contacts.Load()->GetAllContacts(kCtx);
  EXPECT_EQ(contacts->size(), 20u);
}

// Readers of the device's fields while pairing, login and deletion write them.
TEST_F(ConcurrencyTest, DeviceFieldsAreSafeToReadWhileWritten) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  {
    base::TaskGroup tasks;
    for (int t = 0; t < 2; t++) {
      tasks.Go("reader", [&] {
        while (!stop.load()) {
          (void)dev->GetJID().String();
          (void)dev->PushName.Load();
          (void)dev->LID.Load();
          (void)dev->Account.Load();
          (void)dev->AdvSecretKey.Load();
          if (auto s = dev->Sessions.Load()) (void)s->HasSession(kCtx, "1:0");
          reads++;
        }
      });
    }
    tasks.Go("writer", [&] {
      for (int i = 0; i < 50; i++) {
        dev->PushName.Store("name " + std::to_string(i));
        dev->LID.Store(J(fmt::format("{}@lid", i)));
        dev->AdvSecretKey.Store(std::string(32, static_cast<char>(i)));
        (void)dev->Save(kCtx);
      }
      (void)dev->Delete(kCtx);
      stop.store(true);
    });
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(dev->Deleted.Load());
}

// A save racing a delete never brings the deleted row back.
TEST_F(ConcurrencyTest, SaveNeverResurrectsADeletedDevice) {
  std::atomic<int> deletedErrors{0};
  {
    base::TaskGroup tasks;
    for (int t = 0; t < 2; t++) {
      tasks.Go("saver", [&] {
        for (int i = 0; i < 30; i++) {
          Error err = dev->Save(kCtx);
          if (err == store::ErrDeviceDeleted) deletedErrors++;
        }
      });
    }
    tasks.Go("deleter", [&] { EXPECT_FALSE(dev->Delete(kCtx)); });
  }
  auto rows = c->DB().QueryRow(kCtx, "SELECT COUNT(*) FROM orvane_device");
  EXPECT_EQ((*rows)->Int(0), 0);
  EXPECT_TRUE(dev->Deleted.Load());
}

}  // namespace
}  // namespace orvane::store::sqlstore
