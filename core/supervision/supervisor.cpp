/*
 * Keeps two children running, the media server (instance) and the pass edge (sidecar), as a state
 * machine driven by tick(). start() and stop() mostly set the phase and flags; spawns, deadlines
 * and the end of a stop are handled in later ticks, which return what happened as events. A stop
 * runs from Supervising through StoppingSidecar and StoppingInstance to Idle, where finish_stop()
 * reports it, quits or starts again. The pass edge's output lines feed back into this state: they
 * tell whether the Pass was accepted, whether the tunnel is up and when a new name may be waiting.
 */
#include "supervision/supervisor.hpp"

#include "supervision/env.hpp"
#include "supervision/server_values.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/path_forms.hpp"
#include "base/secret_json.hpp"
#include "base/text.hpp"

namespace tovlane {

namespace {

// Clamps at the maximum instead of wrapping, so a huge grace time gives a deadline that is never
// reached rather than one already past.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

// Gives 0 when b is later than a, so a clock that steps back reads as no time passed and not as a
// huge span.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What the pass edge writes (an event line, "credential.json") is a few
// hundred bytes a level or three deep.
constexpr JsonLimits OTHER_PROGRAM_JSON{.max_bytes = MAX_CREDENTIAL_BYTES, .max_depth = 16};

SupervisorEvent log_event(std::string text) { return {SupervisorEvent::Kind::Log, std::move(text)}; }

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}


}  // namespace

// Gives no value for malformed content but an empty string when the response or its name is
// absent. Members that are read for their type alone still refuse the whole file when the type is
// wrong.
std::optional<std::string> credential_name(std::string_view bytes) {
  auto parsed = read_strict_json(bytes, OTHER_PROGRAM_JSON);
  if (!parsed) return std::nullopt;
  auto& tree = *parsed;
  std::optional<std::string> name;
  // The checks sit in a lambda so that every early return still reaches wipe_strings below; the
  // name is a copy and survives the wipe.
  auto read = [&]() -> bool {
    if (!tree.is_object()) return false;
    if (auto at = tree.find("received_at"); at != tree.end() && !at->is_number_unsigned()) return false;
    auto response = tree.find("response");
    if (response == tree.end()) {
      name = std::string();
      return true;
    }
    if (!response->is_object()) return false;
    if (auto s = response->find("substrate"); s != response->end() && !s->is_string()) return false;
    if (auto i = response->find("issued_at"); i != response->end() && !i->is_number_unsigned()) return false;
    auto n = response->find("name");
    if (n == response->end()) {
      name = std::string();
      return true;
    }
    if (!n->is_string()) return false;
    name = n->get<std::string>();
    return true;
  };
  if (!read()) name.reset();
  wipe_strings(tree);
  return name;
}

// Accepts an object or an array of three, in this order:
// {"event":"attach","outcome":"ok","ms":120} and ["attach","ok",120] give the same result. A
// negative or fractional ms refuses the line.
std::optional<PassEdgeLine> parse_pass_edge_line(std::string_view raw) {
  const auto text = trim(raw);
  if (text.empty()) return std::nullopt;
  // Duplicate members are refused: the object must hold exactly three.
  auto parsed = read_strict_json(text, OTHER_PROGRAM_JSON);
  if (!parsed) return std::nullopt;
  const auto& value = *parsed;

  const nlohmann::json* event = nullptr;
  const nlohmann::json* outcome = nullptr;
  const nlohmann::json* ms = nullptr;
  if (value.is_object()) {
    // Exactly three members, with all three names present, leaves no room for an unknown one. The
    // const [] below also needs the names to exist.
    if (value.size() != 3 || !value.contains("event") || !value.contains("outcome") || !value.contains("ms")) {
      return std::nullopt;
    }
    event = &value["event"];
    outcome = &value["outcome"];
    ms = &value["ms"];
  } else if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    event = &value[0];
    outcome = &value[1];
    ms = &value[2];
  } else {
    return std::nullopt;
  }
  if (!event->is_string() || !outcome->is_string() || !ms->is_number_unsigned()) return std::nullopt;
  return PassEdgeLine{event->get<std::string>(), outcome->get<std::string>(), ms->get<std::uint64_t>()};
}

Supervisor::Supervisor(Config config_in, AppPaths paths_in, HardwareInfo hardware_in, Platform platform,
                       Timings timings_in)
    : config(std::move(config_in)),
      paths(std::move(paths_in)),
      hardware(std::move(hardware_in)),
      host(std::move(platform.host)),
      clock(std::move(platform.clock)),
      probe(std::move(platform.probe)),
      credentials(std::move(platform.credentials)),
      theme(std::move(platform.theme)),
      timings(timings_in) {
  pass_token = credentials && pass_token_stored(*credentials);
  paper = theme && theme->dark();
}

// --- start, stop, finish_stop ---

void Supervisor::start() {
  // Neither a quit nor an update install may be undone by a start: the one
  // would never finish, the other would race the installer for the children.
  if (quitting || updating) return;

  want_running = true;
  quitting = false;
  restart_after_stop = false;
  stop_reported = false;
  phase.value = Phase::Supervising{};

  // Fresh slots forget earlier crashes, back-off and give-up states, so a new start gets the full
  // number of attempts again.
  instance = ChildSlot{};
  sidecar = ChildSlot{};

  attached = false;
  pass_token = pass_token_stored(*credentials);
  pass_state = PassState::Unset;
  build_withdrawn = false;
  down_reported = false;
  tunnel_up = false;
  // The tunnel counts as down from the start, so one that never comes up is timed as well.
  down_since = clock->now_ms();

  missing = missing_sidecars(paths.exe_dir);
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    pending_lines.push_back("supervisor: this build is missing " + names + "; nothing is started");
  }
  port_holders = probe->held_pass_ports();

  // With a child of ours still running, the ports may be held by it, so the search for stale
  // copies is skipped; it could otherwise end our own process.
  if (host->is_running(ChildKind::Instance) || host->is_running(ChildKind::Sidecar)) {
    forget_ports_of_our_children();
  } else if (ends_stale) {
    clean_up_stale();
  }

  // Held pass ports only matter when the pass edge will run, and a non-empty list blocks every
  // spawn. They are cleared last because clean_up_stale() still uses them to find old copies.
  if (!pass_token) port_holders.clear();
}

// A start while our own children run finds the pass edge's ports taken by the
// pass edge itself: those ports are not held by another program.
void Supervisor::forget_ports_of_our_children() {
  std::erase_if(port_holders, [this](const PortHolder& held) {
    const auto holder = probe->port_holder(held.port);
    return holder && host->is_ours(holder->first);
  });
}

// Ends copies of our own programs that an earlier run left listening on the
// pass-edge ports or the server's port; anything else is left alone.
void Supervisor::clean_up_stale() {
  std::vector<std::uint16_t> ports;
  for (const auto& held : port_holders) {
    // Each port is looked up once, however many holders were listed for it.
    if (std::ranges::find(ports, held.port) == ports.end()) ports.push_back(held.port);
  }
  if (std::ranges::find(ports, config.port) == ports.end() && !probe->port_is_free(config.port)) {
    ports.push_back(config.port);
  }

  const std::string ours[] = {join_path(paths.exe_dir, "tovlane-server"), join_path(paths.exe_dir, "tovlane-pass-edge"),
                              join_path(paths.exe_dir, "cloudflared")};
  auto drop_port = [this](std::uint16_t port) {
    std::erase_if(port_holders, [port](const PortHolder& held) { return held.port == port; });
  };

  std::vector<std::uint32_t> ended;
  for (const auto port : ports) {
    auto holder = probe->port_holder(port);
    if (!holder) continue;
    auto& [pid, path] = *holder;
    // One old process may hold two ports. Once it has been ended, its second port is dropped
    // without ending the same pid again.
    if (std::ranges::find(ended, pid) != ended.end()) {
      drop_port(port);
      continue;
    }
    // The path must be one of ours as the file system compares names.
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix to a running program's path when its file was removed or replaced, as
    // an update does; without the cut an old copy would not match.
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const auto form = normalize_path(path);
    if (std::ranges::none_of(ours, [&](const std::string& own) { return normalize_path(own) == form; })) continue;
    // A process that could not be ended keeps its entry in port_holders, so spawning stays blocked
    // while that list counts.
    if (!host->end_stale(pid, path)) continue;
    ended.push_back(pid);
    pending_lines.push_back("ended a previous Tovlane's " + file_name(path) + " (pid " + std::to_string(pid) +
                            ") that still held " + std::to_string(port));
    drop_port(port);
  }
  // A process that held several ports freed them all when it ended, though
  // only one of them led to it.
  if (!ended.empty()) {
    std::erase_if(port_holders, [this](const PortHolder& held) { return probe->port_is_free(held.port); });
  }
}

// Only asks the first child to end and sets a deadline; tick() does the rest. The pass edge goes
// first so that the server is still there while the tunnel closes. Outside Supervising the call
// does nothing, so a second stop cannot extend a deadline.
void Supervisor::stop() {
  if (!std::holds_alternative<Phase::Supervising>(phase.value)) return;
  want_running = false;
  stop_reported = false;
  const auto now = clock->now_ms();
  if (host->is_running(ChildKind::Sidecar)) {
    (void)host->terminate(ChildKind::Sidecar);
    phase.value = Phase::StoppingSidecar{add_sat(now, timings.sidecar_stop_grace_ms)};
  } else if (host->is_running(ChildKind::Instance)) {
    (void)host->terminate(ChildKind::Instance);
    phase.value = Phase::StoppingInstance{add_sat(now, timings.instance_stop_grace_ms)};
  } else {
    phase.value = Phase::Idle{};
  }
}

// Runs on every tick spent in Idle, so stop_reported keeps ReadyToQuit and Stopped to one event
// per stop. A quit outranks a wanted restart.
void Supervisor::finish_stop(std::vector<SupervisorEvent>& events) {
  phase.value = Phase::Idle{};
  // A restart asked for while an update installs would keep the install
  // waiting for its Stopped for ever; the install wins.
  if (restart_after_stop && updating && !quitting) restart_after_stop = false;
  if (quitting) {
    if (!stop_reported) {
      stop_reported = true;
      events.push_back({SupervisorEvent::Kind::ReadyToQuit, {}});
    }
  } else if (restart_after_stop) {
    events.push_back(log_event("supervisor: starting again on the saved values"));
    start();
  } else if (!stop_reported) {
    stop_reported = true;
    events.push_back({SupervisorEvent::Kind::Stopped, {}});
  }
}

// --- the tick ---

void Supervisor::mark_tunnel_down() {
  // A repeated report of a tunnel already down keeps the first moment, so a pass edge that fails
  // over and over cannot postpone the TunnelDown event.
  if (tunnel_up || !down_since) down_since = clock->now_ms();
  tunnel_up = false;
}

// Turns one event line into state. An outcome with no branch of its own sets Waiting only while
// nothing is decided, so a passing network error cannot undo an earlier Accepted or Refused.
void Supervisor::apply_pass_edge_line(const PassEdgeLine& line) {
  if (line.event == "attach" || line.event == "refresh") {
    const auto& outcome = line.outcome;
    if (outcome == "ok") {
      pass_state = PassState::Accepted;
      attached = true;
      build_withdrawn = false;
      credential_due_ = true;
    } else if (outcome == "replay") {
      pass_state = PassState::Accepted;
      // A replay brings a read of the credential file only while this box has no name; "ok" always
      // asks for one.
      if (trim(config.name).empty()) credential_due_ = true;
    } else if (outcome == "revoked") {
      pass_state = PassState::Refused;
      // Leaving Wanted is what stops spawn_due() from starting the pass edge again after it exits.
      // A "bad_token" leaves the slot as it is.
      sidecar.state = ChildState::Disabled;
    } else if (outcome == "bad_token") {
      pass_state = PassState::Refused;
    } else if (outcome == "bad_build") {
      build_withdrawn = true;
    } else if (outcome == "no_state") {
      // nothing to learn
    } else if (pass_state != PassState::Accepted && pass_state != PassState::Refused) {
      pass_state = PassState::Waiting;
    }
  } else if (line.event == "child_start") {
    if (line.outcome == "ok") {
      tunnel_up = true;
      down_since.reset();
      down_reported = false;
    } else {
      mark_tunnel_down();
    }
  } else if (line.event == "child_exit") {
    mark_tunnel_down();
  }
  // "verify", "proxy_error" and unknown events are only logged.
}

void Supervisor::read_credential_name() {
  pending_rename.reset();
  auto bytes = read_regular_file(join_path(paths.state, "credential.json"), MAX_CREDENTIAL_BYTES);
  if (!bytes) return;
  auto found = credential_name(*bytes);
  // The file's bytes are wiped as soon as the name is out, before any of the returns below.
  wipe(*bytes);
  if (!found) return;
  const auto name = trim(*found);
  // The name becomes part of a host name and of the saved settings, so it must pass the same check
  // as a typed one. An unchanged name is dropped, or each refresh would restart the children.
  if (name.empty() || !is_pass_name(name) || name == trim(config.name)) return;
  pending_rename = std::string(name);
}

// Counts crashes within a sliding window and either sets the time of the next try or gives up.
// With a window of 600000 ms and a limit of 5, a fifth crash within ten minutes ends the retries;
// older ones have left the list by then.
void Supervisor::record_crash(ChildKind kind, std::uint64_t now, std::vector<SupervisorEvent>& events) {
  auto& child = slot(kind);
  child.exits.push_back(now);
  while (!child.exits.empty() && sub_sat(now, child.exits.front()) > timings.crash_window_ms) child.exits.pop_front();
  if (child.exits.size() < timings.crash_limit) {
    // The delay doubles with each attempt up to the maximum: a base of 1000 and a maximum of 60000
    // give 1000, 2000, 4000 and, from the seventh crash on, 60000. The exponent stops at 20 to
    // keep the shift valid, and the division tests for overflow before multiplying.
    const auto exponent = std::min<std::uint32_t>(child.attempts, 20);
    std::uint64_t delay = timings.restart_backoff_max_ms;
    const auto factor = std::uint64_t{1} << exponent;
    if (timings.restart_backoff_base_ms <= std::numeric_limits<std::uint64_t>::max() / factor) {
      delay = std::min(timings.restart_backoff_base_ms * factor, timings.restart_backoff_max_ms);
    }
    child.next_start = add_sat(now, delay);
    if (child.attempts < std::numeric_limits<std::uint32_t>::max()) ++child.attempts;
  } else {
    child.state = ChildState::GaveUp;
    events.push_back(log_event(std::string(child_word(kind)) + ": " + std::to_string(timings.crash_limit) +
                               " crashes in " + std::to_string(timings.crash_window_ms / 60000) +
                               " minutes; not restarting"));
  }
}

void Supervisor::spawn_due(std::uint64_t now, std::vector<SupervisorEvent>& events) {
  const bool name_empty = trim(config.name).empty();
  // A Pass token without a name starts the pass edge alone, so that it can learn the name. The
  // server follows once tick() has stored that name.
  const bool edge_alone = pass_token && name_empty;
  bool may_spawn = false;
  if (edge_alone) {
    may_spawn = pass_token_stored(*credentials);
  } else {
    may_spawn = config.ready_to_run(pass_token);
  }

  if (may_spawn) {
    // The server comes first so that the pass edge, which needs it running unless it is alone, can
    // start in the same tick.
    for (const auto kind : {ChildKind::Instance, ChildKind::Sidecar}) {
      if (kind == ChildKind::Instance && edge_alone) continue;
      if (kind == ChildKind::Sidecar && !pass_token) continue;
      auto& child = slot(kind);
      if (host->is_running(kind) || child.state != ChildState::Wanted || now < child.next_start) continue;
      if (kind == ChildKind::Sidecar && !edge_alone && !host->is_running(ChildKind::Instance)) continue;

      const std::string word = child_word(kind);
      auto command = kind == ChildKind::Instance ? serve_command(config, paths, *credentials, hardware)
                                                 : pass_edge_command(config.port, paths, *credentials);
      if (!command) {
        child.last_error = command.error().message();
        // A command that cannot be built, or a failed spawn, is not retried: the slot stays out of
        // Wanted until start() replaces it.
        child.state = ChildState::CouldNotStart;
        events.push_back(log_event(word + ": " + *child.last_error));
        continue;
      }
      std::vector<Secret> given;
      // Collects the sensitive values handed to this child so that drain_output() can strike them
      // from its log lines. They replace the former set only after the spawn succeeded.
      for (const auto& [name, value] : command->env) {
        if (value.kind == EnvValue::Kind::Sensitive && !value.text().empty()) given.emplace_back(value.text());
      }
      if (auto spawned = host->spawn(kind, *command); !spawned) {
        child.last_error = spawned.error();
        child.state = ChildState::CouldNotStart;
        events.push_back(log_event(word + ": could not start: " + spawned.error()));
        continue;
      }
      given_secrets(kind) = std::move(given);
      if (kind == ChildKind::Instance) starts = add_sat(starts, 1);
      child.running = true;
      child.started_at = now;
      child.last_error.reset();
      events.push_back(log_event(word + ": started"));
    }
  }

  for (auto* child : {&instance, &sidecar}) {
    // A child that has run long enough starts its back-off afresh. Its crash list is kept, so the
    // limit within the window still holds.
    if (child->started_at && sub_sat(now, *child->started_at) >= timings.attempt_reset_ms) child->attempts = 0;
  }
}

void Supervisor::drain_output(std::vector<SupervisorEvent>& events) {
  for (const auto kind : {ChildKind::Instance, ChildKind::Sidecar}) {
    const std::string word = child_word(kind);
    const auto& secrets = given_secrets(kind);
    for (auto& line : host->drain_lines(kind)) {
      if (kind == ChildKind::Sidecar && trim(line).starts_with('{')) {
        // The raw line is parsed before redaction, which could alter it. A line that does not
        // parse changes no state but is logged all the same.
        if (auto parsed = parse_pass_edge_line(line)) apply_pass_edge_line(*parsed);
      }
      events.push_back(log_event(word + ": " + redact_values(line, secrets)));
    }
    if (const auto dropped = host->take_dropped(kind); dropped > 0) {
      events.push_back(log_event(word + ": " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
                                 " of output dropped (more than the log takes at once)"));
    }
  }
  // However many event lines asked for it, the file is read once a tick.
  if (std::exchange(credential_due_, false)) read_credential_name();
}

// One turn of the machine. The order matters: output is read before exits, so a child's last words
// count before its end is judged, and stopping comes before spawning, so a finished restart can
// spawn in the same turn.
std::vector<SupervisorEvent> Supervisor::tick() {
  std::vector<SupervisorEvent> events;

  // 1. A wall clock that ran ahead of the monotonic one means the machine slept.
  const auto now = clock->now_ms();
  const auto wall = clock->unix_secs();
  bool slept = false;
  if (last_clocks) {
    const auto [now0, wall0] = *last_clocks;
    // A wall clock 3605 s ahead with the monotonic one only 5000 ms ahead leaves a gap of 3600 s.
    // A wall clock set back gives 0, not a sleep.
    slept = sub_sat(sub_sat(wall, wall0), sub_sat(now, now0) / 1000) >= timings.sleep_gap_secs;
  }
  last_clocks = std::pair{now, wall};

  // 2. Lines left by start.
  for (auto& line : pending_lines) events.push_back(log_event(std::move(line)));
  pending_lines.clear();

  // 3. Output lines; the pass edge's event lines are read before they are logged.
  drain_output(events);

  // 4. Exits.
  const bool supervising = std::holds_alternative<Phase::Supervising>(phase.value);
  for (const auto kind : {ChildKind::Instance, ChildKind::Sidecar}) {
    auto& child = slot(kind);
    while (auto code = host->take_exit(kind)) {
      child.running = false;
      child.started_at.reset();
      events.push_back(log_event(std::string(child_word(kind)) + ": exited with " + std::to_string(*code)));
      // While stopping, an exit is expected: it is logged but neither counted as a crash nor given
      // a back-off.
      if (!supervising) continue;
      if (kind == ChildKind::Sidecar) {
        // Codes 2, 3 and 64 are the pass edge's own verdicts. They move the slot out of Wanted at
        // once, so no restart follows; other codes count as crashes.
        if (*code == 2) {
          child.state = ChildState::Unreachable;
          continue;
        }
        if (*code == 3) {
          child.state = ChildState::Disabled;
          continue;
        }
        if (*code == 64) {
          child.state = ChildState::Refused64;
          continue;
        }
        tunnel_up = false;
        if (!down_since) down_since = now;
      }
      record_crash(kind, now, events);
    }
  }

  // 5. A Pass name learned from the pass edge.
  if (auto name = std::exchange(pending_rename, std::nullopt)) {
    // A name that arrives during a final stop is dropped, since nothing will run under it.
    if (std::holds_alternative<Phase::Supervising>(phase.value) || restart_after_stop) {
      const bool had_name = !trim(config.name).empty();
      events.push_back(log_event(had_name ? "supervisor: the control plane renamed this box to " + *name + "; restarting"
                                          : "supervisor: the control plane named this box " + *name));
      config.name = *name;
      if (auto saved = save_config_file(config, paths.config_file); !saved) {
        events.push_back(log_event("supervisor: the new name could not be saved: " + saved.error().text()));
      }
      // Only a changed name needs a restart. A first name does not: the pass edge runs on, and
      // step 7 can now start the server beside it.
      if (had_name && !updating) {
        pass_state = PassState::Unset;
        build_withdrawn = false;
        restart_after_stop = true;
        stop();
      }
    }
  }

  // 6. The stopping phases: the pass edge first, then the server.
  bool spawn_step = true;
  if (auto* stopping = std::get_if<Phase::StoppingSidecar>(&phase.value)) {
    const bool runs = host->is_running(ChildKind::Sidecar);
    if (runs && now < stopping->stop_deadline) {
      spawn_step = false;
    } else {
      if (runs) {
        (void)host->kill(ChildKind::Sidecar);
        events.push_back(log_event("sidecar: did not stop in time; terminated"));
      }
      tunnel_up = false;
      if (host->is_running(ChildKind::Instance)) {
        (void)host->terminate(ChildKind::Instance);
        phase.value = Phase::StoppingInstance{add_sat(now, timings.instance_stop_grace_ms)};
        spawn_step = false;
      } else {
        finish_stop(events);
      }
    }
  } else if (auto* stopping_instance = std::get_if<Phase::StoppingInstance>(&phase.value)) {
    const bool runs = host->is_running(ChildKind::Instance);
    if (runs && now < stopping_instance->stop_deadline) {
      spawn_step = false;
    } else {
      if (runs) {
        (void)host->kill(ChildKind::Instance);
        events.push_back(log_event("instance: did not stop in time; terminated"));
      }
      finish_stop(events);
    }
  } else if (std::holds_alternative<Phase::Idle>(phase.value)) {
    finish_stop(events);
  }

  // 7. Spawns that are due.
  if (spawn_step && std::holds_alternative<Phase::Supervising>(phase.value) && want_running && missing.empty() &&
      port_holders.empty()) {
    spawn_due(now, events);
  }

  // 8. A sleep restarts the tunnel timer; a tunnel down too long is told once.
  bool watch = true;
  if (slept) {
    // Time asleep is not time down: the count begins again at waking, and an outage told before
    // the sleep may be told once more.
    if (down_since) down_since = now;
    down_reported = false;
  } else if (down_reported) {
    watch = false;
  }
  // Reported only if the Pass was accepted since the last start and the machine is online, so a
  // lost network is not blamed on the tunnel. The online check stands last and runs only when all
  // else holds.
  if (watch && std::holds_alternative<Phase::Supervising>(phase.value) && want_running && down_since &&
      sub_sat(now, *down_since) >= timings.tunnel_down_ms && attached && !trim(config.name).empty() &&
      probe->online()) {
    down_reported = true;
    events.push_back({SupervisorEvent::Kind::TunnelDown, public_host(trim(config.name))});
  }

  // 9. The menu-bar appearance.
  paper = theme->dark();

  // 10. The snapshot; Changed only when it differs.
  auto snapshot = status();
  if (!last_status || *last_status != snapshot) {
    last_status = std::move(snapshot);
    events.push_back({SupervisorEvent::Kind::Changed, {}});
  }
  return events;
}

}  // namespace tovlane
