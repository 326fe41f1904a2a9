// The log, live: the server's recent lines and each new one as it comes; a
// search shows the lines of the console's log that hold the text.

import * as api from "./api.js";
import { byId, el, timeText } from "./dom.js";

const KEPT = 5000;
let lines = [];
let search = "";
let active = false;
let dirty = false;
let frame = 0;

function lineNode(line) {
  return el("span", line.level === 0 ? "line detail" : "line", `${timeText(line.time)}  ${line.text}`);
}

function matches(line) {
  return !search || line.text.toLowerCase().includes(search.toLowerCase());
}

function draw() {
  frame = 0;
  if (!active || !dirty) return;
  dirty = false;
  const box = byId("log-lines");
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  const shown = lines.filter(matches);
  box.replaceChildren(...shown.map(lineNode));
  byId("log-count").textContent = `${shown.length} lines`;
  if (atEnd) box.scrollTop = box.scrollHeight;
}

function schedule() {
  dirty = true;
  if (!frame && active) frame = requestAnimationFrame(draw);
}

async function load() {
  try {
    const query = search ? `&search=${encodeURIComponent(search)}` : "";
    lines = await api.getJson(`/api/log?lines=${KEPT}${query}`);
    schedule();
  } catch {
    // Tried again at the next search or start.
  }
}

export function onLog(line) {
  lines.push(line);
  if (lines.length > KEPT) lines.splice(0, lines.length - KEPT);
  if (matches(line)) schedule();
}

export function init() {
  let timer = 0;
  byId("log-search").addEventListener("input", (event) => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      search = event.target.value;
      load();
    }, 250);
  });
}

export function start() {
  return load();
}

export function show() {
  active = true;
  schedule();
}

export function hide() {
  active = false;
}

export function reset() {
  lines = [];
}
