// Loopback TCP ports that nobody holds right now, handed out by the system.
// A test that needs a port takes one at run time this way instead of a fixed
// number that another run on the same machine may hold. The system hands
// them out from its range for outgoing connections, above the ports that
// build trees claim for their self-update tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/unique_fd.hpp"

namespace tovlane::testports {

// `count` distinct ports (each socket is held until all are picked); an
// empty list when the system gives none.
inline std::vector<std::uint16_t> free_ports(std::size_t count) {
  std::vector<UniqueFd> held;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return {};
    }
    ports.push_back(ntohs(addr.sin_port));
    held.push_back(std::move(fd));
  }
  return ports;
}

// One such port; 0 when the system gives none.
inline std::uint16_t free_port() {
  const auto ports = free_ports(1);
  return ports.empty() ? 0 : ports.front();
}

}  // namespace tovlane::testports
