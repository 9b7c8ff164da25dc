"use strict";

// The settings page's one script. It asks the application what is true (every
// answer is the whole state), paints it into the static markup, and hands back
// what the owner typed or pressed. Two rules hold throughout: a secret goes one
// way (read out of its field, handed to one command, the field emptied; only a
// placeholder ever comes back), and the page never holds an address (anything
// outside the window is opened by the application from a place name).
(() => {
  const api = window.__TOVLANE__;
  const $ = (id) => document.getElementById(id);

  // ---- fixed tables ----

  const PLANE = {
    accepted: ["accepted", "ok"],
    refused: ["refused by Tovlane Pass", "bad"],
    waiting: ["waiting for Tovlane Pass", "warn"],
  };
  const DOTS = "••••••••••••";
  const TOKEN_PREFIX = "tvp_";
  const JUST_ME_GATE = "link your Discord user id first";
  const HEAD = { linked: "ok", "linked · just me": "ok", set: "warn", refused: "bad" };
  const STAGE = { "up to date": "ok", ready: "ok", "Checking…": "warn", applying: "warn", failed: "bad" };
  const SNOWFLAKE = /^[0-9]{17,20}$/;
  // The phrases that name the platform, over the words of the table the
  // shell hands the page (api.words, by platform: "this_computer", "tray",
  // "key_store"; a key written with a capital capitalises its word). A
  // phrase that holds another comes before it, so "{This_computer}" never
  // cuts a sentence.
  const PLATFORM_PHRASES = [
    "The token is kept in {key_store}.",
    "Make it on {this_computer}, before the address is shared.",
    "Your address is dark while {this_computer} sleeps.",
    "x264 — {this_computer}'s processor records",
    "Keep {this_computer} awake",
    "Tovlane starts in {tray}. Untick to open this window at start too.",
    "Open on {this_computer}",
    "on {this_computer} or a NAS.",
    "{This_computer}",
  ];
  const SETUP_WORKING = ["making the bucket", "making a key", "checking"];
  const AUTO_UNSEEN = "made · not shown — make one again";
  const CAP_REFUSED = "that is not a number of GB, 0 or more";
  const CAP_WHOLE = "that is not a whole number of GB";
  // How many characters a state cell holds on its line (its column is 24ch).
  const PROSE_AFTER = 24;
  // What the set-up says of pasted values it will not send.
  const SETUP_UNPASTED = { r2: "paste the token first", b2: "paste the key id and the key first" };
  const SETUP_MISSHAPEN = {
    r2: "that is not a token: one word, as Cloudflare shows it",
    b2: "that is not a key: the key id and the key are one word each, as Backblaze shows them",
  };
  const NEEDS_ACCOUNT = "pick an account first";
  const BUSY = ["copying", "waiting", "final", "dark"];
  const SETTINGS_BOXES = ["updates", "auto-apply", "keep-awake", "open-hidden"];
  const ARMED_MS = 5000;
  const REFRESH_MS = 5000;

  // ---- page state ----

  let current = null;
  // The last answer painted, as the application sent it, and whether the page
  // has changed since in a way a paint of the same answer would undo.
  let paintedText = "";
  let stale = true;
  // The generation of the last picture painted. The application numbers its
  // pictures as it builds them; one built earlier but answered later (a
  // refresh asked before a command and answered after it) shows an older
  // state and is not painted over the newer one.
  let paintedGeneration = 0;
  const painted = new Map();
  // By picker: the value a paint leaves picked when the owner picked nothing.
  const offered = new Map();
  let readingAccounts = false;
  let updateArmed = false;
  let armed = false;
  let macHome = "";
  let updateTimer = 0;
  let quitTimer = 0;
  // An Auto URL's outcome came while another screen showed, and the Discord
  // screen has not shown it yet.
  let autoUnseen = false;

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

  const onMac =
    (api && api.platform === "macos") || String(navigator.platform || "").startsWith("Mac");
  // The Linux shell, like the Mac's, floats the window's buttons over the top
  // bar (on the side the desktop puts them); homes show from "~" there too,
  // and ShareX, a Windows program, is not offered.
  const onLinux = !onMac && !!api && api.platform === "linux";
  // The markup's phrases (the Windows wording) and their twins on this
  // platform, where they differ.
  const PLATFORM_WORDS = platformWords(onMac ? "macos" : onLinux ? "linux" : "windows");
  // Here the shell names the owner's home folder (a home may be anywhere); a
  // Mac learns it from the first path in /Users (macShort).
  if (onLinux && typeof api.home === "string" && /^\/[^/]/.test(api.home)) macHome = api.home.replace(/\/+$/, "");

  // ---- small helpers ----

  const invoke = (cmd, args) => api.invoke(cmd, args);
  const errorText = (e) =>
    typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e);
  // A write that changes nothing is left out: writing the same text, class
  // or flag again still marks the page for layout and a repaint, and a
  // refresh repeats most of what is already there.
  const writeText = (el, value) => {
    const v = value == null ? "" : String(value);
    if (el.textContent !== v) el.textContent = v;
  };
  const writeClass = (el, name) => {
    if (el.className !== name) el.className = name;
  };
  const flag = (el, name, on) => {
    if (el[name] !== !!on) el[name] = !!on;
  };
  const text = (id, value) => {
    const el = $(id);
    if (el) writeText(el, value);
  };
  const hide = (id, hidden) => {
    const el = $(id);
    if (el) flag(el, "hidden", hidden);
  };
  const primary = (id, on) => {
    const el = $(id);
    if (el && el.classList.contains("primary") !== !!on) el.classList.toggle("primary", !!on);
  };
  const count = (n, one, many) => n + " " + (n === 1 ? one : many);

  // Writes a state cell (by id, or the element itself): its words and the
  // kind that colours them ("ok", "warn", "bad" or none). A cell the markup
  // sets in the mono face keeps it.
  function setState(cell, words, kind) {
    const el = typeof cell === "string" ? $(cell) : cell;
    if (!el) return;
    writeText(el, words);
    writeClass(el, "rs" + (el.classList.contains("mono") ? " mono" : "") + (kind ? " " + kind : ""));
    // A refusal or a want longer than the state column reads as a sentence
    // under its control, not as a stack of short lines at the edge.
    const prose = (kind === "bad" || kind === "warn") && el.textContent.length > PROSE_AFTER;
    if (el.hasAttribute("data-prose") !== prose) el.toggleAttribute("data-prose", prose);
  }

  // Each phrase in the markup's wording and in the platform's, where the two
  // differ (none on Windows, or without the shell's table).
  function platformWords(platform) {
    const table = api && api.words;
    const windows = table && table.windows;
    const here = table && table[platform];
    if (!windows || !here || here === windows) return [];
    const say = (phrase, words) =>
      phrase.replace(/\{(\w+)\}/g, (whole, key) => {
        const word = words[key.toLowerCase()];
        if (typeof word !== "string") return whole;
        return key[0] === key[0].toLowerCase() ? word : word.charAt(0).toUpperCase() + word.slice(1);
      });
    return PLATFORM_PHRASES.map((phrase) => [say(phrase, windows), say(phrase, here)]).filter(([a, b]) => a !== b);
  }

  // This platform's twin for a text the script writes itself.
  function mac(s) {
    const pair = PLATFORM_WORDS.find(([phrase]) => phrase === s);
    return pair ? pair[1] : s;
  }

  // A path in the owner's home folder, shown from "~". On a Mac the first
  // path in a user's home folder teaches which one is the owner's.
  function macShort(path) {
    if (!(onMac || onLinux) || typeof path !== "string") return path == null ? "" : path;
    if (onMac && !macHome) {
      const m = /^(\/(?:Users|home)\/[^/]+)(\/.*)?$/.exec(path);
      if (m) macHome = m[1];
    }
    if (!macHome) return path;
    if (path === macHome) return "~";
    return path.startsWith(macHome + "/") ? "~" + path.slice(macHome.length) : path;
  }

  // A typed path sent back in full once the home folder is known.
  function macLong(path) {
    if (!(onMac || onLinux) || !macHome) return path;
    if (path === "~") return macHome;
    if (path.startsWith("~/")) return macHome + path.slice(1);
    return path;
  }

  // ---- the painting rules: a refresh never paints over the owner's typing ----

  function fill(id, value) {
    const el = $(id);
    if (!el) return;
    const v = value == null ? "" : String(value);
    if (document.activeElement === el) {
      stale = true;  // written once the owner leaves it, if still untouched
      return;
    }
    if (painted.has(id) && el.value !== painted.get(id)) return;
    if (v === "" && el.value !== "") {
      painted.set(id, "");
      return;
    }
    if (el.value !== v) el.value = v;
    painted.set(id, v);
  }

  function tick(id, value) {
    const el = $(id);
    if (!el) return;
    if (painted.has(id) && el.checked !== painted.get(id)) return;
    if (el.checked !== !!value) el.checked = !!value;
    painted.set(id, !!value);
  }

  function chosenRadio(groupId) {
    const on = $(groupId).querySelector("input[type=radio]:checked");
    return on ? on.value : "";
  }

  function pick(groupId, value) {
    const key = "radio:" + groupId;
    if (painted.has(key) && chosenRadio(groupId) !== painted.get(key)) return;
    const target = Array.from($(groupId).querySelectorAll("input[type=radio]")).find((r) => r.value === value);
    if (!target) return;
    target.checked = true;
    painted.set(key, value);
  }

  // Rebuilds a picker's options, keeping the owner's pick while it is listed.
  // `none` leaves nothing picked when there is nothing to keep.
  function options(select, values, chosen, labelOf, none) {
    offered.set(select.id, values.includes(chosen) ? chosen : none ? "" : values.length ? values[0] : "");
    const keep = select.value || chosen || "";
    const same =
      select.options.length === values.length &&
      values.every((v, i) => select.options[i].value === v && select.options[i].textContent === (labelOf ? labelOf(v) : v));
    if (same) {
      if (values.includes(keep)) {
        if (select.value !== keep) select.value = keep;
      } else if (none) {
        if (select.selectedIndex !== -1) select.selectedIndex = -1;
      } else if (select.selectedIndex !== (values.length ? 0 : -1)) {
        select.selectedIndex = values.length ? 0 : -1;  // as a fresh list would stand
      }
      return;
    }
    select.replaceChildren(
      ...values.map((v) => {
        const o = document.createElement("option");
        o.value = v;
        o.textContent = labelOf ? labelOf(v) : v;
        return o;
      }),
    );
    if (values.includes(keep)) select.value = keep;
    else if (none) select.selectedIndex = -1;  // one no longer listed is not shown as another
  }

  // ---- secret fields ----

  function clearSecret(id) {
    const input = $(id);
    input.value = "";
    const box = input.closest(".field");
    if (box) box.classList.remove("shaped");
  }

  function held(id, isHeld, empty) {
    const el = $(id);
    const v = isHeld ? DOTS : empty;
    if (el.placeholder !== v) el.placeholder = v;
  }

  function watchShape(id, field) {
    const input = $(id);
    const box = input.closest(".field");
    input.addEventListener("input", () => {
      const value = input.value;
      if (value === "") {
        box.classList.remove("shaped");
        return;
      }
      invoke("shaped", { field, value }).then(
        (ok) => {
          if (input.value === value) box.classList.toggle("shaped", ok === true);
        },
        () => {
          if (input.value === value) box.classList.remove("shaped");
        },
      );
    });
  }

  // ---- commands ----

  // The cells whose action is on its way, and how many times over.
  const acting = new Map();
  // The cells showing a refusal the owner has not acted on yet.
  const refusals = new Set();
  const cellOf = (cell) => (typeof cell === "string" ? $(cell) : cell);

  // A paint's word for a state cell. A cell whose call is on its way keeps
  // its working word, and one showing a refusal keeps the sentence, until
  // the row is used again or the call answers: a refresh painted meanwhile
  // would take the outcome out of view before the owner saw it.
  function note(cell, words, kind) {
    const el = cellOf(cell);
    if (!el || acting.has(el) || refusals.has(el)) return;
    setState(el, words, kind);
  }

  // The outcomes the owner may not have seen yet (a cell, or the problems
  // line, and the words written there): those written while the window is
  // hidden, or before a frame showing them was painted. The page is kept for
  // them until the window shows again; one painted in a shown window has been
  // put before the owner and holds nothing (animation frames run only while
  // the page shows, the second one after the first has been painted).
  const outcomes = new Map();
  function unseen(el, words) {
    outcomes.set(el, words);
    if (document.visibilityState !== "visible") return;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (document.visibilityState === "visible" && outcomes.get(el) === words) outcomes.delete(el);
      }),
    );
  }

  // An outcome's words in a cell.
  function say(cell, words, kind) {
    const el = cellOf(cell);
    if (!el) return;
    setState(el, words, kind);
    unseen(el, el.textContent);
  }

  // A refusal's sentence, kept in its cell (a want of the owner's, such as a
  // pick still to make, is kept the same way).
  function refuse(cell, e, kind = "bad") {
    const el = cellOf(cell);
    if (!el) return;
    say(el, errorText(e), kind);
    refusals.add(el);
    stale = true;  // what the owner pressed may no longer match the state
  }

  // The row is used again: its cell is the paint's once more.
  function release(cell) {
    if (refusals.delete(cellOf(cell))) stale = true;
  }

  // A call on its way for a cell; the returned function ends it.
  function working(cell) {
    const el = cellOf(cell);
    if (!el) return () => {};
    refusals.delete(el);
    acting.set(el, (acting.get(el) || 0) + 1);
    return () => {
      if (acting.get(el) > 1) acting.set(el, acting.get(el) - 1);
      else acting.delete(el);
      stale = true;
    };
  }

  // "none read yet" for a list nobody has read, unless a read is on its way
  // (the read says how it went).
  function notReadYet(cell) {
    note(cell, "none read yet", "");
  }

  // What a control holds now, by its painted key.
  function holding(key) {
    if (key.startsWith("radio:")) return chosenRadio(key.slice(6));
    const el = $(key);
    return el.type === "checkbox" ? el.checked : el.value;
  }

  // What the controls a command sends hold as it leaves, by painted key.
  function sending(keys) {
    return new Map((keys || []).map((key) => [key, holding(key)]));
  }

  // After a successful command the controls whose values it sent take the
  // saved values, but only while they still hold what was sent: that is
  // recorded as what the page last wrote into them, so a value the owner
  // typed or ticked since (while the call was on its way, or after an answer
  // overtaken by a newer picture) is left alone. Every other control keeps
  // what the owner typed or ticked, so an unrelated command never undoes
  // unsaved work.
  function saved(sent) {
    for (const [key, value] of sent) painted.set(key, value);
  }

  // Writes the working word, runs the call; on success records what the
  // controls the call sent (`sent`, their painted keys) held when it left,
  // paints the answer and, unless the paint wrote a word of its own into the
  // cell, says the success word. A failure's sentence goes into the cell.
  async function attempt(cell, word, call, said, sent) {
    const el = cellOf(cell);
    const sentValues = sending(sent);
    const done = working(el);
    setState(el, word, "warn");
    let answer;
    try {
      answer = await call();
    } catch (e) {
      done();
      refuse(el, e);
      return null;
    }
    done();
    release(el);
    saved(sentValues);
    paint(answer);
    if (el && el.textContent === word) {
      const success = said ? said(answer) : "done";
      if (success !== false) say(el, success || "done", "ok");
    }
    return answer;
  }

  const quiet = () => false;

  function openPlace(place) {
    invoke("open", { place }).catch((e) => {
      const line = $("problems");
      line.textContent = errorText(e);
      line.hidden = false;
      unseen(line, line.textContent);
    });
  }

  // An answer the same as the one painted last paints nothing new, so it is
  // not painted again: the page stays still while nothing happens. While
  // nothing changes the bridge hands back the very picture painted last.
  function refresh() {
    invoke("ui_state").then((s) => {
      if (!stale && current && s && (s === current || pictureText(s) === paintedText)) return;
      paint(s);
    }, () => {});
  }

  // ---- painting ----

  // A picture's number, or null for one that carries none.
  const generationOf = (s) => (Number.isSafeInteger(s.generation) ? s.generation : null);

  // A picture as text without its number: two pictures alike carry different
  // numbers when another was numbered between them.
  function pictureText(s) {
    const { generation: _, ...rest } = s;
    return JSON.stringify(rest);
  }

  function paint(s) {
    if (!s || typeof s !== "object") return;
    const generation = generationOf(s);
    if (generation !== null) {
      if (generation < paintedGeneration) return;
      paintedGeneration = generation;
    }
    const cameUp = !!s.route.instance && !(current && current.route.instance);
    current = s;
    paintedText = pictureText(s);
    stale = false;
    if (cameUp) setTimeout(() => readAccounts(false), 0);
    paintChip(s);
    paintProblems(s);
    paintToken(s);
    paintStorage(s);
    paintAccount(s);
    paintDiscord(s);
    paintSettings(s);
    paintCapture(s);
  }

  const repaint = () => {
    if (current) paint(current);
  };

  function paintChip(s) {
    const chip = $("chip");
    writeText(chip, s.route.line);
    writeClass(chip, "chip mono" + (s.route.shown ? "" : " " + (s.tray.moving ? "moving" : s.tray.state)));
  }

  function paintProblems(s) {
    const line = $("problems");
    writeText(line, s.problems.join("\n"));
    flag(line, "hidden", s.problems.length === 0);
  }

  function paintToken(s) {
    const t = s.token;
    const plane = t.set ? PLANE[t.attach] : undefined;
    if (plane) note("token-state", plane[0], plane[1]);
    else if (t.set) note("token-state", "set · " + t.length + " characters", "ok");
    else note("token-state", "not set", "warn");
    held("token", t.set, TOKEN_PREFIX + "…");
    text("address", s.host);
  }

  // Whether a live store is set.
  function configured(st) {
    return st.provider === "local" ? st.live.bucket !== "" : st.bucket !== "" && st.keys_set;
  }
  const cardOf = (st, id) => st.providers.find((p) => p.id === id);
  const labelOf = (st, id) => (cardOf(st, id) || {}).label || "";
  const stepsOf = (st, id) => (cardOf(st, id) || {}).steps || "";
  const liveProvider = (st) => (configured(st) ? st.live.provider : liveCard);

  function paintAccount(s) {
    const up = !!s.route.instance;
    const exists = !!s.route.account;
    const d = s.discord;
    const register = $("register");
    flag(register, "disabled", !(up && !exists));
    primary("register", !exists);
    hide("first-name-row", exists);
    hide("first-password-row", exists);
    hide("add-panel", !exists);
    primary("add", exists);
    hide("web-settings-row", !s.name);

    pick("registration", s.storage.registration);
    note("registration-state", s.storage.registration, "");
    fill("registration-role", s.storage.registration_role);
    hide("registration-role-row", chosenRadio("registration") !== "role");

    fill("owner-discord", d.owner_id);
    const said = d.owner_said || (d.owner_id ? "linked" : "");
    note("owner-discord-state", said, d.owner_refused ? "bad" : said === "linked" ? "ok" : "");
    flag($("owner-link"), "disabled", !(up && exists));
    flag($("owner-unlink"), "disabled", !(up && d.owner_id));

    if (exists) note("account-made", "made", "ok");
    else if (up) note("account-made", "not made", "warn");
    else note("account-made", "waiting for the instance", "warn");
  }

  function paintDiscord(s) {
    const d = s.discord;
    fill("guild", d.guild_id);
    const list = d.accounts.length ? d.accounts : d.account ? [d.account] : [];
    options($("account"), list, d.account);
    if (!d.accounts.length) notReadYet("account-state");
    else if ($("account-state").textContent === "none read yet") note("account-state", "", "");
    if (d.available) note("guild-state", "", "");
    else note("guild-state", "no bot in this build", "warn");
    tick("just-me", d.just_me);
    tick("upload-form", d.upload_form);
    tick("enrich-upload", d.enrich_upload);
    flag($("upload-form"), "disabled", !d.available);
    flag($("enrich-upload"), "disabled", !d.available);
    paintDiscordHead();
    paintJustMe();
  }

  function paintDiscordHead() {
    if (!current) return;
    const d = current.discord;
    let word = d.state;
    const typedId = $("guild").value.trim();
    if (typedId !== "" && typedId !== d.guild_id.trim() && word !== "refused") word = "set";
    note("discord-state", word, HEAD[word] || "");
  }

  function paintJustMe() {
    if (!current) return;
    const d = current.discord;
    const box = $("just-me");
    const gate = box.checked && !d.linked_accounts.includes($("account").value.trim());
    flag($("bind"), "disabled", !d.available || gate);
    flag(box, "disabled", !d.available);
    if (gate) note("just-me-state", JUST_ME_GATE, "warn");
    else note("just-me-state", "", "");
    hide("just-me-hint", !(d.bound && d.just_me));
  }

  function paintSettings(s) {
    const st = s.settings;
    tick("updates", st.updates_enabled);
    tick("auto-apply", st.apply_automatically);
    tick("keep-awake", st.keep_awake);
    note("keep-awake-state", st.keep_awake_said, st.keep_awake_said ? "bad" : "");
    tick("open-hidden", st.open_hidden);
    flag($("auto-apply"), "disabled", !$("updates").checked);
    text("gpu", st.gpu);
    text("drop-folder", macShort(st.drop_folder));
    text("log-folder", macShort(st.log_folder));
    tick("drop-watch", st.drop_watch);
    if (!st.drop_watch) note("drop-watch-state", "", "");
    else if (!st.drop_owner) note("drop-watch-state", "needs an account first", "warn");
    else note("drop-watch-state", s.host ? "clips go to " + s.host : "on", "ok");
    flag($("restore"), "disabled", !configured(s.storage));
    text("versions", "Tovlane " + st.app_version + " · server " + st.tovlane_version);
    note("host-state", s.host || "no address yet", "");
    note("run-state", s.running ? "running" : "stopped", s.running ? "ok" : "");
    flag($("start"), "disabled", !!s.running);
    flag($("stop"), "disabled", !s.running);
    paintUpdate(s);
  }

  function paintUpdate(s) {
    const u = s.update;
    flag($("check-update"), "disabled", !(u.available && s.settings.updates_enabled && u.stage !== "applying"));
    hide("apply-update", !u.installable);
    text("update-said", u.available ? u.said : "this build carries no update key");
    if (u.available) note("update-state", u.stage, STAGE[u.stage] || "");
    else note("update-state", "off", "");
  }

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

  // ---- the storage screen ----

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

  // ---- screens ----

  function shownScreen(name) {
    const el = $("screen-" + name);
    return !!el && !el.hidden;
  }

  function show(name) {
    for (const tab of document.querySelectorAll(".tab")) {
      if (tab.dataset.screen === name) tab.setAttribute("aria-current", "true");
      else tab.removeAttribute("aria-current");
    }
    for (const screen of document.querySelectorAll(".screen")) screen.hidden = screen.id !== "screen-" + name;
    if (name === "account") readAccounts(true);
    if (name === "storage") {
      fitCap();
    } else if (setupHold !== null) {
      setupHold = null;
      repaint();
    }
    if (name !== "discord") dropAutoUrl();
    else autoUnseen = false;
  }

  function dropAutoUrl() {
    const field = $("auto-url");
    field.value = "";
    field.hidden = true;
    hide("auto-copy", true);
    hide("auto-hint", true);
    if (autoUnseen) return;
    release("auto-state");
    setState("auto-state", "", "");
  }

  // Reads the server's accounts so one made in a browser lands without a button.
  function readAccounts(shown) {
    if (readingAccounts || !current || !shownScreen("account") || !current.route.instance) return;
    if (current.route.account && !shown) return;
    readingAccounts = true;
    invoke("list_accounts")
      .then(
        (s) => {
          release("account-made");
          paint(s);
        },
        (e) => refuse("account-made", e),
      )
      .finally(() => {
        readingAccounts = false;
      });
  }

  // ---- the other screens' handlers ----

  function makeAccount(nameId, passwordId, cell, working, said) {
    const name = $(nameId).value;
    const password = $(passwordId).value;
    $(passwordId).value = "";
    // Only what was sent is emptied: a name or password typed while the call
    // was on its way is the owner's next account, not this one.
    attempt(cell, working, () => invoke("add_account", { name, password }), said).then((answer) => {
      if (answer && $(nameId).value === name) $(nameId).value = "";
    });
  }

  function saveRegistration(mode, role) {
    attempt("registration-state", "", () => invoke("save_registration", { mode, role }), quiet, [
      "radio:registration",
      "registration-role",
    ]);
  }

  function registrationChosen() {
    const mode = chosenRadio("registration");
    hide("registration-role-row", mode !== "role");
    const role = $("registration-role").value.trim();
    if (mode === "role" && !SNOWFLAKE.test(role)) {
      say("registration-role-state", "needs a role id", "warn");
      $("registration-role").focus();
      return;
    }
    setState("registration-role-state", "", "");
    saveRegistration(mode, mode === "role" ? role : "");
  }

  function saveSettings() {
    $("auto-apply").disabled = !$("updates").checked;
    const sent = sending(SETTINGS_BOXES);
    invoke("save_settings", {
      updatesEnabled: $("updates").checked,
      applyAutomatically: $("auto-apply").checked,
      keepAwake: $("keep-awake").checked,
      openHidden: $("open-hidden").checked,
    }).then(
      (s) => {
        saved(sent);
        paint(s);
      },
      () => {},
    );
  }

  function saveDiscordSwitches(cell) {
    attempt(
      cell,
      "",
      () =>
        invoke("save_discord_switches", {
          uploadForm: $("upload-form").checked,
          enrichUpload: $("enrich-upload").checked,
        }),
      undefined,
      ["upload-form", "enrich-upload"],
    );
  }

  function quitPressed() {
    if (armed) {
      armed = false;
      clearTimeout(quitTimer);
      setState("quit-state", "stopping", "warn");
      invoke("quit").catch(() => {});
      return;
    }
    armed = true;
    setState("quit-state", "click again to confirm", "bad");
    quitTimer = setTimeout(() => {
      armed = false;
      setState("quit-state", "your address goes offline", "");
    }, ARMED_MS);
  }

  function installPressed() {
    const button = $("apply-update");
    if (updateArmed) {
      updateArmed = false;
      clearTimeout(updateTimer);
      button.textContent = "Install now";
      attempt("update-state", "installing", () => invoke("apply_update"));
      return;
    }
    updateArmed = true;
    button.textContent = "Install now — your server stops for a minute";
    updateTimer = setTimeout(() => {
      updateArmed = false;
      button.textContent = "Install now";
    }, ARMED_MS);
  }

  function checkUpdate() {
    const done = working("update-state");
    setState("update-state", "Checking…", "warn");
    invoke("check_update").then(
      (s) => {
        done();
        paint(s);
      },
      (e) => {
        done();
        refuse("update-state", e);
      },
    );
  }

  // The URL is shown once, and only on the Discord screen: one that answers
  // while another screen shows is not shown (leaving the screen took the
  // field away); the cell says it was made and can be made again. An outcome
  // that answers while another screen shows stays in the cell until the
  // Discord screen has shown it.
  function makeAutoUrl() {
    const done = working("auto-state");
    setState("auto-state", "making", "warn");
    invoke("make_auto_url").then(
      (url) => {
        done();
        autoUnseen = !shownScreen("discord");
        if (autoUnseen) {
          say("auto-state", AUTO_UNSEEN, "warn");
          return;
        }
        const field = $("auto-url");
        field.value = typeof url === "string" ? url : "";
        field.hidden = false;
        hide("auto-copy", false);
        hide("auto-hint", false);
        say("auto-state", "made", "ok");
      },
      (e) => {
        done();
        autoUnseen = !shownScreen("discord");
        refuse("auto-state", e);
      },
    );
  }

  function copyAutoUrl() {
    const field = $("auto-url");
    const copied = () => say("auto-state", "copied", "ok");
    // Where the clipboard refuses, or the page has none (it is not served as
    // a secure context), the address is selected, and copied the older way
    // when the engine lets it.
    const selectIt = () => {
      field.focus();
      field.select();
      if (typeof document.execCommand === "function" && document.execCommand("copy")) copied();
    };
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      selectIt();
      return;
    }
    navigator.clipboard.writeText(field.value).then(copied, selectIt);
  }

  const on = (id, event, handler) => $(id).addEventListener(event, handler);

  function attachHandlers() {
    for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => show(tab.dataset.screen));
    for (const button of document.querySelectorAll("[data-open]")) {
      button.addEventListener("click", () => openPlace(button.dataset.open));
    }

    // Pass.
    watchShape("token", "token");
    on("save-token", "click", () => {
      const token = $("token").value;
      clearSecret("token");
      attempt("token-said", "saving", () => invoke("save_token", { token }));
    });

    // Storage.
    for (const id of ["access", "secret", "card-access", "card-secret", "setup-token", "setup-key-id", "setup-key"]) {
      watchShape(id, "key");
    }
    storageHandlers();

    // Account.
    on("register", "click", () => {
      release("account-made");
      makeAccount("first-name", "first-password", "first-state", "making", quiet);
    });
    on("add", "click", () => makeAccount("new-name", "new-password", "add-state", "adding", () => "made"));
    for (const radio of document.querySelectorAll("input[name=registration]")) {
      radio.addEventListener("change", registrationChosen);
    }
    on("registration-role", "change", () => {
      if (chosenRadio("registration") !== "role") return;
      const role = $("registration-role").value.trim();
      // A valid id answers "needs a role id"; the application checks the rest.
      if (SNOWFLAKE.test(role)) setState("registration-role-state", "", "");
      saveRegistration("role", role);
    });
    on("owner-link", "click", () =>
      attempt(
        "owner-discord-state",
        "linking",
        () => invoke("link_discord_user", { id: $("owner-discord").value.trim() }),
        quiet,
        ["owner-discord"],
      ),
    );
    on("owner-unlink", "click", () =>
      attempt("owner-discord-state", "unlinking", () => invoke("unlink_discord_user"), quiet, ["owner-discord"]),
    );

    // Discord.
    on("guild", "input", paintDiscordHead);
    on("account", "change", paintJustMe);
    on("just-me", "change", paintJustMe);
    on("refresh-accounts", "click", () => attempt("account-state", "reading", () => invoke("list_accounts")));
    on("bind", "click", () =>
      attempt(
        "bind-state",
        "connecting",
        () =>
          invoke("bind_discord", {
            guild: $("guild").value,
            account: $("account").value,
            justMe: $("just-me").checked,
          }),
        (s) => s.discord.bound || "",
        ["guild", "just-me"],
      ),
    );
    on("upload-form", "change", () => saveDiscordSwitches("upload-form-state"));
    on("enrich-upload", "change", () => saveDiscordSwitches("enrich-upload-state"));
    on("auto-make", "click", makeAutoUrl);
    on("auto-copy", "click", copyAutoUrl);

    // Settings.
    for (const id of SETTINGS_BOXES) on(id, "change", saveSettings);
    on("drop-watch", "change", () =>
      attempt(
        "drop-watch-state",
        "saving",
        () => invoke("set_drop_watch", { on: $("drop-watch").checked }),
        quiet,
        ["drop-watch"],
      ),
    );
    on("check-update", "click", checkUpdate);
    on("apply-update", "click", installPressed);
    on("start", "click", () => attempt("run-state", "starting", () => invoke("start")));
    on("stop", "click", () => attempt("run-state", "stopping", () => invoke("stop")));
    on("restore", "click", () =>
      attempt("restore-state", "restoring", () => invoke("restore_from_store"), () => "restored"),
    );
    on("quit", "click", quitPressed);

    // Capture.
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

    window.addEventListener("focus", () => readAccounts(false));
  }

  // ---- the macOS and Linux branches ----

  function macWords() {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const pair = PLATFORM_WORDS.find(([phrase]) => node.nodeValue.includes(phrase));
      if (pair) node.nodeValue = node.nodeValue.replace(pair[0], pair[1]);
    }
  }

  // On Linux the bar is the title bar too, but the Mac's look stays on a Mac:
  // the bar leaves room wherever the desktop puts the window's buttons.
  function macChrome() {
    document.body.classList.add(onMac ? "mac" : "linux");
    document.querySelector("header.top").setAttribute("data-tovlane-drag-region", "deep");
  }

  function macShareX() {
    $("sharex").disabled = true;
    $("sharex-row").classList.add("off");
    setState("sharex-state", "Windows only", "");
  }

  // ---- what the page holds for the owner ----

  // Whether the owner would lose anything were the page made afresh: a
  // control that no longer holds what the page last wrote into it, typed
  // values of the picked card, a flow or confirmation waiting on the owner,
  // the Auto URL shown, a call on its way, an outcome not yet acted on, or
  // one written since the window was last shown.
  function holds() {
    if (armed || updateArmed || liveOpen || setupFor !== null || setupHold !== null || setupPicking) return true;
    if (!$("auto-url").hidden || acting.size > 0) return true;
    if (Array.from(refusals).some((el) => el.isConnected)) return true;
    for (const [el, words] of outcomes) if (el.isConnected && el.textContent === words) return true;
    for (const t of typed.values()) if (t.endpoint || t.bucket || t.pathStyle) return true;
    if (current && !configured(current.storage) && liveCard !== current.storage.provider) return true;
    for (const [key, value] of painted) {
      if (key.startsWith("radio:") && chosenRadio(key.slice(6)) !== value) return true;
    }
    for (const el of document.querySelectorAll("input, select, textarea")) {
      if (el.type === "radio" || el.readOnly || !el.id) continue;
      if (el.tagName === "SELECT") {
        if (el.value !== (offered.has(el.id) ? offered.get(el.id) : el.value)) return true;
      } else if (el.type === "checkbox") {
        if (el.checked !== (painted.has(el.id) ? painted.get(el.id) : el.defaultChecked)) return true;
      } else if (el.value !== (painted.has(el.id) ? painted.get(el.id) : el.defaultValue)) {
        return true;
      }
    }
    return false;
  }

  function shownName() {
    const screen = document.querySelector(".screen:not([hidden])");
    return screen ? screen.id.replace(/^screen-/, "") : "";
  }

  // ---- start ----

  if (!api) {
    const line = $("problems");
    line.textContent = "This page only works inside Tovlane.";
    line.hidden = false;
    return;
  }
  attachHandlers();
  api.listen("tovlane://changed", refresh).catch(() => {});
  api
    .listen("tovlane://show", (e) => {
      const name = e && e.payload;
      if (typeof name !== "string") return;
      const el = $("screen-" + name);
      if (el && el.classList.contains("screen")) show(name);
    })
    .catch(() => {});
  // Before the shell lets the hidden window's page go, it asks what would be lost.
  api
    .listen("tovlane://release", () => ({ holds: holds(), screen: shownName(), painted: current !== null }))
    .catch(() => {});
  // Shown again, the window has put every outcome before the owner.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") outcomes.clear();
  });
  setInterval(refresh, REFRESH_MS);
  // The cap reading's fit depends on the faces and the window's width.
  if (document.fonts) document.fonts.ready.then(fitCap, () => {});
  window.addEventListener("resize", fitCap);
  macWords();
  if (onMac || onLinux) {
    macChrome();
    macShareX();
  }
  refresh();
})();
