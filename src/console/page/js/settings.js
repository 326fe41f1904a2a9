// The settings view: the settings store's values, read only (a secret is
// the name of its file, never its contents), and for an operator the
// System menu's commands: the listeners, the times, Auto Save, the log
// settings, the network interface, the MQTT publisher and the anonymous
// access (both for the next start), the service registration.

import * as api from "./api.js";
import { isOperator, run } from "./commands.js";
import { byId, el, fillTable } from "./dom.js";
import { polled } from "./poll.js";

const store = polled(
  "/api/settings",
  (s) => {
    byId("settings-key").textContent = s.key;
    fillTable(byId("settings"), s.values, (v) => [v.name, v.value]);
  },
  0
);

let server = null;

function setValue(form, name, value) {
  const input = form.elements[name];
  if (!input) return;
  if (input.type === "checkbox") input.checked = !!value;
  else input.value = value === undefined || value === null ? "" : String(value);
}

function drawServer(s) {
  server = s;
  byId("listen-state").textContent = s.listening ? "The device ports are listening." : "The device ports are closed.";
  byId("listen-button").textContent = s.listening ? "Stop Listen" : "Start Listen";
  setValue(byId("form-active-tag"), "port", s.activeTagPort);
  setValue(byId("form-timeouts"), "seconds", s.timeoutSeconds);
  setValue(byId("form-heartbeat"), "seconds", s.heartbeatSeconds);
  setValue(byId("form-auto-save"), "on", s.autoSave);
  const log = byId("form-log");
  setValue(log, "show", s.log.show);
  setValue(log, "save", s.log.save);
  setValue(log, "folder", s.log.folder);
  const nic = byId("form-nic").elements.address;
  nic.replaceChildren(
    ...s.networkInterfaces.map((n) => {
      const option = el("option", "", `${n.name} (${n.address})`);
      option.value = n.address;
      option.selected = n.selected;
      return option;
    })
  );
  const mqtt = byId("form-mqtt");
  for (const [name, value] of Object.entries(s.mqtt)) setValue(mqtt, name, value);
  setValue(byId("form-security"), "anonymous", s.anonymous);
  byId("service-state").textContent = s.service.asService
    ? "Runs as the system service."
    : "Not registered as the system service.";
  const toggle = byId("service-toggle");
  toggle.textContent = s.service.asService ? "Remove the service" : "Register OPC as Service";
  toggle.disabled = !s.service.asService && !s.service.asServiceOffered;
  byId("service-register").disabled = s.service.registered;
}

async function loadServer() {
  if (!isOperator()) return;
  try {
    drawServer(await api.getJson("/api/server"));
  } catch {
    // The login comes back on a 401.
  }
}

function said(answer) {
  byId("settings-message").textContent = (answer && answer.message) || "Saved.";
  loadServer();
  store.show();
}

// A form whose submit sends body(form) to path.
function command(id, path, body, options = {}) {
  const form = byId(id);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    byId("settings-message").textContent = "";
    const answer = await run(form, "POST", path, body(form), options);
    if (answer) said(answer);
  });
}

const number = (form, name) => Number(form.elements[name].value);

export function init() {
  const listen = byId("form-listen");
  listen.addEventListener("submit", async (event) => {
    event.preventDefault();
    const stop = !server || server.listening;
    const answer = await run(listen, "POST", "/api/ports/listen", { listen: !stop }, {
      question: stop ? "Are you sure want to stop listen?" : "",
    });
    if (answer) said(answer);
  });
  command("form-active-tag", "/api/ports/active-tag", (f) => ({ port: number(f, "port") }));
  command("form-timeouts", "/api/settings/timeouts", (f) => ({ seconds: number(f, "seconds") }));
  command("form-heartbeat", "/api/settings/heartbeat", (f) => ({ seconds: number(f, "seconds") }));
  command("form-auto-save", "/api/settings/auto-save", (f) => ({ on: f.elements.on.checked }));
  command("form-log", "/api/settings/log", (f) => ({
    show: f.elements.show.checked,
    save: f.elements.save.checked,
    folder: f.elements.folder.value,
  }));
  command("form-nic", "/api/settings/network-interface", (f) => ({ address: f.elements.address.value }));
  command("form-mqtt", "/api/settings/mqtt", (f) => {
    const body = {};
    for (const input of f.querySelectorAll("input")) body[input.name] = input.value;
    body.queueLimitMB = Number(body.queueLimitMB);
    return body;
  });
  command("form-security", "/api/settings/security", (f) => ({ anonymous: number(f, "anonymous") }));

  const service = byId("form-service");
  const serviceCommand = async (path, body, question) => {
    byId("settings-message").textContent = "";
    const answer = await run(service, "POST", path, body, { question });
    if (answer) said(answer);
  };
  byId("service-toggle").addEventListener("click", () => {
    const on = !(server && server.service.asService);
    serviceCommand("/api/service/run-as-service", { on }, on ? "" : "Are you sure want to remove the service?");
  });
  byId("service-register").addEventListener("click", () => serviceCommand("/api/service/register", {}, ""));
  byId("service-unregister").addEventListener("click", () =>
    serviceCommand("/api/service/unregister", {}, "Are you sure want to unregister OPC Server?")
  );
}

export function show() {
  store.show();
  loadServer();
}

export function hide() {
  store.hide();
}
