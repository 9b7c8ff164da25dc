"use strict";

// The update window paints what its address fragment says, "s=<phase>&l=<line>"
// (a query string, the line percent-encoded), and nothing else: it calls
// nothing, and the line is set as text, so nothing in a fragment can become
// markup. A new fragment repaints without a reload.
(() => {
  const PHASES = ["installing", "starting", "done", "failed"];
  const card = document.getElementById("card");
  const line = document.getElementById("line");

  function paint() {
    const fields = new URLSearchParams(location.hash.replace(/^#/, ""));
    const phase = fields.get("s") || "";
    if (!PHASES.includes(phase)) {
      card.dataset.phase = "";
      line.textContent = "";
      return;
    }
    card.dataset.phase = phase;
    line.textContent = fields.get("l") || "";
  }

  window.addEventListener("hashchange", paint);
  paint();
})();
