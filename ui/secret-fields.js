"use strict";

// The secret fields: emptied once their value is handed to a command, shown
// as held by a placeholder only, and marked as the owner types when the value
// has the shape the application takes.

const DOTS = "••••••••••••";

function clearSecret(id) {
  const input = $(id);
  input.value = "";
  const box = input.closest(".field");
  if (box) box.classList.remove("shaped");
}

function held(id, isHeld, empty) {
  const el = $(id);
  const v = isHeld ? DOTS : empty;
  if (el.placeholder !== v) el.placeholder = v;
}

function watchShape(id, field) {
  const input = $(id);
  const box = input.closest(".field");
  input.addEventListener("input", () => {
    const value = input.value;
    if (value === "") {
      box.classList.remove("shaped");
      return;
    }
    invoke("shaped", { field, value }).then(
      (ok) => {
        if (input.value === value) box.classList.toggle("shaped", ok === true);
      },
      () => {
        if (input.value === value) box.classList.remove("shaped");
      },
    );
  });
}
