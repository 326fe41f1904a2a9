// The console's page: the login, the views and the one event stream that
// keeps them live.

import * as api from "./api.js";
import * as certificates from "./certificates.js";
import * as clients from "./clients.js";
import * as commands from "./commands.js";
import * as configCommands from "./config-commands.js";
import * as devices from "./devices.js";
import { byId } from "./dom.js";
import { EventStream } from "./events.js";
import * as gateway from "./gateway.js";
import * as items from "./items.js";
import * as log from "./log.js";
import * as publisher from "./publisher.js";
import * as settings from "./settings.js";
import * as treeCommands from "./tree-commands.js";
import * as users from "./users.js";

const views = { items, devices, clients, publisher, gateway, log, settings, certificates, users };
let current = null;
let loggedIn = false;

const stream = new EventStream({
  ready: () => {
    byId("link").textContent = "";
    devices.load();
    items.onReady();
  },
  item: items.onItem,
  device: devices.onDevice,
  log: log.onLog,
  down: () => {
    byId("link").textContent = "reconnecting...";
  },
  loggedOut: () => showLogin(),
});

function showView(name) {
  if (!views[name]) name = "items";
  if (current && current !== name) {
    views[current].hide();
    byId(`view-${current}`).hidden = true;
  }
  current = name;
  byId(`view-${name}`).hidden = false;
  for (const button of byId("views").querySelectorAll("button"))
    button.classList.toggle("active", button.dataset.view === name);
  views[name].show();
  if (location.hash !== `#${name}`) history.replaceState(null, "", `#${name}`);
}

function showLogin(message) {
  loggedIn = false;
  stream.stop();
  if (current) {
    views[current].hide();
    byId(`view-${current}`).hidden = true;
    current = null;
  }
  commands.setSession(null);
  items.reset();
  devices.reset();
  log.reset();
  byId("views").hidden = true;
  byId("who").hidden = true;
  byId("login").hidden = false;
  byId("login-error").textContent = message || "";
  byId("login-user").focus();
}

function enter(me) {
  loggedIn = true;
  byId("login").hidden = true;
  byId("login-password").value = "";
  byId("user").textContent = `${me.user} (${me.role})`;
  commands.setSession(me);
  byId("who").hidden = false;
  byId("views").hidden = false;
  log.start();
  stream.start();
  showView(location.hash.slice(1));
}

async function login(event) {
  event.preventDefault();
  const user = byId("login-user").value;
  const password = byId("login-password").value;
  try {
    enter(await api.postJson("/api/login", { user, password }));
  } catch (error) {
    byId("login-password").value = "";
    byId("login-error").textContent =
      error.status === 401
        ? "User name or password not valid."
        : error.status === 429
          ? "Too many logins from this address at once; try again."
          : `The login failed: ${error.message}`;
  }
}

async function logout() {
  try {
    await api.postJson("/api/logout", {});
  } finally {
    showLogin();
  }
}

async function start() {
  api.onLoggedOut(() => {
    if (loggedIn) showLogin("The session has ended; log in again.");
  });
  items.init();
  treeCommands.init(items);
  configCommands.init();
  log.init();
  settings.init();
  users.init();
  certificates.init();
  devices.onChange(items.setDevices);
  byId("login").addEventListener("submit", login);
  byId("logout").addEventListener("click", logout);
  byId("views").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-view]");
    if (button && loggedIn) showView(button.dataset.view);
  });
  try {
    enter(await api.getJson("/api/me"));
  } catch {
    showLogin();
  }
}

start();
