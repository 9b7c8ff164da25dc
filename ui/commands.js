"use strict";

// Commands: a call's working word, its outcome kept in its row's cell until
// the owner acts on it, the controls it sent taking the saved values, and the
// refresh of the whole picture.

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
