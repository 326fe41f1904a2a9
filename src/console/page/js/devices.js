// The devices: model, address, MAC, state (connected or lost, since when)
// and item count, live through the "device" events.

import * as api from "./api.js";
import { byId, fillTable, timeText } from "./dom.js";

const devices = new Map(); // name -> device
let listeners = [];
let active = false;

function draw() {
  if (!active) return;
  const list = Array.from(devices.values()).sort((a, b) => a.name.localeCompare(b.name));
  fillTable(byId("devices"), list, (d) => [
    d.name,
    d.model,
    d.address,
    d.mac,
    { text: d.state, className: d.state },
    timeText(d.since),
    d.items,
  ]);
}

function changed() {
  const list = Array.from(devices.values());
  for (const listener of listeners) listener(list);
  draw();
}

export function onChange(listener) {
  listeners.push(listener);
}

export async function load() {
  try {
    const list = await api.getJson("/api/devices");
    devices.clear();
    for (const device of list) devices.set(device.name, device);
    changed();
  } catch {
    // Said by the login, or tried again at the stream's next start.
  }
}

export function onDevice(data) {
  if (data.removed) devices.delete(data.name);
  else devices.set(data.name, data);
  changed();
}

export function show() {
  active = true;
  draw();
}

export function hide() {
  active = false;
}

export function reset() {
  devices.clear();
}
