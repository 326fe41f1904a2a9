// The devices view's commands (operators only): save the configuration
// now, export it (.xlsx, .mdb: plain downloads), import a file (after the
// question when it replaces devices), the window's tree order, and Delete
// All after the question.

import * as commands from "./commands.js";
import { byId } from "./dom.js";

function say(text) {
  byId("config-message").textContent = text || "";
}

async function save() {
  const answer = await commands.run(byId("config-commands"), "POST", "/api/config/save", {});
  if (answer) say(answer.message);
}

async function importFile() {
  const form = byId("config-commands");
  const input = byId("config-import-file");
  const file = input.files && input.files[0];
  commands.clearRefusals(form);
  if (!file) {
    commands.showRefusal(form, new commands.CommandError(400, "Choose a file first", "file"));
    return;
  }
  const path = `/api/config/import?file=${encodeURIComponent(file.name)}`;
  let answer = null;
  try {
    answer = await commands.send("POST", path, file);
  } catch (error) {
    // A tree with devices is replaced only after the question.
    if (error.status === 409 && commands.confirmFirst(error.message)) {
      try {
        answer = await commands.send("POST", `${path}&confirm=true`, file);
      } catch (again) {
        commands.showRefusal(form, again);
      }
    } else if (error.status !== 409) {
      commands.showRefusal(form, error);
    }
  }
  if (answer) {
    input.value = "";
    say(`Imported ${file.name}`);
  }
}

async function sort() {
  const order = byId("sort-order").value;
  await commands.run(byId("config-commands"), "POST", "/api/tree/sort", { order });
}

async function deleteAll() {
  const answer = await commands.run(
    byId("config-commands"),
    "POST",
    "/api/devices/delete-all",
    {},
    { question: "Are you sure want to delete all Devices?" }
  );
  if (answer) say("");
}

export function init() {
  byId("config-save").addEventListener("click", save);
  byId("config-import").addEventListener("click", importFile);
  byId("sort-order").addEventListener("change", sort);
  byId("delete-all").addEventListener("click", deleteAll);
}
