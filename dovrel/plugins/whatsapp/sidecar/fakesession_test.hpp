// The manager on the fake session seam, as a GoogleTest fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "dovrel/plugins/whatsapp/sidecar/fakesession.hpp"
#include "dovrel/plugins/whatsapp/sidecar/testutil.hpp"

namespace dovrel::plugins::whatsapp::sidecar::testing {

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    world_.missing_deadline = [](std::string_view call) { ADD_FAILURE() << call << " without a deadline"; };
  }
  std::unique_ptr<Manager> Open() {
    auto m = Manager::New(dir_.path(), logs_.func(), options_);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::move(*m) : nullptr;
  }
  void Pair(std::string address, std::string name) {
    std::lock_guard lk(world_.mu);
    world_.has_id = true;
    world_.own_address = std::move(address);
    world_.push_name = std::move(name);
  }

  TempDir dir_;
  LogSink logs_;
  FakeWorld world_;
  // What Open gives the manager; tests may change it first.
  Manager::Options options_ = FakeOptions(&world_);
};

}  // namespace dovrel::plugins::whatsapp::sidecar::testing
