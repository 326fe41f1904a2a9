// The settings store's values, read only (a secret is the name of its file,
// never its contents).

import { byId, fillTable } from "./dom.js";
import { polled } from "./poll.js";

const view = polled(
  "/api/settings",
  (s) => {
    byId("settings-key").textContent = s.key;
    fillTable(byId("settings"), s.values, (v) => [v.name, v.value]);
  },
  0
);

export const show = view.show;
export const hide = view.hide;
