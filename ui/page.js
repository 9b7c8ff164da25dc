"use strict";

// The settings page's script opens here. It asks the application what is true
// (every answer is the whole state), paints it into the static markup, and
// hands back what the owner typed or pressed. Two rules hold throughout: a
// secret goes one way (read out of its field, handed to one command, the field
// emptied; only a placeholder ever comes back), and the page never holds an
// address (anything outside the window is opened by the application from a
// place name).
//
// The script is split by concern into plain scripts that index.html loads in
// order; they share the page's one global scope. What a file runs as it loads
// reaches only names declared before it (in the files before it, or its own
// functions): everything else runs once start.js has wired the page. This one
// holds the shell's bridge and the picture last painted, which every other
// file reads.

const api = window.__TOVLANE__;
const $ = (id) => document.getElementById(id);

let current = null;
// The last answer painted, as the application sent it, and whether the page
// has changed since in a way a paint of the same answer would undo.
let paintedText = "";
let stale = true;
// The generation of the last picture painted. The application numbers its
// pictures as it builds them; one built earlier but answered later (a
// refresh asked before a command and answered after it) shows an older
// state and is not painted over the newer one.
let paintedGeneration = 0;
