// The monitor thread over the real App and shell: statistics every 60 s and a
// doctor run after each new start of the server, slow work unlocked.
#pragma once

#include "interface/shell_api.hpp"
#include "state/app.hpp"
#include "supervision/doctor.hpp"

namespace tovlane {

class AppMonitor : public MonitorApp {
 public:
  AppMonitor(SharedApp& shared, ShellApi& shell) : shared_(shared), shell_(shell) {}

  std::unique_lock<std::mutex> lock() override { return std::unique_lock(shared_.mutex); }
  MonitorFields& monitor_fields() override { return shared_.app.monitor; }
  std::uint64_t now_ms() override { return shared_.app.ms_since_clock_base(); }
  bool server_up() override;
  std::uint64_t server_starts() override { return shared_.app.supervisor.starts; }
  Storage live_store() override { return shared_.app.config().storage; }
  std::string server_program() override { return shared_.app.server_program(); }
  std::expected<EnvMap, std::string> server_env() override { return shared_.app.server_env(); }
  ServerRunLease server_run_lease() override { return shared_.app.server_runs.lease(); }
  void log(std::string_view line) override { shared_.app.log(line); }
  std::expected<std::uint64_t, std::string> free_bytes_under(const std::string& folder) override;
  void send_changed() override;

 private:
  SharedApp& shared_;
  ShellApi& shell_;
};

}  // namespace tovlane
