"use strict";

// Shows the application's state as it reports it, and reads it again whenever
// the application says something changed.
(() => {
  const api = window.__TOVLANE__;
  const state = document.getElementById("state");
  const problem = document.getElementById("problem");

  if (!api) {
    state.textContent = "This page only works inside Tovlane.";
    return;
  }

  let reading = false;
  let again = false;

  async function refresh() {
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      const answer = await api.invoke("ui_state");
      state.textContent = JSON.stringify(answer, null, 2);
      problem.hidden = true;
    } catch (error) {
      problem.textContent = "Could not read the state: " + String(error);
      problem.hidden = false;
    } finally {
      reading = false;
      if (again) {
        again = false;
        refresh();
      }
    }
  }

  api.listen("tovlane://changed", refresh).catch((error) => {
    problem.textContent = "Changes will not show by themselves: " + String(error);
    problem.hidden = false;
  });
  refresh();
})();
