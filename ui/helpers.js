"use strict";

// Small helpers every file uses: the bridge's call, a refusal's sentence,
// writes into the markup that leave alone what already holds the value, and a
// control's handler hooked by its id.

// How many characters a state cell holds on its line (its column is 24ch).
const PROSE_AFTER = 24;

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

const on = (id, event, handler) => $(id).addEventListener(event, handler);
