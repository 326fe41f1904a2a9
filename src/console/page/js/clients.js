// The OPC UA clients: the client count and each session's peer, user,
// security and start.

import { byId, fillTable, timeText } from "./dom.js";
import { polled } from "./poll.js";

const view = polled("/api/sessions", (answer) => {
  byId("client-count").textContent = String(answer.clients);
  fillTable(byId("sessions"), answer.sessions, (s) => [
    s.peer,
    s.activated ? s.user || "anonymous" : "(not activated)",
    s.role,
    s.securityPolicy,
    s.securityMode,
    timeText(s.since),
  ]);
});

export const show = view.show;
export const hide = view.hide;
