"use strict";

// Shows each screen of the settings page in turn, in each palette and window
// size the renderer asks for, scrolled page by page, and has the renderer
// take a picture of the window each time the page has drawn it.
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

  async function pictures(name) {
    window.scrollTo(0, 0);
    const pages = Math.max(1, Math.ceil(document.documentElement.scrollHeight / window.innerHeight));
    for (let page = 1; page <= pages; page++) {
      window.scrollTo(0, (page - 1) * window.innerHeight);
      await frames();
      await T.invoke("render_shot", { name: pages === 1 ? name : `${name}-${page}` });
    }
  }

  async function run() {
    await new Promise((resolve) =>
      document.readyState === "loading" ? document.addEventListener("DOMContentLoaded", resolve) : resolve(),
    );
    await until("the first answer", () => document.getElementById("chip").textContent !== "starting");
    await document.fonts.ready;
    const plan = await T.invoke("render_plan", null);
    for (const scheme of ["light", "dark"]) {
      await T.invoke("render_scheme", { dark: scheme === "dark" });
      await until("the " + scheme + " palette", () => dark() === (scheme === "dark"));
      for (const [width, height] of plan.sizes) {
        await T.invoke("render_size", { width, height });
        await until(`a window ${width} wide`, () => window.innerWidth === width);
        for (const { screen, scene } of plan.screens) {
          await T.invoke("render_scene", { scene });
          await until("the " + scene + " state", () => document.getElementById("move").hidden === (scene !== "copying"));
          document.querySelector(`.tab[data-screen="${screen}"]`).click();
          await pictures(`${screen}${scene === "copying" ? "-move" : ""}-${scheme}-${width}x${height}`);
        }
      }
    }
  }

  run().then(
    () => T.invoke("render_done", {}),
    (error) => T.invoke("render_done", { error: String(error && error.message ? error.message : error) }),
  );
})();
