// What the page keeps for the owner across commands and refreshes: typed text
// and ticks that a command did not send, and every outcome (a refusal, a
// working word) in its cell until the row is used again or the call answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, state, idle, cell, refresh, settle } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// Presses a control as the owner would, shown or not (a radio or a box
// changes, a button clicks), and waits for the calls it caused.
async function press(page, bridge, selector) {
  await page.$eval(selector, (el) => el.click());
  await idle(page, bridge);
}

// Changes a picker's value as the owner would.
async function choose(page, bridge, selector, value) {
  await page.$eval(
    selector,
    (el, value) => {
      el.value = value;
      el.dispatchEvent(new Event("change"));
    },
    value,
  );
  await idle(page, bridge);
}

// Types into a field and ticks a box without focus or events: only the
// painted map stands between them and the next paint.
const typeQuietly = (page, id, text) =>
  page.$eval(`#${id}`, (el, text) => {
    el.value = text;
  }, text);
const tickQuietly = (page, id, on) =>
  page.$eval(`#${id}`, (el, on) => {
    el.checked = on;
  }, on);
const ticked = (page, id) => page.$eval(`#${id}`, (el) => el.checked);
const valueOf = (page, id) => page.$eval(`#${id}`, (el) => el.value);

test("a successful command paints over only the controls whose values it sent", async () => {
  const TYPED = "999999999999999999";
  // Typed text and a tick the command does not send: the Discord screen's
  // Server id and Just me, or for the commands that send those, the owner's
  // Discord id and Keep this PC awake.
  const DISCORD = ["guild", TYPED, "just-me", true];
  const ELSEWHERE = ["owner-discord", TYPED, "keep-awake", true];
  const rows = [
    // picture, command, how it is called, the untouched controls
    ["running", "list_accounts", (p, b) => press(p, b, "#refresh-accounts"), DISCORD],
    ["running", "list_accounts", (p, b) => press(p, b, "#capture-refresh"), DISCORD],
    ["running", "bind_discord", (p, b) => press(p, b, "#bind"), ELSEWHERE],
    ["running", "save_discord_switches", (p, b) => press(p, b, "#upload-form"), ELSEWHERE],
    ["running", "save_settings", (p, b) => press(p, b, "#open-hidden"), DISCORD],
    ["running", "set_drop_watch", (p, b) => press(p, b, "#drop-watch"), DISCORD],
    ["running", "save_registration", (p, b) => press(p, b, 'input[name=registration][value="open"]'), DISCORD],
    ["running", "link_discord_user", (p, b) => press(p, b, "#owner-link"), DISCORD],
    ["running", "unlink_discord_user", (p, b) => press(p, b, "#owner-unlink"), DISCORD],
    ["running", "stop", (p, b) => press(p, b, "#stop"), DISCORD],
    ["running", "check_update", (p, b) => press(p, b, "#check-update"), DISCORD],
    ["running", "restore_from_store", (p, b) => press(p, b, "#restore"), DISCORD],
    ["running", "set_capture_account", (p, b) => choose(p, b, "#capture-account", "bo"), DISCORD],
    ["running", "revoke_token", (p, b) => choose(p, b, "#token-list", "t1").then(() => press(p, b, "#revoke-token")), DISCORD],
    ["running", "add_account", (p, b) => press(p, b, "#add"), DISCORD],
    ["bucket", "save_storage", (p, b) => press(p, b, "#check"), DISCORD],
    ["bucket", "save_cap", (p, b) => press(p, b, "#cap-save"), DISCORD],
    ["bucket", "pick_store", (p, b) => press(p, b, '.choice[data-provider="b2"] input'), DISCORD],
    ["picked", "check_picked", (p, b) => press(p, b, "#card-check"), DISCORD],
    ["picked", "start_move", (p, b) => press(p, b, "#move-go"), DISCORD],
  ];
  for (const [picture, command, call, [field, text, box, on]] of rows) {
    const { page, bridge, context } = await openPage(browser, state(picture));
    const label = command + " (" + field + ", " + box + ")";
    await typeQuietly(page, field, text);
    await tickQuietly(page, box, on);
    await call(page, bridge);
    assert.ok(bridge.called(command).length > 0, label + ": the command was not called");
    await refresh(page, bridge);
    assert.equal(await valueOf(page, field), text, label);
    assert.equal(await ticked(page, box), on, label);
    await context.close();
  }
});

// Runs the refresh timer while a call is held, and waits until the refresh
// has been answered and only the held call is on its way.
async function refreshedWhileHeld(page, bridge, before) {
  await page.clock.runFor(5000);
  while (bridge.called("ui_state").length === before) await new Promise((r) => setTimeout(r, 5));
  await settle(page);
}

test("a value typed again while its command is on its way stays; one left as sent takes the saved value", async () => {
  const rows = [
    // picture, screen, field, what is sent, what the application saves of it (and paints back), what is
    // typed again, how it is sent, the command that answers, the sent value in its arguments, the picture
    // with a saved value, what opens the field first. (Not the Role id: leaving it sends it again, so
    // what the owner typed last is always what was sent last.)
    ["running", "discord", "guild", " 323456789012345678 ", "323456789012345678", "423456789012345678", "#bind",
      "bind_discord", (a) => a.guild, (v) => ({ discord: { guild_id: v } })],
    ["running", "account", "owner-discord", " 523456789012345678 ", "523456789012345678", "623456789012345678",
      "#owner-link", "link_discord_user", (a) => a.id, (v) => ({ discord: { owner_id: v } })],
    ["bucket", "storage", "cap-gb", "070", "70", "80", "#cap-save", "save_cap", (a) => a.gb,
      (v) => ({ storage: { cap: { gb: Number(v) } } })],
    ["bucket", "storage", "bucket", " clips-two ", "clips-two", "clips-three", "#check", "check_storage", null,
      (v) => ({ storage: { bucket: v } }), "#change"],
    ["picked", "storage", "card-bucket", " clips-b2 ", "clips-b2", "clips-b3", "#card-check", "check_picked",
      (a) => a.form.bucket, (v) => ({ storage: { picked: { bucket: v } } })],
  ];
  const leave = (page, id) => page.$eval("#" + id, (el) => el.blur());
  // When the owner types again: before the answer, leaving the field or
  // still in it; after an answer that a newer picture overtook; or not at all.
  for (const [picture, screen, id, sent, kept, again, control, command, arg, savedAs, opener] of rows) {
    for (const mode of ["left", "focused", "late", "not typed again"]) {
      const label = `${id} (${mode})`;
      const { page, bridge, context } = await openPage(browser, state(picture));
      await press(page, bridge, `.tab[data-screen="${screen}"]`);
      if (opener) await press(page, bridge, opener);
      // The application saves what it is sent, trimmed, and shows it from then on.
      bridge.on(command, (args) => (bridge.state = state(picture, savedAs(arg ? String(arg(args)).trim() : kept))));
      const open = bridge.hold(command);
      await page.fill("#" + id, sent);
      await leave(page, id);
      await page.$eval(control, (el) => el.click());
      while (bridge.called(command).length === 0) await new Promise((r) => setTimeout(r, 5));
      bridge.state = state(picture, savedAs(kept));
      if (mode === "left" || mode === "focused") {
        await page.fill("#" + id, again);
        if (mode === "left") await leave(page, id);
      }
      if (mode === "late") await refreshedWhileHeld(page, bridge, bridge.called("ui_state").length);
      open();
      await idle(page, bridge);
      if (mode === "late") {
        await page.fill("#" + id, again);
        await leave(page, id);
      }
      if (mode === "focused") {
        await refresh(page, bridge);
        await leave(page, id);
      }
      await refresh(page, bridge);
      await refresh(page, bridge);
      assert.equal(await valueOf(page, id), mode === "not typed again" ? kept : again, label);
      await context.close();
    }
  }
});

test("after an unrelated command, Connect sends what the owner typed and ticked", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await typeQuietly(page, "guild", "222222222222222222");
  await tickQuietly(page, "just-me", true);
  await press(page, bridge, "#refresh-accounts");
  await press(page, bridge, "#bind");
  assert.deepEqual(bridge.called("bind_discord"), [{ guild: "222222222222222222", account: "ann", justMe: true }]);
});

test("a refusal stays in its cell through refreshes until its row is used again", async () => {
  const rows = [
    // picture, the cell, the command, how it is called (and called again, when
    // that is another control), the cell once the row succeeds (answered with
    // the picture, or with the one named), the control that opens the row,
    // what the owner does before each press
    ["bucket", "bucket-state", "save_storage", "#check", ["reachable", "rs ok"]],
    ["running", "run-state", "stop", "#stop", ["running", "rs ok"]],
    ["picked", "card-state", "check_picked", "#card-check", ["writable", "rs ok"]],
    ["bucket", "card-state", "pick_store", '.choice[data-provider="b2"] input', ["writable", "rs ok"], "picked"],
    ["running", "registration-state", "save_registration",
      ['input[name=registration][value="open"]', 'input[name=registration][value="closed"]'], ["closed", "rs"]],
    ["running", "owner-discord-state", "link_discord_user", "#owner-link", ["linked", "rs ok"]],
    ["running", "owner-discord-state", "unlink_discord_user", "#owner-unlink", ["linked", "rs ok"]],
    ["running", "drop-watch-state", "set_drop_watch", "#drop-watch", ["clips go to mybox.tovlane.net", "rs ok"]],
    ["running", "update-state", "check_update", "#check-update", ["quiet", "rs"]],
    ["running", "cap-state", "save_cap", "#cap-save", ["12 GB of 50 GB · 25 %", "rs"]],
    ["running", "account-state", "list_accounts", "#refresh-accounts", ["done", "rs ok"]],
    ["running", "token-list-state", "revoke_token", "#revoke-token", ["done", "rs ok"], null,
      (p, b) => choose(p, b, "#token-list", "t1")],
    ["running", "capture-account-state", "list_accounts", "#capture-refresh", ["done", "rs ok"]],
    ["kept", '.choice[data-provider="b2"] .rs', "remove_kept", '.choice[data-provider="b2"] .kept-remove',
      ["keys saved · unchecked", "rs"]],
    ["fresh", "setup-state", "setup_store", "#setup-go", ["", "rs"], null, '.choice[data-provider="r2"] .card-setup',
      (p) => p.fill("#setup-token", "cfut_token")],
  ];
  for (const [picture, target, command, controls, [after, afterCls], answer, opener, before] of rows) {
    const [control, again] = [controls].flat();
    const { page, bridge, context } = await openPage(browser, state(picture));
    const sentence = "The server said no to " + command + ".";
    const label = target + " after " + command;
    const read = () =>
      page.$eval(target.startsWith(".") ? target : "#" + target, (el) => [el.textContent, el.className]);
    bridge.on(command, () => {
      throw sentence;
    });
    if (typeof opener === "function") await opener(page, bridge);
    else if (opener) await press(page, bridge, opener);
    if (before) await before(page);
    await press(page, bridge, control);
    assert.deepEqual(await read(), [sentence, "rs bad"], label);
    await refresh(page, bridge);
    await refresh(page, bridge);
    assert.deepEqual(await read(), [sentence, "rs bad"], label + ", two refreshes later");
    if (answer) bridge.on(command, state(answer));
    else bridge.handlers.delete(command);
    if (before) await before(page);
    await press(page, bridge, again || control);
    assert.deepEqual(await read(), [after, afterCls], label + ", used again");
    await context.close();
  }
});

test("the first account's cell keeps a failed read until the next read or a made account", async () => {
  const { page, bridge } = await openPage(browser, state("running", { route: { account: false } }));
  bridge.on("list_accounts", () => {
    throw "The server did not answer.";
  });
  await press(page, bridge, '.tab[data-screen="account"]');
  assert.deepEqual(await cell(page, "account-made"), { text: "The server did not answer.", cls: "rs bad", hidden: false });
  await refresh(page, bridge);
  await refresh(page, bridge);
  assert.equal((await cell(page, "account-made")).text, "The server did not answer.");
  bridge.handlers.delete("list_accounts");
  await press(page, bridge, '.tab[data-screen="account"]');
  assert.deepEqual(await cell(page, "account-made"), { text: "not made", cls: "rs warn", hidden: false });
});

test("a working word stays through refreshes until its call answers", async () => {
  const rows = [
    // picture, the cell, the command, how it is called, the working word, the cell once answered
    ["running", "run-state", "stop", "#stop", "stopping", ["running", "rs ok"]],
    ["bucket", "bucket-state", "check_storage", "#check", "checking", ["reachable", "rs ok"]],
    ["picked", "card-state", "check_picked", "#card-check", "checking", ["writable", "rs ok"]],
    ["running", "update-state", "check_update", "#check-update", "Checking…", ["quiet", "rs"]],
    ["running", "owner-discord-state", "link_discord_user", "#owner-link", "linking", ["linked", "rs ok"]],
  ];
  for (const [picture, id, command, control, word, [after, afterCls]] of rows) {
    const { page, bridge, context } = await openPage(browser, state(picture));
    const open = bridge.hold(command);
    await page.$eval(control, (el) => el.click());
    for (let i = 0; i < 2; i++) {
      await page.clock.runFor(5000);
      await settle(page);
    }
    assert.equal(bridge.called("ui_state").length, 3, id + ": two refreshes ran");
    assert.deepEqual(await page.$eval("#" + id, (el) => [el.textContent, el.className]), [word, "rs warn"], id);
    open();
    await idle(page, bridge);
    assert.deepEqual(await page.$eval("#" + id, (el) => [el.textContent, el.className]), [after, afterCls], id);
    await context.close();
  }
});

// The window hidden or shown, as the page sees it.
const visibility = (page, seen) =>
  page.evaluate((seen) => {
    Object.defineProperty(document, "visibilityState", { value: seen, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, seen);
// Hidden, then shown again: whatever was written is before the owner.
const shownAgain = async (page) => {
  await visibility(page, "hidden");
  await visibility(page, "visible");
};

test("asked before its page is let go, the page says whether it holds anything the owner would lose", async () => {
  const ask = (page) => page.evaluate(() => window.__ask("tovlane://release"));
  const refuse = (bridge, cmd) =>
    bridge.on(cmd, () => {
      throw "no";
    });
  const rows = [
    // what happened, the picture, what the owner did, whether the page holds it
    ["nothing", "running", async () => {}, false],
    ["a refresh of a clean page", "running", (p, b) => refresh(p, b), false],
    ["typed text", "running", (p) => typeQuietly(p, "guild", "999999999999999999"), true],
    ["typed text in a field the page never fills", "running", (p) => typeQuietly(p, "new-name", "cy"), true],
    ["typed text typed back", "running", (p) => typeQuietly(p, "guild", "223456789012345678"), false],
    ["a tick", "running", (p) => tickQuietly(p, "just-me", true), true],
    ["a radio chosen", "running", (p) => p.$eval('input[name=registration][value="open"]', (r) => (r.checked = true)), true],
    ["an account picked", "running", (p) => p.$eval("#account", (s) => (s.value = "bo")), true],
    ["a saved value painted back, its word seen", "running", async (p, b) => {
      await typeQuietly(p, "guild", "999999999999999999");
      b.on("bind_discord", state("running", { discord: { guild_id: "999999999999999999" } }));
      await press(p, b, "#bind");
      await shownAgain(p);
    }, false],
    ["Quit armed", "running", (p, b) => press(p, b, "#quit"), true],
    ["Quit armed and let go", "running", async (p, b) => {
      await press(p, b, "#quit");
      await p.clock.runFor(5000);
      await idle(p, b);
    }, false],
    ["Install now armed", "running", async (p, b) => {
      await p.$eval("#apply-update", (el) => (el.hidden = false));
      await press(p, b, "#apply-update");
    }, true],
    ["the Auto URL shown", "running", async (p, b) => {
      await press(p, b, '.tab[data-screen="discord"]');
      await press(p, b, "#auto-make");
    }, true, "discord"],
    ["a refusal in view", "running", async (p, b) => {
      refuse(b, "stop");
      await press(p, b, "#stop");
      await refresh(p, b);
    }, true],
    ["a refusal acted on", "running", async (p, b) => {
      refuse(b, "stop");
      await press(p, b, "#stop");
      b.handlers.delete("stop");
      await press(p, b, "#stop");
    }, false],
    // Outcomes the owner has not had before them: written while the window
    // was hidden, or hidden before a frame showed them; until it shows again.
    ["a success word, the window hidden before a frame showed it", "running", async (p, b) => {
      await press(p, b, "#restore");
      await visibility(p, "hidden");
    }, true],
    ["a success word painted in the shown window, hidden since", "running", async (p, b) => {
      await press(p, b, "#restore");
      await p.clock.runFor(100);
      await visibility(p, "hidden");
    }, false],
    ["a success word landing after the window hid", "running", async (p, b) => {
      await visibility(p, "hidden");
      await press(p, b, "#restore");
    }, true],
    ["a success word seen once the window showed again", "running", async (p, b) => {
      await visibility(p, "hidden");
      await press(p, b, "#restore");
      await shownAgain(p);
    }, false],
    ["a success word painted over since", "running", async (p, b) => {
      await visibility(p, "hidden");
      await press(p, b, "#refresh-accounts");
      await refresh(p, b, state("running", { discord: { accounts: [] } }));
    }, false],
    ["an Auto URL made while another screen showed", "running", async (p, b) => {
      await press(p, b, '.tab[data-screen="discord"]');
      const open = b.hold("make_auto_url");
      await p.$eval("#auto-make", (el) => el.click());
      await p.$eval('.tab[data-screen="storage"]', (el) => el.click());
      open();
      await idle(p, b);
    }, true],
    ["an Auto URL refused", "running", async (p, b) => {
      refuse(b, "make_auto_url");
      await press(p, b, "#auto-make");
    }, true],
    ["a failed open in the problems line", "running", async (p, b) => {
      refuse(b, "open");
      await press(p, b, "#token-portal");
      await shownAgain(p);
      await visibility(p, "hidden");
      refuse(b, "open");
      await press(p, b, "#token-portal");
    }, true],
    ["a failed open seen", "running", async (p, b) => {
      refuse(b, "open");
      await press(p, b, "#token-portal");
      await shownAgain(p);
    }, false],

    ["Change open", "bucket", (p, b) => press(p, b, "#change"), true],
    ["typed values of the picked card", "picked", async (p, b) => {
      await typeQuietly(p, "card-endpoint", "https://s3.example.test");
      await typeQuietly(p, "card-bucket", "mine");
      await refresh(p, b, state("picked", { storage: { picked: { provider: "s3", label: "Amazon S3", endpoint: "", bucket: "" } } }));
    }, true],
    ["another live card on a first run", "fresh", (p, b) => press(p, b, '.choice[data-provider="b2"] input'), true],
    ["the set-up route open", "fresh", (p, b) => press(p, b, '.choice[data-provider="r2"] .card-setup'), true],
  ];
  for (const [what, picture, act, held, screen = "storage"] of rows) {
    const { page, bridge, context } = await openPage(browser, state(picture));
    await act(page, bridge);
    const answer = await ask(page);
    assert.deepEqual(answer, { holds: held, screen, painted: true }, what);
    await context.close();
  }
  // Before the first answer nothing is painted; the screen shown is named.
  const { page, context } = await openPage(browser, state("running"), { holdFirst: true, setup: (b) => b.hold("ui_state") });
  assert.deepEqual(await ask(page), { holds: false, screen: "storage", painted: false });
  await page.$eval('.tab[data-screen="settings"]', (t) => t.click());
  assert.equal((await ask(page)).screen, "settings");
  await context.close();
});

test("a refresh that brings nothing new touches nothing; anything new still paints", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  const mutations = async (during) => {
    await page.evaluate(() => {
      window.__mutations = 0;
      window.__watch = new MutationObserver((list) => (window.__mutations += list.length));
      window.__watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await during();
    return page.evaluate(() => {
      window.__watch.disconnect();
      return window.__mutations;
    });
  };
  assert.equal(await mutations(() => refresh(page, bridge)), 0, "an unchanged state was painted again");
  const moved = state("running", { host: "otherbox.tovlane.net" });
  assert.ok((await mutations(() => refresh(page, bridge, moved))) > 0);
  assert.equal((await cell(page, "host-state")).text, "otherbox.tovlane.net");
  // A field that had the focus when a new value came takes it at the next
  // refresh once left, even though that refresh brings nothing new.
  const saved = state("running", { host: "otherbox.tovlane.net", discord: { guild_id: "323456789012345678" } });
  await press(page, bridge, '.tab[data-screen="discord"]');
  await page.focus("#guild");
  await refresh(page, bridge, saved);
  assert.equal(await valueOf(page, "guild"), "223456789012345678");
  await page.$eval("#guild", (f) => f.blur());
  await refresh(page, bridge);
  assert.equal(await valueOf(page, "guild"), "323456789012345678");
  // A refusal acted on without a new state: the next refresh paints its cell.
  await press(page, bridge, '.tab[data-screen="storage"]');
  bridge.on("choose_folder", () => {
    throw "No folder was chosen.";
  });
  await press(page, bridge, "#folder-choose");
  assert.equal((await cell(page, "folder-free")).text, "No folder was chosen.");
  bridge.on("choose_folder", "/home/owner/Videos/other");
  await press(page, bridge, "#folder-choose");
  await refresh(page, bridge);
  assert.equal((await cell(page, "folder-free")).text, saved.storage.live.free);
});

// A refresh that brings one new value writes where it shows and nothing else: a
// write of the same text, class, flag or option list still costs a layout and
// a repaint, and a state that changes in one place would repaint the window.
test("a refresh with one new value writes only that value", async () => {
  const host = ["address", "host-state"];
  const hostAndDrop = ["address", "drop-watch-state", "host-state"];
  const done = { clips_total: 3, total_size: "1.5 GB", clips_done: 1, done_size: "0.50 GB" };
  // Every stage of the move with a card picked, the copy under way, and a
  // move at rest.
  const moves = [
    { stage: "none" },
    { stage: "ready", plan_clips: 0 },
    { stage: "ready" },
    { stage: "copied", ...done, already_clips: 1 },
    { stage: "waiting", ...done, said: "an upload is running" },
    { stage: "final", ...done, new_clips: 1 },
    { stage: "dark", ...done },
    { stage: "switched", old_clips: 3, old_store: "Cloudflare R2", last_move: "2026-10-20" },
    { stage: "incomplete", ...done, failed_clips: 2, failed_why: "SlowDown" },
    { stage: "stopped", ...done },
    { stage: "not-now" },
    { stage: "unavailable" },
  ].map((move) => ["picked", { storage: { move } }, "storage", host]);
  for (const [picture, patch, screen, cells] of [
    ["fresh", {}, "storage", host],
    ["running", {}, "storage", hostAndDrop],
    ["running", {}, "discord", hostAndDrop],
    ["running", {}, "settings", hostAndDrop],
    ...moves,
    ["copying", {}, "storage", host],
    ["kept", {}, "storage", host],
  ]) {
    const { page, bridge, context } = await openPage(browser, state(picture, patch));
    await press(page, bridge, `.tab[data-screen="${screen}"]`);
    await page.evaluate(() => {
      window.__written = [];
      window.__watch = new MutationObserver((list) => {
        for (const m of list) window.__written.push((m.target.id || m.target.parentElement.id) + " " + m.type);
      });
      window.__watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await refresh(page, bridge, state(picture, { ...patch, host: "otherbox.tovlane.net" }));
    const written = await page.evaluate(() => (window.__watch.disconnect(), window.__written));
    assert.deepEqual(written.sort(), cells.map((id) => id + " childList"), `${picture} ${JSON.stringify(patch)} on ${screen}`);
    await context.close();
  }
});
