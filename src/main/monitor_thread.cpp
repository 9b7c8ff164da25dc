/*
 * Connects the monitor's questions to the supervisor, the disk and the page.
 */
#include "main/monitor_thread.hpp"

#include "commands/events.hpp"
#include "storage/storage.hpp"

namespace tovlane {

bool AppMonitor::server_up() {
  auto& sup = shared_.app.supervisor;
  return sup.instance.running && sup.host->is_running(ChildKind::Instance) &&
         std::holds_alternative<Phase::Supervising>(sup.phase.value);
}

std::expected<std::uint64_t, std::string> AppMonitor::free_bytes_under(const std::string& folder) {
  // The qualifier matters: unqualified, the name would find this method and recurse.
  return tovlane::free_bytes_under(folder);
}

void AppMonitor::send_changed() { emit_changed(shell_); }

}  // namespace tovlane
