// The gateway: the cellular units registered at the slave port, the
// Modbus/TCP masters, and the monitors of the command port.

import { byId, el, fillTable } from "./dom.js";
import { polled } from "./poll.js";

const view = polled("/api/gateway", (g) => {
  byId("slave-connections").textContent = String(g.slaveConnections);
  fillTable(byId("units"), g.units, (u) => [u.address, u.mac]);
  byId("masters").replaceChildren(...g.masters.map((m) => el("li", "", m)));
  byId("monitors").replaceChildren(...g.commandMonitors.map((m) => el("li", "", m)));
});

export const show = view.show;
export const hide = view.hide;
