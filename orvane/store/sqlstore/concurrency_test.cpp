// Store operations from several threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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

// Holds the first statement containing the armed text, on the thread that ran it, until released:
// a query that is slow or stuck, at a moment the test chooses.
class StatementGate {
 public:
  void Arm(std::string needle) {
    std::lock_guard<std::mutex> g(mu_);
    needle_ = std::move(needle);
  }
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view sql) { OnStatement(sql); };
  }
  // Waits until a statement is held.
  void WaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  // Whether the held statement is still held: not released, and not let go by the safety bound.
  bool Holding() {
    std::lock_guard<std::mutex> g(mu_);
    return held_ && !released_ && !gaveUp_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void OnStatement(std::string_view sql) {
    std::unique_lock<std::mutex> lk(mu_);
    if (needle_.empty() || sql.find(needle_) == std::string_view::npos) return;
    needle_.clear();
    held_ = true;
    cv_.notify_all();
    // Bounded only so that code that wrongly waits for this thread fails the test instead of
    // hanging it; working code never comes near the bound.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
    if (ctx.Wait(lk, cv_, [&] { return released_; })) gaveUp_ = true;
    cancel();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string needle_;     // guarded by mu_
  bool held_ = false;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
  bool gaveUp_ = false;    // guarded by mu_
};

class ContactCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqldb::Options opts;
    opts.after_statement = gate.Hook();
    auto db = sqldb::DB::Open(dir.File("a.db"), opts);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto made = Container::NewWithDB(*db, "sqlite", nullptr);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    c = *made;
    ASSERT_FALSE(c->Upgrade(kCtx));
    dev = testing::PairedDevice(*c, "1000@s.whatsapp.net");
    contacts = dev->Contacts.Load();
  }

  static constexpr const char* kContactRead = "FROM orvane_contacts WHERE our_jid=$1 AND their_jid=$2";

  StatementGate gate;
  testing::TempDir dir;
  std::shared_ptr<Container> c;
  std::shared_ptr<store::Device> dev;
  std::shared_ptr<store::ContactStore> contacts;
};

TEST_F(ContactCacheTest, SlowQueryHoldsUpNoOtherContact) {
  const JID cached = J("7@s.whatsapp.net"), slow = J("8@s.whatsapp.net"), other = J("9@s.whatsapp.net");
  ASSERT_TRUE(contacts->PutPushName(kCtx, cached, "Bob").ok());
  gate.Arm(kContactRead);
  base::TaskGroup tasks;
  Result<store::ContactInfo> slowInfo = base::NewError("not run");
  tasks.Go("slow lookup", [&] { slowInfo = contacts->GetContact(kCtx, slow); });
  gate.WaitHeld();

  auto hit = contacts->GetContact(kCtx, cached);
  ASSERT_TRUE(hit.ok()) << hit.error().Message();
  EXPECT_EQ(hit->PushName, "Bob");
  auto put = contacts->PutPushName(kCtx, other, "Carol");
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_TRUE(put->Changed);
  EXPECT_TRUE(gate.Holding()) << "the cache hit or the write waited for the slow query";

  gate.Release();
  tasks.Wait();
  ASSERT_TRUE(slowInfo.ok()) << slowInfo.error().Message();
  EXPECT_FALSE(slowInfo->Found);
}

TEST_F(ContactCacheTest, ReadOvertakenByAWriteIsNotCached) {
  const JID u = J("7@s.whatsapp.net");
  // Stored behind the store's back, so the first lookup has to query.
  ASSERT_TRUE(c->DB()
                  .Exec(kCtx, "INSERT INTO orvane_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, 'Old')",
                        dev->GetJID().String(), u)
                  .ok());
  gate.Arm(kContactRead);
  base::TaskGroup tasks;
  Result<store::ContactInfo> early = base::NewError("not run");
  tasks.Go("early lookup", [&] { early = contacts->GetContact(kCtx, u); });
  gate.WaitHeld();  // it has read "Old" and not yet cached it

  auto put = contacts->PutPushName(kCtx, u, "New");
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(put->Previous, "Old");
  EXPECT_TRUE(gate.Holding());
  gate.Release();
  tasks.Wait();
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->PushName, "Old");

  auto now = contacts->GetContact(kCtx, u);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->PushName, "New");
}

TEST_F(ContactCacheTest, ConcurrentNameChangesAreReportedOnce) {
  const JID u = J("7@s.whatsapp.net");
  std::atomic<int> changed{0};
  {
    base::TaskGroup tasks;
    for (int t = 0; t < kThreads; t++) {
      tasks.Go("put", [&] {
        auto r = contacts->PutPushName(kCtx, u, "Same");
        EXPECT_TRUE(r.ok()) << r.error().Message();
        if (r.ok() && r->Changed) changed++;
      });
    }
  }
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(contacts->GetContact(kCtx, u)->PushName, "Same");
}

// Reads racing transactions that write a session and then commit or roll back never see a
// record that was rolled back, nor one older than a commit that had finished before they began.
TEST_F(ConcurrencyTest, SessionReadsNeverSeeUndoneOrOvertakenRecords) {
  auto sessions = dev->Sessions.Load();
  ASSERT_FALSE(sessions->PutSession(kCtx, "7:0", "0"));
  const Error undo = base::NewError("undo");
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  {
    base::TaskGroup tasks;
    tasks.Go("writer", [&] {
      for (int i = 1; i <= 200; i++) {
        const bool keep = i % 2 == 0;
        Error err = c->DB().Transaction(kCtx, [&](const base::Context& tx) -> Error {
          ORV_CHECK(sessions->PutSession(tx, "7:0", std::to_string(i)));
          // Another write in the same transaction, after the one read back.
          if (i % 3 == 0) ORV_CHECK(sessions->PutManySessions(tx, {{"8:0", "x"}}));
          return keep ? nullptr : undo;
        });
        if (err != (keep ? Error() : undo)) failures++;
        if (keep) committed = i;
      }
      done = true;
    });
    for (int t = 0; t < 2; t++) {
      tasks.Go("reader", [&, t] {
        while (!done) {
          const int floor = committed;
          std::optional<std::string> record;
          if (t == 0) {
            auto got = sessions->GetSession(kCtx, "7:0");
            if (got.ok()) record = *got;
          } else {
            auto got = sessions->GetManySessions(kCtx, {"7:0", "8:0"});
            if (got.ok()) record = (*got)["7:0"];
          }
          const int seen = record ? std::stoi(*record) : -1;
          if (seen % 2 != 0 || seen < floor) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(**sessions->GetSession(kCtx, "7:0"), "200");
}

}  // namespace
}  // namespace orvane::store::sqlstore
