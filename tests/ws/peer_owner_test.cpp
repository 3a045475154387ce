#include "ws/peer_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ws/bridge_fixture.h"

namespace jorv::ws {
namespace {

using Lookup = std::expected<uid_t, std::string> (*)(const tcp::endpoint&, const tcp::endpoint&);

struct Way {
  const char* name;
  Lookup lookup;
};

const Way kWays[] = {{"socket diagnostics", owner_by_socket_diag},
                     {"/proc/net/tcp", owner_by_proc_net_tcp},
                     {"either", connection_owner}};

class PeerOwner : public ::testing::Test {
 protected:
  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
};

TEST_F(PeerOwner, NamesThisUserForItsOwnConnection) {
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  tcp::socket served = acceptor_.accept();
  for (const Way& way : kWays) {
    const auto owner = way.lookup(served.local_endpoint(), served.remote_endpoint());
    ASSERT_TRUE(owner) << way.name << ": " << owner.error();
    EXPECT_EQ(*owner, ::geteuid()) << way.name;
  }
}

TEST_F(PeerOwner, NamesAnotherAccountsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(acceptor_.local_endpoint().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The child keeps its connection open until the parent closes the pipe.
  const pid_t child = fork_as_other_user([&] {
    ::close(hold[1]);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
    char byte;
    (void)::read(hold[0], &byte, 1);
    return 0;
  });
  ::close(hold[0]);
  tcp::socket served = acceptor_.accept();
  for (const Way& way : kWays) {
    const auto owner = way.lookup(served.local_endpoint(), served.remote_endpoint());
    ASSERT_TRUE(owner) << way.name << ": " << owner.error();
    EXPECT_EQ(*owner, kOtherUid) << way.name;
  }
  ::close(hold[1]);
  EXPECT_EQ(wait_for_exit(child), 0);
}

// A client that has closed its end leaves a socket that no process holds (inode 0), for which the
// kernel reports uid 0: a bridge run as root would take it for its own. One that has only shut its
// sending side is closing too. Neither has an owner, whoever asks.
TEST_F(PeerOwner, AClosingConnectionHasNoOwner) {
  const std::pair<const char*, void (*)(tcp::socket&)> endings[] = {
      {"closed", [](tcp::socket& s) { s.close(); }},
      {"shut for sending", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }},
  };
  for (const auto& [ending, end] : endings) {
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    tcp::socket served = acceptor_.accept();
    const auto local = served.local_endpoint();
    const auto remote = served.remote_endpoint();
    end(client);
    // The peer's end of the closing handshake reaches us before we ask.
    char byte;
    beast::error_code ec;
    served.receive(net::buffer(&byte, 1), 0, ec);
    EXPECT_EQ(ec, net::error::eof) << ending;
    for (const Way& way : kWays) {
      const auto owner = way.lookup(local, remote);
      EXPECT_FALSE(owner) << ending << ", " << way.name << ": uid " << *owner;
    }
  }
}

}  // namespace
}  // namespace jorv::ws
