"use strict";

// The release answer: before the shell lets the hidden window's page go, it
// asks whether the owner would lose anything were the page made afresh.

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

// Before the shell lets the hidden window's page go, it asks what would be lost.
function releaseAnswer() {
  return { holds: holds(), screen: shownName(), painted: current !== null };
}
