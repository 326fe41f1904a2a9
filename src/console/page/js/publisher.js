// The publisher to the MQTT broker: the broker's state, the changes
// waiting, the queue's size, and what was sent and dropped.

import { byId, fillPairs } from "./dom.js";
import { polled } from "./poll.js";

const view = polled("/api/publisher", (p) => {
  if (!p.enabled) {
    byId("publisher-text").textContent = "No publisher runs (\"MQTT Broker\" is empty).";
    fillPairs(byId("publisher"), []);
    return;
  }
  byId("publisher-text").textContent = p.text;
  fillPairs(byId("publisher"), [
    ["Broker", p.broker],
    ["State", p.reason ? `${p.state} (${p.reason})` : p.state],
    ["MQTT version", p.protocolVersion ? String(p.protocolVersion) : ""],
    ["Changes waiting", String(p.waitingChanges)],
    ["Queue on disk", `${p.queueBytes} bytes${p.queueWritable ? "" : " (cannot be written)"}`],
    ["Sent since the start", String(p.sentChanges)],
    ["Dropped since the start", String(p.droppedChanges)],
  ]);
});

export const show = view.show;
export const hide = view.hide;
