#include "posix/system_probe.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "posix/spawn.hpp"

namespace tovlane {
namespace {

std::optional<std::string> read_link(const std::string& link, int* err) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      return std::nullopt;
    }
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut short. It is read again at double the size: a 300-byte target fills 256 bytes, then fits
    // in 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::expected<std::string, std::string> own_executable_path() {
  int err = 0;
  auto path = read_link("/proc/self/exe", &err);
  if (!path) return std::unexpected(errno_text(err));
  return *path;
}

std::optional<std::string> process_exe_bytes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int err = 0;
  auto path = read_link("/proc/" + std::to_string(pid) + "/exe", &err);
  if (!path) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (path->ends_with(deleted)) path->resize(path->size() - deleted.size());
  if (path->empty()) return std::nullopt;
  return path;
}

std::optional<std::string> process_path(pid_t pid) {
  auto path = process_exe_bytes(pid);
  // Callers log it and show it in JSON: a path that is not UTF-8 counts as
  // unknown rather than being passed on as broken text.
  if (!path || !is_valid_utf8(*path)) return std::nullopt;
  return path;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  // With no slash the whole text is the name. A trailing slash makes slash + 1 equal the size,
  // which substr accepts and answers with empty text.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<void, std::string> signal_checked(std::int64_t pid, int sig,
                                                const std::function<bool(const std::string&)>& still_ours) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::unexpected("pid out of range");
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) return std::unexpected(errno == ESRCH ? std::string("not that process any more") : errno_text(errno));
  // Compared as bytes: an application folder whose path is not UTF-8 is
  // still this program's.
  const auto path = process_exe_bytes(static_cast<pid_t>(pid));
  if (!path || !still_ours(*path)) return std::unexpected("not that process any more");
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0) return std::unexpected(errno_text(errno));
  return {};
}

namespace {

// The process id of lsof's first "p" line ("p1234", a leading "+" allowed);
// none when that line's number is not a u32 or there is no such line.
std::optional<std::uint32_t> first_listener_pid(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // Lines of other fields are passed over; the first "p" line decides, and later ones are not
    // tried when its number is bad.
    if (!line.starts_with('p')) continue;
    auto number = trim(line.substr(1));
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
    // The number must use up the whole line: "p12x" stops at the x and is refused, as is one too
    // large for 32 bits.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::string>> listener_of_port(std::uint16_t port, const std::string& lsof,
                                                                      std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.own_group = false;
  options.copy_env = false;  // an entirely empty environment
  options.null_stderr = true;
  // -nP stops lsof from looking up host and port names, which could use up the limit, and -Fp
  // prints the pid on a line of its own for the parser above.
  auto process = spawn_process(lsof, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fp"}, {}, options);
  if (!process) return std::nullopt;
  const auto output = collect_output(std::move(*process), {}, limit, lsof);
  if (!output) return std::nullopt;  // it hung and was killed
  // The exit status is not consulted: a run that found no listener prints no "p" line and so
  // yields none here.
  const auto pid = first_listener_pid(output->stdout_text);
  if (!pid || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto path = process_path(static_cast<pid_t>(*pid));
  if (!path) return std::nullopt;
  return std::pair{*pid, std::move(*path)};
}

bool interface_counts_online(unsigned int flags, int family) {
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0 &&
         (family == AF_INET || family == AF_INET6);
}

bool SystemProbe::port_is_free(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Any failure in this method counts as not free, so a true answer means that bind and listen
  // both worked.
  if (!sock) return false;
  const int one = 1;
  // Without this, connections of an earlier listener still in TIME_WAIT would make the port look
  // taken; a live listener still makes the bind fail.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket closes on return, so the answer describes this moment and reserves nothing.
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(sock.get(), 128) == 0;
}

std::optional<std::string> SystemProbe::port_holder_name(std::uint16_t port) {
  auto holder = port_holder(port);
  if (!holder) return std::nullopt;
  return file_name_of(holder->second);
}

std::optional<std::pair<std::uint32_t, std::string>> SystemProbe::port_holder(std::uint16_t port) {
  return listener_of_port(port, lsof_, lsof_limit_);
}

bool SystemProbe::online() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: do not hold anything back
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // The list has an entry per address, and ifa_addr may be null. An interface that is up but has
    // just a link-layer entry does not count.
    if (i->ifa_addr != nullptr && interface_counts_online(i->ifa_flags, i->ifa_addr->sa_family)) return true;
  }
  return false;
}

std::vector<PortHolder> SystemProbe::held_pass_ports() {
  std::vector<PortHolder> held;
  for (const std::uint16_t port : {pass_ports_.verify, pass_ports_.proxy}) {
    // A taken port is listed even when lsof cannot name its holder; the name is then absent.
    if (!port_is_free(port)) held.push_back(PortHolder{port_holder_name(port), port});
  }
  return held;
}

}  // namespace tovlane
