"use strict";

// The painting rules: a refresh never paints over the owner's typing. What the
// page last wrote into each control is recorded, and a control that holds
// anything else is the owner's until a command saves it.

const painted = new Map();
// By picker: the value a paint leaves picked when the owner picked nothing.
const offered = new Map();

function fill(id, value) {
  const el = $(id);
  if (!el) return;
  const v = value == null ? "" : String(value);
  if (document.activeElement === el) {
    stale = true;  // written once the owner leaves it, if still untouched
    return;
  }
  if (painted.has(id) && el.value !== painted.get(id)) return;
  if (v === "" && el.value !== "") {
    painted.set(id, "");
    return;
  }
  if (el.value !== v) el.value = v;
  painted.set(id, v);
}

function tick(id, value) {
  const el = $(id);
  if (!el) return;
  if (painted.has(id) && el.checked !== painted.get(id)) return;
  if (el.checked !== !!value) el.checked = !!value;
  painted.set(id, !!value);
}

function chosenRadio(groupId) {
  const on = $(groupId).querySelector("input[type=radio]:checked");
  return on ? on.value : "";
}

function pick(groupId, value) {
  const key = "radio:" + groupId;
  if (painted.has(key) && chosenRadio(groupId) !== painted.get(key)) return;
  const target = Array.from($(groupId).querySelectorAll("input[type=radio]")).find((r) => r.value === value);
  if (!target) return;
  target.checked = true;
  painted.set(key, value);
}

// Rebuilds a picker's options, keeping the owner's pick while it is listed.
// `none` leaves nothing picked when there is nothing to keep.
function options(select, values, chosen, labelOf, none) {
  offered.set(select.id, values.includes(chosen) ? chosen : none ? "" : values.length ? values[0] : "");
  const keep = select.value || chosen || "";
  const same =
    select.options.length === values.length &&
    values.every((v, i) => select.options[i].value === v && select.options[i].textContent === (labelOf ? labelOf(v) : v));
  if (same) {
    if (values.includes(keep)) {
      if (select.value !== keep) select.value = keep;
    } else if (none) {
      if (select.selectedIndex !== -1) select.selectedIndex = -1;
    } else if (select.selectedIndex !== (values.length ? 0 : -1)) {
      select.selectedIndex = values.length ? 0 : -1;  // as a fresh list would stand
    }
    return;
  }
  select.replaceChildren(
    ...values.map((v) => {
      const o = document.createElement("option");
      o.value = v;
      o.textContent = labelOf ? labelOf(v) : v;
      return o;
    }),
  );
  if (values.includes(keep)) select.value = keep;
  else if (none) select.selectedIndex = -1;  // one no longer listed is not shown as another
}
