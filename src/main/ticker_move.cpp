// The ticker's storage-move step: a first look under the lock, the quiet-moment
// probe (and the statistics) without it, a second look under the lock again.
#include "commands/events.hpp"
#include "main/ticker.hpp"
#include "storage/move.hpp"

namespace tovlane {

void Ticker::move_step() {
  MoveLook look;
  std::uint64_t now = 0;
  {
    std::lock_guard lock(shared_.mutex);
    now = shared_.app.ms_since_clock_base();
    look = move_first_look(shared_.app, now);
  }
  MoveProbe probe;
  if (look.command) probe = move_probe(*look.command);
  bool changed = false;
  {
    std::lock_guard lock(shared_.mutex);
    changed = move_second_look(shared_.app, now, std::move(probe));
  }
  if (changed) emit_changed(shell_);
}

}  // namespace tovlane
