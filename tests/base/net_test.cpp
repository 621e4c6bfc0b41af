#include "base/net.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"

namespace base {
namespace {

TEST(SplitHostPort, ReadsHostAndPortOrSaysWhyNot) {
  struct Case {
    const char* addr;
    EmptyPort empty;
    bool ok;
    const char* host;  // or the reason
    const char* port;
  } cases[] = {
      {"10.0.0.2:9090", EmptyPort::Allowed, true, "10.0.0.2", "9090"},
      {"[2001:db8::1]:9090", EmptyPort::Allowed, true, "2001:db8::1", "9090"},
      {":2055", EmptyPort::Allowed, true, "", "2055"},
      {"edge.example:ipfix", EmptyPort::Allowed, true, "edge.example", "ipfix"},
      {"10.0.0.2:", EmptyPort::Allowed, true, "10.0.0.2", ""},
      {"10.0.0.2:", EmptyPort::Refused, false, "missing port in address", ""},
      {"10.0.0.2", EmptyPort::Allowed, false, "missing port in address", ""},
      {"[2001:db8::1]", EmptyPort::Allowed, false, "missing port in address", ""},
      {"[2001:db8::1]9090", EmptyPort::Allowed, false, "missing port in address", ""},
      {"[2001:db8::1:9090", EmptyPort::Allowed, false, "missing ']' in address", ""},
      {"2001:db8::1:9090", EmptyPort::Allowed, false, "too many colons in address", ""},
      {"[::1]:1:2", EmptyPort::Allowed, false, "too many colons in address", ""},
      {"a[b:1", EmptyPort::Allowed, false, "unexpected '[' or ']' in address", ""},
      {"ab:1]", EmptyPort::Allowed, false, "unexpected '[' or ']' in address", ""},
      {"", EmptyPort::Allowed, false, "missing port in address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string why;
    const auto hp = SplitHostPort(c.addr, c.empty, &why);
    ASSERT_EQ(hp.has_value(), c.ok) << why;
    if (!c.ok) {
      EXPECT_EQ(why, c.host);
      continue;
    }
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    if (!hp->port.empty()) {
      EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.addr);
    }
  }
}

// A listening socket on 127.0.0.1 with a port the system chose.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(DialTCP, ConnectsBeforeTheDeadlineAndNamesAFailure) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint16_t closedPort = 0;
  {
    Listener l;
    const int fd = DialTCP("127.0.0.1", std::to_string(l.port), deadline);
    ASSERT_GE(fd, 0);
    const int peer = ::accept(l.fd, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    ::close(peer);
    ::close(fd);
    closedPort = l.port;
  }
  try {
    ::close(DialTCP("127.0.0.1", std::to_string(closedPort), deadline));
    ADD_FAILURE() << "dial to a closed port succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "connection refused");
    EXPECT_TRUE(e.Is(ECONNREFUSED));
  }
  try {
    ::close(DialTCP("127.0.0.1", "not-a-service-name", deadline));
    ADD_FAILURE() << "dial to an unknown service succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("lookup 127.0.0.1: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace base
