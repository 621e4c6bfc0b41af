// The collector on a real UDP socket over loopback, its start failures,
// stop rules, rates and the JSON form of its statistics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/ipfix_builder.h"
#include "../support/temp_dir.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "ipfix/collector.h"
#include "netutil/cidr.h"
#include "../support/udp_sender.h"

namespace torvane::ipfix {
namespace {

using testing::Bytes;
using testing::EncodeRecord;
using testing::EncodeTemplateRecord;
using testing::IPFIXMessage;
using testing::IPv4;
using testing::StandardTemplateFields;

using Sender = testing::UdpSender;

// Collects batches from the dispatch task.
struct Sink {
  void operator()(FlowBatch b) {
    std::lock_guard lock(mu);
    batches.emplace_back(b.begin(), b.end());
    cv.notify_all();
  }
  // Waits until `n` batches arrived; the bound only keeps a broken build
  // from hanging the suite.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return batches.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Flow>> batches;
};

// A started collector on an ephemeral loopback port, its batches into `sink`.
struct OnLoopback {
  static config::IPFIXConfig loopback() {
    config::IPFIXConfig cfg;
    cfg.ListenAddr = "127.0.0.1:0";
    return cfg;
  }
  OnLoopback() : col(loopback(), logging::Logger::Nop()) {
    col.SetHandler(std::ref(sink));
    col.Start();
  }
  Sink sink;
  Collector col;
};

Flow flowTo(const char* dst, uint32_t ingress) {
  Flow f;
  f.SrcIP = IPv4("198.51.100.20");
  f.DstIP = IPv4(dst);
  f.Protocol = 6;
  f.DstPort = 443;
  f.IngressIf = ingress;
  f.Packets = 10;
  f.Octets = 15000;
  return f;
}

TEST(Collector, UDPDatagramsReachTheHandlerDecodedAndDirected) {
  config::IPFIXConfig cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.SamplingRate = 2;
  Collector col(cfg, logging::Logger::Nop());
  auto matcher = std::make_shared<NetworkMatcher>();
  matcher->UpdatePrefixes({"203.0.113.0/24"});
  col.SetNetworkMatcher(matcher);
  Sink sink;
  col.SetHandler(std::ref(sink));
  col.Start();
  ASSERT_NE(col.LocalPort(), 0);

  const auto fields = StandardTemplateFields();
  Sender tx;
  ASSERT_TRUE(tx.ok());
  // Template and two records, then a short datagram (ignored), then one more
  // record under the cached template.
  ASSERT_TRUE(tx.send(
      IPFIXMessage(77)
          .Template(400, fields)
          .Data(400, {EncodeRecord(fields, flowTo("203.0.113.5", 1)), EncodeRecord(fields, flowTo("192.0.2.5", 522))})
          .Build(),
      col.LocalPort()));
  ASSERT_TRUE(tx.send(Bytes(10, 0), col.LocalPort()));
  ASSERT_TRUE(
      tx.send(IPFIXMessage(77).Data(400, {EncodeRecord(fields, flowTo("192.0.2.6", 3))}).Build(), col.LocalPort()));
  ASSERT_TRUE(sink.waitFor(2));
  col.Stop();

  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.batches.size(), 2u);
  ASSERT_EQ(sink.batches[0].size(), 2u);
  ASSERT_EQ(sink.batches[1].size(), 1u);
  const Flow& a = sink.batches[0][0];
  EXPECT_EQ(a.DstIPStr(), "203.0.113.5");
  EXPECT_EQ(a.SrcIPStr(), "198.51.100.20");
  EXPECT_EQ(a.DstPort, 443);
  EXPECT_EQ(a.Packets, 20u);
  EXPECT_EQ(a.Octets, 30000u);
  EXPECT_EQ(a.Direction, FlowDirection::Inbound);                    // by prefix
  EXPECT_EQ(sink.batches[0][1].Direction, FlowDirection::Inbound);   // by interface 522
  EXPECT_EQ(sink.batches[1][0].Direction, FlowDirection::Outbound);  // by interface 3

  const StatsSnapshot s = col.Stats();
  EXPECT_EQ(s.PacketsReceived, 2u);
  EXPECT_EQ(s.FlowsDecoded, 3u);
  EXPECT_EQ(s.DecodeErrors, 0u);
  EXPECT_EQ(s.TemplatesCached, 1);
}

// Template ids belong to one exporter's transport session: two routers (and
// a second process on one of them, from another port) that use the same
// domain and template id with different layouts each have their records
// decoded by their own template, also when the others' templates arrive in
// between.
TEST(Collector, ExportersSharingADomainKeepTheirOwnTemplates) {
  OnLoopback started;
  Collector& col = started.col;
  Sink& sink = started.sink;

  using Fields = std::vector<testing::IPFIXField>;
  const Fields forward = {{8, 4}, {12, 4}, {11, 2}, {2, 4}, {1, 4}};
  // Addresses and counters the other way round: read with the layout above,
  // its flows would come out with direction flipped and counts swapped.
  const Fields reversed = {{12, 4}, {8, 4}, {11, 2}, {1, 4}, {2, 4}};
  struct Exporter {
    const char* source;
    const Fields* fields;
    std::unique_ptr<Sender> tx;
  };
  Exporter exporters[] = {
      {"127.0.0.2", &forward, nullptr}, {"127.0.0.3", &reversed, nullptr}, {"127.0.0.2", &reversed, nullptr}};
  constexpr uint32_t kDomain = 7;
  for (auto& e : exporters) {
    e.tx = std::make_unique<Sender>(AF_INET, e.source);
    ASSERT_TRUE(e.tx->ok()) << e.source;
    ASSERT_TRUE(e.tx->send(IPFIXMessage(kDomain).Template(300, *e.fields).Build(), col.LocalPort()));
  }
  for (size_t k = 0; k < std::size(exporters); ++k) {
    Flow f = flowTo("203.0.113.5", 1);
    f.DstPort = static_cast<uint16_t>(1000 + k);
    ASSERT_TRUE(exporters[k].tx->send(IPFIXMessage(kDomain).Data(300, {EncodeRecord(*exporters[k].fields, f)}).Build(),
                                      col.LocalPort()));
  }
  ASSERT_TRUE(sink.waitFor(std::size(exporters)));
  col.Stop();

  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.batches.size(), std::size(exporters));
  for (const auto& batch : sink.batches) {
    ASSERT_EQ(batch.size(), 1u);
    const Flow& got = batch[0];
    SCOPED_TRACE(got.DstPort);
    EXPECT_EQ(got.SrcIPStr(), "198.51.100.20");
    EXPECT_EQ(got.DstIPStr(), "203.0.113.5");
    EXPECT_EQ(got.Packets, 10u);
    EXPECT_EQ(got.Octets, 15000u);
  }
  EXPECT_EQ(col.Stats().TemplatesCached, 3);
  EXPECT_EQ(col.Stats().DecodeErrors, 0u);
}

// One sender's template storm (datagrams of 8,000 one-field templates,
// the whole cache twice over per datagram) leaves a router that sent its
// template once decoding every flow, during the storm and after it. The
// router is a softflowd: its options template and options data go with its
// flows and are skipped, not counted as errors.
TEST(Collector, TemplateStormFromOneSenderLeavesOtherExportersDecoding) {
  OnLoopback started;
  Collector& col = started.col;
  Sink& sink = started.sink;
  Sender router(AF_INET, "127.0.0.2");
  Sender storm(AF_INET, "127.0.0.3");
  ASSERT_TRUE(router.ok() && storm.ok());
  // One datagram at a time, each counted before the next goes: nothing is
  // lost to a full socket buffer.
  auto send = [&](Sender& tx, const Bytes& d) {
    const uint64_t before = col.Stats().PacketsReceived;
    if (!tx.send(d, col.LocalPort())) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (col.Stats().PacketsReceived == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  constexpr uint32_t kDomain = 1;
  auto flows = [&](uint16_t marker) {
    Flow f = flowTo("203.0.113.5", 522);
    f.DstPort = marker;
    return IPFIXMessage(kDomain).Data(300, {EncodeRecord(StandardTemplateFields(), f)}).Build();
  };
  ASSERT_TRUE(send(router, testing::SoftflowdOptionsTemplate(kDomain)));
  ASSERT_TRUE(send(router, IPFIXMessage(kDomain).Template(300, StandardTemplateFields()).Build()));
  ASSERT_TRUE(send(router, flows(1000)));

  constexpr int kRounds = 4;
  constexpr int kPerDatagram = 8000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Bytes> records;
    for (int i = 0; i < kPerDatagram; ++i) {
      // The router's own ids among them, in the router's domain.
      records.push_back(
          EncodeTemplateRecord(static_cast<uint16_t>(256 + (round * kPerDatagram + i) % 60000), {{8, 4}}));
    }
    ASSERT_TRUE(send(storm, IPFIXMessage(kDomain).TemplateSet(records).Build()));
    ASSERT_TRUE(send(router, flows(static_cast<uint16_t>(1001 + round))));
    ASSERT_TRUE(send(router, testing::SoftflowdOptionsData(kDomain)));
  }
  ASSERT_TRUE(send(router, flows(2000)));
  ASSERT_TRUE(sink.waitFor(kRounds + 2));
  col.Stop();

  std::vector<uint16_t> markers;
  {
    std::lock_guard lock(sink.mu);
    for (const auto& batch : sink.batches) {
      for (const Flow& f : batch) markers.push_back(f.DstPort);
    }
  }
  EXPECT_EQ(markers, (std::vector<uint16_t>{1000, 1001, 1002, 1003, 1004, 2000}));
  const StatsSnapshot s = col.Stats();
  EXPECT_EQ(s.FlowsDecoded, kRounds + 2u);
  EXPECT_EQ(s.DecodeErrors, 0u);
  // The storm cycled its own quota only.
  EXPECT_EQ(col.TemplatesEvicted(), kRounds * kPerDatagram - kMaxTemplatesPerExporter);
  EXPECT_EQ(s.TemplatesCached, static_cast<int64_t>(kMaxTemplatesPerExporter) + 2);
}

TEST(Collector, EmptyHostListensOnBothFamilies) {
  const int port = testing::FreeUdpPort();
  config::IPFIXConfig cfg;
  cfg.ListenAddr = ":" + std::to_string(port);
  cfg.FallbackDomainID = 0;
  Collector col(cfg, logging::Logger::Nop());
  Sink sink;
  col.SetHandler(std::ref(sink));
  col.Start();
  const Bytes msg = IPFIXMessage(1).Data(256, {testing::EncodeFallbackRecord(flowTo("192.0.2.1", 1))}).Build();
  Sender v4(AF_INET);
  ASSERT_TRUE(v4.send(msg, static_cast<uint16_t>(port)));
  ASSERT_TRUE(sink.waitFor(1));
  Sender v6(AF_INET6);
  if (!v6.ok() || !v6.send(msg, static_cast<uint16_t>(port))) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(sink.waitFor(2));
}

// Only listed exporters are read: a datagram from anyone else is dropped
// before decoding and counted.
TEST(Collector, DatagramsFromUnlistedExportersAreDroppedAndCounted) {
  struct C {
    std::string name;
    std::vector<std::string> allowed;
    bool loopbackAllowed;
  };
  const std::vector<C> cases = {
      {"no list reads everyone", {}, true},
      {"the loopback address", {"127.0.0.1"}, true},
      {"a prefix holding it", {"192.0.2.0/24", "127.0.0.0/8"}, true},
      {"its IPv4-mapped prefix", {"::ffff:127.0.0.0/104"}, true},
      {"other exporters only", {"192.0.2.1", "2001:db8::/32"}, false},
  };
  const Bytes msg = IPFIXMessage(1).Data(256, {testing::EncodeFallbackRecord(flowTo("192.0.2.1", 1))}).Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::IPFIXConfig cfg;
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.FallbackDomainID = 0;
    cfg.AllowedExporters = c.allowed;
    Collector col(cfg, logging::Logger::Nop());
    Sink sink;
    col.SetHandler(std::ref(sink));
    col.Start();
    Sender tx;
    ASSERT_TRUE(tx.send(msg, col.LocalPort()));
    if (c.loopbackAllowed) {
      ASSERT_TRUE(sink.waitFor(1));
      EXPECT_EQ(col.Stats().PacketsReceived, 1u);
      EXPECT_EQ(col.Stats().DatagramsRejected, 0u);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (col.Stats().DatagramsRejected == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(col.Stats().DatagramsRejected, 1u);
      EXPECT_EQ(col.Stats().PacketsReceived, 0u);
      EXPECT_EQ(col.Stats().FlowsDecoded, 0u);
    }
    col.Stop();
  }
}

TEST(Collector, ExporterMatching) {
  config::IPFIXConfig cfg;
  cfg.AllowedExporters = {"192.0.2.7", "198.51.100.0/24", "2001:db8::1", "2001:db8:1::/48"};
  Collector col(cfg, logging::Logger::Nop());
  const std::vector<std::pair<std::string, bool>> table = {
      {"192.0.2.7", true},        {"192.0.2.8", false},  {"198.51.100.200", true}, {"198.51.101.1", false},
      {"::ffff:192.0.2.7", true}, {"2001:db8::1", true}, {"2001:db8::2", false},   {"2001:db8:1:ff::9", true},
      {"2001:db8:2::1", false},   {"::", false},
  };
  for (const auto& [addr, want] : table) {
    EXPECT_EQ(col.ExporterAllowed(*netutil::Addr::Parse(addr)), want) << addr;
  }
  // Without a source (direct calls) a datagram counts as from an allowed one.
  col.HandleDatagram(IPFIXMessage(1).Build(), *netutil::Addr::Parse("192.0.2.8"));
  col.HandleDatagram(IPFIXMessage(1).Build(), *netutil::Addr::Parse("192.0.2.7"));
  EXPECT_EQ(col.Stats().DatagramsRejected, 1u);
  EXPECT_EQ(col.Stats().PacketsReceived, 1u);
}

TEST(Collector, ExporterListAndTheOpenPortWarning) {
  struct C {
    std::string name;
    std::string listen;
    std::vector<std::string> allowed;
    bool warns;
    std::string startError;  // empty: starts
  };
  const std::vector<C> cases = {
      {"every interface without a list", ":0", {}, true, ""},
      {"every interface with a list", "0.0.0.0:0", {"192.0.2.1"}, false, ""},
      {"loopback without a list", "127.0.0.1:0", {}, false, ""},
      {"IPv6 loopback without a list", "[::1]:0", {}, false, ""},
      {"a mistyped entry refuses to start",
       "127.0.0.1:0",
       {"192.0.2.1", "192.0.2.300"},
       false,
       "invalid allowed exporter \"192.0.2.300\": want an address or a CIDR prefix"},
  };
  // A machine without IPv6 loopback skips only that case; the others still
  // run, and the test then reads as skipped, not passed.
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    std::mutex mu;
    logging::Logger logger(logging::Options{}, [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    config::IPFIXConfig cfg;
    cfg.ListenAddr = c.listen;
    cfg.AllowedExporters = c.allowed;
    Collector col(cfg, logger);
    if (!c.startError.empty()) {
      try {
        col.Start();
        ADD_FAILURE() << "Start succeeded";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.what(), c.startError);
      }
      continue;
    }
    try {
      col.Start();
    } catch (const base::Error& e) {
      if (c.listen != "[::1]:0") throw;
      skipped = std::string("no IPv6 loopback here: ") + e.what();
      continue;
    }
    col.Stop();
    std::lock_guard lock(mu);
    bool warned = false;
    for (const auto& l : lines) warned = warned || l.find("reads datagrams from any sender") != std::string::npos;
    EXPECT_EQ(warned, c.warns);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Collector, StartFailures) {
  // A port already taken by another socket.
  const int busy = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct C {
    std::string listen;
    std::string prefix;
  };
  for (const C& c : std::vector<C>{{"2066", "resolve listen addr: "},
                                   {"::1:2066", "resolve listen addr: "},
                                   {"127.0.0.1:notaport", "resolve listen addr: "},
                                   {"127.0.0.1:70000", "resolve listen addr: "},
                                   {taken, "listen UDP: "}}) {
    SCOPED_TRACE(c.listen);
    config::IPFIXConfig cfg;
    cfg.ListenAddr = c.listen;
    Collector col(cfg, logging::Logger::Nop());
    try {
      col.Start();
      ADD_FAILURE() << "Start succeeded";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    // A failed collector still answers Stats and stops cleanly, twice.
    EXPECT_EQ(col.Stats().PacketsReceived, 0u);
    col.Stop();
    col.Stop();
  }
  ::close(busy);
}

TEST(Collector, StopBeforeStartAndTwice) {
  config::IPFIXConfig cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  {
    Collector col(cfg, logging::Logger::Nop());
    col.Stop();
    col.Stop();
  }
  Collector col(cfg, logging::Logger::Nop());
  col.Start();
  col.Stop();
  col.Stop();
  EXPECT_THROW(col.Start(), base::Error);
}

TEST(Collector, RatesAndStatsJSON) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1, 12, 0, 0));
  config::IPFIXConfig cfg;
  cfg.FallbackDomainID = 0;
  Collector col(cfg, logging::Logger::Nop(), clock);
  clock.Advance(std::chrono::seconds(30));  // StartTime is construction time

  StatsSnapshot s = col.Stats();
  EXPECT_EQ(s.FlowsPerSecond, 0);
  EXPECT_EQ(s.PacketsPerSecond, 0);
  EXPECT_TRUE(base::IsZero(s.LastPacketTime));
  EXPECT_EQ(s.StartTime, base::FromCivilUTC(2026, 3, 1, 12, 0, 0));

  // 30 s since construction: 4 datagrams of 5 flows.
  const Bytes fb = testing::EncodeFallbackRecord(flowTo("192.0.2.1", 1));
  for (int i = 0; i < 4; ++i) col.HandleDatagram(IPFIXMessage(1).Data(256, {fb, fb, fb, fb, fb}).Build());
  clock.Advance(std::chrono::seconds(10));
  col.UpdateRates();
  s = col.Stats();
  EXPECT_DOUBLE_EQ(s.FlowsPerSecond, 20.0 / 40.0);
  EXPECT_DOUBLE_EQ(s.PacketsPerSecond, 4.0 / 40.0);
  EXPECT_EQ(s.LastPacketTime, base::FromCivilUTC(2026, 3, 1, 12, 0, 40));

  // Less than a second later: nothing changes.
  col.HandleDatagram(IPFIXMessage(1).Data(256, {fb}).Build());
  clock.Advance(std::chrono::milliseconds(999));
  col.UpdateRates();
  EXPECT_EQ(col.Stats().LastPacketTime, base::FromCivilUTC(2026, 3, 1, 12, 0, 40));
  EXPECT_DOUBLE_EQ(col.Stats().FlowsPerSecond, 0.5);

  const std::string json = base::Dump(ToJson(col.Stats()));
  EXPECT_EQ(json,
            "{\"PacketsReceived\":5,\"FlowsDecoded\":21,\"DecodeErrors\":0,\"TemplatesCached\":0,"
            "\"StartTime\":\"2026-03-01T12:00:00Z\",\"LastPacketTime\":\"2026-03-01T12:00:40Z\","
            "\"FlowsPerSecond\":0.5,\"PacketsPerSecond\":0.1,\"RingBufferLen\":5,\"RingBufferDropped\":0,"
            "\"DatagramsRejected\":0}");

  Collector fresh(cfg, logging::Logger::Nop(), clock);
  const std::string zero = base::Dump(ToJson(fresh.Stats()));
  EXPECT_NE(zero.find("\"LastPacketTime\":\"0001-01-01T00:00:00Z\""), std::string::npos) << zero;
  EXPECT_NE(zero.find("\"FlowsPerSecond\":0,"), std::string::npos) << zero;
}

TEST(Collector, HandlerFailureDoesNotStopDispatch) {
  config::IPFIXConfig cfg;
  cfg.FallbackDomainID = 0;
  std::vector<std::string> lines;
  logging::Logger logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); });
  Collector col(cfg, logger);
  int calls = 0;
  col.SetHandler([&](FlowBatch) {
    if (++calls == 1) throw std::runtime_error("boom");
  });
  const Bytes msg = IPFIXMessage(1).Data(256, {testing::EncodeFallbackRecord(flowTo("192.0.2.1", 1))}).Build();
  col.HandleDatagram(msg);
  col.HandleDatagram(msg);
  EXPECT_TRUE(col.DispatchOne());
  EXPECT_TRUE(col.DispatchOne());
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST(Collector, SoftflowdsUptimeRecordsLongerThanTheWindowNameItsExporter) {
  // softflowd's default template tells a record's times as its uptime and
  // its start time only in an options record, which it sends beside them.
  std::vector<std::string> lines;
  base::ManualClock clock;
  Collector col(config::IPFIXConfig{},
                logging::Logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); }), clock);
  col.SetFlowWindow(10);
  struct Case {
    const char* exporter;
    uint32_t startUptime;
    uint32_t endUptime;
    bool named;
  };
  const Case cases[] = {
      {"192.0.2.1", 100'000, 160'000, true},               // maxlife=60
      {"192.0.2.2", 100'000, 110'000, false},              // fits the window
      {"192.0.2.3", 100'000, 111'000, false},              // within the grace
      {"192.0.2.4", 100'000, 111'001, true},               // past it
      {"192.0.2.5", UINT32_MAX - 19'999, 40'000, true},    // 60 s across the uptime's wrap
      {"192.0.2.6", 3'000'000'000, 3'000'005'000, false},  // 5 s, late in the uptime
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exporter);
    const netutil::Addr from = *netutil::Addr::Parse(c.exporter);
    col.HandleDatagram(testing::SoftflowdOptionsTemplate(1), from, 4000);
    col.HandleDatagram(testing::SoftflowdOptionsData(1), from, 4000);
    col.HandleDatagram(IPFIXMessage(1)
                           .ExportTime(1767225600)
                           .Template(testing::kSoftflowdTemplateID, testing::SoftflowdTemplateFields())
                           .Data(testing::kSoftflowdTemplateID,
                                 {testing::SoftflowdRecord(flowTo("203.0.113.5", 1), c.startUptime, c.endUptime)})
                           .Build(),
                       from, 4000);
    const auto named = col.LongFlowExporters();
    const bool found = std::any_of(named.begin(), named.end(), [&](const auto& e) { return e.Exporter == c.exporter; });
    EXPECT_EQ(found, c.named);
  }
  ASSERT_EQ(lines.size(), 3u);
  const auto first = base::Parse(lines[0]);
  EXPECT_EQ(first["exporter"], "192.0.2.1");
  EXPECT_EQ(first["flow_seconds"], 60);
  EXPECT_EQ(base::Parse(lines[1])["flow_seconds"], 11.001);
  EXPECT_EQ(base::Parse(lines[2])["flow_seconds"], 60);
}

}  // namespace
}  // namespace torvane::ipfix

namespace torvane::ipfix {
namespace {

TEST(Collector, TemplateEventsAreLoggedAtDebug) {
  std::vector<std::string> lines;
  logging::Options opts;
  opts.level = logging::Level::Debug;
  logging::Logger logger(opts, [&](std::string_view l) { lines.emplace_back(l); });
  Collector col(config::IPFIXConfig{}, logger);
  col.HandleDatagram(IPFIXMessage(5)
                         .TemplateSet({testing::EncodeTemplateRecord(300, {{8, 4}, {12, 4}}), Bytes{1, 45, 0, 9, 0, 8}})
                         .Build());
  ASSERT_EQ(lines.size(), 2u);
  const auto cached = base::Parse(lines[0]);
  EXPECT_EQ(cached["msg"], "Template cached");
  EXPECT_EQ(cached["domain"], 5);
  EXPECT_EQ(cached["template_id"], 300);
  EXPECT_EQ(cached["fields"], 2);
  EXPECT_EQ(cached["record_len"], 8);
  const auto failed = base::Parse(lines[1]);
  EXPECT_EQ(failed["msg"], "Template decode error");
  EXPECT_EQ(failed["error"], "template data too short for 9 fields: have 6, need 40");
}

}  // namespace
}  // namespace torvane::ipfix

namespace torvane::ipfix {
namespace {

// The window check reads each record's own start and end: an exporter is
// named (once, by address) when a record outlasts the window by more than
// the grace; records that fit, or that carry no times, name nobody.
TEST(Collector, ExportersOfRecordsLongerThanTheWindowAreNamedOnceByAddress) {
  std::vector<std::string> lines;
  base::ManualClock clock;
  Collector col(config::IPFIXConfig{},
                logging::Logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); }), clock);
  col.SetFlowWindow(10);
  const auto fields = StandardTemplateFields();
  auto send = [&](const char* source, uint16_t port, std::optional<base::Duration> span) {
    Flow f = flowTo("203.0.113.5", 1);
    f.FlowEnd = clock.Now();
    if (span) f.FlowStart = f.FlowEnd - *span;  // else not exported: zeros
    col.HandleDatagram(IPFIXMessage(1).Template(256, fields).Data(256, {EncodeRecord(fields, f)}).Build(),
                       *netutil::Addr::Parse(source), port);
  };
  struct Case {
    const char* source;
    uint16_t port;
    std::optional<base::Duration> span;
    size_t namedAfter;  // exporters named so far
  };
  const Case cases[] = {
      {"192.0.2.1", 4000, std::chrono::seconds(60), 1},          // a 60 s active timeout
      {"192.0.2.1", 4000, std::chrono::seconds(60), 1},          // its next datagram
      {"192.0.2.1", 4001, std::chrono::seconds(60), 1},          // its restart, from another port
      {"192.0.2.2", 4000, std::chrono::seconds(10), 1},          // fits the window
      {"192.0.2.3", 4000, std::chrono::milliseconds(11000), 1},  // within the grace
      {"192.0.2.4", 4000, std::nullopt, 1},                      // no times
      {"192.0.2.5", 4000, std::chrono::milliseconds(11001), 2},  // past the grace
  };
  for (const Case& c : cases) {
    send(c.source, c.port, c.span);
    EXPECT_EQ(col.LongFlowExporters().size(), c.namedAfter) << c.source << ":" << c.port;
  }
  const auto named = col.LongFlowExporters();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].Exporter, "192.0.2.1");
  EXPECT_DOUBLE_EQ(named[0].FlowSeconds, 60);
  EXPECT_EQ(named[0].WindowSeconds, 10);
  EXPECT_EQ(named[0].Since, clock.Now());
  EXPECT_EQ(named[1].Exporter, "192.0.2.5");
  EXPECT_DOUBLE_EQ(named[1].FlowSeconds, 11.001);
  ASSERT_EQ(lines.size(), 2u);
  const auto first = base::Parse(lines[0]);
  EXPECT_EQ(first["level"], "warn");
  EXPECT_EQ(first["msg"],
            "IPFIX exporter sends flow records longer than the aggregation window; set its active timeout at or "
            "below the window");
  EXPECT_EQ(first["exporter"], "192.0.2.1");
  EXPECT_EQ(first["flow_seconds"], 60);
  EXPECT_EQ(first["window_sec"], 10);

  // A longer window names nobody new; senders beyond the bound are not
  // named, so a spoofed stream of sources cannot grow the list.
  col.SetFlowWindow(120);
  send("192.0.2.6", 4000, std::chrono::seconds(60));
  EXPECT_EQ(col.LongFlowExporters().size(), 2u);
  col.SetFlowWindow(10);
  for (uint32_t i = 0; i < Collector::kMaxLongFlowExporters + 10; ++i) {
    send(netutil::Addr::FromV4(IPv4("198.18.0.0") + i).String().c_str(), 4000, std::chrono::seconds(60));
  }
  EXPECT_EQ(col.LongFlowExporters().size(), Collector::kMaxLongFlowExporters);
  EXPECT_EQ(lines.size(), Collector::kMaxLongFlowExporters);
}

}  // namespace
}  // namespace torvane::ipfix
