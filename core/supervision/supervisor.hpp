// The supervisor of the media server (Instance) and the pass edge (Sidecar):
// its state, start and stop, the tick, and the status it sums up in. Every
// operation runs with the App lock held; every member of Platform is set.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "app/paths.hpp"
#include "base/secret.hpp"
#include "supervision/gpu.hpp"
#include "supervision/probe.hpp"
#include "supervision/process_host.hpp"
#include "supervision/status.hpp"

namespace tovlane {

enum class ChildState : std::uint8_t { GaveUp = 0, Unreachable = 1, Disabled = 2, Refused64 = 3, CouldNotStart = 4, Wanted = 5 };

struct ChildSlot {
  std::optional<std::uint64_t> started_at;
  std::deque<std::uint64_t> exits;
  std::optional<std::string> last_error;
  std::uint64_t next_start = 0;
  std::uint32_t attempts = 0;
  bool running = false;
  ChildState state = ChildState::Wanted;
};

struct Phase {
  struct StoppingSidecar {
    std::uint64_t stop_deadline = 0;
  };
  struct StoppingInstance {
    std::uint64_t stop_deadline = 0;
  };
  struct Idle {};
  struct Supervising {};
  std::variant<StoppingSidecar, StoppingInstance, Idle, Supervising> value{Supervising{}};
};

struct SupervisorEvent {
  enum class Kind : std::uint8_t { Changed = 0, Log = 1, TunnelDown = 2, Stopped = 3, ReadyToQuit = 4 };
  Kind kind;
  std::string text;  // Log: the line; TunnelDown: the public host
  bool operator==(const SupervisorEvent&) const = default;
};

// One JSON event line of the pass edge: {"event","outcome","ms"} exactly, or
// the same three values as an array in that order.
struct PassEdgeLine {
  std::string event;
  std::string outcome;
  std::uint64_t ms = 0;
  bool operator==(const PassEdgeLine&) const = default;
};

// The largest "credential.json" read; the pass edge writes a few hundred bytes.
inline constexpr std::size_t MAX_CREDENTIAL_BYTES = 64 * 1024;

// The line (trimmed) as one event line; none when it is anything else.
std::optional<PassEdgeLine> parse_pass_edge_line(std::string_view line);

// The Pass name in the bytes of "credential.json" (empty when not there);
// every member may be missing, unknown members are ignored, a member of the
// wrong type makes the file unreadable (none).
std::optional<std::string> credential_name(std::string_view bytes);

struct Timings {
  std::uint64_t restart_backoff_base_ms = 1000;
  std::uint64_t restart_backoff_max_ms = 30000;
  std::uint64_t attempt_reset_ms = 60000;
  std::uint64_t crash_window_ms = 300000;
  std::uint64_t crash_limit = 5;
  std::uint64_t sidecar_stop_grace_ms = 15000;
  std::uint64_t instance_stop_grace_ms = 40000;
  std::uint64_t tunnel_down_ms = 300000;
  std::uint64_t sleep_gap_secs = 60;
};

// The platform objects the supervisor holds; created once by start-up.
struct Platform {
  std::unique_ptr<ProcessHost> host;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Probe> probe;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<Theme> theme;
};

struct Supervisor {
  Supervisor(Config config, AppPaths paths, HardwareInfo hardware, Platform platform, Timings timings = {});

  ChildSlot instance;
  ChildSlot sidecar;
  std::optional<std::uint64_t> down_since;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_clocks;
  Phase phase;
  Config config;
  AppPaths paths;
  std::vector<PortHolder> port_holders;
  std::vector<std::string> pending_lines;
  std::vector<std::string> missing;
  HardwareInfo hardware;
  std::optional<std::string> pending_rename;
  std::optional<StatusSnapshot> last_status;
  MoveNote move_note;
  std::unique_ptr<ProcessHost> host;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Probe> probe;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<Theme> theme;
  Timings timings;
  std::uint64_t starts = 0;
  bool want_running = false;
  bool quitting = false;
  bool restart_after_stop = false;
  bool stop_reported = false;
  bool tunnel_up = false;
  bool attached = false;
  bool pass_token = false;
  bool build_withdrawn = false;
  bool down_reported = false;
  bool update_ready = false;
  bool ready_to_install = false;
  bool installing = false;
  bool quiet = false;
  // False in a build that carries no real update key: nothing can be checked.
  bool updates_possible = true;
  bool updating = false;
  bool paper = false;
  PassState pass_state = PassState::Unset;
  // False in an instance that runs without the single-instance lock: another
  // instance may own the servers on our ports, so none is ended as stale.
  bool ends_stale = true;

  ChildSlot& slot(ChildKind kind) { return kind == ChildKind::Instance ? instance : sidecar; }

  // Begins supervising from a clean state.
  void start();
  // Begins an orderly stop (pass edge first, then the server) when supervising.
  void stop();
  // One step of supervision; the events for the ticker to act on.
  std::vector<SupervisorEvent> tick();
  // Called by the tick while stopped: hands out Stopped/ReadyToQuit once, or restarts.
  void finish_stop(std::vector<SupervisorEvent>& events);
  // The summary the tray and the settings window show.
  StatusSnapshot status();
  // Reads the Pass name the pass edge saved in "credential.json" into
  // pending_rename (cleared when there is none, or it is the configured one).
  void read_credential_name();

 private:
  // The secret values each child was started with, kept to remove them from
  // its output lines; wiped when replaced.
  std::vector<Secret>& given_secrets(ChildKind kind) { return kind == ChildKind::Instance ? instance_secrets_ : sidecar_secrets_; }
  void drain_output(std::vector<SupervisorEvent>& events);
  void apply_pass_edge_line(const PassEdgeLine& line);
  void mark_tunnel_down();
  void record_crash(ChildKind kind, std::uint64_t now, std::vector<SupervisorEvent>& events);
  void spawn_due(std::uint64_t now, std::vector<SupervisorEvent>& events);
  void clean_up_stale();
  void forget_ports_of_our_children();

  std::vector<Secret> instance_secrets_;
  std::vector<Secret> sidecar_secrets_;
  bool credential_due_ = false;  // this tick's lines asked for "credential.json"
};

}  // namespace tovlane
