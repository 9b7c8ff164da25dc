// Facts about this machine read from the system: a process's executable path,
// a signal sent only to the process still running our program, a local port's
// listener through lsof, whether the machine is online, and the `Probe` the
// supervisor asks all of that through.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "supervision/probe.hpp"

namespace tovlane {

// This process's own executable path.
std::expected<std::string, std::string> own_executable_path();

// The executable path of a running process as the kernel names it, bytes
// as they are (from /proc/<pid>/exe, a trailing " (deleted)" removed); none
// when it cannot be read. For comparing with another path of ours.
std::optional<std::string> process_exe_bytes(pid_t pid);

// The same path as text for logs and the page; none when it cannot be read
// or is not UTF-8.
std::optional<std::string> process_path(pid_t pid);

// The last component of a path (empty when the path ends with "/" or is empty).
std::string file_name_of(std::string_view path);

// Sends a signal to a process read from outside (a file, lsof): only to a
// positive id, through a pidfd taken first so the id cannot be reused in
// between, and only when its executable path still satisfies `still_ours`.
// Errors: "pid out of range", "not that process any more", or the system's text.
std::expected<void, std::string> signal_checked(std::int64_t pid, int sig,
                                                const std::function<bool(const std::string&)>& still_ours);

// The program that looks up a port's listener; tests point it at a stand-in.
inline constexpr const char* LSOF_PATH = "/usr/bin/lsof";
// How long one lookup may take before lsof is ended and nothing is known.
inline constexpr std::chrono::seconds LSOF_LIMIT{3};

// The listening process of a local TCP port through lsof (bounded wait).
std::optional<std::pair<std::uint32_t, std::string>> listener_of_port(std::uint16_t port,
                                                                      const std::string& lsof = LSOF_PATH,
                                                                      std::chrono::milliseconds limit = LSOF_LIMIT);

// The two ports the pass edge listens on, verify first. The application
// always looks at the fixed pair; tests that run beside other runs on one
// machine give ports of their own.
struct PassPorts {
  std::uint16_t verify = PASS_VERIFY_PORT;
  std::uint16_t proxy = PASS_PROXY_PORT;
};

class SystemProbe : public Probe {
 public:
  // `lsof_limit`: a test on a machine too busy for lsof to answer in the
  // usual time gives it more.
  explicit SystemProbe(std::string lsof = LSOF_PATH, PassPorts pass_ports = {},
                       std::chrono::milliseconds lsof_limit = LSOF_LIMIT)
      : lsof_(std::move(lsof)), pass_ports_(pass_ports), lsof_limit_(lsof_limit) {}
  bool port_is_free(std::uint16_t port) override;
  std::optional<std::string> port_holder_name(std::uint16_t port) override;
  std::optional<std::pair<std::uint32_t, std::string>> port_holder(std::uint16_t port) override;
  bool online() override;
  std::vector<PortHolder> held_pass_ports() override;

 private:
  std::string lsof_;
  PassPorts pass_ports_;
  std::chrono::milliseconds lsof_limit_;
};

// Whether a network interface with these flags (IFF_*) and address family
// counts towards being online: up and running, not loopback, IPv4 or IPv6.
bool interface_counts_online(unsigned int flags, int family);

}  // namespace tovlane
