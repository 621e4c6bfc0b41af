/*
 * Receives IPFIX messages over UDP, decodes them into flows and passes these to a handler on one
 * or more shard threads. The read task filters senders, decodes, sets directions and gathers flows
 * in a part per shard; a part moves into its shard's ring when it is large enough or the receive
 * call is finished. Each shard task empties its own ring into the handler and sleeps when nothing
 * comes, while a further task refreshes the rates. Handlers are set before Start, because Start
 * and the routing of flows both go by active_. Stop is final: a later Start throws.
 */
#include "ipfix/collector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "base/net.h"
#include "base/periodic.h"
#include "config/config.h"
#include "netutil/addr_class.h"

namespace torvane::ipfix {

namespace {

constexpr size_t kRecvBatch = 32;  // datagrams per recvmmsg call
// A shard's part of one receive call is queued early once it holds this many
// flows, so a ring entry stays within the ring's retained vector size.
constexpr size_t kChunkFlows = 512;
static_assert(kChunkFlows <= FlowRingBuffer::kRetainFlows);
// A UDP length field has 16 bits, so no payload reaches 65536 bytes and none is cut short. The
// read task holds kRecvBatch of these buffers, 32 x 64 KiB = 2 MiB.
constexpr size_t kRecvBufferLen = 65536;  // one datagram's buffer
constexpr int kReadDeadlineSeconds = 1;
// Yields a shard task makes on an empty ring before it sleeps: while
// batches keep coming they bridge the gap without a wake-up.
constexpr int kDispatchSpins = 64;
// Well above the one second below which UpdateRates does nothing, so a regular tick yields new
// rates.
constexpr auto kRateInterval = std::chrono::seconds(5);

struct ResolvedAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dualStack = false;  // wildcard host: listen on IPv6 any with IPv4 mapped
};

// An empty host, the IPv4 any address and the IPv6 any address all end as the IPv6 any address
// with dualStack set, so asking for IPv4 any also listens on IPv6. An empty port becomes "0": the
// kernel then picks a free one, which Start reads back through boundPort. Throws when the text
// does not split, the port is out of range or the lookup fails.
ResolvedAddr resolveListenAddr(const std::string& listen) {
  std::string why;
  const auto hp = base::SplitHostPort(listen, base::EmptyPort::Allowed, &why);
  if (!hp) throw base::Error("address " + listen + ": " + why);
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  // The length test comes first so that std::stoul never sees a number too long for it: "70000"
  // fails by value, a 30-digit port by length. A port with other characters passes through and is
  // left to getaddrinfo as a service name.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    throw base::Error("address " + listen + ": invalid port");
  }

  addrinfo hints{};
  hints.ai_family = wildcard ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | (wildcard ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  const std::string service = port.empty() ? "0" : port;
  const int rc = ::getaddrinfo(wildcard ? "::" : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = ::gai_strerror(rc);
    std::transform(why.begin(), why.end(), why.begin(), [](unsigned char c) { return std::tolower(c); });
    throw base::Error("lookup " + listen + ": " + why);
  }
  // The first IPv4 answer, else the first: a name with addresses of both
  // families listens on IPv4.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  ResolvedAddr out;
  // The answer is copied because the list that pick points into is freed just below.
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  out.dualStack = wildcard;
  ::freeaddrinfo(res);
  return out;
}

// Opens and binds the socket; falls back to IPv4 any where IPv6 is missing.
int listenUDP(ResolvedAddr& ra, const std::string& listen) {
  int fd = ::socket(ra.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && ra.dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // Already in network byte order, so it goes into the IPv4 address unchanged. The caller's ra
    // is rewritten as well, so that Start's later loopbackOnly check judges the address really
    // bound.
    const uint16_t port = reinterpret_cast<sockaddr_in6*>(&ra.addr)->sin6_port;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memset(&ra.addr, 0, sizeof ra.addr);
    std::memcpy(&ra.addr, &v4, sizeof v4);
    ra.len = sizeof v4;
    ra.dualStack = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) throw base::Error::FromErrno("listen udp " + listen + ": socket", errno);
  if (ra.dualStack) {
    // The default depends on a system setting, so it is switched off explicitly. IPv4 senders then
    // arrive as mapped IPv6 addresses, which sourceAddr turns back into IPv4.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ra.addr), ra.len) != 0) {
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    throw base::Error::FromErrno("listen udp " + listen + ": bind", e);
  }
  return fd;
}

// An allowed_exporters entry: an address (one host) or a CIDR prefix.
std::optional<netutil::Prefix> parseExporter(const std::string& entry) {
  if (entry.find('/') != std::string::npos) return netutil::Prefix::Parse(entry);
  const auto addr = netutil::Addr::Parse(entry);
  if (!addr) return std::nullopt;
  // A single host is stored as a prefix of full length, so ExporterAllowed has one kind of entry
  // to test.
  return netutil::Prefix::Parse(addr->String() + (addr->Is4() ? "/32" : "/128"));
}

netutil::Addr sourceAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return netutil::Addr::FromV4(ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr));
  }
  if (ss.ss_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
    return netutil::Addr::From16(b);  // a mapped IPv4 sender becomes IPv4
  }
  return netutil::Addr::From16({});  // unknown family: "::", which no IPv4 list holds
}

uint16_t sourcePort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// The upper and lower 64 bits of the address, plus the port: two processes on one host that send
// from different ports are two exporters to the decoder.
ExporterID exporterOf(const netutil::Addr& addr, uint16_t port) {
  const netutil::Uint128 v = addr.V6();
  return ExporterID{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v), port};
}

// Whether the socket's address reaches only this host.
bool loopbackOnly(const ResolvedAddr& ra) {
  if (ra.dualStack || (ra.addr.ss_family != AF_INET && ra.addr.ss_family != AF_INET6)) return false;
  return netutil::IsLoopback(sourceAddr(ra.addr));
}

// Asks the kernel rather than the configuration, since a requested port of 0 is replaced at bind.
// Answers 0 when the port cannot be read.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

// Zero or a negative setting means half the hardware threads: 16 threads give 8 shards, if
// kMaxHandlerShards allows that many. hardware_concurrency may answer 0 and 1 / 2 is 0 as well;
// the clamp lifts both to one shard.
size_t HandlerShardCount(int64_t setting) {
  int64_t n = setting;
  if (n <= 0) n = static_cast<int64_t>(std::thread::hardware_concurrency() / 2);
  return static_cast<size_t>(std::clamp<int64_t>(n, 1, static_cast<int64_t>(kMaxHandlerShards)));
}

// ---- StatsSnapshot / CollectorStats ----

base::Json ToJson(const StatsSnapshot& s) {
  base::Json j = base::Json::object();
  j["PacketsReceived"] = s.PacketsReceived;
  j["FlowsDecoded"] = s.FlowsDecoded;
  j["DecodeErrors"] = s.DecodeErrors;
  j["TemplatesCached"] = s.TemplatesCached;
  j["StartTime"] = base::TimeJson(s.StartTime);
  j["LastPacketTime"] = base::TimeJson(s.LastPacketTime);
  j["FlowsPerSecond"] = base::RealOrZero(s.FlowsPerSecond);
  j["PacketsPerSecond"] = base::RealOrZero(s.PacketsPerSecond);
  j["RingBufferLen"] = s.RingBufferLen;
  j["RingBufferDropped"] = s.RingBufferDropped;
  j["DatagramsRejected"] = s.DatagramsRejected;
  return j;
}

// Wall time is for display and steady time for the rates, so setting the system clock cannot
// distort an elapsed interval.
CollectorStats::CollectorStats(base::Clock& clock)
    : clock_(clock), startTime_(clock.Now()), lastRateCalc_(clock.SteadyNow()) {}

// Rates are the growth of the counters since the last calculation divided by the real time
// between, not by the nominal interval: 12,000 more flows after 5 s give 2,400 per second.
void CollectorStats::UpdateRates() {
  base::MutexLock lock(&mu_);
  const base::SteadyTime now = clock_.SteadyNow();
  const double elapsed = std::chrono::duration<double>(now - lastRateCalc_).count();
  // Leaves the baselines alone, so nothing is lost: the next call measures over the longer span.
  // It also keeps the divisor from being zero or tiny.
  if (elapsed < 1) return;
  const uint64_t flows = FlowsDecoded.load(std::memory_order_relaxed);
  const uint64_t pkts = PacketsReceived.load(std::memory_order_relaxed);
  flowsPerSecond_ = static_cast<double>(flows - flowsLastWindow_) / elapsed;
  packetsPerSecond_ = static_cast<double>(pkts - pktsLastWindow_) / elapsed;
  flowsLastWindow_ = flows;
  pktsLastWindow_ = pkts;
  lastRateCalc_ = now;
  lastPacketTime_ = clock_.Now();
}

// The lock covers the rates and times; the counters are atomics that the read task keeps raising,
// so they may be a few messages apart. Template and ring figures stay at their defaults here and
// are filled in by Collector::Stats.
StatsSnapshot CollectorStats::Snapshot() const {
  base::ReaderMutexLock lock(&mu_);
  StatsSnapshot s;
  s.PacketsReceived = PacketsReceived.load(std::memory_order_relaxed);
  s.FlowsDecoded = FlowsDecoded.load(std::memory_order_relaxed);
  s.DecodeErrors = DecodeErrors.load(std::memory_order_relaxed);
  s.DatagramsRejected = DatagramsRejected.load(std::memory_order_relaxed);
  s.StartTime = startTime_;
  s.LastPacketTime = lastPacketTime_;
  s.FlowsPerSecond = flowsPerSecond_;
  s.PacketsPerSecond = packetsPerSecond_;
  return s;
}

// ---- Collector ----

Collector::Collector(const config::IPFIXConfig& cfg, logging::Logger logger, base::Clock& clock)
    : listenAddr_(cfg.ListenAddr),
      logger_(std::move(logger)),
      clock_(clock),
      ourInterfaces_(cfg.OurInterfaces),
      fallbackRecordSize_(cfg.FallbackRecordSize),
      fallbackTemplateID_(cfg.FallbackTemplateID),
      fallbackDomainID_(cfg.FallbackDomainID),
      samplingRate_(cfg.SamplingRate),
      decoder_(debugHooks()),
      stats_(clock) {
  // The flow and memory bounds of one ring are shared out over the shards.
  const size_t k = HandlerShardCount(cfg.HandlerShards);
  for (size_t i = 0; i < k; ++i) {
    shards_.push_back(
        std::make_unique<Shard>(FlowRingBuffer::kDefaultMaxFlows / k, FlowRingBuffer::kDefaultRetainTotal / k));
  }
  // ourInterface depends on this: its binary search needs the order, and its shortcut for one
  // entry needs duplicates gone, so a list of 3, 3 counts as one interface.
  std::sort(ourInterfaces_.begin(), ourInterfaces_.end());
  ourInterfaces_.erase(std::unique(ourInterfaces_.begin(), ourInterfaces_.end()), ourInterfaces_.end());
  for (const std::string& entry : cfg.AllowedExporters) {
    if (auto p = parseExporter(entry)) {
      allowedExporters_.push_back(*p);
    } else if (badExporter_.empty()) {
      // The constructor does not throw for a bad entry. The first one is remembered, and Start
      // refuses to run while badExporter_ is set.
      badExporter_ = entry;
    }
  }
}

Collector::Shard::Shard(size_t maxFlows, size_t retainFlows)
    : ring(FlowRingBuffer::kDefaultSlots, maxFlows, retainFlows) {}

Collector::~Collector() { Stop(); }

namespace {

// Calls `each` once per message of a ring entry.
template <typename F>
void forEachMessage(FlowBatch flows, std::span<const uint32_t> ends, F&& each) {
  // The ends are exclusive positions in flows: 3 and 5 over five flows give one call for flows 0
  // to 2 and one for 3 to 4. No ends at all means a single message, the form flushPart leaves
  // behind for that case.
  if (ends.empty()) {
    each(flows);
    return;
  }
  uint32_t begin = 0;
  for (const uint32_t end : ends) {
    if (end > begin) each(flows.subspan(begin, end - begin));
    begin = end;
  }
}

}  // namespace

// A handler without a shard argument gets one active shard, so a single task calls it and it need
// not cope with parallel calls. With a null handler the batches are still popped, then dropped.
void Collector::SetHandler(FlowHandler handler) {
  active_ = 1;
  if (!handler) {
    handler_ = nullptr;
    return;
  }
  handler_ = [h = std::move(handler)](size_t, FlowBatch b, std::span<const uint32_t> ends) {
    forEachMessage(b, ends, h);
  };
}

void Collector::SetShardedHandler(ShardedFlowHandler handler) {
  // An empty handler is passed on as empty. Wrapped in the lambda below it would look set, and
  // every call would throw std::bad_function_call.
  if (!handler) {
    SetShardedHandler(ShardedBatchHandler{});
    return;
  }
  SetShardedHandler([h = std::move(handler)](size_t shard, FlowBatch b, std::span<const uint32_t> ends) {
    forEachMessage(b, ends, [&](FlowBatch m) { h(shard, m); });
  });
}

void Collector::SetShardedHandler(ShardedBatchHandler handler) {
  handler_ = std::move(handler);
  // Without a handler one shard stays active, so a task still empties its ring. This must not
  // change after Start: flows would be routed to shards that have no task.
  active_ = handler_ ? shards_.size() : 1;
}

// Runs while the constructor initialises decoder_, so logger_ has to be initialised before it. The
// level is read this once; turning debug on later adds no hooks. Each hook holds its own copy of
// the logger.
DecoderHooks Collector::debugHooks() const {
  DecoderHooks hooks;
  if (!logger_.Enabled(logging::Level::Debug)) return hooks;  // nothing to pay per template
  hooks.templateError = [log = logger_](const std::string& error) {
    log.Debug("Template decode error", {logging::Err(error)});
  };
  hooks.templateCached = [log = logger_](const Template& t) {
    log.Debug("Template cached",
              {logging::Uint("domain", t.Key.DomainID), logging::Uint("template_id", t.Key.TemplateID),
               logging::Uint("fields", t.Fields.size()), logging::Uint("record_len", t.RecordLen)});
  };
  return hooks;
}

// These four settings can change while the collector runs; address, exporters, interfaces and
// shard count are taken at construction. The stores are independent, so a message decoded during
// an update may see some new values and some old ones.
void Collector::UpdateConfig(const config::IPFIXConfig& cfg) {
  fallbackRecordSize_.store(cfg.FallbackRecordSize, std::memory_order_relaxed);
  fallbackTemplateID_.store(cfg.FallbackTemplateID, std::memory_order_relaxed);
  fallbackDomainID_.store(cfg.FallbackDomainID, std::memory_order_relaxed);
  samplingRate_.store(cfg.SamplingRate, std::memory_order_relaxed);
}

// Read once per message, so that all records of a message are decoded with the same values. The
// template ID is cut to its low 16 bits.
DecoderSettings Collector::settings() const {
  DecoderSettings s;
  s.FallbackRecordSize = fallbackRecordSize_.load(std::memory_order_relaxed);
  s.FallbackTemplateID = static_cast<uint16_t>(fallbackTemplateID_.load(std::memory_order_relaxed));
  s.FallbackDomainID = fallbackDomainID_.load(std::memory_order_relaxed);
  s.SamplingRate = samplingRate_.load(std::memory_order_relaxed);
  return s;
}

void Collector::Start() {
  // The exchange lets one of several concurrent callers through. The failures below set started_
  // back to false, so Start can be tried again, for example when the port has become free; after
  // Stop it throws every time.
  if (stopped_.load() || started_.exchange(true)) throw base::Error("collector already started or stopped");
  if (!badExporter_.empty()) {
    // Reading every sender because one entry is mistyped would open what the
    // operator meant to close.
    started_.store(false);
    throw base::Error("invalid allowed exporter \"" + badExporter_ + "\": want an address or a CIDR prefix");
  }
  ResolvedAddr ra;
  try {
    ra = resolveListenAddr(listenAddr_);
  } catch (const std::exception& e) {
    started_.store(false);
    throw base::Error::Wrap("resolve listen addr", e);
  }
  try {
    fd_ = listenUDP(ra, listenAddr_);
  } catch (const std::exception& e) {
    started_.store(false);
    throw base::Error::Wrap("listen UDP", e);
  }
  // Datagrams wait in the kernel while the read task decodes; a smaller
  // grant than asked (net.core.rmem_max) is accepted.
  int want = kReceiveBufferBytes;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  // May differ from the configured port, which can be 0 or a service name.
  localPort_.store(boundPort(fd_), std::memory_order_relaxed);
  // The read deadline: a blocked read returns every second, so the read
  // task sees the stop signal even if the wake-up by shutdown is missed.
  timeval deadline{};
  deadline.tv_sec = kReadDeadlineSeconds;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);

  // The caller logs the start, once.
  if (allowedExporters_.empty() && !loopbackOnly(ra)) {
    logger_.Warn(
        "IPFIX collector reads datagrams from any sender; set ipfix.allowed_exporters to the exporters' addresses",
        {logging::String("listen", listenAddr_)});
  }

  // The tasks come last because the read task uses fd_ from its first step, and a failure above
  // then has no thread to undo.
  readTask_ = std::jthread([this](std::stop_token st) { readLoop(st); });
  // Inactive shards get no task; they also get no flows, since processMessage and enqueue stay
  // within active_.
  for (size_t i = 0; i < active_; ++i) {
    shards_[i]->task = std::jthread([this, i](std::stop_token st) { dispatchLoop(st, i); });
  }
  rateTask_ = std::jthread([this](std::stop_token st) { rateLoop(st); });
}

void Collector::Stop() {
  // Lets the destructor call Stop again after an explicit call without closing the socket twice.
  if (stopped_.exchange(true)) return;
  std::vector<std::jthread*> tasks{&readTask_, &rateTask_};
  for (auto& sh : shards_) tasks.push_back(&sh->task);
  // All tasks are told to stop before the first join, so they wind down side by side. A shard task
  // asleep on its condition variable wakes through its stop token.
  for (std::jthread* t : tasks) t->request_stop();
  // Wakes a read blocked on the socket (it then returns at once).
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  for (std::jthread* t : tasks) {
    if (t->joinable()) t->join();
  }
  // Closed after the joins: until then the read task may still use the descriptor, whose number
  // the kernel could hand to another socket.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Adds the template count and the sums over all rings to the counters. The parts are read one
// after another, not as one moment in time.
StatsSnapshot Collector::Stats() const {
  StatsSnapshot s = stats_.Snapshot();
  s.TemplatesCached = static_cast<int64_t>(decoder_.Templates().Size());
  for (const auto& sh : shards_) {
    s.RingBufferLen += static_cast<int64_t>(sh->ring.Len());
    s.RingBufferDropped += sh->ring.Dropped();
  }
  return s;
}

bool Collector::ExporterAllowed(const netutil::Addr& source) const {
  // An empty list admits every sender; Start warns about that unless the socket is bound to
  // loopback.
  if (allowedExporters_.empty()) return true;
  for (const netutil::Prefix& p : allowedExporters_) {
    if (p.Contains(source)) return true;
  }
  return false;
}

// The path of the read loop for one datagram, up to and including the flush; DispatchOne then
// hands the flows out. It uses the decoder and the parts without a lock, so it must not run while
// the read task does.
void Collector::HandleDatagram(std::span<const uint8_t> datagram, const netutil::Addr& source, uint16_t port) {
  decoder_.SetNow(clock_.SteadyNow());
  takeDatagram(datagram, &source, port);
  flushParts();
}

// With no source the allow list and the flow length check are skipped, and the decoder gets the
// default ExporterID, so all such datagrams count as one exporter.
void Collector::HandleDatagram(std::span<const uint8_t> datagram) {
  decoder_.SetNow(clock_.SteadyNow());
  takeDatagram(datagram, nullptr, 0);
  flushParts();
}

// A refused datagram counts in DatagramsRejected and not in PacketsReceived. One shorter than a
// message header enters neither count. A null source means the sender is not known and is not
// checked.
void Collector::takeDatagram(std::span<const uint8_t> datagram, const netutil::Addr* source, uint16_t port) {
  if (source != nullptr && !ExporterAllowed(*source)) {
    stats_.DatagramsRejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (datagram.size() < kMessageHeaderLen) return;
  stats_.PacketsReceived.fetch_add(1, std::memory_order_relaxed);
  processMessage(datagram, source != nullptr ? exporterOf(*source, port) : ExporterID{}, source);
}

void Collector::SetFlowWindow(int64_t seconds) {
  // Kept in milliseconds, 60 becoming 60000. Zero or a negative value switches the length check
  // off.
  flowWindowMs_.store(seconds > 0 ? seconds * 1000 : 0, std::memory_order_relaxed);
}

std::vector<LongFlowExporter> Collector::LongFlowExporters() const {
  base::MutexLock lock(&longFlowMu_);
  return longFlow_;
}

void Collector::checkFlowLengths(std::span<const Flow> flows, const netutil::Addr* source) {
  const int64_t windowMs = flowWindowMs_.load(std::memory_order_relaxed);
  if (windowMs == 0 || source == nullptr) return;
  // Branch-free over the message: a record without times (start 0) counts
  // as of no length.
  int64_t longest = 0;
  for (const Flow& f : flows) {
    const int64_t start = f.FlowStart.time_since_epoch().count();
    const int64_t length = f.FlowEnd.time_since_epoch().count() - start;
    // An end before the start gives a negative length, which loses against the initial 0.
    longest = std::max(longest, start != 0 ? length : 0);
  }
  // The counts are nanoseconds: a flow of 120 s is 120,000,000,000, here 120,000 ms. With a 60 s
  // window it is compared with 60,000 plus the grace.
  const int64_t longestMs = longest / 1'000'000;
  if (longestMs > windowMs + kFlowLengthGraceMs) nameLongFlowExporter(*source, longestMs, windowMs);
}

void Collector::nameLongFlowExporter(const netutil::Addr& source, int64_t flowMs, int64_t windowMs) {
  // By address, not port: a restarted exporter sends from a new port.
  const netutil::Uint128 v = source.V6();
  const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)};
  // An address is named once, with the length seen in that first message. At the bound further
  // addresses are ignored, so neither the log nor the list can grow without end.
  if (longFlowNamed_.contains(key) || longFlowNamed_.size() >= kMaxLongFlowExporters) return;
  longFlowNamed_.insert(key);
  LongFlowExporter e{source.String(), static_cast<double>(flowMs) / 1000, windowMs / 1000, clock_.Now()};
  logger_.Warn(
      "IPFIX exporter sends flow records longer than the aggregation window; set its active timeout at or "
      "below the window",
      {logging::String("exporter", e.Exporter), logging::Float("flow_seconds", e.FlowSeconds),
       logging::Int("window_sec", e.WindowSeconds)});
  // The lock is for LongFlowExporters, which other threads call. longFlowNamed_ is touched on the
  // receiving side alone and needs none. The entry is moved from here, so the log call has to come
  // first.
  base::MutexLock lock(&longFlowMu_);
  longFlow_.push_back(std::move(e));
}

// With one active shard the decoder writes straight into that shard's part, which saves a copy;
// with more, the message goes through staging_ and is split up. In both cases the counters are
// updated before the early return, so errors in a message without flows still count.
void Collector::processMessage(std::span<const uint8_t> msg, const ExporterID& exporter, const netutil::Addr* source) {
  const DecoderSettings s = settings();
  if (active_ == 1) {
    // One shard: the message is decoded straight into the shard's part.
    Shard& sh = *shards_[0];
    // The part may hold earlier messages of the same receive call. If it has 200 flows and this
    // message adds 30, the checks below look at flows 200 to 229, and 230 is noted as the
    // message's end.
    const size_t begin = sh.part.size();
    const MessageResult r = decoder_.DecodeMessage(msg, s, sh.part, exporter);
    if (r.flows != 0) stats_.FlowsDecoded.fetch_add(r.flows, std::memory_order_relaxed);
    if (r.errors != 0) stats_.DecodeErrors.fetch_add(r.errors, std::memory_order_relaxed);
    if (sh.part.size() == begin) return;
    checkFlowLengths(std::span<const Flow>(sh.part).subspan(begin), source);
    setDirections(std::span<Flow>(sh.part).subspan(begin));
    sh.partEnds.push_back(static_cast<uint32_t>(sh.part.size()));
    if (sh.part.size() >= kChunkFlows) flushPart(0);
    return;
  }
  // Clearing keeps the capacity, so later messages reuse the memory.
  staging_.clear();
  const MessageResult r = decoder_.DecodeMessage(msg, s, staging_, exporter);
  if (r.flows != 0) stats_.FlowsDecoded.fetch_add(r.flows, std::memory_order_relaxed);
  if (r.errors != 0) stats_.DecodeErrors.fetch_add(r.errors, std::memory_order_relaxed);
  if (staging_.empty()) return;
  checkFlowLengths(staging_, source);
  setDirections(staging_);
  enqueue(staging_);
}

// Spreads one message over the shards and then notes an end in each part that received some of it.
// A handler therefore sees a message as up to active_ pieces, one per shard.
void Collector::enqueue(std::vector<Flow>& batch) {
  for (const Flow& f : batch) shards_[ShardOf(f, active_)]->part.push_back(f);
  for (size_t i = 0; i < active_; ++i) {
    Shard& sh = *shards_[i];
    const uint32_t end = static_cast<uint32_t>(sh.part.size());
    // If the last noted end is 40 and the part still holds 40 flows, this message added none.
    // Noting 40 again would stand for an empty message.
    if (end == 0 || (!sh.partEnds.empty() && sh.partEnds.back() == end)) continue;  // no flow of this message
    sh.partEnds.push_back(end);
    if (end >= kChunkFlows) flushPart(i);
  }
}

// Runs at the end of each receive call, so flows below the chunk size do not wait for the next
// datagram.
void Collector::flushParts() {
  for (size_t i = 0; i < active_; ++i) {
    if (!shards_[i]->part.empty()) flushPart(i);
  }
}

void Collector::flushPart(size_t shard) {
  Shard& sh = *shards_[shard];
  // One message needs no list of ends.
  if (sh.partEnds.size() == 1) sh.partEnds.clear();
  const bool queued = sh.ring.Push(sh.part, sh.partEnds);
  // A batch the ring does not take is given up rather than retried, so a slow handler never holds
  // up the reading of the socket. The ends go with it, since they would not fit the flows of the
  // next part.
  if (!queued) {
    FlowRingBuffer::Recycle(sh.part);
    sh.partEnds.clear();
  }
  // No spare came back: one allocation for the next chunk rather than a
  // vector grown flow by flow.
  if (sh.part.capacity() < kChunkFlows) sh.part.reserve(FlowRingBuffer::kRetainFlows);
  if (!queued) return;
  // Pairs with the fence in dispatchLoop: either the task sees the batch
  // before it sleeps, or this side sees it sleeping and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sh.sleeping.load(std::memory_order_relaxed)) {
    // The task holds this mutex from its look at the ring until it is waiting, so taking it here
    // keeps the notification from falling into the gap between the two and being lost.
    std::lock_guard lock(sh.mu);
    sh.cv.notify_one();
  }
}

// Relies on the sorted list without duplicates that the constructor builds. With an empty list no
// interface matches.
bool Collector::ourInterface(uint32_t index) const {
  if (ourInterfaces_.size() == 1) return ourInterfaces_[0] == index;
  return std::binary_search(ourInterfaces_.begin(), ourInterfaces_.end(), index);
}

// Own networks decide when exactly one end is inside them: own destination and foreign source is
// inbound, the reverse outbound. With both ends inside, both outside or no networks known, the
// ingress interface decides.
void Collector::setDirections(std::span<Flow> flows) const {
  std::shared_ptr<const NetworkMatcher::Snapshot> nets;
  if (matcher_) {
    // One snapshot serves the whole call, so all its flows are judged by the same networks even if
    // the list is replaced meanwhile.
    nets = matcher_->Load();
    if (nets->Count() == 0) nets.reset();
  }
  for (Flow& f : flows) {
    if (nets) {
      const bool dstOwn = nets->Contains(f.DstIP);
      const bool srcOwn = nets->Contains(f.SrcIP);
      if (dstOwn != srcOwn) {
        f.Direction = dstOwn ? FlowDirection::Inbound : FlowDirection::Outbound;
        continue;
      }
    }
    f.Direction = ourInterface(f.IngressIf) ? FlowDirection::Inbound : FlowDirection::Outbound;
  }
}

// Returns whether a batch was taken, also when there is no handler or it threw. The handler's
// spans point into sh.current and sh.currentEnds, which the next Pop reuses, so it must copy what
// it wants to keep.
bool Collector::DispatchOne(size_t shard) {
  Shard& sh = *shards_[shard];
  if (!sh.ring.Pop(sh.current, sh.currentEnds)) return false;
  if (handler_) {
    try {
      handler_(shard, FlowBatch(sh.current), std::span<const uint32_t>(sh.currentEnds));
    } catch (const std::exception& e) {
      logger_.Error("Flow handler failed", {logging::Err(e)});
    }
  }
  return true;
}

void Collector::readLoop(std::stop_token st) {
  ::pthread_setname_np(::pthread_self(), "ipfix-read");
  // Allocated once and never resized, because the iovecs set up below point into it.
  std::vector<uint8_t> buffers(kRecvBatch * kRecvBufferLen);
  std::vector<iovec> iov(kRecvBatch);
  std::vector<mmsghdr> msgs(kRecvBatch);
  std::vector<sockaddr_storage> from(kRecvBatch);
  for (size_t i = 0; i < kRecvBatch; ++i) {
    iov[i].iov_base = buffers.data() + i * kRecvBufferLen;
    iov[i].iov_len = kRecvBufferLen;
  }
  while (!st.stop_requested()) {
    for (size_t i = 0; i < kRecvBatch; ++i) {
      // Filled anew for each call: the kernel overwrites the name length and flags with what it
      // received, and a shortened name length would cut off the next sender's address.
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_len = 0;
    }
    // Blocks for the first datagram (up to the read deadline), then takes
    // whatever else is already queued, up to kRecvBatch.
    const int n = ::recvmmsg(fd_, msgs.data(), kRecvBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;  // deadline
      // After Stop has shut the socket down an error is expected, so it ends the loop without a
      // log line.
      if (stopped_.load()) break;
      logger_.Debug("UDP read error", {logging::Err(base::ErrnoText(e))});
      continue;
    }
    // The shutdown can also end the call without an error; checking stopped_ here keeps such a
    // result from being decoded.
    if (n == 0 || stopped_.load()) {
      if (stopped_.load()) break;
      continue;
    }
    // One reading of the clock for the batch: templates in use are marked with it.
    decoder_.SetNow(clock_.SteadyNow());
    for (int i = 0; i < n; ++i) {
      const netutil::Addr source = sourceAddr(from[i]);
      takeDatagram(std::span<const uint8_t>(buffers.data() + i * kRecvBufferLen, msgs[i].msg_len), &source,
                   sourcePort(from[i]));
    }
    flushParts();
  }
}

// Goes from working to yielding to sleeping as the ring stays empty. The stop request is checked
// before each batch, so batches still queued at Stop are not handed out.
void Collector::dispatchLoop(std::stop_token st, size_t shard) {
  // Linux allows 15 characters in a thread name; the prefix takes 11 and leaves four for the
  // number.
  const std::string name = "ipfix-shard" + std::to_string(shard);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  Shard& sh = *shards_[shard];
  int idle = 0;
  while (!st.stop_requested()) {
    if (DispatchOne(shard)) {
      idle = 0;
      continue;
    }
    // The first 63 empty looks in a row yield, the 64th goes to sleep; a batch in between starts
    // the count again.
    if (++idle < kDispatchSpins) {
      std::this_thread::yield();
      continue;
    }
    std::unique_lock lock(sh.mu);
    // The flag has to be set before the wait condition reads the ring. In the other order a batch
    // pushed in between would find the flag unset and send no wake-up, and it would sit in the
    // ring while the task sleeps.
    sh.sleeping.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    sh.cv.wait(lock, st, [&] { return sh.ring.Len() > 0; });
    sh.sleeping.store(false, std::memory_order_relaxed);
    idle = 0;
  }
}

void Collector::rateLoop(std::stop_token st) {
  base::RunEvery(std::move(st), kRateInterval, [this] { UpdateRates(); });
}

}  // namespace torvane::ipfix
