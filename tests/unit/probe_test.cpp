#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "posix/spawn.hpp"
#include "posix/system_probe.hpp"
#include "support/free_ports.hpp"
#include "supervision/probe.hpp"
#include "unit/process_test_support.hpp"

using namespace tovlane;
using namespace tovlane::proctest;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 (port 0: any free one).
UniqueFd listen_on(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() ends here too, since bind refuses an invalid descriptor. The caller gets an
  // empty UniqueFd and must check it before use.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 8) != 0) {
    return UniqueFd();
  }
  return sock;
}

// Asks the kernel for the port it chose when the socket was bound to port 0. The number comes in
// network byte order, so ntohs has to turn it round.
std::uint16_t port_of(const UniqueFd& sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string own_pid() { return std::to_string(::getpid()); }

}  // namespace

TEST(PortHolder, TextNamesTheHolderWhenKnown) {
  EXPECT_EQ((PortHolder{std::nullopt, 8081}).text(), "8081 is in use");
  EXPECT_EQ((PortHolder{"nginx", 8082}).text(), "8082 is in use by nginx");
}

TEST(PushedTheme, ReadsTheSharedByte) {
  auto cell = std::make_shared<std::atomic<std::uint8_t>>(0);
  PushedTheme theme(cell);
  struct Case {
    std::uint8_t byte;
    std::optional<bool> light;
    bool dark;
  };
  // One theme object made before the loop sees each stored byte, so the cell is read at every call
  // and not once at construction. A byte outside the known values, such as 7, acts like 0: light()
  // has no answer and dark() is false.
  for (const auto& c : {Case{0, std::nullopt, false}, Case{1, true, false}, Case{2, false, true},
                        Case{7, std::nullopt, false}}) {
    cell->store(c.byte);
    EXPECT_EQ(theme.light(), c.light) << int(c.byte);
    EXPECT_EQ(theme.dark(), c.dark) << int(c.byte);
  }
}

TEST(MissingSidecars, OnlyRegularFilesCountLinksFollowed) {
  TempDir dir;
  dir.write("tovlane-server", "x", 0755);
  dir.write("real-edge", "x", 0755);
  ASSERT_EQ(::symlink((dir / "real-edge").c_str(), (dir / "tovlane-pass-edge").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "cloudflared").c_str()), 0);  // dangling
  dir.write("ffmpeg", "x", 0755);
  ASSERT_EQ(::mkdir((dir / "ffprobe").c_str(), 0755), 0);
  // Three of the five names count as present: two plain files, and tovlane-pass-edge, whose link
  // ends at a regular file. The dangling link and the directory named ffprobe do not.
  EXPECT_EQ(missing_sidecars(dir.path()), (std::vector<std::string>{"cloudflared", "ffprobe"}));
  // A folder that does not exist is no special failure; all five names are simply missing.
  EXPECT_EQ(missing_sidecars(dir / "nowhere").size(), 5u);
}

TEST(ProcessPath, ExactPathWithoutDeletedMarkAsTextOnlyWhenUtf8AndAsBytesForChecks) {
  EXPECT_FALSE(process_path(-1));
  EXPECT_FALSE(process_path(0));

  TempDir dir;
  // A copy of sleep under a plain name and under a name that is not UTF-8.
  const std::string plain = dir / "holder";
  const std::string broken = dir / "hol\xFF" "der";
  for (const auto& name : {plain, broken}) {
    std::filesystem::copy_file("/bin/sleep", name);
    std::filesystem::permissions(name, std::filesystem::perms::owner_all);
  }
  struct Started {
    pid_t pid;
    std::string exe;
  };
  std::vector<Started> started;
  for (const auto& name : {plain, broken}) {
    auto child = spawn_process(name, {"30"}, {}, SpawnOptions{.pipe_output = false});
    ASSERT_TRUE(child) << child.error();
    started.push_back({child->pid, name});
  }
  // Until each has exec'd its copy (read without the lookup under test).
  auto exe_of = [](pid_t pid) {
    std::string buf(4096, '\0');
    const auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  };
  for (const auto& s : started) {
    for (int i = 0; i < 6000 && exe_of(s.pid) != s.exe; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(exe_of(s.pid), s.exe);
  }

  EXPECT_EQ(process_path(started[0].pid), plain);
  EXPECT_FALSE(process_path(started[1].pid)) << "a path that is not UTF-8 is passed on";
  EXPECT_EQ(process_exe_bytes(started[1].pid), broken) << "compared as bytes, it is that program's";
  // A signal checked against our own program reaches it from a folder whose
  // path is not UTF-8 ("--quit" and a second launch from such a folder).
  std::vector<std::string> seen;
  const auto same = [&](const std::string& theirs) {
    seen.push_back(theirs);
    return theirs == broken;
  };
  EXPECT_TRUE(signal_checked(started[1].pid, 0, same));
  EXPECT_EQ(seen, std::vector<std::string>{broken});
  EXPECT_FALSE(signal_checked(started[0].pid, 0, same));
  std::filesystem::remove(plain);  // the kernel now says "<path> (deleted)"
  EXPECT_EQ(process_path(started[0].pid), plain);
  EXPECT_EQ(process_exe_bytes(started[0].pid), plain);

  for (const auto& s : started) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
  }
}

TEST(ListenerOfPort, FirstProcessLineDecides) {
  TempDir dir;
  const auto self = own_executable_path();
  ASSERT_TRUE(self);
  struct Case {
    std::string output;
    bool found;
  };
  const Case cases[] = {
      {"p" + own_pid() + "\nf3\np1\n", true},
      {"f4\np +" + own_pid() + " \n", true},       // blanks trimmed, a leading "+" allowed
      {"p" + own_pid(), true},                      // no final line end
      {"p5000000000\np" + own_pid() + "\n", false},  // does not fit: no holder, later lines ignored
      {"pabc\n", false},
      {"p\n", false},
      {"p-1\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    dir.write("out.txt", c.output);
    const auto lsof = dir.script("lsof", "cat \"$DIR/out.txt\"");
    const auto found = listener_of_port(8470, lsof, 60s);
    ASSERT_EQ(found.has_value(), c.found) << c.output;
    if (found) {
      EXPECT_EQ(found->first, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(found->second, *self);
    }
  }
}

TEST(ListenerOfPort, RunsLsofWithItsArgumentsAndNoEnvironment) {
  TempDir dir;
  ScopedEnv home("HOME", "/home/someone");
  const auto lsof = dir.script("lsof",
                               "echo \"$@\" > \"$DIR/args\"\n"
                               "/usr/bin/env > \"$DIR/env\"\n"
                               "echo \"p$PPID\"");
  EXPECT_TRUE(listener_of_port(8082, lsof, 60s));
  EXPECT_EQ(read_text(dir / "args"), "-nP -iTCP:8082 -sTCP:LISTEN -Fp\n");
  // The shell itself exports PWD; nothing else may be there.
  for (std::istringstream env(read_text(dir / "env")); !env.eof();) {
    std::string line;
    std::getline(env, line);
    EXPECT_TRUE(line.empty() || line.starts_with("PWD=")) << line;
  }
}

TEST(ListenerOfPort, HangingOrMissingLsofGivesNothing) {
  TempDir dir;
  // It names this very process and then hangs: ended at the limit, its words
  // are not taken (had they been, the listener would be this process).
  EXPECT_FALSE(listener_of_port(8082, dir.script("lsof", "echo p" + std::to_string(::getpid()) + "; exec sleep 30"),
                                300ms));
  // A program that cannot be started gives the same empty answer as one that hangs.
  EXPECT_FALSE(listener_of_port(8082, dir / "no-lsof", 300ms));
}

TEST(SystemProbe, PortIsFreeOnlyWhenNothingListens) {
  auto sock = listen_on(0);
  ASSERT_TRUE(sock);
  const auto port = port_of(sock);
  SystemProbe probe;
  EXPECT_FALSE(probe.port_is_free(port));
  // Closing the listener is the only change between the two questions about this port.
  sock.reset();
  EXPECT_TRUE(probe.port_is_free(port));
}

TEST(SystemProbe, HeldPassPortsNameTheHolderVerifyFirst) {
  TempDir dir;
  // Ports of the test's own in the pass edge's places: the fixed pair may be
  // held by another run on this machine.
  const auto verify = listen_on(0);
  const auto proxy = listen_on(0);
  ASSERT_TRUE(verify && proxy);
  const auto unheld = testports::free_port();
  ASSERT_NE(unheld, 0);
  const auto lsof = dir.script("lsof", "echo p" + own_pid());
  const auto name = file_name_of(*own_executable_path());

  // Only the second port of the pair is held, so the free one must leave no entry at all.
  SystemProbe proxy_held(lsof, PassPorts{unheld, port_of(proxy)});
  const auto one = proxy_held.held_pass_ports();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (PortHolder{name, port_of(proxy)}));
  EXPECT_EQ(one[0].text(), std::to_string(port_of(proxy)) + " is in use by " + name);

  SystemProbe both_held(lsof, PassPorts{port_of(verify), port_of(proxy)});
  EXPECT_EQ(both_held.held_pass_ports(),
            (std::vector<PortHolder>{{name, port_of(verify)}, {name, port_of(proxy)}}));
}

TEST(SystemProbe, OnlineNeedsAnUpNonLoopbackInterfaceWithAnAddress) {
  // The online case needs both flags. Each refusal below departs from it in one point: loopback
  // added, IFF_RUNNING missing, or a family that is not IP.
  const unsigned up = IFF_UP | IFF_RUNNING;
  EXPECT_FALSE(interface_counts_online(up | IFF_LOOPBACK, AF_INET));
  EXPECT_TRUE(interface_counts_online(up, AF_INET6));  // IPv6 only is enough
  EXPECT_TRUE(interface_counts_online(up, AF_INET));
  EXPECT_FALSE(interface_counts_online(IFF_UP, AF_INET));  // not running
  EXPECT_FALSE(interface_counts_online(up, AF_PACKET));    // no IP address
}
