// The items view's commands (operators only): rename the device or group
// chosen in the tree, delete a device after the question, and a tag's
// name, description and unit (its row chosen). Each sends the command of
// the window's dialog; a refusal shows beside its field, and the tree and
// the items follow through the event stream.

import * as commands from "./commands.js";
import { byId } from "./dom.js";

let node = { path: "", kind: "all" };
let tagId = "";

function lastPart(path) {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? path : path.slice(dot + 1);
}

function showNode(path, kind) {
  node = { path, kind };
  const form = byId("node-commands");
  commands.clearRefusals(form);
  form.hidden = kind === "all";
  if (form.hidden) return;
  byId("node-caption").textContent = kind === "device" ? `Device ${path}` : `Group ${path}`;
  const input = byId("node-name");
  // The field as the API names it, so that a refusal finds it.
  input.name = kind === "device" ? "newName" : "name";
  input.value = kind === "device" ? path : lastPart(path);
  byId("node-delete").hidden = kind !== "device";
}

function showTag(id) {
  tagId = id;
  const form = byId("tag-commands");
  commands.clearRefusals(form);
  form.hidden = false;
  byId("tag-caption").textContent = `Tag ${id}`;
  byId("tag-name").value = lastPart(id);
  byId("tag-description").value = "";
  byId("tag-unit").value = "";
}

async function rename(event) {
  event.preventDefault();
  const form = byId("node-commands");
  const name = byId("node-name").value;
  const answer =
    node.kind === "device"
      ? await commands.run(form, "POST", "/api/devices/rename", { name: node.path, newName: name })
      : await commands.run(form, "POST", "/api/groups/rename", { id: node.path, name });
  if (answer) form.hidden = true;
}

async function deleteDevice() {
  const form = byId("node-commands");
  const answer = await commands.run(
    form,
    "POST",
    "/api/devices/delete",
    { name: node.path },
    { question: "Are you sure want to delete the device?" }
  );
  if (answer) form.hidden = true;
}

async function applyTag(event) {
  event.preventDefault();
  const form = byId("tag-commands");
  const body = { id: tagId, name: byId("tag-name").value };
  // Left empty: unchanged.
  const description = byId("tag-description").value;
  const unit = byId("tag-unit").value;
  if (description !== "") body.description = description;
  if (unit !== "") body.unit = unit;
  const answer = await commands.run(form, "POST", "/api/tags/properties", body);
  if (answer) form.hidden = true;
}

// items: the items view's module (its tree and rows).
export function init(items) {
  items.onSelect((path, kind) => {
    showNode(path, kind);
    byId("tag-commands").hidden = true;
  });
  items.onItemChosen((id) => {
    if (commands.isOperator()) showTag(id);
  });
  byId("node-commands").addEventListener("submit", rename);
  byId("node-delete").addEventListener("click", deleteDevice);
  byId("tag-commands").addEventListener("submit", applyTag);
}
