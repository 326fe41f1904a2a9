// The users view (operators only): the users of the OPC UA users file with
// their roles; add or update one, change a role or a password, remove one
// after the question. A password goes to the server only, never into the
// page's texts.

import * as api from "./api.js";
import { run } from "./commands.js";
import { byId, el } from "./dom.js";

function message(text) {
  byId("users-message").textContent = text || "";
}

function draw(users) {
  const form = byId("form-users");
  const body = byId("users").tBodies[0];
  body.replaceChildren(
    ...users.map((user) => {
      const tr = document.createElement("tr");
      const role = el("select");
      role.name = "role";
      for (const name of ["observer", "operator"]) {
        const option = el("option", "", name);
        option.selected = name === user.role;
        role.append(option);
      }
      role.addEventListener("change", async () => {
        message("");
        const path = `/api/users/${encodeURIComponent(user.name)}`;
        const answer = await run(form, "PUT", path, { role: role.value });
        if (answer) message(answer.message);
        load();
      });
      const remove = el("button", "", "Remove");
      remove.type = "button";
      remove.addEventListener("click", async () => {
        message("");
        const path = `/api/users/${encodeURIComponent(user.name)}`;
        const answer = await run(form, "DELETE", path, {}, { question: "Are you sure want to remove the user?" });
        if (answer) message(answer.message);
        load();
      });
      const roleCell = el("td");
      roleCell.append(role);
      const actions = el("td", "actions");
      actions.append(remove);
      tr.append(el("td", "", user.name), roleCell, actions);
      return tr;
    })
  );
  const names = byId("form-user-password").elements.name;
  names.replaceChildren(...users.map((user) => el("option", "", user.name)));
}

async function load() {
  try {
    draw((await api.getJson("/api/users")).users);
  } catch {
    // The login comes back on a 401.
  }
}

export function init() {
  const add = byId("form-user-add");
  add.addEventListener("submit", async (event) => {
    event.preventDefault();
    message("");
    const body = { name: add.elements.name.value.trim(), role: add.elements.role.value, password: add.elements.password.value };
    add.elements.password.value = "";
    const answer = await run(add, "POST", "/api/users", body);
    if (answer) message(answer.message);
    load();
  });
  const change = byId("form-user-password");
  change.addEventListener("submit", async (event) => {
    event.preventDefault();
    message("");
    const password = change.elements.password.value;
    change.elements.password.value = "";
    const path = `/api/users/${encodeURIComponent(change.elements.name.value)}`;
    const answer = await run(change, "PUT", path, { password });
    if (answer) message(answer.message);
  });
}

export function show() {
  load();
}

export function hide() {}
