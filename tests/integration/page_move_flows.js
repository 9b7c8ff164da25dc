"use strict";

// Drives the storage screen's move and guided set-up through the page's own
// controls, in the real shell against the real dispatcher, the ticker and
// the stand-in server: a folder's clips copied to a picked bucket and the
// live store switched to it, a bucket made by the guided set-up as the next
// destination, and the database restored from the new live store. Each flow reports what the page showed through the
// command "report", which the test answers.
(() => {
  const T = window.__TOVLANE__;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const report = (data) => T.invoke("report", data);
  async function until(what, test, ms = 30000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return;
      await sleep(20);
    }
    throw new Error("timed out waiting for " + what);
  }
  const text = (id) => $(id).textContent;
  const shown = (id) => !!$(id) && $(id).closest("[hidden]") === null;
  const card = (provider) => document.querySelector(`.choice[data-provider="${provider}"]`);
  function type(id, value) {
    const field = $(id);
    field.focus();
    field.value = value;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new Event("change", { bubbles: true }));
    field.blur();
  }

  const FLOWS = {
    // The bucket picked, checked, copied to and switched to.
    async move() {
      const data = await T.invoke("flow_data", null);
      document.querySelector('.tab[data-screen="storage"]').click();
      await until("the live store", () => shown("now-label") && text("now-label") !== "");
      card("r2").click();
      await until("the picked card", () => shown("card-panel") && shown("card-bucket-row"));
      type("card-endpoint", data.endpoint);
      type("card-bucket", data.bucket);
      type("card-access", data.access);
      type("card-secret", data.secret);
      $("card-check").click();
      await until("the card's verdict", () => !["", "checking"].includes(text("card-state")));
      await until("the copy offer", () => shown("move-go") && text("move-go").startsWith("Copy"));
      const planned = {
        card: text("card-state"),
        keys: [$("card-access").value, $("card-secret").value],
        clips: text("move-clips-fact"),
        where: text("move-where-fact"),
        go: text("move-go"),
        hint: text("move-act-hint"),
        cell: text("move-act-state"),
        switchLater: $("switch").classList.contains("later"),
      };

      $("move-go").click();
      await until("the copied files", () => shown("switch-go"));
      const copied = {
        progress: text("move-progress-fact"),
        cell: text("move-progress-state"),
        links: text("switch-links-fact"),
        go: text("switch-go"),
      };

      $("switch-go").click();
      await until("the moved store", () => shown("move-old") && text("move-name") === "Move", 60000);
      const switched = {
        name: text("move-name"),
        step: shown("n3"),
        old: text("move-old-fact"),
        cell: text("move-old-state"),
        hint: text("move-hint"),
        now: [text("now-label"), text("now-bucket")],
        card: shown("card-panel"),
        switchPanel: shown("switch"),
        onNow: card("r2").querySelector(".rs").textContent,
      };
      return { planned, copied, switched };
    },

    // A Backblaze bucket made by the guided set-up becomes the picked card.
    async setup() {
      const data = await T.invoke("flow_data", null);
      document.querySelector('.tab[data-screen="storage"]').click();
      card("b2").querySelector(".card-setup").click();
      await until("the route", () => shown("setup") && shown("setup-b2") && shown("card-panel"));
      const routeInCard = $("card-panel").contains($("setup"));
      type("setup-key-id", data.keyId);
      type("setup-key", data.key);
      $("setup-go").click();
      const fields = ["setup-token", "setup-key-id", "setup-key"].map((id) => $(id).value);
      await until("the set-up's end", () => text("setup-state") === "ready" || text("setup-state").startsWith("refused"));
      await until("the card's verdict", () => text("card-state") === "writable");
      return {
        routeInCard,
        fields,
        state: text("setup-state"),
        after: shown("setup-after") ? $("setup-after").innerText.trim() : "",
        card: text("card-state"),
        head: text("card-head"),
        bucket: $("card-bucket").value,
        go: text("move-go"),
      };
    },

    // The database brought back from the live store the move switched to.
    async restore() {
      document.querySelector('.tab[data-screen="settings"]').click();
      const enabled = !$("restore").disabled;
      $("restore").click();
      await until("the restore", () => !["", "restoring"].includes(text("restore-state")), 70000);
      await until("the server again", () => text("run-state") === "running");
      return { enabled, state: text("restore-state"), run: text("run-state") };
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
