// The one application state, guarded by one mutex, and the few process-wide
// records that must work without it (the last moments of a quit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/accounts.hpp"
#include "admin/busy.hpp"
#include "admin/tokens.hpp"
#include "app/config.hpp"
#include "app/logs.hpp"
#include "app/paths.hpp"
#include "storage/migrate.hpp"
#include "storage/providers/http.hpp"
#include "supervision/doctor.hpp"
#include "supervision/env.hpp"
#include "supervision/gpu.hpp"
#include "supervision/probe.hpp"
#include "supervision/run_once.hpp"
#include "supervision/server_runs.hpp"
#include "supervision/supervisor.hpp"
#include "updates/splash.hpp"
#include "updates/update.hpp"

namespace tovlane {

// A running copy pass: the server's run, and a note in the state folder
// naming its process, so that a start after a crash can end a pass left
// running. Dropping it kills and reaps a run still going, then removes the note.
struct MovePass {
  MovePass(std::unique_ptr<SpawnedChild> run, std::string note) : run(std::move(run)), note(std::move(note)) {}
  ~MovePass();
  MovePass(const MovePass&) = delete;
  MovePass& operator=(const MovePass&) = delete;

  std::unique_ptr<SpawnedChild> run;
  std::string note;              // the note's path; empty when none was written
  std::vector<Secret> secrets;   // the keys the run was given, kept out of the log
};

// A one-shot server command: the program, its environment, and the lease
// that counts the run as under way until the command is dropped.
struct ServerCommand {
  std::string program;
  EnvMap env;
  ServerRunLease lease;
};

struct App {
  App(Supervisor supervisor, LogFile log, HardwareInfo oneshot_hardware, std::unique_ptr<Spawner> spawner,
      ThemeCell theme_cell, bool updates_possible, GpuState gpu);

  Supervisor supervisor;
  LogFile log_file;
  HardwareInfo oneshot_hardware;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point clock_base;
  std::unique_ptr<Spawner> spawner;
  ThemeCell theme_cell;
  bool updates_possible = false;
  GpuState gpu;
  MonitorFields monitor;

  // ---- State owned by the storage, account, capture and update features ----
  // The first shape of each record: what the settings view reads, at the
  // values of a fresh start. Each feature widens its own record.

  // The update record; "now" for its times is milliseconds since `started`.
  using UpdateStage = tovlane::UpdateStage;
  using UpdateState = tovlane::UpdateState;
  UpdateState update_record;
  // The update window's phase; none while no window is wanted.
  std::optional<Splash> splash;

  // The guided bucket set-up's progress.
  struct SetupState {
    std::optional<std::string> provider;
    std::string state;
    std::string said;
    bool deleted = false;
    bool unanswered = false;
    // A step of the set-up is under way (its state is one of the step words).
    bool running() const {
      return state == "making the bucket" || state == "making a key" || state == "checking";
    }
  };
  SetupState setup;

  // The last check of the live store; none until the first.
  struct StoreCheck {
    std::string verdict;
    std::string message;
  };
  std::optional<StoreCheck> store_check;

  // The destination picked for a move.
  struct PickedCard {
    std::optional<Storage> card;           // none: nothing picked
    std::string check;                     // the last check's verdict word; empty: not checked
    std::optional<std::uint64_t> free;     // free bytes under a folder card (none: unknown)
    std::string said;                      // the folder dry run's refusal
    std::uint64_t needed = 0;              // bytes a folder card still needs
    // Counts every change of card; a check that finds it moved on drops its result.
    std::uint64_t generation = 0;
  };
  PickedCard picked;

  using MigrateReport = tovlane::MigrateReport;
  // The move's stage; the view shows its word ("none", "ready", "copying", ...).
  enum class MoveStage : std::uint8_t {
    None, Ready, Copying, Copied, Waiting, Final, Dark, Switched, Incomplete, Stopped, NotNow, Unavailable
  };
  struct MoveState {
    std::optional<ServerStats> stats_before;  // read just before the final pass started
    std::string wait_text;                    // the quiet-moment probe's last answer while waiting
    MigrateReport report;                     // what the running or last pass reported
    std::uint64_t plan_clips = 0;             // planned by the dry run
    std::uint64_t plan_bytes = 0;
    std::unique_ptr<MovePass> pass;           // the running pass; dropping it ends the run
    std::uint64_t next_probe_ms = 0;          // earliest next probe, ms since clock_base
    std::uint64_t failed_lines = 0;           // FAILED lines of this pass
    std::uint64_t dropped_lines = 0;          // output lines of this pass lost to the reader's bound
    std::uint32_t final_passes = 0;           // extra final passes made
    bool overflow_logged = false;             // the "more FAILED lines" line was written for this pass
    bool looked = false;                      // the tick's first look has run
    bool due = false;                         // that look found a finished final pass or a due probe
    MoveStage stage = MoveStage::None;
    // Where the switch was asked from ("ready" or "copied"): a stop while
    // waiting goes back there.
    MoveStage asked_from = MoveStage::None;
  };
  MoveState move;

  // A restore from the store is under way: the server must stay down and the
  // live store as it is until it ends, so nothing starts or restarts the
  // server, starts a move or asks for the switch meanwhile.
  bool restoring = false;
  // How long a restore waits for the server to stop before giving up.
  std::chrono::milliseconds restore_stop_wait{60000};
  // The owner asked for a stop while the restore ran: it leaves the server
  // stopped when it ends.
  bool restore_stop_asked = false;
  // Asked by a quit that cannot wait any longer: the restore's run is ended
  // (its process group killed) and the restore counts as cut short.
  std::stop_source restore_cut;
  // The one-shot server runs under way; a restore waits for them to end
  // before it replaces the data folder.
  ServerRuns server_runs;
  // When the quit step first ran (its stop budget counts from here).
  std::optional<std::chrono::steady_clock::time_point> quit_asked_at;

  // The server's accounts as last listed, and the owner's Discord link.
  std::vector<std::string> accounts;
  std::string owner_id;
  std::vector<std::string> linked_accounts;
  std::string owner_said;
  bool owner_refused = false;
  // The system refused the last request to keep the computer awake, so the
  // saved wish does not hold.
  bool keep_awake_refused = false;
  // The last Discord bind.
  std::string bound;
  bool bind_refused = false;
  // The capture tools and the capture account's upload tokens.
  using TokenRow = tovlane::TokenRow;
  std::string capture_account;
  std::string sharex_file;
  std::string obs_folder;
  std::vector<TokenRow> tokens;
  // Where the guided set-up reaches the storage providers (set at start-up).
  SetupSettings setup_settings;
  // ---- end of the state owned by the storage, account, capture and update features ----

  const Config& config() const { return supervisor.config; }
  const AppPaths& paths() const { return supervisor.paths; }

  // Appends one line to the app log; a failure is dropped.
  void log(std::string_view line);
  // A refusal of the credential store as the page shows it; the store's own
  // words, when the shown text puts them otherwise, go to the log.
  std::string credential_refusal(const CredentialError& error);
  // Saves the new configuration; the App's copy changes only when the save succeeded.
  std::expected<void, std::string> save_config(Config config);
  // The credential store holds a non-empty value under the name (errors count as absent).
  bool secret_exists(std::string_view name);
  // Both live bucket keys are stored.
  bool keys_set();
  // The configuration and secrets are enough to run the server.
  bool ready();
  // The quit step: mark quitting once, cancel a restart, ask the supervisor to
  // stop, and stop the network work of the updates (see quit_stop).
  void request_quit();
  // Requested by the quit step; read without the lock by work that must not
  // hold a quit up (an update check or download under way).
  std::stop_source quit_stop;
  // The owner asked for an update check (a command or the tray): a failed
  // stage clears, the next update step checks, a closed update window may
  // show again.
  void request_update_check();
  // The owner asked to install what is ready (a command or the tray).
  void ask_for_install();
  // Copies the update record's facts into the supervisor for the status.
  void copy_update_facts();
  // The restart pattern: start both children again on the saved values (not
  // while updating, nor while a restore keeps the server down: it starts the
  // server on the saved values itself when it ends). True when the restart
  // was asked for, so that a "restarting" line is written only then.
  bool restart_on_saved_values();
  // Takes a fresh account listing in (the owner's id, the linked accounts, the
  // names) and re-derives what depends on it.
  void set_accounts(const std::vector<AccountRow>& rows);
  // The first-account moment (accounts_seen, who may register takes over) and
  // the drop-folder owner, saved; restarts the server when either changed
  // what it is started with (when ready and not updating).
  void derive_from_accounts();

  // The environment of one-shot server runs, or the reason it cannot be
  // built; "not now" while a restore replaces the data folder they run on.
  std::expected<EnvMap, std::string> server_env();
  // The program and environment of a one-shot server run with its lease
  // taken (refused as server_env refuses).
  std::expected<ServerCommand, std::string> server_command();
  // The media server's program path.
  std::string server_program() const { return tovlane::server_program(supervisor.paths); }
  // The program, the one-shot environment (or why it cannot be built) and the
  // scratch folder: what the quiet-moment probe runs on with the lock released.
  ScratchCommand server_command_with_scratch();
  // Milliseconds since the App was assembled, on the monotonic clock.
  std::uint64_t ms_since_clock_base() const;
};

// Puts the move record back to its first state; a pass still running is ended.
void reset_move_state(App::MoveState& move);
// "copying", "waiting", "final" and "dark": a move is under way.
bool move_under_way(App::MoveStage stage);

// The App behind its one mutex, as the shell and every thread reach it.
struct SharedApp {
  explicit SharedApp(App a) : app(std::move(a)) {}
  std::mutex mutex;
  App app;
};

// Takes the App lock, builds the server's program path and environment, releases it.
std::expected<ServerCommand, std::string> locked_server_command(SharedApp& shared);

// Process-wide records.
extern std::atomic<bool> MACOS_QUIT;            // the desktop session is ending the application
extern std::atomic<bool> UPDATE_WINDOW_CLOSED;  // the owner closed the update window

// The children have stopped for a quit; waited on by the final-exit path.
struct StopState {
  std::mutex mutex;
  bool stopped = false;
  std::condition_variable signal;
};
extern StopState STOP_STATE;
void mark_stopped();

}  // namespace tovlane
