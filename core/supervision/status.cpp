/*
 * Sums up the supervisor's fields in one snapshot. Plain facts are copied first; the code then
 * comes from a chain of checks where the first match wins, so updating and stopping hide setup
 * problems, and those hide the state of the children.
 */
#include "supervision/status.hpp"

#include "base/text.hpp"
#include "supervision/env.hpp"
#include "supervision/supervisor.hpp"

namespace tovlane {

StatusSnapshot Supervisor::status() {
  StatusSnapshot snap;
  const auto name = trim(config.name);
  if (pass_token && !name.empty()) snap.public_host = public_host(name);
  snap.move_note = move_note;
  snap.update_ready = update_ready;
  snap.paper = paper;
  snap.ready_to_install = ready_to_install;
  snap.installing = installing;
  snap.quiet = quiet;
  snap.updates_possible = updates_possible;
  snap.code = [&] {
    if (updating) return StatusCode::Updating;
    if (std::holds_alternative<Phase::StoppingSidecar>(phase.value) ||
        std::holds_alternative<Phase::StoppingInstance>(phase.value)) {
      return StatusCode::Stopping;
    }
    // Idle with restart_after_stop set falls through to the checks below, so a pending restart
    // does not show as stopped by the user.
    if (std::holds_alternative<Phase::Idle>(phase.value)) {
      if (quitting) return StatusCode::Stopping;
      if (!restart_after_stop) return StatusCode::StoppedByUser;
    } else if (quitting) {
      return StatusCode::Stopping;
    }
    if (!missing.empty()) return StatusCode::SidecarsMissing;
    // The port note stays empty unless this check decides the code; of several held ports only the
    // first is named.
    if (!port_holders.empty()) {
      snap.port_note = port_holders.front().text();
      return StatusCode::PortTaken;
    }
    if (!want_running || !config.ready_to_run(pass_token)) return StatusCode::NotSetUp;
    if (instance.state != ChildState::Wanted) return StatusCode::Failed;
    if (pass_token) {
      switch (sidecar.state) {
        case ChildState::GaveUp:
        case ChildState::CouldNotStart:
          return StatusCode::Failed;
        case ChildState::Unreachable:
          return pass_state == PassState::Refused ? StatusCode::TokenRefused : StatusCode::PassUnreachable;
        case ChildState::Disabled:
          return StatusCode::Disabled;
        case ChildState::Refused64:
          return StatusCode::Refused64;
        case ChildState::Wanted:
          // A tunnel that is up while the server is down does not count as Online.
          if (tunnel_up && host->is_running(ChildKind::Instance)) {
            return build_withdrawn ? StatusCode::Withdrawn : StatusCode::Online;
          }
          return pass_state == PassState::Refused ? StatusCode::TokenRefused : StatusCode::Offline;
      }
    }
    // Reached only without a Pass token. With no attempts and no exits the answer is Online even
    // before the server runs, so a first start does not show as Failed.
    if (instance.attempts == 0 && instance.exits.empty()) return StatusCode::Online;
    return host->is_running(ChildKind::Instance) ? StatusCode::Online : StatusCode::Failed;
  }();
  return snap;
}

}  // namespace tovlane
