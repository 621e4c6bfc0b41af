#include "config/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/error.h"

namespace torvane::config {
namespace {

using ::testing::HasSubstr;

TEST(ConfigStoreTest, ASnapshotNeverChangesUnderItsReader) {
  Config initial;
  initial.Edge.Name = "edge-a";
  Store store(initial);
  Snapshot held = store.Current();

  Snapshot published = store.Update([](Config& c) { c.Edge.Name = "edge-b"; });
  EXPECT_EQ(held->Edge.Name, "edge-a");
  EXPECT_EQ(published->Edge.Name, "edge-b");
  EXPECT_EQ(store.Current(), published);
  EXPECT_NE(held, published);

  Config whole;
  whole.Mode = "sensor";
  store.Publish(whole);
  EXPECT_EQ(store.Current()->Mode, "sensor");
  EXPECT_EQ(store.Current()->Edge.Name, "edge-default");
}

TEST(ConfigStoreTest, AFailedEditPublishesNothing) {
  Store store;
  Snapshot before = store.Current();
  int calls = 0;
  auto sub = store.Subscribe([&](const Config&, const Snapshot&) { ++calls; });
  EXPECT_THROW(store.Update([](Config& c) {
    c.Mode = "sensor";
    throw base::Error("refused");
  }),
               base::Error);
  EXPECT_EQ(store.Current(), before);
  EXPECT_EQ(calls, 0);
}

TEST(ConfigStoreTest, SubscribersSeeEveryPublicationInOrderUntilTheyLeave) {
  Store store;
  std::vector<std::pair<int64_t, int64_t>> seen;  // (before, after) of api.port
  auto sub = store.Subscribe(
      [&](const Config& before, const Snapshot& after) { seen.emplace_back(before.API.Port, after->API.Port); });
  store.Update([](Config& c) { c.API.Port = 1; });
  store.Update([](Config& c) { c.API.Port = 2; });
  sub.Reset();
  store.Update([](Config& c) { c.API.Port = 3; });
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{8080, 1}, {1, 2}}));
}

TEST(ConfigStoreTest, SubscribingSinceAnOlderSnapshotCatchesUp) {
  Store store;
  Snapshot builtFrom = store.Current();
  store.Update([](Config& c) { c.Detection.PacketRateZ = 6; });
  std::vector<double> seen;
  auto sub = store.Subscribe(
      [&](const Config& before, const Snapshot& after) {
        EXPECT_EQ(before.Detection.PacketRateZ, 4.0);
        seen.push_back(after->Detection.PacketRateZ);
      },
      builtFrom);
  EXPECT_EQ(seen, std::vector<double>{6});
  // Subscribing since the snapshot in force calls nothing.
  int calls = 0;
  auto current = store.Subscribe([&](const Config&, const Snapshot&) { ++calls; }, store.Current());
  EXPECT_EQ(calls, 0);
}

TEST(ConfigStoreTest, AFailingSubscriberIsLoggedAndTheOthersStillRun) {
  std::vector<std::string> lines;
  logging::Logger logger({logging::Level::Debug, "json", ""}, [&](std::string_view l) { lines.emplace_back(l); });
  Store store(Config{}, logger);
  bool secondRan = false;
  auto first = store.Subscribe([](const Config&, const Snapshot&) { throw base::Error("component refused"); });
  auto second = store.Subscribe([&](const Config&, const Snapshot&) { secondRan = true; });
  store.Update([](Config& c) { c.Mode = "sensor"; });
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(store.Current()->Mode, "sensor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"Configuration subscriber failed\""));
  EXPECT_THAT(lines[0], HasSubstr("\"error\":\"component refused\""));
}

TEST(ConfigStoreTest, ASubscriberMayNotPublish) {
  Store store;
  std::string error;
  auto sub = store.Subscribe([&](const Config&, const Snapshot&) {
    try {
      store.Update([](Config& c) { c.Mode = "controller"; });
    } catch (const base::Error& e) {
      error = e.what();
    }
  });
  store.Update([](Config& c) { c.Mode = "sensor"; });
  EXPECT_EQ(error, "configuration published from inside a configuration subscriber");
  EXPECT_EQ(store.Current()->Mode, "sensor");
}

TEST(ConfigStoreTest, ConcurrentEditsLoseNothing) {
  Store store;
  store.Update([](Config& c) { c.Peer.Peers.clear(); });
  constexpr int kThreads = 4;
  constexpr int kEdits = 200;
  std::atomic<bool> readersDone{false};
  std::jthread reader([&] {
    // Readers only ever see whole records: the list grows one by one.
    size_t last = 0;
    while (!readersDone.load()) {
      Snapshot s = store.Current();
      EXPECT_GE(s->Peer.Peers.size(), last);
      last = s->Peer.Peers.size();
    }
  });
  {
    std::vector<std::jthread> editors;
    for (int t = 0; t < kThreads; ++t) {
      editors.emplace_back([&store, t] {
        for (int i = 0; i < kEdits; ++i) {
          store.Update([&](Config& c) { c.Peer.Peers.push_back(std::to_string(t) + ":" + std::to_string(i)); });
        }
      });
    }
  }
  readersDone = true;
  EXPECT_EQ(store.Current()->Peer.Peers.size(), static_cast<size_t>(kThreads * kEdits));
}

}  // namespace
}  // namespace torvane::config
