// The one-glance summary of supervision that the tray and the settings window
// show: the status code, the public host, port and move notes, update facts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tovlane {

enum class StatusCode : std::uint8_t {
  NotSetUp = 0,
  Failed = 1,
  PassUnreachable = 2,
  Refused64 = 3,
  SidecarsMissing = 4,
  PortTaken = 5,
  Stopping = 6,
  StoppedByUser = 7,
  Updating = 8,
  Online = 9,
  Offline = 10,
  Disabled = 12,
  TokenRefused = 13,
  Withdrawn = 14,
};

enum class PassState : std::uint8_t { Waiting = 0, Accepted = 1, Refused = 2, Unset = 3 };

struct MoveNote {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Moving {
    std::uint64_t percent = 0;
    bool operator==(const Moving&) const = default;
  };
  struct Switching {
    std::string label;
    bool operator==(const Switching&) const = default;
  };
  std::variant<None, Moving, Switching> value;
  bool operator==(const MoveNote&) const = default;
};

struct StatusSnapshot {
  std::string public_host;
  std::string port_note;
  MoveNote move_note;
  bool update_ready = false;
  bool paper = false;
  bool ready_to_install = false;
  bool installing = false;
  bool quiet = false;
  StatusCode code = StatusCode::NotSetUp;
  bool updates_possible = true;  // the build carries a real update key
  bool operator==(const StatusSnapshot&) const = default;
};

}  // namespace tovlane
