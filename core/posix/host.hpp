// The Linux process host: spawns the two supervised children in a clean
// environment, each in its own process group at nice 10, collects their
// output lines, and ends them (or stale copies of them) with bounded waits.
// When a child exits, what it left in its process group is ended before the
// child is reaped.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "supervision/process_host.hpp"

namespace tovlane {

// How long the kill and stale-end paths wait; tests shorten them.
struct HostGrace {
  std::chrono::milliseconds after_term{3000};
  std::chrono::milliseconds after_kill{1000};
  std::chrono::milliseconds poll{50};
  // What a child that exited left in its process group gets after SIGTERM.
  std::chrono::milliseconds group_after_term{1000};
};

class PosixHost : public ProcessHost {
 public:
  explicit PosixHost(HostGrace grace = {});
  ~PosixHost() override;
  std::expected<void, std::string> spawn(ChildKind kind, const CommandSpec& spec) override;
  bool is_running(ChildKind kind) override;
  std::optional<std::int32_t> take_exit(ChildKind kind) override;
  std::expected<void, std::string> terminate(ChildKind kind) override;
  std::expected<void, std::string> kill(ChildKind kind) override;
  std::vector<std::string> drain_lines(ChildKind kind) override;
  std::expected<void, std::string> end_stale(std::uint32_t pid, const std::string& path) override;
  std::uint64_t take_dropped(ChildKind kind) override;
  bool is_ours(std::uint32_t pid) override;

  struct Live;

 private:
  bool poll(Live& live);

  HostGrace grace_;
  std::map<ChildKind, std::unique_ptr<Live>> children_;
};

}  // namespace tovlane
