// The settings page's rules outside the Storage screen: painting that never
// loses typing, outcomes in the right cell, secrets one way, two-step
// confirmations, and each screen's words.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, state, idle, click, show, cell, visible, value, refresh } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const SNOW = "323456789012345678";
const reg = (mode) => `#registration label:has(input[value="${mode}"])`;
// Chooses a registration mode without telling the page (no save follows).
const quietly = (page, mode) =>
  page.$eval(`input[name=registration][value="${mode}"]`, (r) => {
    r.checked = true;
  });

test("typing survives refreshes, an empty value never empties it, a save paints through", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "discord");
  assert.equal(await value(page, "guild"), "223456789012345678");
  await page.fill("#guild", "999");
  await page.$eval("#guild", (f) => f.blur()); // only the painted map protects it now
  await refresh(page, bridge, state("running", { discord: { guild_id: "111111111111111111" } }));
  await refresh(page, bridge, state("running", { discord: { guild_id: "" } }));
  assert.equal(await value(page, "guild"), "999");
  // An empty value reaching an untouched field with text keeps the text too.
  await show(page, bridge, "account");
  assert.equal(await value(page, "owner-discord"), "123456789012345678");
  await refresh(page, bridge, state("running", { discord: { owner_id: "" } }));
  assert.equal(await value(page, "owner-discord"), "123456789012345678");
  // After a successful command the saved values replace what was typed.
  bridge.on("bind_discord", state("running", { discord: { guild_id: SNOW } }));
  await show(page, bridge, "discord");
  await click(page, bridge, "#bind");
  assert.equal(await value(page, "guild"), SNOW);
  // While the field has focus, nothing is written into it.
  await page.focus("#guild");
  await refresh(page, bridge, state("running", { discord: { guild_id: "444444444444444444" } }));
  assert.equal(await value(page, "guild"), SNOW);
});

test("a box and a radio choice the owner changed survive refreshes", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "account");
  bridge.on("save_registration", () => {
    throw "the server did not take it";
  });
  await click(page, bridge, reg("open"));
  assert.deepEqual(await cell(page, "registration-state"), { text: "the server did not take it", cls: "rs bad", hidden: false });
  await refresh(page, bridge);
  assert.equal(await page.$eval("input[name=registration]:checked", (r) => r.value), "open");
  await show(page, bridge, "settings");
  bridge.on("save_settings", () => {
    throw "no";
  });
  await click(page, bridge, "#keep-awake");
  await refresh(page, bridge);
  assert.equal(await page.$eval("#keep-awake", (b) => b.checked), true);
  bridge.on("save_settings", (args) => state("running", { settings: { keep_awake: args.keepAwake } }));
  await click(page, bridge, "#open-hidden");
  assert.deepEqual(bridge.called("save_settings").at(-1), {
    updatesEnabled: true,
    applyAutomatically: true,
    keepAwake: true,
    openHidden: false,
  });
});

test("a picker keeps the owner's pick while it is listed, else shows the first", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "discord");
  assert.deepEqual(await page.$$eval("#account option", (o) => o.map((x) => x.value)), ["ann", "bo"]);
  assert.equal(await value(page, "account"), "ann");
  await page.selectOption("#account", "bo");
  await refresh(page, bridge, state("running", { discord: { accounts: ["ann", "bo", "cy"] } }));
  assert.equal(await value(page, "account"), "bo");
  await refresh(page, bridge, state("running", { discord: { accounts: ["cy", "dee"], account: "" } }));
  assert.equal(await value(page, "account"), "cy");
  // No list read yet: the bound account alone, and the cell says so.
  await refresh(page, bridge, state("running", { discord: { accounts: [], account: "ann" } }));
  assert.deepEqual(await page.$$eval("#account option", (o) => o.map((x) => x.value)), ["ann"]);
  assert.equal((await cell(page, "account-state")).text, "none read yet");
});

test("a call shows its working word, then the paint's word or the success word, or the refusal", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "account");
  // Add: the paint writes nothing in "add-state", so "made" shows.
  const open = bridge.hold("add_account");
  await page.fill("#new-name", "cy");
  await page.fill("#new-password", "secret-pass");
  await page.click("#add");
  assert.deepEqual(await cell(page, "add-state"), { text: "adding", cls: "rs warn", hidden: false });
  assert.equal(await value(page, "new-password"), "", "the password leaves its field at once");
  assert.equal(await value(page, "new-name"), "cy");
  open();
  await idle(page, bridge);
  assert.deepEqual(await cell(page, "add-state"), { text: "made", cls: "rs ok", hidden: false });
  assert.equal(await value(page, "new-name"), "", "the name goes after a success");
  assert.deepEqual(bridge.called("add_account"), [{ name: "cy", password: "secret-pass" }]);

  // A refusal stays in the row's cell, unchanged.
  bridge.on("add_account", () => {
    throw "That name is taken.";
  });
  await page.fill("#new-name", "ann");
  await page.fill("#new-password", "x");
  await click(page, bridge, "#add");
  assert.deepEqual(await cell(page, "add-state"), { text: "That name is taken.", cls: "rs bad", hidden: false });
  assert.equal(await value(page, "new-name"), "ann");

  // The first account: the paint's own word lands in "account-made", and
  // "first-state" is left as the paint left it.
  const { page: p2, bridge: b2 } = await openPage(browser, state("running", { route: { account: false }, discord: { accounts: [] } }));
  await show(p2, b2, "account");
  assert.deepEqual(await cell(p2, "account-made"), { text: "not made", cls: "rs warn", hidden: false });
  b2.on("add_account", state("running"));
  await p2.fill("#first-name", "ann");
  await p2.fill("#first-password", "pw-pw-pw-pw");
  await click(p2, b2, "#register");
  assert.deepEqual(await cell(p2, "account-made"), { text: "made", cls: "rs ok", hidden: false });
  assert.equal((await cell(p2, "first-state")).text, "making");
  assert.equal(await visible(p2, "first-name-row"), false);
  assert.equal(await visible(p2, "add-panel"), true);
  assert.deepEqual(await p2.$eval("#register", (b) => [b.className, b.disabled]), ["btn", true]);
  assert.equal(await p2.$eval("#add", (b) => b.className), "btn primary");
});

test("the Pass token goes one way: emptied at once, never painted back, its state in words", async () => {
  const cases = [
    [{ set: false, length: 0, attach: "" }, "not set", "rs warn", "tvp_…"],
    [{ set: true, length: 34, attach: "" }, "set · 34 characters", "rs ok", "••••••••••••"],
    [{ set: true, length: 34, attach: "accepted" }, "accepted", "rs ok", "••••••••••••"],
    [{ set: true, length: 34, attach: "refused" }, "refused by Tovlane Pass", "rs bad", "••••••••••••"],
    [{ set: true, length: 34, attach: "waiting" }, "waiting for Tovlane Pass", "rs warn", "••••••••••••"],
    [{ set: false, length: 0, attach: "waiting" }, "not set", "rs warn", "tvp_…"],
  ];
  const { page, bridge } = await openPage(browser, state("fresh"));
  await show(page, bridge, "token");
  for (const [token, words, cls, placeholder] of cases) {
    await refresh(page, bridge, state("fresh", { token }));
    const got = await cell(page, "token-state");
    assert.deepEqual([got.text, got.cls, await page.$eval("#token", (i) => i.placeholder)], [words, cls, placeholder]);
  }
  // The shape tick follows the application's answer for what is typed now.
  const good = "tvp_" + "a".repeat(30);
  await page.fill("#token", good);
  await idle(page, bridge);
  assert.equal(await page.$eval("#token-field", (f) => f.classList.contains("shaped")), true);
  await page.fill("#token", "tvp_short");
  await idle(page, bridge);
  assert.equal(await page.$eval("#token-field", (f) => f.classList.contains("shaped")), false);
  // An answer that arrives after the text changed is dropped.
  await page.fill("#token", good);
  await idle(page, bridge);
  const open = bridge.hold("shaped");
  await page.type("#token", "!");
  await page.fill("#token", "");
  open();
  await idle(page, bridge);
  assert.equal(await page.$eval("#token-field", (f) => f.classList.contains("shaped")), false);

  await page.fill("#token", good);
  await idle(page, bridge);
  bridge.on("save_token", () => {
    throw "That token was refused.";
  });
  await click(page, bridge, "#save-token");
  assert.equal(await value(page, "token"), "");
  assert.equal(await page.$eval("#token-field", (f) => f.classList.contains("shaped")), false);
  assert.deepEqual(bridge.called("save_token"), [{ token: good }]);
  assert.deepEqual(await cell(page, "token-said"), { text: "That token was refused.", cls: "rs bad", hidden: false });
  // No answer ever carries the token back into the page.
  assert.equal(await page.evaluate((t) => document.documentElement.outerHTML.includes(t), good), false);
});

test("Quit and Install now ask twice within five seconds", async () => {
  const picture = state("running", { update: { installable: true, stage: "ready" } });
  const { page, bridge } = await openPage(browser, picture);
  await show(page, bridge, "settings");
  await click(page, bridge, "#quit");
  assert.deepEqual(await cell(page, "quit-state"), { text: "click again to confirm", cls: "rs bad", hidden: false });
  await page.clock.runFor(5000);
  assert.deepEqual(await cell(page, "quit-state"), { text: "your address goes offline", cls: "rs", hidden: false });
  assert.equal(bridge.called("quit").length, 0);
  await click(page, bridge, "#quit");
  await page.clock.runFor(4000);
  await click(page, bridge, "#quit");
  assert.equal((await cell(page, "quit-state")).text, "stopping");
  assert.equal(bridge.called("quit").length, 1);

  assert.equal(await visible(page, "apply-update"), true);
  await click(page, bridge, "#apply-update");
  assert.equal((await cell(page, "apply-update")).text, "Install now — your server stops for a minute");
  await page.clock.runFor(5000);
  assert.equal((await cell(page, "apply-update")).text, "Install now");
  assert.equal(bridge.called("apply_update").length, 0);
  await click(page, bridge, "#apply-update");
  await click(page, bridge, "#apply-update");
  assert.equal((await cell(page, "apply-update")).text, "Install now");
  assert.equal(bridge.called("apply_update").length, 1);
});

test("who may register: a role needs a Discord id before anything is saved", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "account");
  assert.equal(await visible(page, "registration-role-row"), false);
  for (const id of ["", "1234567890123456", "12345678901234567a"]) {
    await page.$eval("#registration-role", (i, v) => (i.value = v), id);
    await quietly(page, "closed");
    await click(page, bridge, reg("role"));
    assert.deepEqual(await cell(page, "registration-role-state"), { text: "needs a role id", cls: "rs warn", hidden: false });
    assert.equal(await page.evaluate(() => document.activeElement.id), "registration-role");
  }
  assert.deepEqual(bridge.called("save_registration").filter((a) => a.mode === "role"), []);
  await quietly(page, "closed");
  await page.$eval("#registration-role", (i) => (i.value = " 12345678901234567 "));
  await click(page, bridge, reg("role"));
  assert.deepEqual(bridge.called("save_registration").at(-1), { mode: "role", role: "12345678901234567" });
  assert.equal((await cell(page, "registration-role-state")).text, "");
  // Asked for a role id, then given a valid one as the owner leaves the field:
  // saved, and the cell no longer asks.
  await quietly(page, "closed");
  await page.$eval("#registration-role", (i) => (i.value = ""));
  await click(page, bridge, reg("role"));
  assert.equal((await cell(page, "registration-role-state")).text, "needs a role id");
  await page.fill("#registration-role", "22345678901234567");
  await page.$eval("#registration-role", (f) => f.blur());
  await idle(page, bridge);
  assert.deepEqual(bridge.called("save_registration").at(-1), { mode: "role", role: "22345678901234567" });
  assert.deepEqual(await page.$eval("#registration-role-state", (c) => [c.textContent, c.className]), ["", "rs"]);
  // Another choice sends no role; a changed role id saves at once.
  await click(page, bridge, reg("members"));
  assert.deepEqual(bridge.called("save_registration").at(-1), { mode: "members", role: "" });
  assert.equal(await visible(page, "registration-role-row"), false);
  bridge.state = state("running", { storage: { registration: "role", registration_role: "12345678901234567" } });
  await quietly(page, "members");
  await click(page, bridge, reg("role"));
  await page.fill("#registration-role", "98765432109876543");
  await page.dispatchEvent("#registration-role", "change");
  await idle(page, bridge);
  assert.deepEqual(bridge.called("save_registration").at(-1), { mode: "role", role: "98765432109876543" });
});

test("Discord: the head word, the Just me gate, the bind and the Auto URL shown once", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "discord");
  assert.deepEqual(await cell(page, "discord-state"), { text: "linked", cls: "rs mono ok", hidden: false });
  await page.fill("#guild", SNOW);
  assert.deepEqual(await cell(page, "discord-state"), { text: "set", cls: "rs mono warn", hidden: false });
  await page.fill("#guild", " 223456789012345678 ");
  assert.equal((await cell(page, "discord-state")).text, "linked");

  // Just me needs the picked account to be linked.
  await page.selectOption("#account", "bo");
  await page.check("#just-me");
  assert.deepEqual(await cell(page, "just-me-state"), { text: "link your Discord user id first", cls: "rs warn", hidden: false });
  assert.equal(await page.$eval("#bind", (b) => b.disabled), true);
  await page.selectOption("#account", "ann");
  assert.equal((await cell(page, "just-me-state")).text, "");
  bridge.on("bind_discord", state("running", { discord: { bound: "rebound", just_me: true } }));
  await page.fill("#guild", SNOW);
  await click(page, bridge, "#bind");
  assert.deepEqual(bridge.called("bind_discord"), [{ guild: SNOW, account: "ann", justMe: true }]);
  assert.deepEqual(await cell(page, "bind-state"), { text: "rebound", cls: "rs ok", hidden: false });
  assert.equal(await visible(page, "just-me-hint"), true);

  // Without a bot the controls are off and say why.
  await refresh(page, bridge, state("running", { discord: { available: false } }));
  assert.deepEqual(await cell(page, "guild-state"), { text: "no bot in this build", cls: "rs warn", hidden: false });
  assert.deepEqual(await page.$$eval("#bind, #just-me, #upload-form, #enrich-upload", (e) => e.map((x) => x.disabled)), [true, true, true, true]);

  // The Auto URL: made, copied, gone with the next screen.
  const url = "https://mybox.tovlane.net/auto/secret-part";
  bridge.on("make_auto_url", url);
  await click(page, bridge, "#auto-make");
  assert.equal(await value(page, "auto-url"), url);
  assert.deepEqual(await cell(page, "auto-state"), { text: "made", cls: "rs ok", hidden: false });
  for (const id of ["auto-url", "auto-copy", "auto-hint"]) assert.equal(await visible(page, id), true, id);
  // The pages are no secure context, so the copy goes the older way: the
  // whole address selected, then copied.
  await page.evaluate(() => {
    window.__copied = [];
    document.execCommand = (c) => {
      const f = document.activeElement;
      window.__copied.push([c, f.value.slice(f.selectionStart, f.selectionEnd)]);
      return true;
    };
  });
  await click(page, bridge, "#auto-copy");
  assert.equal((await cell(page, "auto-state")).text, "copied");
  assert.deepEqual(await page.evaluate(() => window.__copied), [["copy", url]]);
  // Where copying is refused the address stays selected for a manual copy.
  await page.evaluate(() => {
    document.execCommand = () => false;
    document.getElementById("auto-state").textContent = "";
  });
  await click(page, bridge, "#auto-copy");
  assert.equal((await cell(page, "auto-state")).text, "");
  assert.deepEqual(
    await page.evaluate(() => {
      const f = document.activeElement;
      return [f.id, f.selectionStart, f.selectionEnd];
    }),
    ["auto-url", 0, url.length],
  );
  await show(page, bridge, "capture");
  await show(page, bridge, "discord");
  assert.equal(await value(page, "auto-url"), "");
  for (const id of ["auto-url", "auto-copy", "auto-hint"]) assert.equal(await visible(page, id), false, id);
  assert.equal((await cell(page, "auto-state")).text, "");
  assert.equal(bridge.called("make_auto_url").length, 1);
});

test("an Auto URL that answers while another screen shows is never shown; the cell says so once", async () => {
  const url = "https://mybox.tovlane.net/auto/secret-part";
  const unseen = { text: "made · not shown — make one again", cls: "rs warn", hidden: false };
  const refused = { text: "The server did not answer.", cls: "rs bad", hidden: false };
  const rows = [
    // the answer, the screens shown while the call is on its way and after its answer, the URL and the
    // cell on Discord then
    [url, ["capture"], [], "", unseen],
    [url, ["capture"], ["settings"], "", unseen],
    [url, ["capture", "discord"], [], url, { text: "made", cls: "rs ok", hidden: false }],
    [null, ["capture"], ["settings"], "", refused],
  ];
  for (const [answer, before, after, shownUrl, said] of rows) {
    const label = JSON.stringify([answer, before, after]);
    const { page, bridge, context } = await openPage(browser, state("running"));
    await show(page, bridge, "discord");
    bridge.on("make_auto_url", () => {
      if (answer === null) throw refused.text;
      return answer;
    });
    const open = bridge.hold("make_auto_url");
    await page.click("#auto-make");
    for (const screen of before) await page.$eval(`.tab[data-screen="${screen}"]`, (t) => t.click());
    open();
    await idle(page, bridge);
    for (const screen of after) await show(page, bridge, screen);
    await show(page, bridge, "discord");
    assert.equal(await value(page, "auto-url"), shownUrl, label);
    assert.equal(await visible(page, "auto-url"), shownUrl !== "", label);
    assert.equal(await visible(page, "auto-copy"), shownUrl !== "", label);
    assert.deepEqual(await cell(page, "auto-state"), said, label);
    // Seen on Discord once, the word goes with the next screen like the URL.
    await show(page, bridge, "capture");
    await show(page, bridge, "discord");
    assert.equal((await cell(page, "auto-state")).text, "", label);
    assert.equal(await value(page, "auto-url"), "", label);
    await context.close();
  }
});

test("the two Discord switches save both boxes and say done in their own cell", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "discord");
  await click(page, bridge, "#enrich-upload");
  assert.deepEqual(bridge.called("save_discord_switches"), [{ uploadForm: true, enrichUpload: true }]);
  assert.deepEqual(await cell(page, "enrich-upload-state"), { text: "done", cls: "rs ok", hidden: false });
  assert.equal((await cell(page, "upload-form-state")).text, "");
});

test("the chip and the problems line follow the state", async () => {
  const cases = [
    [{ route: { shown: true, line: "Not set up · 1 Storage → 2 Account" } }, "chip mono"],
    [{ route: { shown: false, line: "mybox.tovlane.net · online" }, tray: { state: "running" } }, "chip mono running"],
    [{ route: { shown: false }, tray: { state: "offline", moving: true } }, "chip mono moving"],
    [{ route: { shown: false }, tray: { state: "refused" } }, "chip mono refused"],
  ];
  const { page, bridge } = await openPage(browser, state("fresh"));
  assert.deepEqual(await cell(page, "problems"), {
    text: "Add a bucket: the endpoint, its name and a key pair.",
    cls: "problems",
    hidden: false,
  });
  for (const [patch, cls] of cases) {
    const picture = state("fresh", patch);
    await refresh(page, bridge, picture);
    assert.deepEqual(await cell(page, "chip"), { text: picture.route.line, cls, hidden: false });
  }
  await refresh(page, bridge, state("fresh", { problems: ["one", "two"] }));
  assert.equal(await page.$eval("#problems", (p) => p.innerText), "one\ntwo");
  await refresh(page, bridge, state("fresh", { problems: [] }));
  assert.equal((await cell(page, "problems")).hidden, true);
  // A failed open says why in the problems line.
  bridge.on("open", () => {
    throw "could not open the portal";
  });
  await show(page, bridge, "token");
  await click(page, bridge, "#token-portal");
  assert.deepEqual(bridge.called("open"), [{ place: "portal" }]);
  assert.deepEqual(await cell(page, "problems"), { text: "could not open the portal", cls: "problems", hidden: false });
});

test("Settings: drop folder, server, versions and the update rows", async () => {
  const drop = [
    [{ settings: { drop_watch: false } }, "", "rs"],
    [{ settings: { drop_watch: true, drop_owner: "" } }, "needs an account first", "rs warn"],
    [{ settings: { drop_watch: true, drop_owner: "ann" } }, "clips go to mybox.tovlane.net", "rs ok"],
    [{ host: "", settings: { drop_watch: true, drop_owner: "ann" } }, "on", "rs ok"],
  ];
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "settings");
  for (const [patch, words, cls] of drop) {
    await refresh(page, bridge, state("running", patch));
    const got = await cell(page, "drop-watch-state");
    assert.deepEqual([got.text, got.cls], [words, cls], JSON.stringify(patch));
  }
  assert.equal((await cell(page, "versions")).text, "Tovlane 0.9.19 · server v2026.10.28");
  assert.deepEqual(await cell(page, "run-state"), { text: "running", cls: "rs ok", hidden: false });
  assert.deepEqual(await page.$$eval("#start, #stop", (b) => b.map((x) => x.disabled)), [true, false]);
  bridge.on("stop", state("running", { running: false }));
  await click(page, bridge, "#stop");
  assert.deepEqual(await cell(page, "run-state"), { text: "stopped", cls: "rs", hidden: false });

  const updates = [
    [{ update: { available: false } }, "off", "rs", "this build carries no update key", true],
    [{ update: { stage: "up to date", said: "checked just now" } }, "up to date", "rs ok", "checked just now", false],
    [{ update: { stage: "applying", said: "installing 0.9.20" } }, "applying", "rs warn", "installing 0.9.20", true],
    [{ update: { stage: "failed", said: "no space" } }, "failed", "rs bad", "no space", false],
    [{ update: { stage: "quiet" }, settings: { updates_enabled: false } }, "quiet", "rs", "", true],
  ];
  for (const [patch, stage, cls, said, checkOff] of updates) {
    await refresh(page, bridge, state("running", patch));
    const got = await cell(page, "update-state");
    assert.deepEqual(
      [got.text, got.cls, (await cell(page, "update-said")).text, await page.$eval("#check-update", (b) => b.disabled)],
      [stage, cls, said, checkOff],
      JSON.stringify(patch),
    );
  }
  // Check now says so at once and paints the answer.
  await refresh(page, bridge, state("running"));
  const open = bridge.hold("check_update");
  await page.click("#check-update");
  assert.deepEqual(await cell(page, "update-state"), { text: "Checking…", cls: "rs warn", hidden: false });
  bridge.state = state("running", { update: { stage: "up to date" } });
  open();
  await idle(page, bridge);
  assert.equal((await cell(page, "update-state")).text, "up to date");
  // "Install it when the box is quiet" is off while updates are.
  bridge.on("save_settings", (a) => state("running", { settings: { updates_enabled: a.updatesEnabled } }));
  await click(page, bridge, "#updates");
  assert.deepEqual(await page.$eval("#auto-apply", (b) => [b.disabled, document.getElementById("updates").checked]), [true, false]);
});

test("Capture: accounts, the encoder line and the token list", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "capture");
  assert.equal(await value(page, "capture-account"), "ann");
  assert.deepEqual(await page.$$eval("#token-list option", (o) => o.map((x) => [x.value, x.textContent])), [
    ["t1", "sharex · upload · used 2026-10-30"],
    ["t2", "phone · upload · used never"],
  ]);
  assert.equal(await value(page, "token-list"), "", "nothing picked by default");
  await page.selectOption("#token-list", "t2");
  await refresh(page, bridge);
  assert.equal(await value(page, "token-list"), "t2");
  await click(page, bridge, "#revoke-token");
  assert.deepEqual(bridge.called("revoke_token"), [{ id: "t2" }]);
  assert.deepEqual(await cell(page, "token-list-state"), { text: "done", cls: "rs ok", hidden: false });

  await page.selectOption("#capture-account", "bo");
  await idle(page, bridge);
  assert.deepEqual(bridge.called("set_capture_account"), [{ account: "bo" }]);
  await refresh(page, bridge, state("running", { capture: { tokens: [] } }));
  assert.equal(await page.$eval("#revoke-token", (b) => b.disabled), true);
  assert.equal((await cell(page, "token-list-state")).text, "none read yet");
});

test("Capture shows only the account and token the application holds, and sends nothing for an account it lacks", async () => {
  const none = state("running", { capture: { account: "" } });
  // On Windows, the one platform where the ShareX file can be saved.
  const { page, bridge } = await openPage(browser, none, { platform: "windows" });
  await show(page, bridge, "capture");
  const picked = (id) => page.$eval("#" + id, (s) => [s.selectedIndex, s.value]);
  assert.deepEqual(await picked("capture-account"), [-1, ""], "no account is shown picked");
  assert.deepEqual(await picked("token-list"), [-1, ""]);
  assert.equal(await page.$eval("#revoke-token", (b) => b.disabled), true, "Revoke without a token picked");
  // The accounts read anew: still nothing picked.
  await click(page, bridge, "#capture-refresh");
  assert.deepEqual(await picked("capture-account"), [-1, ""]);
  await page.selectOption("#token-list", "t1");
  assert.equal(await page.$eval("#revoke-token", (b) => b.disabled), false);
  const want = { text: "pick an account first", cls: "rs warn", hidden: false };
  for (const [button, id] of [["#read-tokens", "token-list-state"], ["#sharex", "sharex-state"], ["#revoke-token", "token-list-state"]]) {
    await click(page, bridge, button);
    assert.deepEqual(await cell(page, id), want, button);
    await refresh(page, bridge);
    assert.deepEqual(await cell(page, id), want, button + ", a refresh later");
  }
  for (const cmd of ["list_tokens", "capture_sharex", "revoke_token"]) assert.equal(bridge.called(cmd).length, 0, cmd);
  // An account picked: the cells that asked for one let go, and the commands go.
  bridge.on("set_capture_account", (a) => state("running", { capture: { account: a.account, tokens: [] } }));
  await page.selectOption("#capture-account", "bo");
  await idle(page, bridge);
  assert.deepEqual(await cell(page, "token-list-state"), { text: "none read yet", cls: "rs", hidden: false });
  assert.equal((await cell(page, "sharex-state")).text, "");
  bridge.state = state("running", { capture: { account: "bo" } });
  await click(page, bridge, "#read-tokens");
  assert.equal(bridge.called("list_tokens").length, 1);
  assert.deepEqual(await picked("capture-account"), [1, "bo"]);
});

test("the cap refuses what is not a whole number of zero or more, sending nothing", async () => {
  const { page, bridge } = await openPage(browser, state("bucket"));
  const notNumber = "that is not a number of GB, 0 or more";
  const notWhole = "that is not a whole number of GB";
  const rows = [
    // typed, the gb sent (null: refused), the refusal
    ["-3", null, notNumber],
    ["-0.5", null, notNumber],
    ["1e", null, notNumber],
    ["-", null, notNumber],
    ["1.5", null, notWhole],
    ["0.2", null, notWhole],
    ["12", 12],
    ["2.0", 2],
    ["", 0],
  ];
  for (const [typed, gb, sentence] of rows) {
    const refused = { text: sentence, cls: "rs bad", hidden: false };
    const before = bridge.called("save_cap").length;
    await page.fill("#cap-gb", "");
    await page.focus("#cap-gb");
    await page.keyboard.type(typed);
    await click(page, bridge, "#cap-save");
    if (gb === null) {
      assert.equal(bridge.called("save_cap").length, before, typed);
      assert.deepEqual(await cell(page, "cap-state"), refused, typed);
      await refresh(page, bridge);
      assert.deepEqual(await cell(page, "cap-state"), refused, typed + ", a refresh later");
    } else {
      assert.deepEqual(bridge.called("save_cap").slice(before), [{ gb, hard: false }], typed);
    }
  }
});

test("a refresh while a list is being read leaves the read's cell to the read", async () => {
  const { page, bridge } = await openPage(browser, state("running", { capture: { tokens: [] } }));
  await show(page, bridge, "capture");
  assert.equal((await cell(page, "token-list-state")).text, "none read yet");
  const open = bridge.hold("list_tokens");
  bridge.on("list_tokens", state("running"));
  await page.click("#read-tokens");
  assert.deepEqual(await cell(page, "token-list-state"), { text: "reading", cls: "rs warn", hidden: false });
  // The periodic refresh lands while the read waits: nothing is read yet in it.
  const reads = bridge.called("ui_state").length;
  await page.clock.runFor(5000);
  while (bridge.called("ui_state").length === reads) await new Promise((r) => setTimeout(r, 5));
  await page.waitForFunction(() => window.__inflight === 1); // the refresh taken; the read still held
  assert.deepEqual(await cell(page, "token-list-state"), { text: "reading", cls: "rs warn", hidden: false });
  open();
  await idle(page, bridge);
  assert.deepEqual(await cell(page, "token-list-state"), { text: "done", cls: "rs ok", hidden: false });
  assert.equal(await page.$$eval("#token-list option", (o) => o.length), 2);
});

// Waits until the page has asked for `cmd` more often than `before` times.
async function asked(bridge, cmd, before) {
  while (bridge.called(cmd).length === before) await new Promise((r) => setTimeout(r, 5));
}

test("a picture built before the one painted never paints over it, whichever call brought it", { timeout: 90000 }, async () => {
  const empty = state("running", { capture: { tokens: [] } });
  const { page, bridge } = await openPage(browser, empty);
  await show(page, bridge, "capture");
  // The periodic refresh is asked (its picture built now, nothing read yet)
  // and answers only after the read that follows it.
  const lateRefresh = bridge.hold("ui_state");
  const refreshes = bridge.called("ui_state").length;
  await page.clock.runFor(5000);
  await asked(bridge, "ui_state", refreshes);
  bridge.on("list_tokens", state("running"));
  await page.click("#read-tokens");
  await page.waitForFunction(() => document.getElementById("token-list-state").textContent === "done");
  lateRefresh();
  await idle(page, bridge);
  assert.deepEqual(await cell(page, "token-list-state"), { text: "done", cls: "rs ok", hidden: false });
  assert.equal(await page.$$eval("#token-list option", (o) => o.length), 2);

  // A command's answer overtaken by a refresh built after it.
  const lateStop = bridge.hold("stop");
  bridge.on("stop", state("running", { host: "before.tovlane.net" }));
  await show(page, bridge, "settings");
  await page.click("#stop");
  await asked(bridge, "stop", 0);
  // The refresh answers while the stop is held, so the page is never idle here.
  bridge.state = state("running", { host: "after.tovlane.net", capture: { tokens: [] } });
  const before = bridge.called("ui_state").length;
  await page.clock.runFor(5000);
  await asked(bridge, "ui_state", before);
  await page.waitForFunction(() => document.getElementById("host-state").textContent === "after.tovlane.net");
  lateStop();
  await idle(page, bridge);
  assert.equal((await cell(page, "host-state")).text, "after.tovlane.net");
  assert.equal((await cell(page, "run-state")).text, "done");

  // A picture built later paints as ever, even one that empties the list.
  await refresh(page, bridge, empty);
  assert.equal((await cell(page, "host-state")).text, empty.host);
  assert.equal((await cell(page, "token-list-state")).text, "none read yet");
  assert.equal(await page.$$eval("#token-list option", (o) => o.length), 0);
});

test("the accounts are read when the Account screen shows, when the server comes up and on focus", async () => {
  const none = state("running", { route: { account: false, instance: false }, discord: { accounts: [] } });
  const { page, bridge } = await openPage(browser, none);
  await show(page, bridge, "account");
  assert.equal(bridge.called("list_accounts").length, 0, "not while the server is down");
  assert.deepEqual(await cell(page, "account-made"), { text: "waiting for the instance", cls: "rs warn", hidden: false });
  await refresh(page, bridge, state("running", { route: { account: false }, discord: { accounts: [] } }));
  await page.clock.runFor(1);
  await idle(page, bridge);
  assert.equal(bridge.called("list_accounts").length, 1, "the server came up");
  bridge.on("list_accounts", () => {
    throw "The server did not answer.";
  });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await idle(page, bridge);
  assert.equal(bridge.called("list_accounts").length, 2, "focus");
  assert.deepEqual(await cell(page, "account-made"), { text: "The server did not answer.", cls: "rs bad", hidden: false });
  // Once an account exists, only showing the screen reads again.
  bridge.on("list_accounts", state("running"));
  await refresh(page, bridge, state("running"));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await idle(page, bridge);
  assert.equal(bridge.called("list_accounts").length, 2);
  await show(page, bridge, "settings");
  await show(page, bridge, "account");
  assert.equal(bridge.called("list_accounts").length, 3);
});

test("the changed event reads the state again; a failed read leaves the page", async () => {
  const { page, bridge } = await openPage(browser, state("fresh"));
  bridge.state = state("running");
  await page.evaluate(() => window.__emit("tovlane://changed", null));
  await idle(page, bridge);
  assert.equal((await cell(page, "chip")).text, state("running").route.line);
  bridge.on("ui_state", () => {
    throw "gone";
  });
  await refresh(page, bridge);
  assert.equal((await cell(page, "chip")).text, state("running").route.line);
});
