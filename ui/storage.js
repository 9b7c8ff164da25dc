"use strict";

// The storage screen: the live store and its check, the provider cards and the
// picked one, the guided set-up, the copy and switch to the picked store, and
// the cap on what the store holds.

const SETUP_WORKING = ["making the bucket", "making a key", "checking"];
const CAP_REFUSED = "that is not a number of GB, 0 or more";
const CAP_WHOLE = "that is not a whole number of GB";
// What the set-up says of pasted values it will not send.
const SETUP_UNPASTED = { r2: "paste the token first", b2: "paste the key id and the key first" };
const SETUP_MISSHAPEN = {
  r2: "that is not a token: one word, as Cloudflare shows it",
  b2: "that is not a key: the key id and the key are one word each, as Backblaze shows them",
};
const BUSY = ["copying", "waiting", "final", "dark"];

// The storage screen's own.
let liveCard = null;
let liveOpen = false;
let shownCard = null;
const typed = new Map();
let setupFor = null;
let setupPicking = false;
let setupHold = null;
// The set-up's refusal in its cell came while a set-up ran.
let refusedWhileRunning = false;
let moveActs = "";
let capFull = "";
let capShort = "";

// Whether a live store is set.
function configured(st) {
  return st.provider === "local" ? st.live.bucket !== "" : st.bucket !== "" && st.keys_set;
}
const cardOf = (st, id) => st.providers.find((p) => p.id === id);
const labelOf = (st, id) => (cardOf(st, id) || {}).label || "";
const stepsOf = (st, id) => (cardOf(st, id) || {}).steps || "";
const liveProvider = (st) => (configured(st) ? st.live.provider : liveCard);

function paintStorage(s) {
  const st = s.storage;
  if (liveCard === null) liveCard = st.provider;
  const cfg = configured(st);
  const live = liveProvider(st);
  const picked = st.picked;
  const busy = BUSY.includes(st.move.stage);

  paintCards(st, picked ? picked.provider : live, cfg, busy);
  text("walks-read", "labels read " + st.walks_read);
  hide("n1", !picked);
  hide("nudge", cfg && live === "b2");

  // Now.
  hide("now", !cfg);
  const l = st.live;
  text("now-checked", l.checked_ago);
  text("now-clips", l.size ? l.clips + "  ·  " + l.size : "");
  text("now-label", l.label);
  hide("now-dot", !l.bucket);
  text("now-bucket", macShort(l.bucket));
  const good = l.verdict === "reachable" || l.verdict === "writable";
  note("now-verdict", l.verdict, good ? "ok" : l.verdict ? "bad" : "");

  // The live row under the cards.
  hide("live-row", !(cfg && !picked));
  text("live-label", l.label);
  const liveLocal = l.provider === "local";
  hide("live-folder", !liveLocal);
  text("live-folder", liveLocal ? macShort(l.bucket) : "");
  if (liveLocal) note("live-keys", l.free, "");
  else note("live-keys", l.keys_set ? "keys set" : "", l.keys_set ? "ok" : "");

  // The live panel.
  const holdLive = cfg && !picked && setupHold === live;
  hide("live-panel", cfg && (!liveOpen || picked) && !holdLive);
  text("live-head", labelOf(st, live));
  const local = live === "local";
  const noRoute = local && cfg && liveLocal && l.change !== "";
  hide("live-change", !noRoute);
  text("live-change", noRoute ? l.change : "");
  hide("check-row", noRoute);
  hide("folder-row", !local || noRoute);
  for (const row of ["endpoint-row", "bucket-row", "access-row", "secret-row", "prefix-row"]) hide(row, local);
  hide("path-style-row", live !== "other");
  hide("live-hint", local);
  hide("live-steps", local);
  text("live-steps", local ? "" : stepsOf(st, live));
  note("folder-free", st.provider === "local" ? l.free : "", "");

  fill("folder", macShort(st.dir));
  fill("endpoint", st.endpoint);
  fill("bucket", st.bucket);
  fill("prefix", st.key_prefix);
  tick("path-style", st.force_path_style);
  note("keys-state", st.keys_set ? "set" : "not set", st.keys_set ? "ok" : "warn");
  note("secret-state", st.keys_set ? "set" : "not set", st.keys_set ? "ok" : "warn");
  held("access", st.keys_set, "");
  held("secret", st.keys_set, "");

  if (st.check) {
    note("bucket-state", l.verdict || st.check.verdict, st.check.verdict === "ok" ? "ok" : "bad");
    const later = refusals.has($("bucket-state"));
    text("bucket-said", st.check.verdict === "ok" || later ? "" : st.check.message);
  } else {
    note("bucket-state", "", "");
    text("bucket-said", "");
  }

  paintCard(st);
  paintSetup(st, cfg, live, holdLive);
  paintMove(st, cfg);
  paintCap(st, cfg);
}

function paintCards(st, chosen, cfg, busy) {
  const box = $("cards");
  if (box.children.length !== st.providers.length) {
    box.replaceChildren(...st.providers.map(makeCard));
  }
  for (const card of box.children) {
    const id = card.dataset.provider;
    const radio = card.querySelector("input");
    radio.checked = id === chosen;
    flag(radio, "disabled", busy);
    const isLive = cfg && id === st.live.provider;
    const isKept = !!st.kept && st.kept.provider === id && !isLive;
    const cell = card.querySelector(".rs");
    if (isLive) note(cell, "on now", "ok");
    else if (isKept) note(cell, "keys saved · unchecked", "");
    else note(cell, id === "local" ? "" : (cardOf(st, id) || {}).hint, "");
    const remove = card.querySelector(".kept-remove");
    flag(remove, "hidden", !isKept);
    flag(remove, "disabled", busy);
    const setup = card.querySelector(".card-setup");
    if (setup) flag(setup, "hidden", isLive || busy || SETUP_WORKING.includes(st.setup.state));
  }
}

function makeCard(p) {
  const card = document.createElement("label");
  card.className = "choice" + (p.id === "local" ? " wide" : "");
  card.dataset.provider = p.id;
  const radio = document.createElement("input");
  radio.type = "radio";
  radio.name = "card";
  radio.value = p.id;
  radio.addEventListener("change", () => {
    if (radio.checked) cardPicked(p.id);
  });
  const dot = document.createElement("span");
  dot.className = "dot";
  const name = document.createElement("span");
  name.className = "name";
  name.textContent = p.label;
  const cell = document.createElement("span");
  cell.className = "rs";
  card.append(radio, dot, name, cell);
  if (p.id === "local") {
    const hint = document.createElement("span");
    hint.className = "hint";
    hint.textContent = p.hint;
    card.append(hint);
    if (p.consequence) {
      const more = document.createElement("span");
      more.className = "hint consequence";
      more.textContent = p.consequence;
      card.append(more);
    }
  }
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "btn small kept-remove";
  remove.textContent = "Remove keys";
  flag(remove, "hidden", true);
  remove.addEventListener("click", (e) => {
    e.preventDefault();
    attempt(cell, "removing", () => invoke("remove_kept"), quiet);
  });
  card.append(remove);
  if (p.id === "r2" || p.id === "b2") {
    const setup = document.createElement("button");
    setup.type = "button";
    setup.className = "btn small card-setup";
    setup.textContent = "Set up";
    setup.addEventListener("click", (e) => {
      e.preventDefault();
      setupPressed(p.id);
    });
    card.append(setup);
  }
  return card;
}

function cardPicked(id) {
  if (!current) return Promise.resolve();
  if (!configured(current.storage)) {
    liveCard = id;
    repaint();
    return Promise.resolve();
  }
  liveOpen = false;
  release("card-state");
  return invoke("pick_store", { provider: id }).then(
    (s) => paint(s),
    (e) => refuse("card-state", e),
  );
}

function paintCard(st) {
  const p = st.picked;
  hide("card-panel", !p);
  if (!p) return;
  if (p.provider !== shownCard) {
    if (shownCard !== null) {
      typed.set(shownCard, {
        endpoint: $("card-endpoint").value,
        bucket: $("card-bucket").value,
        pathStyle: $("card-path-style").checked,
      });
    }
    for (const id of ["card-endpoint", "card-bucket", "card-path-style"]) painted.delete(id);
    const was = typed.get(p.provider) || { endpoint: "", bucket: "", pathStyle: false };
    $("card-endpoint").value = was.endpoint;
    $("card-bucket").value = was.bucket;
    $("card-path-style").checked = was.pathStyle;
    clearSecret("card-access");
    clearSecret("card-secret");
    shownCard = p.provider;
  }
  text("card-head", p.label);
  const local = p.provider === "local";
  hide("card-folder-row", !local);
  for (const row of ["card-endpoint-row", "card-bucket-row", "card-access-row", "card-secret-row"]) hide(row, local);
  hide("card-path-style-row", p.provider !== "other");
  hide("card-steps", local);
  text("card-steps", local ? "" : stepsOf(st, p.provider));
  if (local) {
    fill("card-folder", macShort(st.dir));
    note("card-free", p.free ? p.free + " free" : "", p.check === "would not fit" ? "bad" : "");
  }
  if (p.endpoint) fill("card-endpoint", p.endpoint);
  if (p.bucket) fill("card-bucket", p.bucket);
  note("card-access-state", p.keys_set ? "set" : "", p.keys_set ? "ok" : "");
  note("card-secret-state", p.keys_set ? "set" : "", p.keys_set ? "ok" : "");
  held("card-access", p.keys_set, "");
  held("card-secret", p.keys_set, "");
  note("card-state", p.check, p.check === "writable" ? "ok" : p.check ? "bad" : "");
  primary("card-check", p.check !== "writable");
  // A later refusal of the Check is the news: the older check's
  // explanation would tell of a card the owner has since changed.
  const r = refusals.has($("card-state")) ? null : refusal(p);
  hide("card-callout", !r);
  text("card-lead", r ? r[0] : "");
  text("card-rest", r ? r[1] : "");
}

// The two sentences that explain a refused check of the picked card.
function refusal(p) {
  const folder = macShort(p.folder);
  const name = p.label;
  const bucket = p.bucket || $("card-bucket").value;
  if (p.provider === "local") {
    if (p.check === "not writable") return ["Tovlane cannot write in " + folder + ".", "Choose a folder you own."];
    if (p.check === "would not fit") {
      return [
        p.needed + " will not fit in " + folder + ".",
        p.free + " is free there. Choose another folder or free some room.",
      ];
    }
    if (p.check === "refused") return [p.said, ""];
  }
  switch (p.check) {
    case "denied":
      return [name + " refused the key.", "Check the key id and the secret."];
    case "bucket missing":
      return ["No bucket named " + bucket + " at " + name + ".", "Check the bucket name."];
    case "unreachable":
    case "timeout":
      return [name + " did not answer.", "Check the endpoint."];
    case "not writable":
      return ["The key cannot write to " + bucket + ".", "Give it read and write."];
    case "unavailable":
      return [name + " could not be checked.", "The log has the whole run."];
    default:
      return null;
  }
}

function paintSetup(st, cfg, live, holdLive) {
  const owner = cfg && !holdLive ? "card-panel" : "live-panel";
  const provider = holdLive ? live : cfg ? (st.picked ? st.picked.provider : null) : live;
  if (setupFor !== null && setupFor !== provider && !setupPicking) setupFor = null;
  const mine = !!provider && st.setup.provider === provider && st.setup.state !== "";
  const open = (provider === "r2" || provider === "b2") && (setupFor === provider || mine);
  const route = $("setup");
  flag(route, "hidden", !open);
  const state = open && mine ? st.setup.state : "";
  const working = SETUP_WORKING.includes(state);
  const ownerCheck = owner === "live-panel" ? "check" : "card-check";
  primary("check", !(open && owner === "live-panel" && state !== "ready"));
  if (open && state !== "ready") primary(ownerCheck, false);
  if (!open) return;

  const head = $(owner).querySelector(".panel-head");
  if (head.nextElementSibling !== route) head.after(route);
  hide("setup-r2", provider !== "r2");
  hide("setup-b2", provider !== "b2");
  // The application's own working words are the progress of the set-up
  // call on its way, so they replace the page's first working word.
  const cell = $("setup-state");
  // A refusal that came while a set-up ran is about that run: once it has
  // ended, its outcome is what the owner needs to see.
  if (refusals.has(cell)) {
    if (working) refusedWhileRunning = true;
    else if (refusedWhileRunning) {
      refusedWhileRunning = false;
      release(cell);
    }
  }
  (working && !refusals.has(cell) ? setState : note)(
    cell,
    (state === "refused" || state === "unreachable") && st.setup.said ? state + ": " + st.setup.said : state,
    state === "ready" ? "ok" : working ? "warn" : state ? "bad" : "",
  );
  const go = $("setup-go");
  flag(go, "disabled", working);
  primary("setup-go", state !== "ready");

  const su = st.setup;
  const deleted = su.deleted;
  const lost = !su.deleted && su.unanswered;
  const refused = !su.deleted && !su.unanswered && su.said !== "";
  const after = state === "ready" && (deleted || lost || refused);
  hide("setup-after", !after);
  const r2 = provider === "r2";
  hide("setup-after-r2", !(after && deleted && r2));
  hide("setup-after-lost", !(after && lost && r2));
  hide("setup-after-b2", !(after && deleted && !r2));
  hide("setup-after-b2-lost", !(after && lost && !r2));
  text("setup-after-said", after && refused ? "refused: " + su.said : "");
}

function setupPressed(provider) {
  if (!current) return;
  setupFor = provider;
  if (!configured(current.storage)) {
    liveCard = provider;
    setupHold = provider;
    repaint();
    revealSetup();
    return;
  }
  setupHold = null;
  setupPicking = true;
  cardPicked(provider).finally(() => {
    setupPicking = false;
    revealSetup();
  });
}

function revealSetup() {
  const route = $("setup");
  if (route.hidden) return;
  const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  route.scrollIntoView({ block: "start", behavior: still ? "auto" : "smooth" });
  const steps = $("setup-r2").hidden ? $("setup-b2") : $("setup-r2");
  const first = steps.querySelector(".link");
  if (first) first.focus({ preventScroll: true });
}

function paintMove(st, cfg) {
  const m = st.move;
  const p = st.picked;
  const atRest = !p && cfg && (m.stage === "switched" || m.last_move !== "");
  const panel = $("move");
  const sw = $("switch");
  flag(panel, "hidden", !(p || atRest));
  flag(sw, "hidden", !p);
  if (panel.hidden) return;

  // What the stage shows is gathered first and written once at the end, so
  // a paint of the same stage writes nothing: every row's cell empty, no
  // callout, no rail, the step button shown and the switch panel dashed
  // unless the stage says otherwise.
  const rows = ["move-clips", "move-progress", "move-where", "move-old", "move-act"];
  const swRows = ["switch-progress", "switch-links", "switch-act"];
  const cells = new Map();
  const cell = (id, words, kind) => cells.set(id, [words, kind]);
  let railKind = "";
  let railPct = 0;
  let lines = null;
  let solid = false;
  let hint = "";
  let goHidden = false;
  const shown = new Set();

  const switched = atRest || m.stage === "switched";
  text("move-name", atRest ? "Move" : "Copy");
  hide("n3", switched);
  const later = !!p && p.check !== "writable" && !switched;
  panel.classList.toggle("later", later);
  const from = st.live.label;
  const to = p ? p.to : "";
  text("move-from", from);
  text("move-to", to);

  const copyAction = (words, kind) => {
    shown.add("move-act");
    moveActs = "copy";
    text("move-go", "Copy " + count(m.plan_clips, "clip", "clips"));
    primary("move-go", true);
    text("move-act-hint", from + " keeps every file.");
    cell("move-act-state", words, kind);
  };
  const progress = (words, kind) => {
    shown.add("move-progress");
    text(
      "move-progress-fact",
      m.clips_done + " of " + m.clips_total + " clips  ·  " + m.done_size + " of " + m.total_size,
    );
    cell("move-progress-state", words, kind);
  };
  const copied = () => {
    shown.add("move-progress");
    railKind = "done";
    text(
      "move-progress-fact",
      m.clips_total +
        " of " +
        m.clips_total +
        " clips  ·  " +
        m.total_size +
        (m.already_clips > 0 ? "  ·  " + m.already_clips + " already there" : ""),
    );
    cell("move-progress-state", "copied", "");
  };
  const planned = () => {
    shown.add("move-clips");
    text("move-clips-fact", count(m.plan_clips, "clip", "clips") + "  ·  " + m.plan_size);
  };
  const links = (words, state, kind) => {
    shown.add("switch-links");
    solid = true;
    text("switch-links-fact", words);
    cell("switch-links-state", state, kind);
  };
  const playing = () => links("playing from " + from, "ok", "ok");
  const switchAction = () => {
    shown.add("switch-act");
    text("switch-go", "Switch to " + to);
    text("switch-act-hint", "Your link goes dark for about ten seconds.");
  };
  const switchProgress = (words, state) => {
    shown.add("switch-progress");
    solid = true;
    text("switch-progress-fact", words);
    cell("switch-progress-state", state, "warn");
  };
  const callout = (lead, rest) => {
    lines = [lead, rest];
  };

  if (later) {
    // Nothing to show until the picked card's check says it is writable.
  } else if (switched) {
    shown.add("move-old");
    if (m.last_move) hint = "last move " + m.last_move;
    text("move-old-fact", count(m.old_clips, "clip", "clips") + " still at " + m.old_store + " · yours to delete there");
    cell("move-old-state", "switched", "ok");
  } else {
    switch (m.stage) {
      case "ready":
      case "none":
        if (m.plan_clips === 0) {
          shown.add("move-clips");
          text("move-clips-fact", "nothing to copy");
          cell("move-clips-state", "copied", "");
          playing();
          switchAction();
        } else {
          planned();
          shown.add("move-where");
          copyAction("ready", "");
        }
        break;
      case "copying":
        progress(m.pct + " %", "warn");
        railKind = "working";
        railPct = m.pct;
        shown.add("move-where");
        shown.add("move-act");
        moveActs = "stop";
        text("move-go", "Stop");
        primary("move-go", false);
        text("move-act-hint", "Stops after the current file. Nothing is removed.");
        break;
      case "copied":
        copied();
        playing();
        switchAction();
        break;
      case "waiting":
        copied();
        switchProgress("waiting for a quiet box" + (m.said ? "  ·  " + m.said : ""), "waiting");
        playing();
        break;
      case "final":
        copied();
        switchProgress("final copy  ·  " + count(m.new_clips, "new clip", "new clips"), "copying");
        playing();
        break;
      case "dark":
        copied();
        links("restarting on " + to, "dark", "warn");
        break;
      case "incomplete":
        progress("incomplete", "bad");
        shown.add("move-where");
        copyAction("", "");
        callout(
          count(m.failed_clips, "clip", "clips") + " did not arrive" + (m.failed_why ? ": " + m.failed_why : "") + ".",
          "Nothing was switched; links still play from " + from + ". Press Copy again: it copies only what is missing.",
        );
        break;
      case "stopped":
        progress("stopped", "");
        shown.add("move-where");
        copyAction("", "");
        break;
      case "not-now":
        planned();
        shown.add("move-where");
        copyAction("not now", "bad");
        callout("An update is installing.", "Press Copy again when the box is back.");
        break;
      case "unavailable":
        shown.add("move-act");
        moveActs = "";
        goHidden = true;
        text("move-act-hint", "");
        cell("move-act-state", "not available in this server build", "bad");
        break;
      default:
        break;
    }
  }
  for (const id of rows.concat(swRows)) {
    const [words, kind] = cells.get(id + "-state") || ["", ""];
    note(id + "-state", words, kind);
    hide(id, !shown.has(id));
  }
  hide("move-callout", !lines);
  if (lines) {
    text("move-lead", lines[0]);
    text("move-rest", lines[1]);
  }
  rail(railKind, railPct);
  hide("move-go", goHidden);
  sw.classList.toggle("later", !solid);
  text("move-hint", hint);
}

function rail(kind, pct) {
  const el = $("move-rail");
  flag(el, "hidden", !kind);
  writeClass(el, "rail" + (kind ? " " + kind : ""));
  const width = kind === "working" ? Math.max(0, Math.min(100, Number(pct) || 0)) + "%" : "";
  if (el.firstElementChild.style.width !== width) el.firstElementChild.style.width = width;
}

function paintCap(st, cfg) {
  const c = st.cap;
  hide("cap-panel", !cfg);
  fill("cap-gb", c.gb ? String(c.gb) : "");
  tick("cap-hard", c.hard);
  capFull = "";
  capShort = "";
  if (c.saved) {
    note("cap-state", "saved · restarted", "ok");
    return;
  }
  if (c.bytes !== 0 && c.used !== "") {
    capFull = c.used + " of " + c.cap + " · " + c.pct + " %";
    capShort = c.used + " of " + c.cap;
    note("cap-state", capFull, "");
    fitCap();
  } else {
    note("cap-state", c.used, "");
  }
}

// Drops the percentage when the full reading would push Save onto a second
// line; only measured while the panel is on screen.
function fitCap() {
  if (!capFull || $("screen-storage").hidden || $("cap-panel").hidden) return;
  note("cap-state", capFull, "");
  const save = $("cap-save").getBoundingClientRect();
  const field = $("cap-gb").getBoundingClientRect();
  if (save.top > field.top + 4) note("cap-state", capShort, "");
}

// The live store's form as the owner typed it.
function liveForm() {
  const provider = liveProvider(current.storage);
  if (provider === "local") {
    return { provider: "local", endpoint: "", bucket: "", dir: macLong($("folder").value) };
  }
  return {
    provider,
    endpoint: $("endpoint").value,
    bucket: $("bucket").value,
    region: "",
    key_prefix: $("prefix").value,
    force_path_style: provider === "other" && $("path-style").checked,
    access_key: $("access").value,
    secret_key: $("secret").value,
  };
}

function cardForm() {
  const provider = current.storage.picked ? current.storage.picked.provider : "";
  if (provider === "local") return { provider: "local", folder: macLong($("card-folder").value) };
  return {
    provider,
    endpoint: $("card-endpoint").value,
    bucket: $("card-bucket").value,
    force_path_style: provider === "other" && $("card-path-style").checked,
    access_key: $("card-access").value,
    secret_key: $("card-secret").value,
  };
}

function chooseFolder(fieldId, cellId) {
  release(cellId);
  invoke("choose_folder").then(
    (path) => {
      if (typeof path === "string" && path !== "") $(fieldId).value = macShort(path);
    },
    (e) => refuse(cellId, e),
  );
}

function storageHandlers() {
  for (const id of ["access", "secret", "card-access", "card-secret", "setup-token", "setup-key-id", "setup-key"]) {
    watchShape(id, "key");
  }

  $("change").addEventListener("click", () => {
    liveOpen = !liveOpen;
    repaint();
  });
  $("live-steps").addEventListener("click", () => {
    if (current) openPlace("steps:" + liveProvider(current.storage));
  });
  $("card-steps").addEventListener("click", () => {
    if (current && current.storage.picked) openPlace("steps:" + current.storage.picked.provider);
  });
  $("folder-choose").addEventListener("click", () => chooseFolder("folder", "folder-free"));
  $("card-choose").addEventListener("click", () => chooseFolder("card-folder", "card-free"));

  // Saved first; the keys leave their fields only once the save took them,
  // so a refused save can be mended without pasting them again.
  $("check").addEventListener("click", () => {
    if (!current) return;
    const form = liveForm();
    attempt(
      "bucket-state",
      "checking",
      async () => {
        await invoke("save_storage", { form });
        clearSecret("access");
        clearSecret("secret");
        return invoke("check_storage");
      },
      quiet,
      ["folder", "endpoint", "bucket", "prefix", "path-style"],
    ).then((answer) => {
      if (!answer) repaint();  // the refusal replaces the older check's words at once
    });
  });

  $("card-check").addEventListener("click", () => {
    if (!current || !current.storage.picked) return;
    const form = cardForm();
    attempt(
      "card-state",
      "checking",
      async () => {
        const answer = await invoke("check_picked", { form });
        if (form.provider !== "local") {
          clearSecret("card-access");
          clearSecret("card-secret");
        }
        return answer;
      },
      quiet,
      ["card-folder", "card-endpoint", "card-bucket", "card-path-style"],
    ).then((answer) => {
      if (!answer) repaint();  // the refusal replaces the older check's callout at once
    });
  });

  $("setup-go").addEventListener("click", () => {
    if (!current) return;
    const st = current.storage;
    const provider = configured(st) ? (st.picked ? st.picked.provider : "") : liveCard;
    const args =
      provider === "r2"
        ? { provider, token: $("setup-token").value, keyId: "", key: "" }
        : { provider, token: "", keyId: $("setup-key-id").value, key: $("setup-key").value };
    // Pasted values that cannot be right stay in their fields to be
    // mended, and nothing is sent.
    const pasted = (provider === "r2" ? [args.token] : [args.keyId, args.key]).map((v) => v.trim());
    if (provider in SETUP_UNPASTED && pasted.some((v) => v === "")) {
      refusedWhileRunning = false;
      refuse("setup-state", SETUP_UNPASTED[provider], "warn");
      return;
    }
    if (provider in SETUP_MISSHAPEN && pasted.some((v) => /[\s\0]/u.test(v))) {
      refusedWhileRunning = false;
      refuse("setup-state", SETUP_MISSHAPEN[provider]);
      return;
    }
    for (const id of ["setup-token", "setup-key-id", "setup-key"]) clearSecret(id);
    refusedWhileRunning = false;
    attempt("setup-state", "making the bucket", () => invoke("setup_store", args), quiet).then((answer) => {
      if (!answer && current) refusedWhileRunning = SETUP_WORKING.includes(current.storage.setup.state);
    });
  });

  $("move-go").addEventListener("click", () => {
    if (moveActs === "copy") {
      attempt("move-act-state", "", () => invoke("start_move"), quiet).then((answer) => {
        if (answer) typed.clear();
      });
    } else if (moveActs === "stop") {
      attempt("move-act-state", "", () => invoke("stop_move"), quiet);
    }
  });
  $("switch-go").addEventListener("click", () =>
    attempt("switch-act-state", "", () => invoke("switch_store"), quiet),
  );

  // An empty field saves no cap; anything else that is not a number of
  // zero or more is refused here, and nothing is sent or restarted. The
  // field shows whole GB, so a fraction would be saved as one thing and
  // shown as another, and a later save would drop it unseen: refused too.
  $("cap-save").addEventListener("click", () => {
    const field = $("cap-gb");
    const gb = Number(field.value.trim());
    if ((field.validity && field.validity.badInput) || !Number.isFinite(gb) || gb < 0) {
      refuse("cap-state", CAP_REFUSED);
      return;
    }
    if (!Number.isInteger(gb)) {
      refuse("cap-state", CAP_WHOLE);
      return;
    }
    const args = { gb, hard: $("cap-hard").checked };
    attempt("cap-state", "saving", () => invoke("save_cap", args), () => "saved · restarted", ["cap-gb", "cap-hard"]);
  });
}
