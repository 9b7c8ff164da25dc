// The ticker's update steps: the download result, the update step (check,
// download, the install decision at a quiet moment), the install itself with
// its arrival marker and brake, and the update window's step.
#include <chrono>
#include <future>
#include <memory>
#include <variant>

#include "base/saturating.hpp"
#include "commands/events.hpp"
#include "main/ticker.hpp"
#include "main/update_window.hpp"
#include "posix/threads.hpp"
#include "updates/splash.hpp"
#include "updates/update.hpp"

namespace tovlane {

namespace {

constexpr std::string_view NOT_APPROVED = "the installer in hand is not the version that was approved";
// How long the install waits for the main loop to show its window.
constexpr std::chrono::seconds INSTALL_SHOWN_WAIT{10};

// The body of the download thread: check again, then fetch the version the
// update step asked for, verified. Sends exactly one result. A quit ends it
// wherever it is.
void fetch_update(std::shared_ptr<UpdatePlugin> updater, std::string wanted,
                  OneMessageChannel<DownloadResult>::Sender sender, std::stop_token quit) {
  auto found = updater->check(std::nullopt, quit);
  if (!found) return sender.send(std::unexpected(found.error()));
  if (!*found) return sender.send(std::unexpected(std::string("that release is no longer published")));
  if ((*found)->version != wanted) {
    return sender.send(std::unexpected((*found)->version + " is published now, not " + wanted +
                                       "; nothing was downloaded"));
  }
  sender.send(updater->download(**found, quit));
}

}  // namespace

Busy probe_quiet_moment(SharedApp& shared) {
  ScratchCommand command;
  ServerRunLease lease;  // its job listing runs the server on the data folder
  {
    std::lock_guard lock(shared.mutex);
    command = shared.app.server_command_with_scratch();
    if (command.env) lease = shared.app.server_runs.lease();
  }
  return probe_busy(command);
}

void Ticker::update_steps(std::uint64_t now) {
  bool handled = false;
  if (download_) {
    std::optional<DownloadResult> result;
    const auto poll = download_->try_receive(result);
    if (poll != OneMessageChannel<DownloadResult>::Poll::Nothing) {
      download_.reset();
      handled = true;
      std::expected<std::string, std::string> outcome =
          std::unexpected(std::string("the download stopped without a word"));
      if (result && *result) outcome = (*result)->version;
      if (result && !*result) outcome = std::unexpected(result->error());
      {
        std::lock_guard lock(shared_.mutex);
        shared_.app.log(apply_download(shared_.app.update_record, now, outcome));
        shared_.app.copy_update_facts();
      }
      if (outcome) {
        installer_ = std::move(**result);
      } else {
        installer_.reset();
      }
    }
  }
  bool possible = false;
  {
    std::lock_guard lock(shared_.mutex);
    possible = shared_.app.updates_possible;
  }
  if (possible && deps_.updater) {
    update_step(now, handled);
  } else if (handled) {
    emit_changed(shell_);
  }
  update_window_step();
}

void Ticker::update_step(std::uint64_t now, bool handled) {
  bool changed = handled;
  bool probe = false;
  {
    std::lock_guard lock(shared_.mutex);
    App& app = shared_.app;
    auto& record = app.update_record;
    auto text = last_check_text(record, now);
    if (text != record.check_text) {
      record.check_text = std::move(text);
      changed = true;
    }
    const auto& updates = app.config().updates;
    probe = wants_probe(record, now, updates.enabled, updates.apply_automatically);
  }
  std::optional<Busy> verdict;
  if (probe) verdict = deps_.probe_quiet ? deps_.probe_quiet(shared_) : Busy::unknown("");

  UpdateDecision decision;
  bool in_hand = false;
  {
    std::lock_guard lock(shared_.mutex);
    App& app = shared_.app;
    const auto& updates = app.config().updates;
    decision = decide_update(app.update_record, now, updates.enabled, updates.apply_automatically, verdict);
    app.copy_update_facts();
    in_hand = app.update_record.installer_in_hand;
  }
  if (!in_hand) installer_.reset();

  using K = UpdateDecision::Kind;
  switch (decision.kind) {
    case K::Nothing:
      break;
    case K::Install:
      start_install(now, decision.version);
      break;
    case K::Download:
      start_download(decision.version);
      break;
    case K::Check:
      run_check(now);
      break;
  }
  if (decision.kind != K::Nothing || changed) emit_changed(shell_);
}

std::stop_token Ticker::quit_token() {
  std::lock_guard lock(shared_.mutex);
  return shared_.app.quit_stop.get_token();
}

void Ticker::run_check(std::uint64_t now) {
  // The ticker waits for the answer, unlocked: at most the check's time-out,
  // and not at all once a quit is asked for.
  const auto found = deps_.updater->check(std::chrono::seconds(CHECK_TIMEOUT_SECS), quit_token());
  std::expected<CheckAnswer, std::string> outcome = CheckAnswer{};
  if (!found) {
    outcome = std::unexpected(found.error());
  } else if (*found) {
    outcome = CheckAnswer{(*found)->version};
  }
  std::lock_guard lock(shared_.mutex);
  for (const auto& line : apply_check(shared_.app.update_record, now, outcome)) shared_.app.log(line);
  shared_.app.copy_update_facts();
}

void Ticker::start_download(const std::string& version) {
  if (download_) return;
  {
    std::lock_guard lock(shared_.mutex);
    shared_.app.log("update: downloading " + version);
  }
  download_.emplace();
  // Shared so the thread's function can be copied; the thread alone sends.
  auto sender = std::make_shared<OneMessageChannel<DownloadResult>::Sender>(download_->sender());
  // A thread that cannot be made drops its function, and with it the sending
  // end unsent: the next turn hears "the download stopped without a word" and
  // the download is tried again later.
  (void)deps_.start_thread([updater = deps_.updater, version, sender, quit = quit_token()] {
    fetch_update(updater, version, std::move(*sender), quit);
  });
}

void Ticker::start_install(std::uint64_t now, const std::string& version) {
  std::optional<Splash> splash;
  bool idle = false;
  {
    std::lock_guard lock(shared_.mutex);
    App& app = shared_.app;
    auto& record = app.update_record;
    if (!installer_ || installer_->version != version) {
      app.log("update: the installer is not in hand; fetching it again");
      record.installer_in_hand = false;
      app.copy_update_facts();
      installer_.reset();
      return;
    }
    Supervisor& sup = app.supervisor;
    const bool stopping = std::holds_alternative<Phase::StoppingSidecar>(sup.phase.value) ||
                          std::holds_alternative<Phase::StoppingInstance>(sup.phase.value);
    if (stopping || app.restoring) {
      record.note = app.restoring ? "waiting for the restore to end" : "waiting for the app to finish stopping";
      record.install_not_before = saturating_add(now, record.retry_ms);
      return;
    }
    app.log("update: stopping to install " + version);
    app.splash = Splash::installing(version, now_ms());
    record.stage = UpdateStage::Applying;
    record.stage_text = version;
    record.note.reset();
    app.copy_update_facts();
    sup.updating = true;
    sup.restart_after_stop = false;
    sup.stop();
    idle = std::holds_alternative<Phase::Idle>(sup.phase.value);
    splash = app.splash;
  }
  ShellApi* shell = &shell_;
  auto shown = std::make_shared<std::promise<void>>();
  install_shown_ = shown->get_future().share();
  if (!shell_.post_main([shell, s = *splash, shown] {
        show_update_window(*shell, s);
        shown->set_value();
      })) {
    install_shown_ = {};
  }
  if (idle) install_update(now);
}

void Ticker::on_stopped(std::uint64_t now) {
  UpdateStage stage;
  {
    std::lock_guard lock(shared_.mutex);
    stage = shared_.app.update_record.stage;
  }
  if (stage == UpdateStage::Applying) install_update(now);
}

void Ticker::install_update(std::uint64_t now) {
  bool approved = false;
  {
    std::lock_guard lock(shared_.mutex);
    const auto& record = shared_.app.update_record;
    approved = installer_ && !installer_->version.empty() && record.stage_version() == installer_->version &&
               is_newer_version(record.running_version, installer_->version);
  }
  // Every way out below starts the server again and shows the failure.
  const auto give_up = [&](std::string_view reason) {
    App& app = shared_.app;
    app.update_record.record_failure(now, reason);
    app.supervisor.updating = false;
    if (!app.restoring) app.supervisor.start();  // a restore starts the server itself when it ends
    app.copy_update_facts();
  };
  if (!approved) {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.app.log("update: " + std::string(NOT_APPROVED) + "; nothing was installed");
      shared_.app.update_record.installer_in_hand = false;
      give_up(NOT_APPROVED);
    }
    installer_.reset();
    show_install_failed();
    return;
  }

  std::string state_dir, running;
  bool automatic = false;
  {
    std::lock_guard lock(shared_.mutex);
    state_dir = shared_.app.paths().state;
    running = shared_.app.update_record.running_version;
    automatic = shared_.app.update_record.auto_install;
  }
  const std::string version = installer_->version;

  if (auto marker = write_marker(state_dir, automatic, running, version); !marker) {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.app.log("update: the marker was not written: " + marker.error());
      if (automatic) {
        // Without a marker the next start could not tell a failed install
        // from a good one, so an automatic install is never tried blind.
        shared_.app.update_record.brake = version;
        shared_.app.log("update: no automatic retry for " + version);
        give_up("the marker was not written");
      }
    }
    if (automatic) {
      show_install_failed();
      return;
    }
  }

  // On a busy machine the main loop may not have shown the window yet.
  if (install_shown_.valid()) (void)install_shown_.wait_for(INSTALL_SHOWN_WAIT);
  const auto installed = deps_.updater->install(*installer_);
  if (installed) {
    bool quitting = false;
    {
      std::lock_guard lock(shared_.mutex);
      quitting = shared_.app.supervisor.quitting;
    }
    // A quit asked for meanwhile wins: the new build is in place and starts
    // next time, and finds its marker then.
    if (quitting) return;
    const std::string why = deps_.updater->restart();
    // Still here: the new build is in place and the old folder is gone, so
    // nothing of this build may start a child again (the supervisor stays
    // `updating`, which keeps it from starting). The marker stays for the next
    // start; the owner is told once, and the app quits in order.
    {
      std::lock_guard lock(shared_.mutex);
      shared_.app.log("update: " + version + " is installed but could not be started: " + why);
      shared_.app.log("supervisor: quit requested");
      shared_.app.request_quit();
    }
    (void)shell_.notify("Tovlane", "Tovlane was updated to " + version + " and must be started again.");
    return;
  }
  remove_state_file(state_dir, MARKER_FILE);
  {
    std::lock_guard lock(shared_.mutex);
    App& app = shared_.app;
    app.log("update: the install failed: " + installed.error());
    const auto brake = write_brake(state_dir, version, app.update_record);
    app.log("update: no automatic retry for " + version);
    if (!brake) app.log("update: the brake was not written: " + brake.error());
    give_up(installed.error());
  }
  show_install_failed();
}

void Ticker::show_install_failed() {
  std::optional<Splash> shown;
  {
    std::lock_guard lock(shared_.mutex);
    App& app = shared_.app;
    const bool closed = UPDATE_WINDOW_CLOSED.exchange(false);
    if (!app.splash) return;
    Splash failed = Splash::failed(app.update_record.running_version, app.splash->version, now_ms());
    failed.dismissed = app.splash->dismissed || closed;
    app.splash = failed;
    if (!failed.dismissed) shown = failed;
  }
  if (!shown) return;
  ShellApi* shell = &shell_;
  (void)shell_.post_main([shell, s = *shown] { show_update_window(*shell, s); });
}

void Ticker::update_window_step() {
  const bool closed = UPDATE_WINDOW_CLOSED.exchange(false);
  SplashAction action = SplashAction::Nothing;
  std::optional<Splash> splash;
  {
    std::lock_guard lock(shared_.mutex);
    App& app = shared_.app;
    if (!app.splash) return;
    const StatusCode code = app.supervisor.status().code;
    action = splash_step(app.splash, closed, code, app.update_record.stage, now_ms());
    splash = app.splash;
  }
  ShellApi* shell = &shell_;
  if (action == SplashAction::Show) {
    (void)shell_.post_main([shell, s = *splash] { show_update_window(*shell, s); });
  } else if (action == SplashAction::Close) {
    (void)shell_.post_main([shell] { close_update_window(*shell); });
  }
}

}  // namespace tovlane
