"use strict";

// Start: the controls wired, the application's events heard, the first
// picture asked for, and the platform's words and chrome put in place.

const REFRESH_MS = 5000;

// Wires every control: the tabs and the places opened by name, then each
// screen's own.
function attachHandlers() {
  for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => show(tab.dataset.screen));
  for (const button of document.querySelectorAll("[data-open]")) {
    button.addEventListener("click", () => openPlace(button.dataset.open));
  }

  passHandlers();
  storageHandlers();
  accountHandlers();
  discordHandlers();
  settingsHandlers();
  captureHandlers();

  window.addEventListener("focus", () => readAccounts(false));
}

(() => {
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
  api.listen("tovlane://release", releaseAnswer).catch(() => {});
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
