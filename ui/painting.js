"use strict";

// Painting a picture: only a newer one than the last painted, each screen's
// painter in turn, and the top bar's chip and problems line shared by all.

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
