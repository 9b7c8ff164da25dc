// The page tests' rig: headless Chromium showing the embedded pages, served
// under their real content security policy, with the shell's bridge stood in
// by a script whose every call is answered here, by default from UiState
// pictures that the application's own view model wrote.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const FIXTURES = process.env.TOVLANE_PAGE_FIXTURES;
const MODULES = process.env.TOVLANE_NODE_MODULES;
if (!FIXTURES || !MODULES) throw new Error("run through run_page_tests.sh");
const require = createRequire(path.join(path.resolve(MODULES), "noop.js"));
const { chromium } = require("playwright-core");

const STATES = JSON.parse(fs.readFileSync(path.join(FIXTURES, "states.json"), "utf8"));
const CSP = fs.readFileSync(path.join(FIXTURES, "csp.txt"), "utf8");
// The platforms' words, as the shell hands them to the page.
const WORDS = JSON.parse(fs.readFileSync(path.join(FIXTURES, "words.json"), "utf8"));
const ASSETS = path.join(FIXTURES, "assets");
export const ORIGIN = "http://tovlane.test";
const TYPES = { html: "text/html", js: "text/javascript", css: "text/css", woff2: "font/woff2", txt: "text/plain" };

// A copy of a named picture with some values changed. Every changed key must
// already be in the picture, so a test cannot paint a shape the application
// never sends (an absent view, null, may be filled).
export function state(name, patch = {}) {
  if (!(name in STATES)) throw new Error("no picture named " + name);
  const copy = structuredClone(STATES[name]);
  merge(copy, patch, name);
  return copy;
}

function merge(into, patch, where) {
  for (const [key, value] of Object.entries(patch)) {
    if (!(key in into)) throw new Error(`${where}.${key} is not part of the state`);
    const old = into[key];
    if (value && typeof value === "object" && !Array.isArray(value) && old && typeof old === "object") {
      merge(old, value, `${where}.${key}`);
    } else {
      if (old !== null && value !== null && typeof old !== typeof value) {
        throw new Error(`${where}.${key} is a ${typeof old}, not a ${typeof value}`);
      }
      into[key] = structuredClone(value);
    }
  }
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.TOVLANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Answers the page's calls: a handler per command (a value, a function of
// the arguments, or a thrown text for a refusal), else the current picture.
export class Bridge {
  constructor(picture) {
    this.state = picture;
    this.handlers = new Map();
    this.calls = [];
    this.gates = new Map();
    this.generation = 0;
  }

  on(cmd, handler) {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Holds the answers to `cmd` until the returned function is called.
  hold(cmd) {
    let open;
    const gate = new Promise((resolve) => (open = resolve));
    this.gates.set(cmd, gate);
    return () => {
      this.gates.delete(cmd);
      open();
    };
  }

  called(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // A picture answered is numbered when the call arrives, so one held back
  // answers with the number it was given then. Every call takes a new number,
  // as if something changed between any two: stricter than the application,
  // which gives a picture alike to the last one numbered that one's number.
  async call(cmd, args) {
    this.calls.push({ cmd, args });
    const generation = ++this.generation;
    try {
      if (this.gates.has(cmd)) await this.gates.get(cmd);
      const handler = this.handlers.get(cmd);
      let value;
      if (handler !== undefined) value = typeof handler === "function" ? await handler(args) : handler;
      else value = this.standard(cmd, args);
      if (value && typeof value === "object" && !Array.isArray(value) && "generation" in value) {
        value = { ...value, generation };
      }
      return { ok: value === undefined ? null : value };
    } catch (error) {
      return { error: typeof error === "string" ? error : String(error && error.message) };
    }
  }

  // The application's inline answers, and the whole picture for the rest.
  standard(cmd, args) {
    if (cmd === "shaped") {
      const value = String(args.value).trim();
      if (args.field === "key") return value !== "" && !/\s/u.test(value);
      if (args.field === "token") return /^tvp_[A-Za-z0-9_-]{20,200}$/.test(value);
      return false;
    }
    if (["open", "quit", "choose_folder", "make_auto_url", "hide_window"].includes(cmd)) return null;
    return this.state;
  }
}

// The stand-in for the shell's injected script: window.__TOVLANE__ with
// invoke, listen, the platform, the platforms' words and the owner's home,
// events sent with window.__emit, and a log of every refusal by the policy.
// Object.prototype is frozen as in the shell.
function bridgeScript({ platform, words, home }) {
  const listeners = new Map();
  const hasOwn = Object.prototype.hasOwnProperty;
  let inflight = 0;
  const freeze = (value) => {
    if (value !== null && typeof value === "object") {
      for (const inner of Object.values(value)) freeze(inner);
      Object.freeze(value);
    }
    return value;
  };
  Object.defineProperty(window, "__inflight", { get: () => inflight });
  const invoke = (cmd, args) => {
    inflight++;
    return window
      .__bridgeCall(cmd, args === undefined ? null : args)
      .finally(() => inflight--)
      .then((answer) => {
        if (hasOwn.call(answer, "error")) throw answer.error;
        // As the shell's bridge does, a picture is frozen: a page that changed
        // one would fail here as it would there. (Since every answer here is
        // numbered anew, none is the picture held, to be handed back by tag.)
        return cmd === "ui_state" ? freeze(answer.ok) : answer.ok;
      });
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => listeners.get(event).delete(handler));
  };
  Object.defineProperty(window, "__TOVLANE__", {
    value: Object.freeze({ invoke, listen, platform, words: freeze(words), home }),
  });
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  // The shell's question: the first answer a handler gives, as the shell's
  // bridge reads it (through JSON), or null.
  window.__ask = (event) => {
    for (const handler of listeners.get(event) || []) {
      const answer = handler({ event, payload: null });
      if (answer !== undefined) return JSON.parse(JSON.stringify(answer));
    }
    return null;
  };
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + (e.blockedURI || "inline"));
  });
  Object.freeze(Object.prototype);
}

function serve(route) {
  const url = new URL(route.request().url());
  const file = path.join(ASSETS, path.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, ""));
  if (!file.startsWith(ASSETS + path.sep) || !fs.existsSync(file)) {
    return route.fulfill({ status: 404, body: "not part of Tovlane" });
  }
  const type = TYPES[path.extname(file).slice(1)] || "application/octet-stream";
  const headers = { "content-type": type };
  if (type === "text/html") headers["content-security-policy"] = CSP;
  return route.fulfill({ status: 200, headers, body: fs.readFileSync(file) });
}

// Opens a page (the settings page unless named) on a picture. Timers are
// faked and stopped: nothing repeats or expires until the test moves the
// clock (page.clock.runFor).
export async function openPage(browser, picture, options = {}) {
  // The platform is this build's, and the home the pictures' (/home/owner).
  const {
    platform = "linux",
    home = "/home/owner",
    viewport = { width: 760, height: 640 },
    colorScheme = "light",
    page: pageName,
  } = options;
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: options.reducedMotion });
  await context.route(ORIGIN + "/**", serve);
  const bridge = new Bridge(picture);
  if (options.setup) options.setup(bridge);
  await context.exposeBinding("__bridgeCall", (_source, cmd, args) => bridge.call(cmd, args));
  await context.addInitScript(bridgeScript, { platform, words: WORDS, home });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") errors.push("console " + m.type() + ": " + m.text());
  });
  // Paused: without this the faked time still flows with the real one. It
  // flows until the pause is set, so the pause lies an hour ahead: a busy
  // machine never passes it first (pausing in the past is refused), and no
  // page runs yet whose timers the jump could fire.
  await page.clock.install({ time: new Date("2026-11-01T10:00:00Z") });
  await page.clock.pauseAt(new Date("2026-11-01T11:00:00Z"));
  await page.goto(ORIGIN + "/" + (pageName || "index.html"));
  if (!pageName && !options.holdFirst) await idle(page, bridge);
  return { page, bridge, context, errors };
}

// Waits until at most `most` calls the page made are on their way, twice in
// a row (counted in the page, so a call not yet seen here counts too).
async function quietAt(page, most) {
  for (let quiet = 0; quiet < 2; ) {
    if ((await page.evaluate(() => window.__inflight)) <= most) quiet++;
    else {
      quiet = 0;
      await new Promise((r) => setTimeout(r, 5));
    }
  }
}

// Waits until no call the page made is on its way and the page has taken
// every answer.
export async function idle(page) {
  await quietAt(page, 0);
}

// Waits until only the one call a test holds is on its way.
export async function settle(page) {
  await quietAt(page, 1);
}

// Clicks, types, changes: each waits for the calls it caused.
export async function click(page, bridge, selector) {
  await page.click(selector);
  await idle(page, bridge);
}

export async function refresh(page, bridge, picture) {
  if (picture) bridge.state = picture;
  await page.clock.runFor(5000);
  await idle(page, bridge);
}

export async function show(page, bridge, screen) {
  await click(page, bridge, `.tab[data-screen="${screen}"]`);
}

// The text and class of an element by id, or of every id given.
export async function cell(page, id) {
  return page.evaluate((id) => {
    const el = document.getElementById(id);
    return el ? { text: el.textContent, cls: el.className, hidden: el.closest("[hidden]") !== null } : null;
  }, id);
}

// Whether an element (an id, or a selector) is shown.
export const visible = (page, target) =>
  page.evaluate((target) => {
    const el = /^[\w-]+$/.test(target) ? document.getElementById(target) : document.querySelector(target);
    return !!el && el.closest("[hidden]") === null && el.getClientRects().length > 0;
  }, target);

export const value = (page, id) => page.evaluate((id) => document.getElementById(id).value, id);

// What the page paints inside a rectangle of the viewport, read back from a
// screenshot: { width, height, at(x, y) -> [r, g, b] } with x and y counted
// from the rectangle's top-left corner.
export async function pixels(page, clip) {
  const png = await page.screenshot({ clip, type: "png", animations: "disabled", caret: "hide" });
  return decodePng(png);
}

// 8-bit RGB or RGBA PNG, not interlaced: what Chromium's screenshots are.
function decodePng(png) {
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  for (let at = 8; at < png.length; ) {
    const size = png.readUInt32BE(at);
    const type = png.toString("ascii", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + size);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error("an unexpected PNG form");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + size;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? out[(y - 1) * stride + i - channels] : 0;
      let v = row[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + i] = v & 0xff;
    }
  }
  const at = (x, y) => {
    const i = y * stride + x * channels;
    return [out[i], out[i + 1], out[i + 2]];
  };
  return { width, height, at };
}
