"use strict";

// The Account screen: the first account and the next ones, who may register,
// the owner's Discord user, and reading the server's accounts.

const SNOWFLAKE = /^[0-9]{17,20}$/;

let readingAccounts = false;

function paintAccount(s) {
  const up = !!s.route.instance;
  const exists = !!s.route.account;
  const d = s.discord;
  const register = $("register");
  flag(register, "disabled", !(up && !exists));
  primary("register", !exists);
  hide("first-name-row", exists);
  hide("first-password-row", exists);
  hide("add-panel", !exists);
  primary("add", exists);
  hide("web-settings-row", !s.name);

  pick("registration", s.storage.registration);
  note("registration-state", s.storage.registration, "");
  fill("registration-role", s.storage.registration_role);
  hide("registration-role-row", chosenRadio("registration") !== "role");

  fill("owner-discord", d.owner_id);
  const said = d.owner_said || (d.owner_id ? "linked" : "");
  note("owner-discord-state", said, d.owner_refused ? "bad" : said === "linked" ? "ok" : "");
  flag($("owner-link"), "disabled", !(up && exists));
  flag($("owner-unlink"), "disabled", !(up && d.owner_id));

  if (exists) note("account-made", "made", "ok");
  else if (up) note("account-made", "not made", "warn");
  else note("account-made", "waiting for the instance", "warn");
}

// Reads the server's accounts so one made in a browser lands without a button.
function readAccounts(shown) {
  if (readingAccounts || !current || !shownScreen("account") || !current.route.instance) return;
  if (current.route.account && !shown) return;
  readingAccounts = true;
  invoke("list_accounts")
    .then(
      (s) => {
        release("account-made");
        paint(s);
      },
      (e) => refuse("account-made", e),
    )
    .finally(() => {
      readingAccounts = false;
    });
}

function makeAccount(nameId, passwordId, cell, working, said) {
  const name = $(nameId).value;
  const password = $(passwordId).value;
  $(passwordId).value = "";
  // Only what was sent is emptied: a name or password typed while the call
  // was on its way is the owner's next account, not this one.
  attempt(cell, working, () => invoke("add_account", { name, password }), said).then((answer) => {
    if (answer && $(nameId).value === name) $(nameId).value = "";
  });
}

function saveRegistration(mode, role) {
  attempt("registration-state", "", () => invoke("save_registration", { mode, role }), quiet, [
    "radio:registration",
    "registration-role",
  ]);
}

function registrationChosen() {
  const mode = chosenRadio("registration");
  hide("registration-role-row", mode !== "role");
  const role = $("registration-role").value.trim();
  if (mode === "role" && !SNOWFLAKE.test(role)) {
    say("registration-role-state", "needs a role id", "warn");
    $("registration-role").focus();
    return;
  }
  setState("registration-role-state", "", "");
  saveRegistration(mode, mode === "role" ? role : "");
}

// Wires the Account screen's controls.
function accountHandlers() {
  on("register", "click", () => {
    release("account-made");
    makeAccount("first-name", "first-password", "first-state", "making", quiet);
  });
  on("add", "click", () => makeAccount("new-name", "new-password", "add-state", "adding", () => "made"));
  for (const radio of document.querySelectorAll("input[name=registration]")) {
    radio.addEventListener("change", registrationChosen);
  }
  on("registration-role", "change", () => {
    if (chosenRadio("registration") !== "role") return;
    const role = $("registration-role").value.trim();
    // A valid id answers "needs a role id"; the application checks the rest.
    if (SNOWFLAKE.test(role)) setState("registration-role-state", "", "");
    saveRegistration("role", role);
  });
  on("owner-link", "click", () =>
    attempt(
      "owner-discord-state",
      "linking",
      () => invoke("link_discord_user", { id: $("owner-discord").value.trim() }),
      quiet,
      ["owner-discord"],
    ),
  );
  on("owner-unlink", "click", () =>
    attempt("owner-discord-state", "unlinking", () => invoke("unlink_discord_user"), quiet, ["owner-discord"]),
  );
}
