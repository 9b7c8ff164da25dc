/*
 * Joins the configuration, credentials, update record, account list and server runs that App
 * holds, and turns requests into changes on the supervisor. Most methods only set flags and fields
 * there; stopping goes through `supervisor.stop()`. App methods take no lock themselves:
 * `locked_server_command` shows the pattern, holding the SharedApp mutex around the call. A new
 * account listing travels furthest: `set_accounts` rebuilds the lists, `derive_from_accounts`
 * saves what follows from them, and `restart_on_saved_values` applies it when `ready` agrees.
 */
#include "state/app.hpp"

#include "base/build_settings.hpp"

namespace tovlane {

std::atomic<bool> MACOS_QUIT{false};
std::atomic<bool> UPDATE_WINDOW_CLOSED{false};
StopState STOP_STATE;

// The flag changes under the mutex, so a waiter that has tested it and is about to sleep cannot
// miss the notification.
void mark_stopped() {
  {
    std::lock_guard lock(STOP_STATE.mutex);
    STOP_STATE.stopped = true;
  }
  STOP_STATE.signal.notify_all();
}

// `clock_base` copies `started`, which relies on `started` being declared first in App, since
// members are initialised in declaration order.
App::App(Supervisor supervisor_in, LogFile log, HardwareInfo oneshot_hardware_in, std::unique_ptr<Spawner> spawner_in,
         ThemeCell theme_cell_in, bool updates_possible_in, GpuState gpu_in)
    : supervisor(std::move(supervisor_in)),
      log_file(std::move(log)),
      oneshot_hardware(std::move(oneshot_hardware_in)),
      started(std::chrono::steady_clock::now()),
      clock_base(started),
      spawner(std::move(spawner_in)),
      theme_cell(std::move(theme_cell_in)),
      updates_possible(updates_possible_in),
      gpu(gpu_in) {
  // State owned by the storage, account, capture and update features: a fresh start.
  update_record.running_version = std::string(DEFAULT_VERSION);
  supervisor.updates_possible = updates_possible;
}

// The assignment replaces the `pass` pointer too, which destroys a MovePass still held there.
void reset_move_state(App::MoveState& move) { move = App::MoveState{}; }

bool move_under_way(App::MoveStage stage) {
  using enum App::MoveStage;
  // A finished copy is not under way: Copied gives false, and so do Ready and Stopped.
  return stage == Copying || stage == Waiting || stage == Final || stage == Dark;
}

void App::log(std::string_view line) { (void)log_file.append(line); }

std::string App::credential_refusal(const CredentialError& error) {
  if (!error.raw.empty()) log("credentials: " + error.log_text());
  return error.text();
}

std::expected<void, std::string> App::save_config(Config config) {
  // The file is written first, so a failed save leaves memory and disk agreeing on the old values.
  if (auto saved = save_config_file(config, supervisor.paths.config_file); !saved) {
    return std::unexpected(saved.error().text());
  }
  supervisor.config = std::move(config);
  return {};
}

// Asks for the length alone, never the value; no store, a failed lookup and a zero length all give
// false.
bool App::secret_exists(std::string_view name) {
  if (!supervisor.credentials) return false;
  auto n = supervisor.credentials->len(name);
  return n && *n != 0;
}

bool App::keys_set() { return secret_exists("s3-access") && secret_exists("s3-secret"); }

bool App::ready() {
  const bool pass = secret_exists("pass-token");
  if (!supervisor.config.ready_to_run(pass)) return false;
  // The "local" provider needs no bucket keys; any other needs both.
  return keys_set() || supervisor.config.storage.provider == "local";
}

void App::request_update_check() {
  if (updates_possible) {
    if (update_record.stage == UpdateStage::Failed) {
      update_record.stage = UpdateStage::Quiet;
      update_record.stage_text.clear();
    }
    // An update being applied is not marked as checking, though its next check time is still
    // cleared.
    if (update_record.stage != UpdateStage::Applying) update_record.checking = true;
    update_record.next_check_at = 0;
    log("update: a check was asked for");
  }
  if (splash) splash->dismissed = false;
}

void App::ask_for_install() {
  update_record.install_asked = true;
  update_record.install_not_before = 0;
  log("update: an install was asked for");
}

void App::copy_update_facts() {
  const auto& u = update_record;
  supervisor.update_ready = u.stage == UpdateStage::Ready;
  supervisor.ready_to_install = u.stage == UpdateStage::Ready && u.installer_in_hand;
  supervisor.installing = u.stage == UpdateStage::Applying;
  supervisor.quiet = u.probe && u.probe->kind == Busy::Kind::Quiet;
}

bool App::restart_on_saved_values() {
  // Nothing is touched on refusal, so a caller getting false has no half-made restart to undo.
  if (supervisor.updating || restoring) return false;
  supervisor.pass_state = PassState::Unset;
  supervisor.build_withdrawn = false;
  supervisor.restart_after_stop = true;
  supervisor.stop();
  return true;
}

std::expected<EnvMap, std::string> App::server_env() {
  if (restoring) return std::unexpected(std::string("not now"));
  auto env = oneshot_env(supervisor.config, supervisor.paths, *supervisor.credentials, oneshot_hardware);
  if (!env) return std::unexpected(env.error().message());
  return std::move(*env);
}

ScratchCommand App::server_command_with_scratch() {
  return ScratchCommand{server_program(), server_env(), supervisor.paths.scratch};
}

std::uint64_t App::ms_since_clock_base() const {
  const auto d = std::chrono::steady_clock::now() - clock_base;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The environment comes first, so a refusal returns before any lease is taken.
std::expected<ServerCommand, std::string> App::server_command() {
  auto env = server_env();
  if (!env) return std::unexpected(std::move(env.error()));
  return ServerCommand{server_program(), std::move(*env), server_runs.lease()};
}

// The mutex is not recursive: a caller already holding it must use `App::server_command` instead.
std::expected<ServerCommand, std::string> locked_server_command(SharedApp& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.app.server_command();
}

void App::request_quit() {
  // Repeated calls keep the first `quit_asked_at`, so asking again does not extend the stop
  // budget; the steps below run every time.
  if (!supervisor.quitting) {
    supervisor.quitting = true;
    supervisor.stop_reported = false;
    quit_asked_at = std::chrono::steady_clock::now();
  }
  supervisor.restart_after_stop = false;
  supervisor.stop();
  quit_stop.request_stop();
}

// The first row counts as the owner. With an unlinked first row and a linked second, `owner_id` is
// empty, `linked_accounts` has one name and `accounts` has two.
void App::set_accounts(const std::vector<AccountRow>& rows) {
  owner_id = !rows.empty() && rows.front().discord ? *rows.front().discord : std::string();
  linked_accounts.clear();
  accounts.clear();
  for (const auto& row : rows) {
    if (row.discord) linked_accounts.push_back(row.name);
    accounts.push_back(row.name);
  }
  derive_from_accounts();
}

void App::derive_from_accounts() {
  Config copy = config();
  bool owner_changed = false;
  bool registration_takes_over = false;
  // True only for the first non-empty listing, which must be saved even when the folder owner
  // stays the same.
  if (!accounts.empty() && !copy.accounts_seen) {
    copy.accounts_seen = true;
    owner_changed = copy.settle_drop_folder_owner(accounts);
    registration_takes_over = registration_value(copy).has_value();
  } else {
    owner_changed = copy.settle_drop_folder_owner(accounts);
    if (!owner_changed) return;
  }
  // On failure the edited copy is dropped, so `accounts_seen` stays false in memory and the next
  // listing tries again.
  if (auto saved = save_config(std::move(copy)); !saved) {
    log("account: could not keep that an account exists: " + saved.error());
    return;
  }
  if (owner_changed) {
    const std::string& owner = config().drop_folder_owner;
    log(owner.empty() ? std::string("drop folder: no account owns it any more; the instance restarts without the watcher")
                      : "drop folder: owned by " + owner + "; the instance restarts to watch it");
  }
  if (registration_takes_over) log("account: the first account exists; who may register takes over");
  if (!owner_changed && !registration_takes_over) return;
  if (ready()) (void)restart_on_saved_values();  // not while an update installs
}

}  // namespace tovlane
