// The device tree and its items: every item with its value, status, source
// and server time, type and access, as an OPC UA Read gives them. The items
// are a model that the event stream's changes update; the tree and the
// rows are drawn from it once per animation frame, and only the rows in
// sight, so that thousands of changes a second keep the page responsive.

import * as api from "./api.js";
import { byId, el, statusClass, timeText } from "./dom.js";

const ROW_HEIGHT = 24;
const ALL = "";

const items = new Map(); // id -> item as the API gives it
const devices = new Map(); // name -> device (from the devices view's data)
let sequence = -1; // of the snapshot applied; -1: none yet
let waiting = []; // changes that came before the snapshot: [data, id]
let loading = null;

let selected = ALL;
let shown = []; // ids of the selected node, in order
let visible = new Set(); // ids of the rows drawn
let structureDirty = true;
let rowsDirty = true;
let frame = 0;
let active = false;
let selectListeners = []; // told the node chosen: (path, kind)

function deviceOf(id) {
  let best = "";
  for (const name of devices.keys()) {
    if (name.length > best.length && id.length > name.length && id.startsWith(name) && id[name.length] === ".")
      best = name;
  }
  if (best) return best;
  const dot = id.indexOf(".");
  return dot < 0 ? id : id.slice(0, dot);
}

// The tree: devices, then the groups the item ids name below them.
function buildTree() {
  const root = { name: "All items", path: ALL, children: new Map(), count: 0, depth: 0 };
  const ids = Array.from(items.keys()).sort();
  for (const id of ids) {
    const device = deviceOf(id);
    root.count += 1;
    let node = root.children.get(device);
    if (!node) {
      node = { name: device, path: device, children: new Map(), count: 0, depth: 1, device: true };
      root.children.set(device, node);
    }
    node.count += 1;
    const rest = id.slice(device.length + 1).split(".");
    for (let i = 0; i < rest.length - 1; i += 1) {
      const path = `${node.path}.${rest[i]}`;
      let child = node.children.get(rest[i]);
      if (!child) {
        child = { name: rest[i], path, children: new Map(), count: 0, depth: node.depth + 1 };
        node.children.set(rest[i], child);
      }
      child.count += 1;
      node = child;
    }
  }
  for (const name of devices.keys()) {
    if (!root.children.has(name))
      root.children.set(name, { name, path: name, children: new Map(), count: 0, depth: 1, device: true });
  }
  return root;
}

function drawTree() {
  const tree = byId("tree");
  const root = buildTree();
  const buttons = [];
  const walk = (node) => {
    const button = el("button", `node depth${Math.min(node.depth, 4)}`);
    button.type = "button";
    button.dataset.path = node.path;
    button.dataset.kind = node.depth === 0 ? "all" : node.device ? "device" : "group";
    if (node.device) {
      const device = devices.get(node.name);
      button.append(el("span", `state ${device ? device.state : ""}`));
    }
    button.append(document.createTextNode(`${node.name} (${node.count})`));
    if (node.path === selected) button.classList.add("selected");
    buttons.push(button);
    const children = Array.from(node.children.values()).sort((a, b) => a.name.localeCompare(b.name));
    for (const child of children) walk(child);
  };
  walk(root);
  tree.replaceChildren(...buttons);
  if (selected !== ALL && !buttons.some((b) => b.dataset.path === selected)) choose(ALL, "all");
}

function choose(path, kind) {
  selected = path;
  for (const listener of selectListeners) listener(path, kind);
}

// listener(path, kind): the node chosen in the tree; kind "all", "device"
// or "group".
export function onSelect(listener) {
  selectListeners.push(listener);
}

// listener(id): an item's row was chosen.
export function onItemChosen(listener) {
  byId("items-rows").addEventListener("click", (event) => {
    const row = event.target.closest(".row");
    if (row && row.dataset.id) listener(row.dataset.id);
  });
}

function selectShown() {
  const prefix = selected === ALL ? "" : `${selected}.`;
  shown = Array.from(items.keys())
    .filter((id) => prefix === "" || id.startsWith(prefix))
    .sort();
  byId("items-caption").textContent = selected === ALL ? "All items" : selected;
  byId("items-count").textContent = `${shown.length} items`;
  byId("items-space").style.height = `${shown.length * ROW_HEIGHT}px`;
}

function drawRows() {
  const scroll = byId("items-scroll");
  const first = Math.max(0, Math.floor(scroll.scrollTop / ROW_HEIGHT) - 5);
  const count = Math.ceil(scroll.clientHeight / ROW_HEIGHT) + 10;
  const ids = shown.slice(first, first + count);
  const rows = byId("items-rows");
  rows.style.transform = `translateY(${first * ROW_HEIGHT}px)`;
  while (rows.children.length < ids.length) {
    const row = el("div", "row items-grid");
    for (let i = 0; i < 7; i += 1) row.append(el("span"));
    rows.append(row);
  }
  while (rows.children.length > ids.length) rows.lastChild.remove();
  visible = new Set(ids);
  // Below a device or group, an item by its name there; the whole id in its tip.
  const cut = selected === ALL ? 0 : selected.length + 1;
  ids.forEach((id, index) => {
    const item = items.get(id);
    const cells = rows.children[index].children;
    const texts = [
      id.slice(cut),
      item.value === null || item.value === undefined ? "" : String(item.value),
      item.status,
      timeText(item.sourceTimestamp),
      timeText(item.serverTimestamp),
      item.dataType,
      item.writable ? "Read/Write" : "Read Only",
    ];
    for (let i = 0; i < 7; i += 1) if (cells[i].textContent !== texts[i]) cells[i].textContent = texts[i];
    cells[0].title = id;
    cells[1].className = "value";
    cells[2].className = statusClass(item.status);
    rows.children[index].dataset.id = id;
  });
}

function draw() {
  frame = 0;
  if (!active) return;
  if (structureDirty) {
    structureDirty = false;
    drawTree();
    selectShown();
    rowsDirty = true;
  }
  if (rowsDirty) {
    rowsDirty = false;
    drawRows();
  }
}

function schedule() {
  if (!frame && active) frame = requestAnimationFrame(draw);
}

function apply(data) {
  if (data.removed) {
    if (items.delete(data.id)) structureDirty = true;
  } else {
    if (!items.has(data.id)) structureDirty = true;
    items.set(data.id, data);
    if (visible.has(data.id)) rowsDirty = true;
  }
}

// The stream (re)starts: the items are taken afresh, and the changes that
// come meanwhile are applied after them when they are newer.
export async function onReady() {
  sequence = -1;
  waiting = [];
  const load = (loading = api.getWithHeaders("/api/items"));
  let answer;
  try {
    answer = await load;
  } catch {
    return;
  }
  if (load !== loading) return;
  items.clear();
  for (const item of answer.body) items.set(item.id, item);
  sequence = Number(answer.headers.get("X-Item-Sequence") || 0);
  for (const [data, id] of waiting) if (id > sequence) apply(data);
  waiting = [];
  structureDirty = true;
  schedule();
}

export function onItem(data, id) {
  if (sequence < 0) {
    waiting.push([data, id]);
    return;
  }
  if (id <= sequence) return;
  apply(data);
  if (structureDirty || rowsDirty) schedule();
}

// The devices as the devices view has them, for the tree's names and states.
export function setDevices(list) {
  devices.clear();
  for (const device of list) devices.set(device.name, device);
  structureDirty = true;
  schedule();
}

export function init() {
  byId("tree").addEventListener("click", (event) => {
    const button = event.target.closest("button.node");
    if (!button) return;
    choose(button.dataset.path, button.dataset.kind);
    structureDirty = true;
    byId("items-scroll").scrollTop = 0;
    schedule();
  });
  byId("items-scroll").addEventListener("scroll", () => {
    rowsDirty = true;
    schedule();
  });
  window.addEventListener("resize", () => {
    rowsDirty = true;
    schedule();
  });
}

export function show() {
  active = true;
  structureDirty = true;
  schedule();
}

export function hide() {
  active = false;
}

export function reset() {
  items.clear();
  devices.clear();
  sequence = -1;
  waiting = [];
  choose(ALL, "all");
  structureDirty = true;
}
