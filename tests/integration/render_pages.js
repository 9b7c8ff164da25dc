"use strict";

// Shows the screen (or the close-ups, or the refusal) the renderer asks for,
// in the palette and window size it names, scrolled page by page, and has the
// renderer take a picture of the window each time the page has drawn it; then
// reloads for the next step.
(() => {
  const T = window.__TOVLANE__;
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function until(what, test, ms = 15000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return;
      await sleep(20);
    }
    throw new Error("timed out waiting for " + what);
  }
  const dark = () => matchMedia("(prefers-color-scheme: dark)").matches;

  // A page's worth of scrolling: what shows below a top bar that stays put.
  const pageStep = () => {
    const bar = document.querySelector("header.top");
    const fixed = getComputedStyle(bar).position === "sticky" ? bar.offsetHeight : 0;
    return window.innerHeight - fixed;
  };

  async function pictures(name) {
    window.scrollTo(0, 0);
    const step = pageStep();
    const pages = Math.max(1, Math.ceil((document.documentElement.scrollHeight - window.innerHeight) / step) + 1);
    for (let page = 1; page <= pages; page++) {
      window.scrollTo(0, (page - 1) * step);
      await frames();
      await T.invoke("render_shot", { name: pages === 1 ? name : `${name}-${page}` });
    }
  }

  // The cap field holding four digits, and keyboard focus rings on a tab
  // and on a segment of a choice.
  async function closeUps(suffix) {
    await T.invoke("render_focus", null);
    await T.invoke("render_scene", { scene: "running" });
    document.querySelector('.tab[data-screen="storage"]').click();
    const cap = document.getElementById("cap-gb");
    cap.value = "1000";
    cap.scrollIntoView({ block: "center" });
    cap.focus();
    await frames();
    await T.invoke("render_shot", { name: `cap-${suffix}` });
    cap.blur();
    window.scrollTo(0, 0);
    document.querySelector('.tab[data-screen="token"]').focus({ focusVisible: true });
    await frames();
    await T.invoke("render_shot", { name: `focus-tab-${suffix}` });
    document.querySelector('.tab[data-screen="account"]').click();
    const seg = document.querySelector("#screen-account .seg input");
    if (seg) {
      seg.closest("label").scrollIntoView({ block: "center" });
      seg.focus({ focusVisible: true });
      await frames();
      await T.invoke("render_shot", { name: `focus-seg-${suffix}` });
    }
  }

  // A refusal as the owner sees it two refreshes after the call: the
  // renderer refuses "Link", and the sentence must still be in its cell.
  async function refusal(name) {
    await T.invoke("render_scene", { scene: "running" });
    document.querySelector('.tab[data-screen="account"]').click();
    const cell = document.getElementById("owner-discord-state");
    document.getElementById("owner-link").click();
    await until("the refusal", () => cell.classList.contains("bad"));
    const sentence = cell.textContent;
    for (let i = 0; i < 2; i++) {
      const reads = await T.invoke("render_reads", null);
      await T.invoke("render_scene", { scene: "running" });
      await waitReads(reads + 1);
    }
    if (cell.textContent !== sentence) throw new Error("the refusal left its cell: " + cell.textContent);
    await pictures(name);
  }

  async function waitReads(n) {
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      if ((await T.invoke("render_reads", null)) >= n) {
        await frames();
        return;
      }
      await sleep(20);
    }
    throw new Error("the page did not read the state again");
  }

  // One step a page: the page is made afresh for each (the renderer hands out
  // the steps in turn and the page reloads after each), so a picture shows its
  // own scene only, never what an earlier one typed or was refused.
  async function run() {
    await new Promise((resolve) =>
      document.readyState === "loading" ? document.addEventListener("DOMContentLoaded", resolve) : resolve(),
    );
    await until("the first answer", () => document.getElementById("chip").textContent !== "starting");
    await document.fonts.ready;
    const step = await T.invoke("render_next", null);
    if (!step) return false;
    const { scheme, width, height, kind, screen, scene } = step;
    await T.invoke("render_scheme", { dark: scheme === "dark" });
    await until("the " + scheme + " palette", () => dark() === (scheme === "dark"));
    await T.invoke("render_size", { width, height });
    await until(`a window ${width} wide`, () => window.innerWidth === width);
    const suffix = `${scheme}-${width}x${height}`;
    if (kind === "screen") {
      await T.invoke("render_scene", { scene });
      await until("the " + scene + " state", () => document.getElementById("move").hidden === (scene !== "copying"));
      document.querySelector(`.tab[data-screen="${screen}"]`).click();
      await pictures(`${screen}${scene === "copying" ? "-move" : ""}-${suffix}`);
    } else if (kind === "buttons") {
      // The storage screen with the window's buttons at one side, once the
      // shell has told the page where they are.
      const edge = step.side === "left" ? "start" : "end";
      const room = () => getComputedStyle(document.documentElement).getPropertyValue(`--tovlane-window-buttons-${edge}`);
      await T.invoke("render_layout", { side: step.side });
      await until(`the buttons at the ${step.side}`, () => parseFloat(room()) > 0);
      document.querySelector('.tab[data-screen="storage"]').click();
      await frames();
      await T.invoke("render_shot", { name: `buttons-${step.side}-${suffix}` });
      await T.invoke("render_layout", { side: "" });
    } else if (kind === "close-ups") {
      await closeUps(suffix);
    } else {
      await refusal(`account-refused-${suffix}`);
    }
    return true;
  }

  run().then(
    (more) => (more ? location.reload() : T.invoke("render_done", {})),
    (error) => T.invoke("render_done", { error: String(error && error.message ? error.message : error) }),
  );
})();
