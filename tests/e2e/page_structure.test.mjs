// The settings page as loaded: what shows before and after the first answer,
// the policy, keyboard use, the platform branches and the visual system.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, state, idle, click, show, cell, visible, value, refresh, pixels } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const TABS = ["storage", "account", "token", "discord", "capture", "settings"];

test("before the first answer the chip says starting and only an empty Storage screen shows", async () => {
  const { page, bridge, errors } = await openPage(browser, state("fresh"), {
    holdFirst: true,
    setup: (b) => b.hold("ui_state"),
  });
  assert.deepEqual(await cell(page, "chip"), { text: "starting", cls: "chip mono", hidden: false });
  const screens = await page.$$eval(".screen", (all) => all.filter((s) => !s.hidden).map((s) => s.id));
  assert.deepEqual(screens, ["screen-storage"]);
  assert.equal(await page.$eval('.tab[aria-current="true"]', (t) => t.dataset.screen), "storage");
  assert.equal(await page.$$eval("#cards > *", (c) => c.length), 0);
  assert.deepEqual(errors, []);
  assert.ok(bridge.called("ui_state").length >= 1);
});

test("every page loads under the policy with nothing refused, on every screen", async () => {
  for (const pageName of ["index.html", "update.html"]) {
    const { page, bridge, errors } = await openPage(browser, state("running"), { page: pageName });
    if (pageName === "index.html") {
      await idle(page, bridge);
      for (const screen of TABS) await show(page, bridge, screen);
      assert.equal(await page.evaluate(() => document.fonts.check('600 21px "Spline Sans"')), true);
      await page.evaluate(() => document.fonts.ready);
      const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").length);
      assert.equal(loaded, 2, "both families load from the assets");
    }
    assert.deepEqual(await page.evaluate(() => window.__violations), [], pageName);
    assert.deepEqual(errors, [], pageName);
  }
});

test("the markup keeps its grammar: buttons only, a state cell in every row, fields labelled", async () => {
  const { page } = await openPage(browser, state("running"));
  const report = await page.evaluate(() => {
    const out = [];
    for (const b of document.querySelectorAll("button")) if (b.type !== "button") out.push("submit " + b.textContent);
    if (document.querySelector("a, form")) out.push("a link or form");
    for (const row of document.querySelectorAll(".row")) {
      const kids = [...row.children].map((c) => c.className.split(" ")[0]);
      if (kids.join() !== "rl,rc,rs" && !row.closest(".choices")) out.push("row " + (row.id || row.textContent.trim().slice(0, 30)));
    }
    for (const input of document.querySelectorAll("input:not([type=radio]):not([type=checkbox]), select")) {
      const named = input.labels.length > 0 || input.getAttribute("aria-label");
      if (!named) out.push("unlabelled " + input.id);
      if (input.type === "text" && (input.autocomplete !== "off" || input.spellcheck)) out.push("autocomplete " + input.id);
    }
    for (const p of document.querySelectorAll("input[type=password]")) {
      const want = ["first-password", "new-password"].includes(p.id) ? "new-password" : "off";
      if (p.autocomplete !== want) out.push("password " + p.id);
    }
    if (document.querySelector("[style]")) out.push("inline style");
    return out;
  });
  assert.deepEqual(report, []);
});

test("Tab walks every shown control in page order and draws a focus ring", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  for (const screen of ["settings", "discord", "account"]) {
    await show(page, bridge, screen);
    await page.focus(".tab");
    const expected = await page.evaluate(() =>
      [...document.querySelectorAll("button, input, select")]
        .filter((el) => !el.disabled && el.getClientRects().length > 0 && el.closest("[hidden]") === null)
        .filter((el) => el.type !== "radio" || el.checked)
        .map((el) => el.id || el.dataset.screen || el.dataset.open || el.value)
        .slice(1),
    );
    const walked = [];
    for (let i = 0; i < expected.length; i++) {
      await page.keyboard.press("Tab");
      walked.push(
        await page.evaluate(() => {
          const el = document.activeElement;
          const ring = getComputedStyle(el.matches(".seg input") ? el.closest("label") : el);
          if (ring.outlineStyle !== "solid" || ring.outlineWidth !== "2px") return "no ring on " + el.id;
          return el.id || el.dataset.screen || el.dataset.open || el.value;
        }),
      );
    }
    assert.deepEqual(walked, expected, screen);
  }
});

test("tabs and the show event pick the screen; anything else changes nothing", async () => {
  const { page, bridge } = await openPage(browser, state("running"));
  const current = () =>
    page.evaluate(() => [
      document.querySelector('.tab[aria-current="true"]').dataset.screen,
      [...document.querySelectorAll(".screen")].filter((s) => !s.hidden).map((s) => s.id),
    ]);
  await page.evaluate(() => window.__emit("tovlane://show", "settings"));
  assert.deepEqual(await current(), ["settings", ["screen-settings"]]);
  for (const payload of ["nothing", "", "storage-x", 7, null, { screen: "capture" }]) {
    await page.evaluate((p) => window.__emit("tovlane://show", p), payload);
    assert.deepEqual(await current(), ["settings", ["screen-settings"]], JSON.stringify(payload));
  }
  await show(page, bridge, "capture");
  assert.deepEqual(await current(), ["capture", ["screen-capture"]]);
});

// The phrases come from the words' table the shell hands the page; each
// platform's row, written out here as its owner reads it.
test("the phrases, the title bar and ShareX follow the platform: Linux, Mac, Windows", async () => {
  const read = async (platform) => {
    const { page } = await openPage(browser, state("running", { capture: { encoder: "x264" } }), { platform });
    return page.evaluate(() => ({
      line: document.querySelector("#screen-token .line").textContent,
      first: document.querySelector("#screen-account .panel-line").textContent,
      head: document.querySelector("#screen-settings .panel:nth-of-type(2) h2").textContent,
      awake: document.getElementById("keep-awake").parentElement.textContent.trim(),
      asleep: document.getElementById("keep-awake").closest(".rc").querySelector(".hint").textContent,
      local: document.querySelector('[data-open="local"]').textContent,
      hidden: document.getElementById("open-hidden").closest(".rc").querySelector(".hint").textContent,
      folder: document.getElementById("folder").closest(".rc").querySelector(".hint").textContent,
      encoder: document.getElementById("capture-encoder").textContent,
      chrome: ["mac", "linux"].filter((c) => document.body.classList.contains(c)),
      drag: document.querySelector("header.top").getAttribute("data-tovlane-drag-region"),
      sharex: [document.getElementById("sharex").disabled, document.getElementById("sharex-state").textContent],
      off: document.getElementById("sharex-row").classList.contains("off"),
    }));
  };
  const rows = [
    ["linux", "the keyring", "this computer", "This computer", "the tray", ["linux"]],
    ["macos", "the Keychain", "this Mac", "This Mac", "the menubar", ["mac"]],
    ["windows", "Windows Credential Manager", "this PC", "This PC", "the tray", []],
  ];
  for (const [platform, store, here, Here, tray, chrome] of rows) {
    const ownChrome = chrome.length > 0;
    assert.deepEqual(await read(platform), {
      line: `The token is kept in ${store}. It is never written to a file and never shown again.`,
      first: `The first account is the owner's. Make it on ${here}, before the address is shared.`,
      head: Here,
      awake: `Keep ${here} awake`,
      asleep: `Your address is dark while ${here} sleeps.`,
      local: `Open on ${here}`,
      hidden: `Tovlane starts in ${tray}. Untick to open this window at start too.`,
      folder: `Where the server keeps your clips: any folder you can write in, on ${here} or a NAS.`,
      encoder: `x264 — ${here}'s processor records`,
      chrome,
      drag: ownChrome ? "deep" : null,
      sharex: ownChrome ? [true, "Windows only"] : [false, ""],
      off: ownChrome,
    }, platform);
  }
});

test("paths in the owner's home show from ~ and typed ~ paths go back in full", async () => {
  const shown = async (options, picture = state("running")) => {
    const { page } = await openPage(browser, picture, options);
    const text = async (id) => (await cell(page, id)).text;
    return [await text("live-folder"), await text("log-folder"), await text("obs-folder")];
  };
  const away = state("running", { storage: { live: { bucket: "/home/shared/clips" } } });
  const rows = [
    // Here the shell names the home, wherever it is; a folder in another
    // home stays whole even when it is the first path shown.
    [{}, undefined, ["~/Videos/clips", "~/.local/share/Tovlane/logs", "~/Videos/tovlane/obs"]],
    [{}, away, ["/home/shared/clips", "~/.local/share/Tovlane/logs", "~/Videos/tovlane/obs"]],
    [{ home: "/srv/homes/owner" }, undefined, ["/home/owner/Videos/clips", "/home/owner/.local/share/Tovlane/logs", "/home/owner/Videos/tovlane/obs"]],
    // A Mac learns the home from the first path in a user's home folder.
    [{ platform: "macos" }, undefined, ["~/Videos/clips", "~/.local/share/Tovlane/logs", "~/Videos/tovlane/obs"]],
    [{ platform: "windows" }, undefined, ["/home/owner/Videos/clips", "/home/owner/.local/share/Tovlane/logs", "/home/owner/Videos/tovlane/obs"]],
  ];
  for (const [options, picture, paths] of rows) {
    assert.deepEqual(await shown(options, picture), paths, JSON.stringify(options) + (picture ? " away" : ""));
  }

  const { page, bridge } = await openPage(browser, state("fresh", { storage: { provider: "local" } }));
  assert.equal(await value(page, "folder"), "~/Videos/tovlane");
  await page.fill("#folder", "~/Videos/elsewhere");
  await click(page, bridge, "#check");
  assert.deepEqual(bridge.called("save_storage").at(-1).form, {
    provider: "local",
    endpoint: "",
    bucket: "",
    dir: "/home/owner/Videos/elsewhere",
  });
  await page.fill("#folder", "/srv/as-typed");
  await click(page, bridge, "#check");
  assert.equal(bridge.called("save_storage").at(-1).form.dir, "/srv/as-typed");
  // The chooser's answer is shown shortened.
  bridge.on("choose_folder", "/home/owner/Music");
  await click(page, bridge, "#folder-choose");
  assert.equal(await value(page, "folder"), "~/Music");
});

test("the palette follows the system's preference without a reload", async () => {
  const { page } = await openPage(browser, state("running", { tray: { state: "running" } }));
  const colours = () =>
    page.evaluate(() => {
      const s = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      return [s("body", "backgroundColor"), s(".panel", "backgroundColor"), s("#bind", "backgroundColor"), s(".chip", "color")];
    });
  assert.deepEqual(await colours(), ["rgb(236, 237, 239)", "rgb(255, 255, 255)", "rgb(23, 24, 28)", "rgb(14, 124, 79)"]);
  await page.emulateMedia({ colorScheme: "dark" });
  assert.deepEqual(await colours(), ["rgb(25, 24, 22)", "rgb(33, 31, 28)", "rgb(236, 233, 226)", "rgb(76, 214, 154)"]);
});

test("a narrow window stacks every row and drops empty state cells", async () => {
  const { page, bridge } = await openPage(browser, state("running"), { viewport: { width: 520, height: 460 } });
  await show(page, bridge, "settings");
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll("#screen-settings .row")].map((row) => {
      const [l, c, s] = row.children;
      const stacked = l.getBoundingClientRect().bottom <= c.getBoundingClientRect().top + 1;
      const state = getComputedStyle(s).display === "none" ? "gone" : s.getBoundingClientRect().top >= c.getBoundingClientRect().bottom - 1 ? "under" : "beside";
      return [stacked, s.textContent === "" ? state === "gone" : state === "under"];
    }),
  );
  assert.ok(rows.length > 8);
  for (const r of rows) assert.deepEqual(r, [true, true]);
  // Nothing paints outside the window.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= 520), true);
});

test("buttons look as the colour law says when disabled", async () => {
  const picture = state("running", { route: { instance: false } });
  const { page, bridge } = await openPage(browser, picture);
  await show(page, bridge, "account");
  // Stopped server: "Make the first account" is not possible, and an existing
  // account makes it a hairline button.
  const fresh = state("fresh");
  await refresh(page, bridge, fresh);
  const styles = await page.evaluate(() => {
    const b = document.getElementById("register");
    const s = getComputedStyle(b);
    const l = getComputedStyle(document.getElementById("owner-link"));
    return [b.disabled, b.className, s.opacity, l.color];
  });
  assert.deepEqual(styles, [true, "btn primary", "0.5", "rgb(120, 124, 133)"]);
});

const SIZES = [
  { width: 760, height: 640 },
  { width: 520, height: 460 },
];

test("on a Mac the title bar stays put while the page scrolls, so the window's buttons never cover content", async () => {
  for (const viewport of SIZES) {
    const { page, bridge } = await openPage(browser, state("running"), { viewport });
    let scrolled = 0;
    for (const screen of TABS) {
      await show(page, bridge, screen);
      const seen = await page.evaluate(() => {
        const bar = document.querySelector("header.top");
        const last = document.documentElement.scrollHeight - innerHeight;
        const out = { last, at: [] };
        for (const y of [0, Math.round(last / 2), last]) {
          scrollTo(0, y);
          const r = bar.getBoundingClientRect();
          // The window's three buttons sit from x 16, centred on y 20.
          const under = [[16, 8], [50, 20], [90, 32], [16, 32], [90, 8]].filter(
            ([x, y]) => !bar.contains(document.elementFromPoint(x, y)),
          );
          out.at.push([r.top, r.height, under.join(" ")]);
        }
        scrollTo(0, 0);
        return out;
      });
      if (seen.last > 0) scrolled++;
      for (const at of seen.at) assert.deepEqual(at, [0, 40, ""], `${screen} at ${viewport.width} wide`);
    }
    assert.ok(scrolled >= 2, "some screens scroll at " + viewport.width);
    // What is scrolled into view lands below the bar, not under it.
    const top = await page.evaluate(() => {
      const panel = document.querySelector("#screen-settings .panel:nth-of-type(2)");
      panel.scrollIntoView({ block: "start" });
      return panel.getBoundingClientRect().top;
    });
    assert.ok(top > 39, `a panel scrolled to lies at ${top}, under the bar`);
  }
});

// The shell tells the page, as two custom properties of the root, how far in
// the window's buttons reach at each side; the bar keeps its wordmark and
// chip clear of them, and never comes closer to an edge than its own 20px.
test("on Linux the top bar leaves room on the side or sides the window's buttons are", async () => {
  const { page } = await openPage(browser, state("running"));
  const rows = [
    // start, end (px; null: not said) -> the bar's padding left, right
    [null, null, 20, 20],
    [98, 0, 110, 20],
    [0, 98, 20, 110],
    [70, 42, 82, 54],
    [4, 0, 20, 20],
  ];
  for (const [start, end, left, right] of rows) {
    const seen = await page.evaluate(([start, end]) => {
      const root = document.documentElement.style;
      for (const [name, px] of [["start", start], ["end", end]]) {
        if (px === null) root.removeProperty(`--tovlane-window-buttons-${name}`);
        else root.setProperty(`--tovlane-window-buttons-${name}`, `${px}px`);
      }
      const bar = getComputedStyle(document.querySelector("header.top"));
      const mark = document.querySelector("header.top .wordmark").getBoundingClientRect();
      const chip = document.getElementById("chip").getBoundingClientRect();
      return [parseFloat(bar.paddingLeft), parseFloat(bar.paddingRight), mark.left, innerWidth - chip.right];
    }, [start, end]);
    assert.deepEqual(seen.slice(0, 2), [left, right], `buttons reaching ${start} and ${end}`);
    assert.ok(seen[2] >= (start ?? 0) + 12 && seen[3] >= (end ?? 0) + 12, `wordmark and chip clear: ${seen}`);
  }
});

test("the cap field shows every value whole at both sizes", async () => {
  const cap = { bytes: 50000000000, gb: 50, hard: true, used_bytes: 12300000000, used: "12 GB", cap: "50 GB", pct: 25, saved: false };
  for (const viewport of SIZES) {
    const { page } = await openPage(browser, state("bucket", { storage: { cap } }), { viewport });
    assert.equal(await visible(page, "cap-panel"), true);
    const cut = await page.evaluate(() => {
      const field = document.getElementById("cap-gb");
      const out = [];
      for (const v of ["5", "50", "1000", "2.5", "9999", "99999"]) {
        field.value = v;
        // The digits' room: what is left of the field beside its padding.
        if (field.scrollWidth > field.clientWidth) out.push(v);
      }
      return out;
    });
    assert.deepEqual(cut, [], `values cut at ${viewport.width} wide`);
  }
});

test("a keyboard focus ring is whole on every control, its corners rounded", async () => {
  const FOCUS = [23, 24, 28];
  const near = (p) => p.every((c, i) => Math.abs(c - FOCUS[i]) <= 48);
  const { page, bridge } = await openPage(browser, state("running"));
  const problems = [];
  for (const screen of ["storage", "account", "settings"]) {
    await show(page, bridge, screen);
    await page.focus(`.tab[data-screen="${screen}"]`);
    // From the current tab, back over the tabs before it, then forward over
    // the rest of the tabs and every control of the screen.
    const back = TABS.indexOf(screen);
    const steps = [...Array(back).fill("Shift+Tab"), ...Array(back).fill("Tab"), ...Array(40).fill("Tab")];
    const seen = new Set();
    for (const key of steps) {
      await page.keyboard.press(key);
      const box = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const ringed = el.matches(".seg input") ? el.closest("label") : el.matches(".choice input") ? el.closest(".choice") : el;
        ringed.scrollIntoView({ block: "center" });
        const r = ringed.getBoundingClientRect();
        const name = el.id || el.dataset.screen || el.dataset.open || el.value;
        return { name, box: el.type === "checkbox", x: r.left, y: r.top, w: r.width, h: r.height };
      });
      if (box === null || seen.has(box.name)) continue;
      seen.add(box.name);
      // The ring lies 2 to 4 pixels outside the box; a margin beyond it.
      const x0 = Math.floor(box.x) - 6;
      const y0 = Math.floor(box.y) - 6;
      const img = await pixels(page, { x: x0, y: y0, width: Math.ceil(box.w) + 12, height: Math.ceil(box.h) + 12 });
      const midX = Math.round(box.x + box.w / 2) - x0;
      const midY = Math.round(box.y + box.h / 2) - y0;
      const across = (points) => points.some(([x, y]) => near(img.at(x, y)));
      const left = Math.round(box.x) - x0;
      const right = Math.round(box.x + box.w) - x0;
      const top = Math.round(box.y) - y0;
      const bottom = Math.round(box.y + box.h) - y0;
      const band = (from, dir) => [1, 2, 3, 4, 5].map((d) => from + dir * d);
      const sides = {
        left: across(band(left, -1).map((x) => [x, midY])),
        right: across(band(right - 1, 1).map((x) => [x, midY])),
        top: across(band(top, -1).map((y) => [midX, y])),
        bottom: across(band(bottom - 1, 1).map((y) => [midX, y])),
      };
      const missing = Object.entries(sides).filter(([, drawn]) => !drawn).map(([side]) => side);
      if (missing.length) problems.push(`${screen} ${box.name}: no ring on the ${missing.join(", ")}`);
      // The ring's outer corner pixels lie outside a rounded ring. A native
      // check box takes no radius in the browser, so its ring stays square.
      if (box.box) continue;
      const corners = [[left - 4, top - 4], [right + 3, top - 4], [left - 4, bottom + 3], [right + 3, bottom + 3]];
      if (corners.some(([x, y]) => near(img.at(x, y)))) problems.push(`${screen} ${box.name}: a square ring`);
    }
    assert.ok(seen.size > 8, `${screen}: only ${seen.size} controls took focus`);
  }
  assert.deepEqual(problems, []);
});
