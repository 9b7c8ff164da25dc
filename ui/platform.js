"use strict";

// The platforms' branches: the words that name the platform (the markup holds
// the Windows wording; the shell hands over its table of words), homes shown
// from "~", and the Mac's and Linux's window chrome.

// The phrases that name the platform, over the words of the table the
// shell hands the page (api.words, by platform: "this_computer", "tray",
// "key_store"; a key written with a capital capitalises its word). A
// phrase that holds another comes before it, so "{This_computer}" never
// cuts a sentence.
const PLATFORM_PHRASES = [
  "The token is kept in {key_store}.",
  "Make it on {this_computer}, before the address is shared.",
  "Your address is dark while {this_computer} sleeps.",
  "x264 — {this_computer}'s processor records",
  "Keep {this_computer} awake",
  "Tovlane starts in {tray}. Untick to open this window at start too.",
  "Open on {this_computer}",
  "on {this_computer} or a NAS.",
  "{This_computer}",
];

let macHome = "";

const onMac =
  (api && api.platform === "macos") || String(navigator.platform || "").startsWith("Mac");
// The Linux shell, like the Mac's, floats the window's buttons over the top
// bar (on the side the desktop puts them); homes show from "~" there too,
// and ShareX, a Windows program, is not offered.
const onLinux = !onMac && !!api && api.platform === "linux";
// The markup's phrases (the Windows wording) and their twins on this
// platform, where they differ.
const PLATFORM_WORDS = platformWords(onMac ? "macos" : onLinux ? "linux" : "windows");
// Here the shell names the owner's home folder (a home may be anywhere); a
// Mac learns it from the first path in /Users (macShort).
if (onLinux && typeof api.home === "string" && /^\/[^/]/.test(api.home)) macHome = api.home.replace(/\/+$/, "");

// Each phrase in the markup's wording and in the platform's, where the two
// differ (none on Windows, or without the shell's table).
function platformWords(platform) {
  const table = api && api.words;
  const windows = table && table.windows;
  const here = table && table[platform];
  if (!windows || !here || here === windows) return [];
  const say = (phrase, words) =>
    phrase.replace(/\{(\w+)\}/g, (whole, key) => {
      const word = words[key.toLowerCase()];
      if (typeof word !== "string") return whole;
      return key[0] === key[0].toLowerCase() ? word : word.charAt(0).toUpperCase() + word.slice(1);
    });
  return PLATFORM_PHRASES.map((phrase) => [say(phrase, windows), say(phrase, here)]).filter(([a, b]) => a !== b);
}

// This platform's twin for a text the script writes itself.
function mac(s) {
  const pair = PLATFORM_WORDS.find(([phrase]) => phrase === s);
  return pair ? pair[1] : s;
}

// A path in the owner's home folder, shown from "~". On a Mac the first
// path in a user's home folder teaches which one is the owner's.
function macShort(path) {
  if (!(onMac || onLinux) || typeof path !== "string") return path == null ? "" : path;
  if (onMac && !macHome) {
    const m = /^(\/(?:Users|home)\/[^/]+)(\/.*)?$/.exec(path);
    if (m) macHome = m[1];
  }
  if (!macHome) return path;
  if (path === macHome) return "~";
  return path.startsWith(macHome + "/") ? "~" + path.slice(macHome.length) : path;
}

// A typed path sent back in full once the home folder is known.
function macLong(path) {
  if (!(onMac || onLinux) || !macHome) return path;
  if (path === "~") return macHome;
  if (path.startsWith("~/")) return macHome + path.slice(1);
  return path;
}

function macWords() {
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const pair = PLATFORM_WORDS.find(([phrase]) => node.nodeValue.includes(phrase));
    if (pair) node.nodeValue = node.nodeValue.replace(pair[0], pair[1]);
  }
}

// On Linux the bar is the title bar too, but the Mac's look stays on a Mac:
// the bar leaves room wherever the desktop puts the window's buttons.
function macChrome() {
  document.body.classList.add(onMac ? "mac" : "linux");
  document.querySelector("header.top").setAttribute("data-tovlane-drag-region", "deep");
}

function macShareX() {
  $("sharex").disabled = true;
  $("sharex-row").classList.add("off");
  setState("sharex-state", "Windows only", "");
}
