// The Linux process host: spawns the two supervised children in a clean
// environment, each in its own process group at nice 10, collects their
// output lines, and ends them (or stale copies of them) with bounded waits.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "process_host.hpp"

namespace tovlane {

// How long the kill and stale-end paths wait; tests shorten them.
struct HostGrace {
  std::chrono::milliseconds after_term{3000};
  std::chrono::milliseconds after_kill{1000};
  std::chrono::milliseconds poll{50};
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

  struct Live;

 private:
  HostGrace grace_;
  std::map<ChildKind, std::unique_ptr<Live>> children_;
};

}  // namespace tovlane
