"use strict";

// The Pass screen: the Tovlane Pass token's state and its save.

const PLANE = {
  accepted: ["accepted", "ok"],
  refused: ["refused by Tovlane Pass", "bad"],
  waiting: ["waiting for Tovlane Pass", "warn"],
};
const TOKEN_PREFIX = "tvp_";

function paintToken(s) {
  const t = s.token;
  const plane = t.set ? PLANE[t.attach] : undefined;
  if (plane) note("token-state", plane[0], plane[1]);
  else if (t.set) note("token-state", "set · " + t.length + " characters", "ok");
  else note("token-state", "not set", "warn");
  held("token", t.set, TOKEN_PREFIX + "…");
  text("address", s.host);
}

// Wires the Pass screen's controls.
function passHandlers() {
  watchShape("token", "token");
  on("save-token", "click", () => {
    const token = $("token").value;
    clearSecret("token");
    attempt("token-said", "saving", () => invoke("save_token", { token }));
  });
}
