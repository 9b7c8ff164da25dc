"use strict";

// Paints what the window's address fragment says: "s=<phase>&l=<line>", the
// line percent-encoded. Calls nothing; a new fragment repaints.
(() => {
  const phase = document.getElementById("phase");
  const line = document.getElementById("line");

  function decode(text) {
    try {
      return decodeURIComponent(text);
    } catch (error) {
      return text;
    }
  }

  function paint() {
    const fields = new Map();
    for (const part of location.hash.replace(/^#/, "").split("&")) {
      const eq = part.indexOf("=");
      if (eq > 0) fields.set(part.slice(0, eq), decode(part.slice(eq + 1)));
    }
    const word = fields.get("s") || "";
    phase.textContent = word;
    phase.className = "phase" + (word === "failed" ? " bad" : word === "done" ? " ok" : "");
    line.textContent = fields.get("l") || "Updating Tovlane";
  }

  window.addEventListener("hashchange", paint);
  paint();
})();
