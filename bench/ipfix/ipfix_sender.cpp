// ipfix_sender: sends IPFIX to a collector on this host at a given record
// rate, for benchmarks and end-to-end tests. It sends only to loopback
// addresses (127.0.0.0/8, ::1) and refuses any other target.
//
//   ipfix_sender --target 127.0.0.1:2066 --rate 200000 --duration 10
//                --dst 203.0.113.10,203.0.113.11 --sources 5000   (one line)
//
// At the end it prints one JSON line: datagrams, records, seconds, the
// achieved records per second and the send errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../tests/support/ipfix_builder.h"

namespace {

using torvane::testing::Bytes;
using Clock = std::chrono::steady_clock;

const char* kUsage = R"(usage: ipfix_sender [flags]
  --target HOST:PORT        collector address; loopback only (127.0.0.0/8, [::1],
                            localhost); default 127.0.0.1:2066
  --rate N                  records per second; 0 sends as fast as possible
                            (default 10000)
  --duration SECONDS        how long to send (default 10; fractions allowed)
  --count N                 stop after N records instead, rounded up to whole
                            datagrams (0: use --duration)
  --layout template|fallback
                            an 18-field IPv4 template with its data sets, or
                            the fixed 85-byte fallback records (default template)
  --domain N                observation domain id (default 1 for template,
                            524288 for fallback)
  --template-id N           template / data set id (default 300; 256 for fallback)
  --template-interval SEC   resend the template this often (default 1)
  --records-per-datagram N  records in each datagram (default: as many as fit
                            in 1400 bytes)
  --dst LIST                comma-separated destination IPv4 addresses, used
                            round robin (default 203.0.113.10)
  --dst-count N             N consecutive destinations from the first --dst
                            address instead of the list, used round robin
  --sources N               distinct source addresses, cycled (default 1000)
  --src-base IP             first source address (default 198.18.0.1)
  --spoof                   a random source address for every record
  --seed N                  seed of the --spoof sources (default 0), so that
                            parallel senders spoof different sources
  --protocol N              IP protocol (default 17)
  --src-port N              source port (default 53)
  --dst-port N              destination port (default 80)
  --packets N               packets per record (default 1)
  --octets N                octets per record (default 512)
  --tcp-flags N             TCP flags (default 0)
  --ingress N               ingress interface index (default 1)
  --egress N                egress interface index (default 2)
  --quiet                   no summary line
)";

[[noreturn]] void die(const std::string& msg, int code = 2) {
  std::fprintf(stderr, "ipfix_sender: %s\n", msg.c_str());
  std::exit(code);
}

uint64_t parseUint(std::string_view flag, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-') die("bad value for " + std::string(flag) + ": " + v);
  return n;
}

double parseSeconds(std::string_view flag, const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0)) die("bad value for " + std::string(flag) + ": " + v);
  return d;
}

uint32_t parseIPv4(const std::string& v) {
  in_addr a{};
  if (::inet_pton(AF_INET, v.c_str(), &a) != 1) die("not an IPv4 address: " + v);
  return ntohl(a.s_addr);
}

struct Options {
  std::string target = "127.0.0.1:2066";
  uint64_t rate = 10000;
  double duration = 10;
  uint64_t count = 0;
  bool fallback = false;
  std::optional<uint32_t> domain;
  std::optional<uint16_t> templateID;
  double templateInterval = 1;
  uint64_t perDatagram = 0;
  std::vector<uint32_t> dsts = {0xCB00710Au};  // 203.0.113.10
  uint64_t dstCount = 0;
  uint64_t sources = 1000;
  uint32_t srcBase = 0xC6120001u;  // 198.18.0.1
  bool spoof = false;
  uint64_t seed = 0;
  uint8_t protocol = 17;
  uint16_t srcPort = 53;
  uint16_t dstPort = 80;
  uint64_t packets = 1;
  uint64_t octets = 512;
  uint16_t tcpFlags = 0;
  uint32_t ingress = 1;
  uint32_t egress = 2;
  bool quiet = false;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag.rfind("--", 0) != 0) die("unexpected argument: " + flag + "\n" + kUsage);
    std::string value;
    bool hasValue = false;
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    auto next = [&]() -> const std::string& {
      if (!hasValue) {
        if (i + 1 >= argc) die("missing value for " + flag);
        value = argv[++i];
        hasValue = true;
      }
      return value;
    };
    if (flag == "--spoof")
      o.spoof = true;
    else if (flag == "--quiet")
      o.quiet = true;
    else if (flag == "--target")
      o.target = next();
    else if (flag == "--rate")
      o.rate = parseUint(flag, next());
    else if (flag == "--duration")
      o.duration = parseSeconds(flag, next());
    else if (flag == "--count")
      o.count = parseUint(flag, next());
    else if (flag == "--layout") {
      const std::string& v = next();
      if (v == "fallback")
        o.fallback = true;
      else if (v == "template")
        o.fallback = false;
      else
        die("--layout must be template or fallback");
    } else if (flag == "--domain")
      o.domain = static_cast<uint32_t>(parseUint(flag, next()));
    else if (flag == "--template-id") {
      const uint64_t id = parseUint(flag, next());
      if (id < 256 || id > 65535) die("--template-id must be 256..65535");
      o.templateID = static_cast<uint16_t>(id);
    } else if (flag == "--template-interval")
      o.templateInterval = parseSeconds(flag, next());
    else if (flag == "--records-per-datagram")
      o.perDatagram = parseUint(flag, next());
    else if (flag == "--dst") {
      o.dsts.clear();
      std::string list = next();
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) o.dsts.push_back(parseIPv4(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (o.dsts.empty()) die("--dst needs at least one address");
    } else if (flag == "--dst-count") {
      o.dstCount = parseUint(flag, next());
      if (o.dstCount == 0 || o.dstCount > (1u << 24)) die("--dst-count must be 1..16777216");
    } else if (flag == "--sources")
      o.sources = std::max<uint64_t>(1, parseUint(flag, next()));
    else if (flag == "--src-base")
      o.srcBase = parseIPv4(next());
    else if (flag == "--seed")
      o.seed = parseUint(flag, next());
    else if (flag == "--protocol")
      o.protocol = static_cast<uint8_t>(parseUint(flag, next()));
    else if (flag == "--src-port")
      o.srcPort = static_cast<uint16_t>(parseUint(flag, next()));
    else if (flag == "--dst-port")
      o.dstPort = static_cast<uint16_t>(parseUint(flag, next()));
    else if (flag == "--packets")
      o.packets = parseUint(flag, next());
    else if (flag == "--octets")
      o.octets = parseUint(flag, next());
    else if (flag == "--tcp-flags")
      o.tcpFlags = static_cast<uint16_t>(parseUint(flag, next()));
    else if (flag == "--ingress")
      o.ingress = static_cast<uint32_t>(parseUint(flag, next()));
    else if (flag == "--egress")
      o.egress = static_cast<uint32_t>(parseUint(flag, next()));
    else
      die("unknown flag: " + flag + "\n" + kUsage);
  }
  if (o.dstCount > 0) {
    const uint32_t first = o.dsts.front();
    if (first > UINT32_MAX - (o.dstCount - 1)) die("--dst-count runs past 255.255.255.255");
    o.dsts.clear();
    o.dsts.reserve(o.dstCount);
    for (uint64_t k = 0; k < o.dstCount; ++k) o.dsts.push_back(first + static_cast<uint32_t>(k));
  }
  return o;
}

// Resolves the target; exits unless it is a loopback address.
sockaddr_storage loopbackTarget(const std::string& target, socklen_t& len) {
  std::string host, port;
  if (!target.empty() && target[0] == '[') {
    const size_t end = target.find("]:");
    if (end == std::string::npos) die("bad target: " + target);
    host = target.substr(1, end - 1);
    port = target.substr(end + 2);
  } else {
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || target.find(':') != colon) die("bad target (want HOST:PORT): " + target);
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  const uint64_t p = parseUint("--target port", port);
  if (p == 0 || p > 65535) die("bad target port: " + port);
  if (host == "localhost") host = "127.0.0.1";

  sockaddr_storage ss{};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) die("refusing target " + target + ": only loopback addresses are allowed");
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr = v4;
    a->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) die("refusing target " + target + ": only loopback addresses are allowed");
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = v6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
  } else {
    die("refusing target " + target + ": give a loopback address literal");
  }
  return ss;
}

void put32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}
void put64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

struct Layout {
  size_t recordLen;
  size_t startOff, endOff;  // flow start / end milliseconds within a record
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  socklen_t addrLen = 0;
  sockaddr_storage addr = loopbackTarget(o.target, addrLen);

  const auto fields = torvane::testing::StandardTemplateFields();
  const Layout layout = o.fallback ? Layout{85, 59, 67} : Layout{torvane::testing::RecordLength(fields), 39, 47};
  const uint32_t domain = o.domain.value_or(o.fallback ? 524288u : 1u);
  const uint16_t setID = o.templateID.value_or(o.fallback ? 256 : 300);
  size_t per = o.perDatagram != 0 ? o.perDatagram : (1400 - 16 - 4) / layout.recordLen;
  if (16 + 4 + per * layout.recordLen > 65000) die("--records-per-datagram too large");

  torvane::ipfix::Flow proto;
  proto.Protocol = o.protocol;
  proto.SrcPort = o.srcPort;
  proto.DstPort = o.dstPort;
  proto.Packets = o.packets;
  proto.Octets = o.octets;
  proto.TCPFlags = o.tcpFlags;
  proto.IngressIf = o.ingress;
  proto.EgressIf = o.egress;
  const Bytes record =
      o.fallback ? torvane::testing::EncodeFallbackRecord(proto) : torvane::testing::EncodeRecord(fields, proto);
  const Bytes templateMsg = torvane::testing::IPFIXMessage(domain).Template(setID, fields).Build();

  // Datagrams per sendmmsg: at most about a millisecond of traffic, so low
  // rates are not sent in bursts.
  size_t batch = 32;
  if (o.rate != 0) batch = std::clamp<size_t>(o.rate / 1000 / per, 1, 32);
  std::vector<Bytes> datagrams(
      batch, torvane::testing::IPFIXMessage(domain).Data(setID, std::vector<Bytes>(per, record)).Build());
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);

  const int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno), 1);
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  auto sendTemplate = [&] {
    if (o.fallback) return;
    ::sendto(fd, templateMsg.data(), templateMsg.size(), 0, reinterpret_cast<sockaddr*>(&addr), addrLen);
  };

  const uint64_t totalRecords =
      o.count != 0 ? o.count : (o.rate != 0 ? static_cast<uint64_t>(o.duration * static_cast<double>(o.rate)) : 0);
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  auto nextTemplate = t0;
  uint64_t sentRecords = 0, sentDatagrams = 0, sendErrors = 0, seq = 0, srcIndex = 0, dstIndex = 0;
  // xorshift state: never 0.
  uint64_t rng = 0x9E3779B97F4A7C15ull ^ (o.seed * 0xD1B54A32D192ED03ull);
  if (rng == 0) rng = 0x9E3779B97F4A7C15ull;

  while (true) {
    if (totalRecords != 0 ? sentRecords >= totalRecords : Clock::now() >= deadline) break;
    auto now = Clock::now();
    if (now >= nextTemplate) {
      sendTemplate();
      nextTemplate = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.templateInterval > 0 ? o.templateInterval : 1e9));
    }
    if (o.rate != 0) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sentRecords) / o.rate));
      if (due > now) {
        std::this_thread::sleep_until(due);
        now = Clock::now();
      }
    }
    size_t n = batch;
    if (totalRecords != 0) n = std::min<uint64_t>(n, (totalRecords - sentRecords + per - 1) / per);
    const uint64_t nowMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (size_t d = 0; d < n; ++d) {
      uint8_t* msg = datagrams[d].data();
      put32(msg + 4, static_cast<uint32_t>(nowMs / 1000));
      put32(msg + 8, static_cast<uint32_t>(seq));
      seq += per;
      uint8_t* rec = msg + 20;
      for (size_t r = 0; r < per; ++r, rec += layout.recordLen) {
        uint32_t src;
        if (o.spoof) {
          rng ^= rng << 13;
          rng ^= rng >> 7;
          rng ^= rng << 17;
          src = static_cast<uint32_t>(rng);
        } else {
          src = o.srcBase + static_cast<uint32_t>(srcIndex++ % o.sources);
        }
        put32(rec + 0, src);
        put32(rec + 4, o.dsts[dstIndex++ % o.dsts.size()]);
        put64(rec + layout.startOff, nowMs - 1000);
        put64(rec + layout.endOff, nowMs);
      }
      iov[d] = iovec{msg, datagrams[d].size()};
      msgs[d] = mmsghdr{};
      msgs[d].msg_hdr.msg_name = &addr;
      msgs[d].msg_hdr.msg_namelen = addrLen;
      msgs[d].msg_hdr.msg_iov = &iov[d];
      msgs[d].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < n) {
      const int rc = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (rc < 0) {
        if (errno == EINTR) continue;
        ++sendErrors;
        ++done;  // give the datagram up; the next batch carries on
        continue;
      }
      done += static_cast<size_t>(rc);
      sentDatagrams += static_cast<uint64_t>(rc);
      sentRecords += static_cast<uint64_t>(rc) * per;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (!o.quiet) {
    std::printf(
        "{\"datagrams\":%llu,\"records\":%llu,\"records_per_datagram\":%zu,\"seconds\":%.3f,"
        "\"records_per_second\":%.0f,\"send_errors\":%llu}\n",
        static_cast<unsigned long long>(sentDatagrams), static_cast<unsigned long long>(sentRecords), per, seconds,
        seconds > 0 ? static_cast<double>(sentRecords) / seconds : 0.0, static_cast<unsigned long long>(sendErrors));
  }
  return 0;
}
