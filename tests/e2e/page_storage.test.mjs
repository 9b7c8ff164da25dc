// The Storage screen: the cards, the live store, the guided set-up, the picked
// card, the move's steps and the cap, painted from the application's state.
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

const card = (id) => `.choice[data-provider="${id}"]`;
const shownRows = (page, panel) =>
  page.$$eval(`#${panel} .row`, (rows) => rows.filter((r) => r.closest("[hidden]") === null).map((r) => r.id));

const B2_PICKED = {
  provider: "b2",
  label: "Backblaze B2",
  to: "Backblaze B2",
  endpoint: "https://s3.us-west-004.backblazeb2.com",
  bucket: "clips-next",
  check: "writable",
};
// The busy locks of the Storage screen: every card's radio disabled, every
// "Remove keys" disabled, and "Set up" hidden on the cards that are not live
// (the live card never offers it). Each reads true or false when every card
// agrees, else "mixed".
const locks = (page) =>
  page.$$eval(".choice", (cards) => {
    const all = (flags) => (flags.every(Boolean) ? true : flags.some(Boolean) ? "mixed" : false);
    return {
      radios: all(cards.map((c) => c.querySelector("input").disabled)),
      remove: all(cards.map((c) => c.querySelector(".kept-remove").disabled)),
      setup: all(
        cards
          .filter((c) => c.querySelector(".card-setup") && c.querySelector(".rs").textContent !== "on now")
          .map((c) => c.querySelector(".card-setup").hidden),
      ),
    };
  });
const S3_PICKED = { provider: "s3", label: "Amazon S3", to: "Amazon S3", endpoint: "", bucket: "", check: "" };

test("first run: the cards switch the live panel's fields and send nothing", async () => {
  const { page, bridge } = await openPage(browser, state("fresh"));
  const cards = await page.$$eval(".choice", (all) =>
    all.map((c) => [c.dataset.provider, c.className, c.querySelector("input").checked, c.querySelector(".rs").textContent]),
  );
  assert.deepEqual(cards, [
    ["r2", "choice", true, "10 GB free · egress free"],
    ["b2", "choice", false, "10 GB free · no card"],
    ["s3", "choice", false, "no free tier"],
    ["other", "choice", false, "any S3-compatible"],
    ["local", "choice wide", false, ""],
  ]);
  assert.equal((await cell(page, "walks-read")).text, "labels read 2026-09-13");
  const expectations = [
    ["b2", "Backblaze B2", ["endpoint-row", "bucket-row", "access-row", "secret-row", "prefix-row", "check-row"], "B2 steps"],
    ["other", "Another bucket", ["endpoint-row", "bucket-row", "access-row", "secret-row", "prefix-row", "path-style-row", "check-row"], "Bucket steps"],
    ["local", "This computer or a NAS", ["folder-row", "check-row"], ""],
  ];
  const before = bridge.calls.length;
  for (const [id, head, rows, steps] of expectations) {
    await click(page, bridge, card(id));
    assert.equal((await cell(page, "live-head")).text, head);
    assert.deepEqual(await shownRows(page, "live-panel"), rows, id);
    assert.equal(await visible(page, "live-steps") ? (await cell(page, "live-steps")).text : "", steps);
    assert.equal(await visible(page, "live-hint"), id !== "local");
  }
  assert.deepEqual(bridge.calls.slice(before).map((c) => c.cmd), []);
  assert.equal(await visible(page, "now"), false);
  assert.equal(await visible(page, "cap-panel"), false);
});

test("first run: Set up opens the route with focus on its first step, and sends the pasted key once", async () => {
  const { page, bridge } = await openPage(browser, state("fresh"));
  await click(page, bridge, `${card("b2")} .card-setup`);
  assert.equal(await page.$eval(card("b2") + " input", (r) => r.checked), true);
  assert.equal(await visible(page, "setup"), true);
  assert.equal(await page.$eval("#live-panel .panel-head", (h) => h.nextElementSibling.id), "setup");
  assert.deepEqual([await visible(page, "setup-r2"), await visible(page, "setup-b2")], [false, true]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.open), "setup:b2-account");
  assert.equal(await page.$eval("#check", (b) => b.classList.contains("primary")), false);
  assert.equal(await page.$eval("#setup-go", (b) => b.className), "btn primary");

  await page.fill("#setup-key-id", "004keyid");
  await page.fill("#setup-key", "K004secret");
  const open = bridge.hold("setup_store");
  await page.click("#setup-go");
  assert.deepEqual(await page.$$eval("#setup input", (i) => i.map((x) => x.value)), ["", "", ""]);
  assert.deepEqual(await cell(page, "setup-state"), { text: "making the bucket", cls: "rs warn", hidden: false });
  bridge.state = state("fresh", {
    storage: {
      provider: "b2",
      bucket: "tovlane-clips",
      keys_set: true,
      live: { provider: "b2", label: "Backblaze B2", bucket: "tovlane-clips", keys_set: true },
      setup: { provider: "b2", state: "ready", deleted: true },
    },
  });
  open();
  await idle(page, bridge);
  assert.deepEqual(bridge.called("setup_store"), [{ provider: "b2", token: "", keyId: "004keyid", key: "K004secret" }]);
  // The new live bucket keeps its route open in the live panel.
  assert.equal(await visible(page, "live-panel"), true);
  assert.deepEqual(await cell(page, "setup-state"), { text: "ready", cls: "rs ok", hidden: false });
  const after = await page.$$eval("#setup-after span", (s) => s.filter((x) => !x.hidden && x.textContent).map((x) => x.textContent));
  assert.deepEqual(after, ["The key you pasted was deleted."]);
  assert.equal(await page.$eval("#setup-go", (b) => b.className), "btn");
  // Another screen lets the route go.
  await show(page, bridge, "settings");
  await show(page, bridge, "storage");
  assert.equal(await visible(page, "live-panel"), false);
});

test("the set-up state words and the after-line", async () => {
  const cases = [
    [{ state: "making a key" }, "making a key", "rs warn", true, []],
    [{ state: "refused", said: "The token cannot make buckets." }, "refused: The token cannot make buckets.", "rs bad", false, []],
    [{ state: "ready", unanswered: true }, "ready", "rs ok", false, ["The token you pasted was not deleted."]],
    [{ state: "ready", said: "delete it yourself" }, "ready", "rs ok", false, ["refused: delete it yourself"]],
    [{ state: "ready" }, "ready", "rs ok", false, []],
  ];
  for (const [setup, words, cls, disabled, after] of cases) {
    const { page } = await openPage(browser, state("fresh", { storage: { setup: { provider: "r2", ...setup } } }));
    assert.equal(await visible(page, "setup-r2"), true);
    const got = await cell(page, "setup-state");
    assert.deepEqual([got.text, got.cls], [words, cls], JSON.stringify(setup));
    assert.equal(await page.$eval("#setup-go", (b) => b.disabled), disabled);
    const shown = await page.$$eval("#setup-after span", (s) =>
      s.filter((x) => x.closest("[hidden]") === null && x.textContent).map((x) => x.textContent),
    );
    assert.deepEqual(shown, after, JSON.stringify(setup));
    assert.equal(await visible(page, card("r2") + " .card-setup"), !disabled, "Set up on the card hides while working");
  }
});

test("a set-up refused while another runs keeps its sentence over the running one's working words", async () => {
  const { page, bridge } = await openPage(browser, state("fresh"));
  await click(page, bridge, `${card("r2")} .card-setup`);
  bridge.on("setup_store", () => {
    throw "not now";
  });
  await page.fill("#setup-token", "cfut_token");
  await click(page, bridge, "#setup-go");
  assert.deepEqual(await cell(page, "setup-state"), { text: "not now", cls: "rs bad", hidden: false });
  // The set-up already under way for the same provider, painted twice.
  const running = state("fresh", { storage: { setup: { provider: "r2", state: "making a key" } } });
  await refresh(page, bridge, running);
  await refresh(page, bridge, running);
  assert.deepEqual(await cell(page, "setup-state"), { text: "not now", cls: "rs bad", hidden: false });
  assert.equal(await page.$eval("#setup-go", (b) => b.disabled), true, "the running set-up still holds the button");
});

test("a set store shows Now and the live row; choosing a card picks it and numbers the steps", async () => {
  const { page, bridge } = await openPage(browser, state("bucket"));
  assert.equal(await visible(page, "now"), true);
  assert.equal((await cell(page, "now-clips")).text, "3  ·  1.5 GB");
  assert.deepEqual(await cell(page, "now-verdict"), { text: "reachable", cls: "rs ok", hidden: false });
  assert.equal(await visible(page, "now-dot"), true);
  assert.equal((await cell(page, "now-bucket")).text, "clips");
  assert.equal(await visible(page, "live-panel"), false);
  assert.deepEqual(await cell(page, "live-keys"), { text: "keys set", cls: "rs ok", hidden: false });
  assert.equal(await page.$eval(card("r2") + " .rs", (c) => [c.textContent, c.className].join("|")), "on now|rs ok");
  assert.equal(await visible(page, card("r2") + " .card-setup"), false);
  await click(page, bridge, "#change");
  assert.equal(await visible(page, "live-panel"), true);
  assert.deepEqual(await cell(page, "keys-state"), { text: "set", cls: "rs ok", hidden: false });
  assert.equal(await page.$eval("#access", (i) => i.placeholder), "••••••••••••");

  bridge.on("pick_store", state("picked"));
  await click(page, bridge, card("b2"));
  assert.deepEqual(bridge.called("pick_store"), [{ provider: "b2" }]);
  assert.equal(await visible(page, "live-panel"), false, "Change closes");
  assert.equal(await visible(page, "card-panel"), true);
  assert.equal((await cell(page, "card-head")).text, "Backblaze B2");
  assert.equal(await visible(page, "n1"), true);
  assert.equal(await visible(page, "live-row"), false);
  assert.equal(await value(page, "card-endpoint"), B2_PICKED.endpoint);
  assert.deepEqual(await cell(page, "card-state"), { text: "writable", cls: "rs ok", hidden: false });
  assert.equal(await page.$eval("#card-check", (b) => b.className), "btn", "the move owns the primary button now");

  // A refused pick says so in the card's cell.
  bridge.on("pick_store", () => {
    throw "A move is under way.";
  });
  await click(page, bridge, card("s3"));
  assert.deepEqual(await cell(page, "card-state"), { text: "A move is under way.", cls: "rs bad", hidden: false });
});

test("typed endpoint and bucket come back per card; keys do not", async () => {
  const b2 = state("picked", { storage: { picked: { ...B2_PICKED, endpoint: "", bucket: "", check: "" } } });
  const s3 = state("picked", { storage: { picked: S3_PICKED } });
  const { page, bridge } = await openPage(browser, b2);
  await page.fill("#card-endpoint", "https://typed.example");
  await page.fill("#card-bucket", "typed-bucket");
  await page.fill("#card-access", "AKTYPED");
  bridge.on("pick_store", s3);
  await click(page, bridge, card("s3"));
  assert.deepEqual([await value(page, "card-endpoint"), await value(page, "card-bucket")], ["", ""]);
  await page.fill("#card-endpoint", "https://s3.example");
  bridge.on("pick_store", b2);
  await click(page, bridge, card("b2"));
  assert.deepEqual(
    [await value(page, "card-endpoint"), await value(page, "card-bucket"), await value(page, "card-access")],
    ["https://typed.example", "typed-bucket", ""],
  );
  bridge.on("pick_store", s3);
  await click(page, bridge, card("s3"));
  assert.equal(await value(page, "card-endpoint"), "https://s3.example");

  // The card's Check sends its form and lets the keys go once it succeeded.
  await page.fill("#card-access", "AK3");
  await page.fill("#card-secret", "SK3");
  await click(page, bridge, "#card-check");
  assert.deepEqual(bridge.called("check_picked"), [
    {
      form: {
        provider: "s3",
        endpoint: "https://s3.example",
        bucket: "",
        force_path_style: false,
        access_key: "AK3",
        secret_key: "SK3",
      },
    },
  ]);
  assert.deepEqual([await value(page, "card-access"), await value(page, "card-secret")], ["", ""]);
});

test("the live Check saves first; a refused save keeps the keys for mending", async () => {
  const other = state("fresh", { storage: { provider: "other" } });
  const { page, bridge } = await openPage(browser, other);
  await click(page, bridge, card("other"));
  await page.fill("#endpoint", "https://minio.local:9000");
  await page.fill("#bucket", "clips");
  await page.fill("#prefix", "tv/");
  await page.check("#path-style");
  await page.fill("#access", "AK");
  await page.fill("#secret", "SK");
  await idle(page, bridge);
  assert.equal(await page.$eval("#access-field", (f) => f.classList.contains("shaped")), true);
  bridge.on("save_storage", () => {
    throw "The endpoint must start with https://";
  });
  await click(page, bridge, "#check");
  assert.deepEqual(await cell(page, "bucket-state"), { text: "The endpoint must start with https://", cls: "rs bad", hidden: false });
  assert.deepEqual([await value(page, "access"), await value(page, "secret")], ["AK", "SK"]);
  assert.equal(bridge.called("check_storage").length, 0);

  bridge.on("save_storage", other);
  bridge.on("check_storage", state("fresh", { storage: { provider: "other", check: { verdict: "FAIL", message: "The bucket said no." } } }));
  await click(page, bridge, "#check");
  assert.deepEqual(bridge.called("save_storage").at(-1), {
    form: {
      provider: "other",
      endpoint: "https://minio.local:9000",
      bucket: "clips",
      region: "",
      key_prefix: "tv/",
      force_path_style: true,
      access_key: "AK",
      secret_key: "SK",
    },
  });
  assert.equal(bridge.called("check_storage").length, 1);
  assert.deepEqual([await value(page, "access"), await value(page, "secret")], ["", ""]);
  assert.equal(await page.$eval("#access-field", (f) => f.classList.contains("shaped")), false);
  assert.deepEqual(await cell(page, "bucket-state"), { text: "FAIL", cls: "rs bad", hidden: false });
  assert.equal((await cell(page, "bucket-said")).text, "The bucket said no.");
});

test("a folder store that cannot move says so instead of offering a route", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  await click(page, bridge, "#change");
  assert.equal((await cell(page, "live-change")).text, "move to another folder: not in this server build");
  assert.equal(await visible(page, "check-row"), false);
  assert.equal(await visible(page, "folder-row"), false);
  assert.deepEqual(await cell(page, "live-keys"), { text: "200 GB free", cls: "rs", hidden: false });
  assert.equal(await visible(page, "live-folder"), true);
});

test("the kept card offers its keys' removal without being chosen", async () => {
  const { page, bridge } = await openPage(browser, state("kept"));
  assert.equal(await page.$eval(card("b2") + " .rs", (c) => c.textContent), "keys saved · unchecked");
  assert.equal(await visible(page, card("b2") + " .kept-remove"), true);
  assert.equal(await visible(page, card("s3") + " .kept-remove"), false);
  const open = bridge.hold("remove_kept");
  await page.click(card("b2") + " .kept-remove");
  assert.equal(await page.$eval(card("b2") + " .rs", (c) => [c.textContent, c.className].join("|")), "removing|rs warn");
  open();
  await idle(page, bridge);
  assert.equal(bridge.called("remove_kept").length, 1);
  assert.equal(bridge.called("pick_store").length, 0);
  // At rest after a move: the old copy's row.
  assert.equal(await visible(page, "move"), true);
  assert.equal((await cell(page, "move-name")).text, "Move");
  assert.equal(await visible(page, "n3"), false);
  assert.equal((await cell(page, "move-hint")).text, "last move 2026-10-20");
  assert.deepEqual(await shownRows(page, "move"), ["move-old"]);
  assert.equal((await cell(page, "move-old-fact")).text, "40 clips still at Backblaze B2 · yours to delete there");
  assert.deepEqual(await cell(page, "move-old-state"), { text: "switched", cls: "rs ok", hidden: false });
});

test("the copy step stays dashed and empty until the picked card is writable", async () => {
  const { page, bridge } = await openPage(browser, state("picked", { storage: { picked: { check: "" } } }));
  assert.equal(await page.$eval("#move", (p) => p.className), "panel later");
  assert.deepEqual(await shownRows(page, "move"), []);
  assert.equal(await page.$eval("#card-check", (b) => b.className), "btn primary");
  await refresh(page, bridge, state("picked"));
  assert.equal(await page.$eval("#move", (p) => p.className), "panel");
  assert.deepEqual(await shownRows(page, "move"), ["move-clips", "move-where", "move-act"]);
  assert.equal((await cell(page, "move-clips-fact")).text, "3 clips  ·  1.5 GB");
  assert.equal((await cell(page, "move-go")).text, "Copy 3 clips");
  assert.equal(await page.$eval("#move-go", (b) => b.className), "btn primary");
  assert.equal((await cell(page, "move-act-hint")).text, "Cloudflare R2 keeps every file.");
  assert.equal((await cell(page, "move-act-state")).text, "ready");
  assert.equal((await cell(page, "move-where-fact")).text, "Cloudflare R2  →  Backblaze B2");
  assert.equal(await page.$eval("#switch", (p) => p.className), "panel later");
  await click(page, bridge, "#move-go");
  assert.equal(bridge.called("start_move").length, 1);
});

test("each move stage shows its rows and words", async () => {
  const copied = "3 of 3 clips  ·  1.5 GB";
  const stages = [
    // stage patch, copy rows, switch rows, [fact id, text, cell id, cell text, cell class]..., switch panel solid,
    // the screen locked (busy: no card can be chosen, no keys removed, no set-up started)
    [{ stage: "ready", plan_clips: 0 }, ["move-clips"], ["switch-links", "switch-act"],
      [["move-clips-fact", "nothing to copy"], ["move-clips-state", "copied", "rs"], ["switch-links-fact", "playing from Cloudflare R2"],
        ["switch-links-state", "ok", "rs ok"], ["switch-go", "Switch to Backblaze B2"], ["switch-act-hint", "Your link goes dark for about ten seconds."]], true, false],
    [{ stage: "copied", clips_total: 3, total_size: "1.5 GB", already_clips: 1 }, ["move-progress"], ["switch-links", "switch-act"],
      [["move-progress-fact", copied + "  ·  1 already there"], ["move-progress-state", "copied", "rs"]], true, false],
    [{ stage: "waiting", clips_total: 3, total_size: "1.5 GB", said: "an upload is running" }, ["move-progress"], ["switch-progress", "switch-links"],
      [["move-progress-fact", copied], ["switch-progress-fact", "waiting for a quiet box  ·  an upload is running"], ["switch-progress-state", "waiting", "rs warn"]], true, true],
    [{ stage: "waiting", clips_total: 3, total_size: "1.5 GB" }, ["move-progress"], ["switch-progress", "switch-links"],
      [["switch-progress-fact", "waiting for a quiet box"]], true, true],
    [{ stage: "final", clips_total: 3, total_size: "1.5 GB", new_clips: 1 }, ["move-progress"], ["switch-progress", "switch-links"],
      [["switch-progress-fact", "final copy  ·  1 new clip"], ["switch-progress-state", "copying", "rs warn"]], true, true],
    [{ stage: "dark", clips_total: 3, total_size: "1.5 GB" }, ["move-progress"], ["switch-links"],
      [["switch-links-fact", "restarting on Backblaze B2"], ["switch-links-state", "dark", "rs warn"]], true, true],
    [{ stage: "stopped", clips_done: 1, clips_total: 3, done_size: "0.50 GB", total_size: "1.5 GB" }, ["move-progress", "move-where", "move-act"], [],
      [["move-progress-fact", "1 of 3 clips  ·  0.50 GB of 1.5 GB"], ["move-progress-state", "stopped", "rs"], ["move-act-state", "", "rs"]], false, false],
    [{ stage: "not-now" }, ["move-clips", "move-where", "move-act"], [],
      [["move-act-state", "not now", "rs bad"], ["move-lead", "An update is installing."], ["move-rest", "Press Copy again when the box is back."]], false, false],
    [{ stage: "unavailable" }, ["move-act"], [],
      [["move-act-hint", ""], ["move-act-state", "not available in this server build", "rs bad"]], false, false],
  ];
  const { page, bridge } = await openPage(browser, state("picked"));
  for (const [move, rows, swRows, facts, solid, locked] of stages) {
    await refresh(page, bridge, state("picked", { storage: { move } }));
    const label = JSON.stringify(move);
    assert.deepEqual(await shownRows(page, "move"), rows, label);
    assert.deepEqual(await shownRows(page, "switch"), swRows, label);
    for (const [id, words, cls] of facts) {
      const got = await cell(page, id);
      assert.equal(got.text, words, label + " " + id);
      if (cls) assert.equal(got.cls, cls, label + " " + id);
    }
    assert.equal(await page.$eval("#switch", (p) => !p.classList.contains("later")), solid, label);
    assert.equal(await visible(page, "move-callout"), move.stage === "not-now", label);
    assert.deepEqual(await locks(page), { radios: locked, remove: locked, setup: locked }, label);
  }
  assert.equal(await visible(page, "move-go"), false, "unavailable has no step button");
  // Copying: the working rail at its percentage, and Stop.
  const copying = state("copying");
  await refresh(page, bridge, copying);
  assert.deepEqual(await shownRows(page, "move"), ["move-progress", "move-where", "move-act"]);
  assert.equal((await cell(page, "move-progress-fact")).text, "1 of 3 clips  ·  0.75 GB of 1.5 GB");
  assert.deepEqual(await cell(page, "move-progress-state"), { text: "50 %", cls: "rs warn", hidden: false });
  assert.deepEqual(await page.$eval("#move-rail", (r) => [r.className, r.firstElementChild.style.width]), ["rail working", "50%"]);
  assert.equal(await page.$eval("#move-go", (b) => [b.textContent, b.className].join("|")), "Stop|btn");
  assert.equal((await cell(page, "move-act-hint")).text, "Stops after the current file. Nothing is removed.");
  assert.deepEqual(await page.$$eval(".choice input", (r) => r.map((x) => x.disabled)), [true, true, true, true, true]);
  assert.deepEqual(await locks(page), { radios: true, remove: true, setup: true });
  await click(page, bridge, "#move-go");
  assert.equal(bridge.called("stop_move").length, 1);
  assert.equal(bridge.called("start_move").length, 0);
  // Copied: the rail full and grey, no width of its own.
  await refresh(page, bridge, state("picked", { storage: { move: { stage: "copied" } } }));
  assert.deepEqual(await page.$eval("#move-rail", (r) => [r.className, r.firstElementChild.style.width]), ["rail done", ""]);
  await click(page, bridge, "#switch-go");
  assert.equal(bridge.called("switch_store").length, 1);
});

test("an incomplete copy explains itself in two sentences", async () => {
  const cases = [
    [{ failed_clips: 1, failed_why: "" }, "1 clip did not arrive."],
    [{ failed_clips: 2, failed_why: "SlowDown: reduce your request rate" }, "2 clips did not arrive: SlowDown: reduce your request rate."],
  ];
  const { page, bridge } = await openPage(browser, state("picked"));
  for (const [move, lead] of cases) {
    await refresh(page, bridge, state("picked", { storage: { move: { stage: "incomplete", ...move } } }));
    assert.equal((await cell(page, "move-lead")).text, lead);
    assert.equal(
      (await cell(page, "move-rest")).text,
      "Nothing was switched; links still play from Cloudflare R2. Press Copy again: it copies only what is missing.",
    );
    assert.deepEqual(await cell(page, "move-progress-state"), { text: "incomplete", cls: "rs bad", hidden: false });
    assert.equal((await cell(page, "move-go")).text, "Copy 3 clips");
  }
});

test("a refused check of the picked card explains itself", async () => {
  const local = { provider: "local", label: "This computer or a NAS", to: "This computer", endpoint: "", bucket: "", folder: "/home/owner/Videos/next", free: "1.0 GB", needed: "1.5 GB" };
  const cases = [
    [{ ...B2_PICKED, check: "denied" }, "Backblaze B2 refused the key.", "Check the key id and the secret."],
    [{ ...B2_PICKED, check: "bucket missing" }, "No bucket named clips-next at Backblaze B2.", "Check the bucket name."],
    [{ ...B2_PICKED, check: "timeout" }, "Backblaze B2 did not answer.", "Check the endpoint."],
    [{ ...B2_PICKED, check: "not writable" }, "The key cannot write to clips-next.", "Give it read and write."],
    [{ ...B2_PICKED, check: "unavailable" }, "Backblaze B2 could not be checked.", "The log has the whole run."],
    [{ ...local, check: "not writable" }, "Tovlane cannot write in ~/Videos/next.", "Choose a folder you own."],
    [{ ...local, check: "would not fit" }, "1.5 GB will not fit in ~/Videos/next.", "1.0 GB is free there. Choose another folder or free some room."],
    [{ ...local, check: "refused", said: "The server cannot use that folder." }, "The server cannot use that folder.", ""],
    [{ ...local, check: "denied" }, "This computer or a NAS refused the key.", "Check the key id and the secret."],
    [{ ...B2_PICKED, check: "something new" }, null, null],
  ];
  const { page, bridge } = await openPage(browser, state("picked"));
  for (const [picked, lead, rest] of cases) {
    await refresh(page, bridge, state("picked", { storage: { picked } }));
    const label = picked.provider + " " + picked.check;
    assert.equal(await visible(page, "card-callout"), lead !== null, label);
    if (lead !== null) {
      assert.equal((await cell(page, "card-lead")).text, lead, label);
      assert.equal((await cell(page, "card-rest")).text, rest, label);
    }
    assert.equal((await cell(page, "card-state")).cls, "rs bad", label);
  }
  // A folder card shows only its folder, with what is free there.
  await refresh(page, bridge, state("picked", { storage: { picked: { ...local, check: "would not fit" } } }));
  assert.deepEqual(await shownRows(page, "card-panel"), ["card-folder-row", ""]);
  assert.deepEqual(await cell(page, "card-free"), { text: "1.0 GB free", cls: "rs bad", hidden: false });
});

test("the cap: its reading, shortened rather than wrapping Save, and the saved mark", async () => {
  const cap = { bytes: 50000000000, gb: 50, hard: true, used_bytes: 12300000000, used: "12 GB", cap: "50 GB", pct: 25, saved: false };
  const { page, bridge } = await openPage(browser, state("bucket", { storage: { cap } }));
  assert.equal(await value(page, "cap-gb"), "50");
  assert.equal(await page.$eval("#cap-hard", (b) => b.checked), true);
  assert.deepEqual(await cell(page, "cap-state"), { text: "12 GB of 50 GB · 25 %", cls: "rs", hidden: false });
  await refresh(page, bridge, state("bucket", { storage: { cap: { ...cap, bytes: 0, gb: 0, pct: 0 } } }));
  assert.equal((await cell(page, "cap-state")).text, "12 GB");

  const { page: narrow, bridge: b2 } = await openPage(browser, state("bucket", { storage: { cap } }), { viewport: { width: 660, height: 640 } });
  const one = await narrow.evaluate(() => {
    const s = document.getElementById("cap-save").getBoundingClientRect().top;
    const f = document.getElementById("cap-gb").getBoundingClientRect().top;
    return s <= f + 4;
  });
  assert.equal(one, true, "Save stays on the field's line");
  assert.equal((await cell(narrow, "cap-state")).text, "12 GB of 50 GB");

  await narrow.fill("#cap-gb", "80");
  await narrow.uncheck("#cap-hard");
  b2.on("save_cap", (a) => state("bucket", { storage: { cap: { ...cap, hard: a.hard, saved: true } } }));
  await click(narrow, b2, "#cap-save");
  assert.deepEqual(b2.called("save_cap"), [{ gb: 80, hard: false }]);
  assert.deepEqual(await cell(narrow, "cap-state"), { text: "saved · restarted", cls: "rs ok", hidden: false });
  await narrow.fill("#cap-gb", "");
  await click(narrow, b2, "#cap-save");
  assert.deepEqual(b2.called("save_cap").at(-1), { gb: 0, hard: false });
});
