"use strict";

// Drives the real settings page through its own controls, in the real shell
// against the real dispatcher: each flow clicks and types as an owner would,
// waits for what the page shows, and reports it through the command
// "report", which the test answers. Loaded first in the page's head, so it
// also hears every refusal of the content security policy.
(() => {
  const T = window.__TOVLANE__;
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(e.violatedDirective + " " + (e.blockedURI || "inline"));
  });

  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const report = (data) => T.invoke("report", data);
  async function until(what, test, ms = 20000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return;
      await sleep(20);
    }
    throw new Error("timed out waiting for " + what);
  }
  const text = (id) => $(id).textContent;
  const shown = (id) => !!$(id) && $(id).closest("[hidden]") === null;
  const show = (screen) => document.querySelector(`.tab[data-screen="${screen}"]`).click();
  const click = (id) => $(id).click();
  // Typing: the field takes focus, the text arrives with an input event, the
  // field is left (a change event).
  function type(id, value) {
    const field = $(id);
    field.focus();
    field.value = value;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new Event("change", { bubbles: true }));
    field.blur();
  }

  const FLOWS = {
    // A secret's shape tick comes from the application while it is typed.
    async shape() {
      show("token");
      type("token", "tvp_" + "a".repeat(30));
      await until("the tick", () => $("token-field").classList.contains("shaped"));
      type("token", "tvp_ not a token");
      await until("the tick to go", () => !$("token-field").classList.contains("shaped"));
      type("token", "");
      return { state: text("token-state") };
    },

    // The four switches of the Settings screen are saved as they stand.
    async settings() {
      show("settings");
      const before = $("keep-awake").checked;
      click("keep-awake");
      await until("the saved box", () => $("keep-awake").checked !== before && !$("keep-awake").disabled);
      await sleep(300);
      return { before, after: $("keep-awake").checked };
    },

    // Stop and Start from the Settings screen.
    async server() {
      show("settings");
      const seen = [text("run-state")];
      click("stop");
      await until("stopped", () => text("run-state") === "stopped");
      seen.push(text("run-state"), $("start").disabled);
      click("start");
      await until("running", () => text("run-state") === "running");
      seen.push(text("run-state"), $("stop").disabled);
      return { seen };
    },

    // The first account made, then a second one, then the owner's Discord
    // user id linked: each from the Account screen.
    async account() {
      const { owner } = await T.invoke("flow_data", null);
      show("account");
      await until("the first-account button", () => !$("register").disabled);
      type("first-name", "ann");
      type("first-password", "pw first secret");
      click("register");
      await until("the account made", () => text("account-made") === "made" && shown("add-panel"));
      const firstRows = shown("first-name-row");
      type("new-name", "bob");
      type("new-password", "pw second secret");
      click("add");
      await until("the second account", () => !["", "adding"].includes(text("add-state")));
      type("owner-discord", owner);
      click("owner-link");
      await until("the link", () => !["", "linking"].includes(text("owner-discord-state")));
      return {
        made: text("account-made"),
        firstRows,
        added: text("add-state"),
        passwords: [$("first-password").value, $("new-password").value],
        owner: [$("owner-discord").value, text("owner-discord-state")],
      };
    },

    // A Discord server bound to the owner's account, for the owner alone.
    async discord() {
      const { guild } = await T.invoke("flow_data", null);
      show("discord");
      await until("the accounts to choose from", () => $("account").options.length === 2);
      type("guild", " " + guild + " ");
      const head = text("discord-state");
      $("account").value = "ann";
      $("account").dispatchEvent(new Event("change", { bubbles: true }));
      if (!$("just-me").checked) click("just-me");
      await until("the bind button", () => !$("bind").disabled);
      click("bind");
      await until("the bind", () => !["", "connecting"].includes(text("bind-state")));
      return { head, bound: text("bind-state"), state: text("discord-state"), guild: $("guild").value };
    },

    // The capture account chosen, its upload tokens read and one revoked;
    // ShareX is offered on Windows only.
    async capture() {
      show("capture");
      await until("the capture accounts", () => $("capture-account").options.length === 2);
      $("capture-account").value = "ann";
      $("capture-account").dispatchEvent(new Event("change", { bubbles: true }));
      await until("the chosen account", () => text("capture-account-state") === "done");
      click("read-tokens");
      await until("the tokens", () => text("token-list-state") === "done");
      const listed = [...$("token-list").options].map((o) => o.value);
      $("token-list").value = "t2";
      $("token-list").dispatchEvent(new Event("change", { bubbles: true }));
      click("revoke-token");
      await until("the revoke", () => text("token-list-state") === "done" && $("token-list").options.length === 1);
      return {
        listed,
        left: [...$("token-list").options].map((o) => o.value),
        sharex: [$("sharex").disabled, text("sharex-state")],
      };
    },

    // The cap is typed, saved, and the page says so.
    async cap() {
      show("storage");
      await until("the cap panel", () => shown("cap-panel"));
      type("cap-gb", "3");
      if (!$("cap-hard").checked) click("cap-hard");
      click("cap-save");
      await until("the saved cap", () => text("cap-state") === "saved · restarted");
      return { state: text("cap-state"), field: $("cap-gb").value, hard: $("cap-hard").checked };
    },

    // The live bucket changed by hand and checked: saved first, the keys
    // leave their fields, the server's doctor gives the verdict.
    async storage() {
      show("storage");
      click("change");
      await until("the live panel", () => shown("live-panel") && shown("bucket-row"));
      type("bucket", "live2");
      type("access", "AK-typed");
      type("secret", "SK-typed");
      click("check");
      await until("the verdict", () => !["", "checking"].includes(text("bucket-state")));
      return {
        verdict: text("bucket-state"),
        said: text("bucket-said"),
        keys: [$("access").value, $("secret").value],
        keysState: text("keys-state"),
        now: text("now-bucket"),
      };
    },

    // A Backblaze key pasted into the guided set-up while a bucket is live:
    // the new bucket becomes the picked card, checked and its move planned.
    async setup() {
      const { keyId, key, setUp } = await T.invoke("flow_data", null);
      if (!setUp) return { skipped: true };
      show("storage");
      document.querySelector('.choice[data-provider="b2"] .card-setup').click();
      await until("the set-up route", () => shown("setup") && shown("setup-b2"));
      type("setup-key-id", keyId);
      type("setup-key", key);
      click("setup-go");
      const working = ["", "making the bucket", "making a key", "checking"];
      await until("the set-up's end", () => !working.includes(text("setup-state")), 60000);
      return {
        state: text("setup-state"),
        fields: [$("setup-key-id").value, $("setup-key").value],
        deletedSaid: shown("setup-after-b2"),
      };
    },

    // A folder picked as where clips move to, and checked.
    async picked() {
      const { folder } = await T.invoke("flow_data", null);
      show("storage");
      document.querySelector('.choice[data-provider="local"]').click();
      await until("the picked card", () => shown("card-panel") && shown("card-folder-row"));
      type("card-folder", folder);
      click("card-check");
      await until("the card's verdict", () => !["", "checking"].includes(text("card-state")));
      return {
        head: text("card-head"),
        state: text("card-state"),
        number: shown("n1"),
        copy: shown("move") && !$("move").classList.contains("later"),
      };
    },

    // The Pass token pasted and saved: the field empties, the page says it is set.
    async token() {
      show("token");
      type("token", "  tvp_" + "T".repeat(30) + "\n");
      click("save-token");
      await until("the save", () => !["", "saving"].includes(text("token-said")));
      await until("the stored token", () => text("token-state") !== "not set");
      return { said: text("token-said"), field: $("token").value, state: text("token-state") };
    },

    // The page as loaded: its fonts, and nothing refused by the policy.
    async page() {
      await document.fonts.ready;
      const fonts = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family);
      return { fonts, violations };
    },
  };

  async function run() {
    await new Promise((resolve) =>
      document.readyState === "loading" ? document.addEventListener("DOMContentLoaded", resolve) : resolve(),
    );
    await until("the first answer", () => $("chip").textContent !== "starting");
    for (const name of Object.keys(FLOWS)) {
      try {
        await report({ flow: name, seen: await FLOWS[name]() });
      } catch (error) {
        await report({ flow: name, error: String(error && error.message ? error.message : error) });
      }
    }
    await report({ flow: "done" });
  }
  run();
})();
