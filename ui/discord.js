"use strict";

// The Discord screen: the server and account the bot binds, "just me", the
// upload switches, and the Auto URL shown once.

const JUST_ME_GATE = "link your Discord user id first";
const HEAD = { linked: "ok", "linked · just me": "ok", set: "warn", refused: "bad" };
const AUTO_UNSEEN = "made · not shown — make one again";

// An Auto URL's outcome came while another screen showed, and the Discord
// screen has not shown it yet.
let autoUnseen = false;

function paintDiscord(s) {
  const d = s.discord;
  fill("guild", d.guild_id);
  const list = d.accounts.length ? d.accounts : d.account ? [d.account] : [];
  options($("account"), list, d.account);
  if (!d.accounts.length) notReadYet("account-state");
  else if ($("account-state").textContent === "none read yet") note("account-state", "", "");
  if (d.available) note("guild-state", "", "");
  else note("guild-state", "no bot in this build", "warn");
  tick("just-me", d.just_me);
  tick("upload-form", d.upload_form);
  tick("enrich-upload", d.enrich_upload);
  flag($("upload-form"), "disabled", !d.available);
  flag($("enrich-upload"), "disabled", !d.available);
  paintDiscordHead();
  paintJustMe();
}

function paintDiscordHead() {
  if (!current) return;
  const d = current.discord;
  let word = d.state;
  const typedId = $("guild").value.trim();
  if (typedId !== "" && typedId !== d.guild_id.trim() && word !== "refused") word = "set";
  note("discord-state", word, HEAD[word] || "");
}

function paintJustMe() {
  if (!current) return;
  const d = current.discord;
  const box = $("just-me");
  const gate = box.checked && !d.linked_accounts.includes($("account").value.trim());
  flag($("bind"), "disabled", !d.available || gate);
  flag(box, "disabled", !d.available);
  if (gate) note("just-me-state", JUST_ME_GATE, "warn");
  else note("just-me-state", "", "");
  hide("just-me-hint", !(d.bound && d.just_me));
}

function dropAutoUrl() {
  const field = $("auto-url");
  field.value = "";
  field.hidden = true;
  hide("auto-copy", true);
  hide("auto-hint", true);
  if (autoUnseen) return;
  release("auto-state");
  setState("auto-state", "", "");
}

function saveDiscordSwitches(cell) {
  attempt(
    cell,
    "",
    () =>
      invoke("save_discord_switches", {
        uploadForm: $("upload-form").checked,
        enrichUpload: $("enrich-upload").checked,
      }),
    undefined,
    ["upload-form", "enrich-upload"],
  );
}

// The URL is shown once, and only on the Discord screen: one that answers
// while another screen shows is not shown (leaving the screen took the
// field away); the cell says it was made and can be made again. An outcome
// that answers while another screen shows stays in the cell until the
// Discord screen has shown it.
function makeAutoUrl() {
  const done = working("auto-state");
  setState("auto-state", "making", "warn");
  invoke("make_auto_url").then(
    (url) => {
      done();
      autoUnseen = !shownScreen("discord");
      if (autoUnseen) {
        say("auto-state", AUTO_UNSEEN, "warn");
        return;
      }
      const field = $("auto-url");
      field.value = typeof url === "string" ? url : "";
      field.hidden = false;
      hide("auto-copy", false);
      hide("auto-hint", false);
      say("auto-state", "made", "ok");
    },
    (e) => {
      done();
      autoUnseen = !shownScreen("discord");
      refuse("auto-state", e);
    },
  );
}

function copyAutoUrl() {
  const field = $("auto-url");
  const copied = () => say("auto-state", "copied", "ok");
  // Where the clipboard refuses, or the page has none (it is not served as
  // a secure context), the address is selected, and copied the older way
  // when the engine lets it.
  const selectIt = () => {
    field.focus();
    field.select();
    if (typeof document.execCommand === "function" && document.execCommand("copy")) copied();
  };
  if (!navigator.clipboard || !navigator.clipboard.writeText) {
    selectIt();
    return;
  }
  navigator.clipboard.writeText(field.value).then(copied, selectIt);
}

// Wires the Discord screen's controls.
function discordHandlers() {
  on("guild", "input", paintDiscordHead);
  on("account", "change", paintJustMe);
  on("just-me", "change", paintJustMe);
  on("refresh-accounts", "click", () => attempt("account-state", "reading", () => invoke("list_accounts")));
  on("bind", "click", () =>
    attempt(
      "bind-state",
      "connecting",
      () =>
        invoke("bind_discord", {
          guild: $("guild").value,
          account: $("account").value,
          justMe: $("just-me").checked,
        }),
      (s) => s.discord.bound || "",
      ["guild", "just-me"],
    ),
  );
  on("upload-form", "change", () => saveDiscordSwitches("upload-form-state"));
  on("enrich-upload", "change", () => saveDiscordSwitches("enrich-upload-state"));
  on("auto-make", "click", makeAutoUrl);
  on("auto-copy", "click", copyAutoUrl);
}
