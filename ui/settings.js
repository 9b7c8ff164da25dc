"use strict";

// The Settings screen: the switches, the folders, updates and their install,
// running the server, the restore from the store, and quitting.

const STAGE = { "up to date": "ok", ready: "ok", "Checking…": "warn", applying: "warn", failed: "bad" };
const SETTINGS_BOXES = ["updates", "auto-apply", "keep-awake", "open-hidden"];
const ARMED_MS = 5000;

let updateArmed = false;
let armed = false;
let updateTimer = 0;
let quitTimer = 0;

function paintSettings(s) {
  const st = s.settings;
  tick("updates", st.updates_enabled);
  tick("auto-apply", st.apply_automatically);
  tick("keep-awake", st.keep_awake);
  note("keep-awake-state", st.keep_awake_said, st.keep_awake_said ? "bad" : "");
  tick("open-hidden", st.open_hidden);
  flag($("auto-apply"), "disabled", !$("updates").checked);
  text("gpu", st.gpu);
  text("drop-folder", macShort(st.drop_folder));
  text("log-folder", macShort(st.log_folder));
  tick("drop-watch", st.drop_watch);
  if (!st.drop_watch) note("drop-watch-state", "", "");
  else if (!st.drop_owner) note("drop-watch-state", "needs an account first", "warn");
  else note("drop-watch-state", s.host ? "clips go to " + s.host : "on", "ok");
  flag($("restore"), "disabled", !configured(s.storage));
  text("versions", "Tovlane " + st.app_version + " · server " + st.tovlane_version);
  note("host-state", s.host || "no address yet", "");
  note("run-state", s.running ? "running" : "stopped", s.running ? "ok" : "");
  flag($("start"), "disabled", !!s.running);
  flag($("stop"), "disabled", !s.running);
  paintUpdate(s);
}

function paintUpdate(s) {
  const u = s.update;
  flag($("check-update"), "disabled", !(u.available && s.settings.updates_enabled && u.stage !== "applying"));
  hide("apply-update", !u.installable);
  text("update-said", u.available ? u.said : "this build carries no update key");
  if (u.available) note("update-state", u.stage, STAGE[u.stage] || "");
  else note("update-state", "off", "");
}

function saveSettings() {
  $("auto-apply").disabled = !$("updates").checked;
  const sent = sending(SETTINGS_BOXES);
  invoke("save_settings", {
    updatesEnabled: $("updates").checked,
    applyAutomatically: $("auto-apply").checked,
    keepAwake: $("keep-awake").checked,
    openHidden: $("open-hidden").checked,
  }).then(
    (s) => {
      saved(sent);
      paint(s);
    },
    () => {},
  );
}

function quitPressed() {
  if (armed) {
    armed = false;
    clearTimeout(quitTimer);
    setState("quit-state", "stopping", "warn");
    invoke("quit").catch(() => {});
    return;
  }
  armed = true;
  setState("quit-state", "click again to confirm", "bad");
  quitTimer = setTimeout(() => {
    armed = false;
    setState("quit-state", "your address goes offline", "");
  }, ARMED_MS);
}

function installPressed() {
  const button = $("apply-update");
  if (updateArmed) {
    updateArmed = false;
    clearTimeout(updateTimer);
    button.textContent = "Install now";
    attempt("update-state", "installing", () => invoke("apply_update"));
    return;
  }
  updateArmed = true;
  button.textContent = "Install now — your server stops for a minute";
  updateTimer = setTimeout(() => {
    updateArmed = false;
    button.textContent = "Install now";
  }, ARMED_MS);
}

function checkUpdate() {
  const done = working("update-state");
  setState("update-state", "Checking…", "warn");
  invoke("check_update").then(
    (s) => {
      done();
      paint(s);
    },
    (e) => {
      done();
      refuse("update-state", e);
    },
  );
}

// Wires the Settings screen's controls.
function settingsHandlers() {
  for (const id of SETTINGS_BOXES) on(id, "change", saveSettings);
  on("drop-watch", "change", () =>
    attempt(
      "drop-watch-state",
      "saving",
      () => invoke("set_drop_watch", { on: $("drop-watch").checked }),
      quiet,
      ["drop-watch"],
    ),
  );
  on("check-update", "click", checkUpdate);
  on("apply-update", "click", installPressed);
  on("start", "click", () => attempt("run-state", "starting", () => invoke("start")));
  on("stop", "click", () => attempt("run-state", "stopping", () => invoke("stop")));
  on("restore", "click", () =>
    attempt("restore-state", "restoring", () => invoke("restore_from_store"), () => "restored"),
  );
  on("quit", "click", quitPressed);
}
