// The certificate stores: the web console's own certificate, the OPC UA
// server's, the trusted, issuer and rejected certificates and the
// revocation lists with their state. An operator trusts or deletes a
// rejected client certificate, removes a trusted one, and puts or removes a
// revocation list.

import { isOperator, run } from "./commands.js";
import { byId, el, fillPairs, fillTable } from "./dom.js";
import { polled } from "./poll.js";

const certificateCells = (c) => [c.name, c.file, c.applicationUri, c.validity, c.thumbprint];

function message(text) {
  byId("certificates-message").textContent = text || "";
}

async function act(path, body, question = "") {
  message("");
  const answer = await run(byId("form-certificates"), "POST", path, body, { question });
  if (answer) message(answer.message);
  view.show();
}

// Buttons after each row of a table, one per action: [text, onClick(entry)];
// only where offered[index] is not false.
function addActions(table, entries, actions, offered = []) {
  if (!isOperator()) return;
  const rows = table.tBodies[0].rows;
  entries.forEach((entry, index) => {
    const cell = el("td", "actions");
    if (offered[index] === false) {
      rows[index].append(cell);
      return;
    }
    for (const [text, onClick] of actions) {
      const button = el("button", "", text);
      button.type = "button";
      button.addEventListener("click", () => onClick(entry));
      cell.append(button);
    }
    rows[index].append(cell);
  });
}

const view = polled(
  "/api/certificates",
  (c) => {
    fillPairs(byId("cert-console"), [
      ["File", c.console.file],
      ["Made by the console", c.console.own ? "yes" : "no"],
      ["SHA-256 fingerprint", c.console.sha256],
    ]);
    fillPairs(
      byId("cert-own"),
      c.own
        ? [
            ["Name", c.own.name],
            ["Application URI", c.own.applicationUri],
            ["Valid", c.own.validity],
            ["Thumbprint (SHA-1)", c.own.thumbprint],
          ]
        : [["", "none"]]
    );
    fillTable(byId("cert-trusted"), c.trusted, certificateCells);
    // The trusted/ folder's own certificates; those of trusted/certs/ stay
    // as an authority's tools put them.
    const own = c.trusted.map((e) => !e.file.startsWith("certs/"));
    addActions(
      byId("cert-trusted"),
      c.trusted,
      [["Remove", (e) => act("/api/certificates/remove-trusted", { thumbprint: e.thumbprint })]],
      own
    );
    fillTable(byId("cert-issuers"), c.issuers, certificateCells);
    fillTable(byId("cert-rejected"), c.rejected, certificateCells);
    addActions(byId("cert-rejected"), c.rejected, [
      ["Trust", (e) => act("/api/certificates/trust", { thumbprint: e.thumbprint })],
      ["Delete", (e) => act("/api/certificates/delete-rejected", { thumbprint: e.thumbprint })],
    ]);
    fillTable(byId("cert-crls"), c.revocationLists, (l) => [l.authority, l.nextUpdate, l.entries, l.state, l.file]);
    addActions(byId("cert-crls"), c.revocationLists, [
      ["Remove", (l) => act("/api/certificates/crl/remove", { file: l.file })],
    ]);
  },
  0
);

export function init() {
  const form = byId("form-certificates");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = form.elements.file.files[0];
    if (!file) return;
    message("");
    const answer = await run(form, "POST", "/api/certificates/crl", file);
    if (answer) message(`${answer.message} ${answer.detail || ""}`.trim());
    form.elements.file.value = "";
    view.show();
  });
}

export const show = view.show;
export const hide = view.hide;
