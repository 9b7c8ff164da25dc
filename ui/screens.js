"use strict";

// Moving between screens: which one shows, and what each asks for as it
// shows.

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
