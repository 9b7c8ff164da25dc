// What the page says holds: fields emptied only of what was sent, pickers and
// cells that agree with each other, refusals that give way to the outcome they
// were about, and pasted values refused before they are sent.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, state, idle, click, show, cell, value, refresh, settle } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const card = (id) => `.choice[data-provider="${id}"]`;

test("Add empties only the name and password it sent; what was typed meanwhile stays", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "account");
  const rows = [
    // typed while Add was on its way (null: nothing), the fields once the account is made
    [null, null, ["", ""]],
    ["cleo", "second secret", ["cleo", "second secret"]],
    [null, "second secret", ["", "second secret"]],
  ];
  for (const [name, password, after] of rows) {
    await page.fill("#new-name", "carl");
    await page.fill("#new-password", "first secret");
    const open = bridge.hold("add_account");
    await page.click("#add");
    await settle(page);
    assert.equal(await value(page, "new-password"), "", "the password leaves its field as it is sent");
    if (name !== null) await page.fill("#new-name", name);
    if (password !== null) await page.fill("#new-password", password);
    open();
    await idle(page, bridge);
    assert.deepEqual(await cell(page, "add-state"), { text: "made", cls: "rs ok", hidden: false });
    assert.deepEqual([await value(page, "new-name"), await value(page, "new-password")], after, String(name));
  }
  assert.deepEqual(bridge.called("add_account").at(-1), { name: "carl", password: "first secret" });
});

test("the Discord account cell says none read yet only while the picker lists nothing read", async () => {
  const unread = state("running", { discord: { accounts: [] } });
  const { page, bridge } = await openPage(browser, unread);
  await show(page, bridge, "discord");
  const noneYet = { text: "none read yet", cls: "rs", hidden: false };
  assert.deepEqual(await cell(page, "account-state"), noneYet);
  // The accounts arrive with a picture (read as the Account screen showed).
  await refresh(page, bridge, state("running"));
  assert.deepEqual(await page.$$eval("#account option", (o) => o.map((x) => x.value)), ["ann", "bo"]);
  assert.deepEqual(await cell(page, "account-state"), { text: "", cls: "rs", hidden: false });
  // Gone from the pictures again: nothing read is listed.
  await refresh(page, bridge, unread);
  assert.deepEqual(await cell(page, "account-state"), noneYet);
});

test("the Capture picker shows nothing picked for an account no longer listed", async () => {
  const picked = (page) => page.$eval("#capture-account", (s) => [s.selectedIndex, s.value]);
  const { page, bridge } = await openPage(browser, state("running", { capture: { account: "gone" } }));
  await show(page, bridge, "capture");
  assert.deepEqual(await picked(page), [-1, ""]);
  await refresh(page, bridge);
  assert.deepEqual(await picked(page), [-1, ""], "a refresh later");
  // One it holds that is listed is the pick.
  await refresh(page, bridge, state("running", { capture: { account: "bo" } }));
  assert.deepEqual(await picked(page), [1, "bo"]);
});

test("a refused keep-awake says so beside its box, and the box shows it does not hold", async () => {
  const refusedSaid = "the system refused to keep this computer awake";
  const { page, bridge } = await openPage(browser, state("running"));
  await show(page, bridge, "settings");
  const refused = state("running", { settings: { keep_awake: false, keep_awake_said: refusedSaid } });
  bridge.on("save_settings", () => (bridge.state = refused));
  await click(page, bridge, "#keep-awake");
  assert.equal(bridge.called("save_settings").at(-1).keepAwake, true);
  assert.equal(await page.$eval("#keep-awake", (b) => b.checked), false);
  assert.deepEqual(await cell(page, "keep-awake-state"), { text: refusedSaid, cls: "rs bad", hidden: false });
  await refresh(page, bridge);
  assert.deepEqual(await cell(page, "keep-awake-state"), { text: refusedSaid, cls: "rs bad", hidden: false });
  // Granted the next time: ticked, and nothing to say.
  bridge.on("save_settings", () => state("running", { settings: { keep_awake: true } }));
  await click(page, bridge, "#keep-awake");
  assert.equal(await page.$eval("#keep-awake", (b) => b.checked), true);
  assert.deepEqual(await cell(page, "keep-awake-state"), { text: "", cls: "rs", hidden: false });
});

test("a set-up refused while another ran gives way to that run's end", async () => {
  const { page, bridge } = await openPage(browser, state("fresh"));
  await click(page, bridge, `${card("r2")} .card-setup`);
  bridge.on("setup_store", () => {
    throw "not now";
  });
  await page.fill("#setup-token", "cfut_token");
  await click(page, bridge, "#setup-go");
  const setup = (word) => state("fresh", { storage: { setup: { provider: "r2", state: word } } });
  await refresh(page, bridge, setup("making a key"));
  assert.deepEqual(await cell(page, "setup-state"), { text: "not now", cls: "rs bad", hidden: false });
  await refresh(page, bridge, setup("ready"));
  assert.deepEqual(await cell(page, "setup-state"), { text: "ready", cls: "rs ok", hidden: false });
  // A refusal with no run under way stays until Set up is pressed again.
  await page.fill("#setup-token", "cfut_token");
  await click(page, bridge, "#setup-go");
  await refresh(page, bridge, setup("ready"));
  await refresh(page, bridge);
  assert.deepEqual(await cell(page, "setup-state"), { text: "not now", cls: "rs bad", hidden: false });
});

test("the set-up refuses an empty or misshapen paste in the page and sends nothing", async () => {
  const { page, bridge } = await openPage(browser, state("fresh"));
  const rows = [
    // provider, what is pasted into each field, the words, their kind
    ["r2", { "setup-token": "" }, "paste the token first", "warn"],
    ["r2", { "setup-token": "   " }, "paste the token first", "warn"],
    ["r2", { "setup-token": "cfut one two" }, "that is not a token: one word, as Cloudflare shows it", "bad"],
    ["b2", { "setup-key-id": "004keyid", "setup-key": "" }, "paste the key id and the key first", "warn"],
    ["b2", { "setup-key-id": "", "setup-key": "K004secret" }, "paste the key id and the key first", "warn"],
    ["b2", { "setup-key-id": "004 keyid", "setup-key": "K004secret" },
      "that is not a key: the key id and the key are one word each, as Backblaze shows them", "bad"],
  ];
  for (const [provider, pasted, words, kind] of rows) {
    await click(page, bridge, `${card(provider)} .card-setup`);
    for (const [id, text] of Object.entries(pasted)) await page.fill("#" + id, text);
    await click(page, bridge, "#setup-go");
    const label = provider + " " + JSON.stringify(pasted);
    assert.deepEqual(await cell(page, "setup-state"), { text: words, cls: "rs " + kind, hidden: false }, label);
    for (const [id, text] of Object.entries(pasted)) assert.equal(await value(page, id), text, label + ": kept to mend");
  }
  assert.equal(bridge.called("setup_store").length, 0);
  // Mended, it goes.
  await page.fill("#setup-key-id", "  004keyid ");
  await click(page, bridge, "#setup-go");
  assert.deepEqual(bridge.called("setup_store"), [{ provider: "b2", token: "", keyId: "  004keyid ", key: "K004secret" }]);
});

test("an unreachable set-up names what could not be reached", async () => {
  const said = "could not connect to api.cloudflare.com";
  const { page, bridge } = await openPage(browser, state("fresh"));
  await click(page, bridge, `${card("r2")} .card-setup`);
  await refresh(page, bridge, state("fresh", { storage: { setup: { provider: "r2", state: "unreachable", said } } }));
  assert.deepEqual(await cell(page, "setup-state"), { text: "unreachable: " + said, cls: "rs bad", hidden: false });
});

test("a refused Check takes the older check's explanation away at once", async () => {
  const denied = state("picked", { storage: { picked: { check: "denied" } } });
  const { page, bridge } = await openPage(browser, denied);
  const callout = () => page.$eval("#card-callout", (c) => (c.hidden ? null : c.textContent));
  assert.equal(await callout(), "Backblaze B2 refused the key. Check the key id and the secret.");
  const sentence = "that is not a bucket name at Backblaze B2: 3 to 63 letters, digits or -, not beginning b2-";
  bridge.on("check_picked", () => {
    throw sentence;
  });
  await click(page, bridge, "#card-check");
  assert.deepEqual(await cell(page, "card-state"), { text: sentence, cls: "rs bad", hidden: false });
  assert.equal(await callout(), null);
  await refresh(page, bridge);
  assert.equal(await callout(), null, "a refresh later");
  // The live store's Check: its older words give way the same way.
  const { page: live, bridge: liveBridge } = await openPage(
    browser,
    state("bucket", { storage: { check: { verdict: "denied", message: "the key was refused" } } }),
  );
  await click(live, liveBridge, "#change");
  assert.equal((await cell(live, "bucket-said")).text, "the key was refused");
  liveBridge.on("save_storage", () => {
    throw sentence;
  });
  await click(live, liveBridge, "#check");
  assert.deepEqual(await cell(live, "bucket-state"), { text: sentence, cls: "rs bad", hidden: false });
  assert.equal((await cell(live, "bucket-said")).text, "");
});

test("at the default size, in both palettes, every line the owner reads stays whole", async () => {
  const PASS_REFUSED = "that is not a Pass token: it begins tvp_ and the portal shows it whole";
  const PLAIN_HTTP =
    "A plain-http bucket cannot serve a Pass name: the player would be blocked as mixed content. " +
    "Use the bucket's https address.";
  // How many lines an element's text takes, and where it stands.
  const box = (page, selector) =>
    page.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      const line = parseFloat(getComputedStyle(el).lineHeight);
      return {
        lines: Math.round(r.height / line),
        top: r.top,
        bottom: r.bottom,
        left: r.left,
        right: r.left + el.scrollWidth,
        align: getComputedStyle(el).textAlign,
      };
    });
  for (const colorScheme of ["light", "dark"]) {
    const { page, bridge, context } = await openPage(browser, state("running"), { colorScheme });
    // A provider's name and a label on one line.
    await show(page, bridge, "storage");
    assert.equal((await box(page, `${card("r2")} .name`)).lines, 1, colorScheme + ": Cloudflare R2");
    await show(page, bridge, "account");
    const label = await box(page, 'label[for="owner-discord"]');
    assert.equal(label.lines, 1, colorScheme + ": Your Discord user id");
    assert.ok(label.right <= (await box(page, "#owner-discord")).left, colorScheme + ": the label clear of its field");
    // The cap's Save stays beside its field, with a refusal shown too.
    await show(page, bridge, "storage");
    await page.fill("#cap-gb", "1.5");
    await click(page, bridge, "#cap-save");
    const field = await box(page, "#cap-gb");
    const save = await box(page, "#cap-save");
    assert.ok(Math.abs(save.top - field.top) < 8, colorScheme + ": Save on the field's line");
    // Long refusals read as prose under their control.
    bridge.on("save_token", () => {
      throw PASS_REFUSED;
    });
    await show(page, bridge, "token");
    await page.fill("#token", "tvp_short");
    await click(page, bridge, "#save-token");
    const said = await box(page, "#token-said");
    const control = await box(page, "#save-token");
    assert.equal((await cell(page, "token-said")).text, PASS_REFUSED);
    assert.ok(said.lines <= 2 && said.top >= control.bottom - 1 && said.align === "left", colorScheme + ": " + JSON.stringify(said));
    await context.close();
  }
  const { page, bridge } = await openPage(browser, state("bucket"));
  bridge.on("save_storage", () => {
    throw PLAIN_HTTP;
  });
  await click(page, bridge, "#change");
  await click(page, bridge, "#check");
  const said = await box(page, "#bucket-state");
  const control = await box(page, "#check");
  assert.ok(said.lines <= 2 && said.top >= control.bottom - 1 && said.align === "left", JSON.stringify(said));
});
