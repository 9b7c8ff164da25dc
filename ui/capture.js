"use strict";

// The Capture screen: the capture account, the ShareX and OBS files, and the
// upload tokens.

const NEEDS_ACCOUNT = "pick an account first";

function paintCapture(s) {
  const c = s.capture;
  const list = s.discord.accounts.length ? s.discord.accounts : c.account ? [c.account] : [];
  // The application's account is the pick; while it holds none, nothing is picked.
  options($("capture-account"), list, c.account, null, true);
  text("sharex-file", c.sharex_file);
  text("obs-folder", macShort(c.obs_folder));
  text(
    "capture-encoder",
    c.encoder === "jim_nvenc" ? "NVENC — your card records" : mac("x264 — this PC's processor records"),
  );
  const byId = new Map(c.tokens.map((t) => [t.id, t]));
  options(
    $("token-list"),
    c.tokens.map((t) => t.id),
    "",
    (id) => {
      const t = byId.get(id);
      return t.name + " · " + t.scopes + " · used " + t.last_used;
    },
    true,
  );
  paintRevoke();
  if (c.tokens.length === 0) notReadYet("token-list-state");
}

// Revoke acts on the token picked, so it waits for a pick.
function paintRevoke() {
  flag($("revoke-token"), "disabled", $("token-list").value === "");
}

// The commands that act for the capture account are sent only while the
// application holds one; until then the row's cell asks for a pick.
function forAccount(cell, run) {
  if (current && current.capture.account.trim() !== "") return run();
  refuse(cell, NEEDS_ACCOUNT, "warn");
}

// An account picked: the cells that asked for one have their answer.
function accountPicked() {
  for (const id of ["sharex-state", "token-list-state"]) {
    if ($(id).textContent !== NEEDS_ACCOUNT) continue;
    release(id);
    setState(id, "", "");
  }
}

// Wires the Capture screen's controls.
function captureHandlers() {
  on("capture-account", "change", () =>
    attempt("capture-account-state", "", async () => {
      const answer = await invoke("set_capture_account", { account: $("capture-account").value });
      accountPicked();  // before the answer paints the cells afresh
      return answer;
    }),
  );
  on("capture-refresh", "click", () => attempt("capture-account-state", "reading", () => invoke("list_accounts")));
  on("sharex", "click", () =>
    forAccount("sharex-state", () => attempt("sharex-state", "minting", () => invoke("capture_sharex"))),
  );
  on("obs", "click", () => attempt("obs-state", "writing", () => invoke("capture_obs")));
  on("read-tokens", "click", () =>
    forAccount("token-list-state", () => attempt("token-list-state", "reading", () => invoke("list_tokens"))),
  );
  on("token-list", "change", paintRevoke);
  on("revoke-token", "click", () =>
    forAccount("token-list-state", () =>
      attempt("token-list-state", "revoking", () => invoke("revoke_token", { id: $("token-list").value })),
    ),
  );
}
