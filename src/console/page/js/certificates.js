// The certificate stores: the web console's own certificate, the OPC UA
// server's, the trusted, issuer and rejected certificates and the
// revocation lists with their state.

import { byId, fillPairs, fillTable } from "./dom.js";
import { polled } from "./poll.js";

const certificateCells = (c) => [c.name, c.file, c.applicationUri, c.validity, c.thumbprint];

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
    fillTable(byId("cert-issuers"), c.issuers, certificateCells);
    fillTable(byId("cert-rejected"), c.rejected, certificateCells);
    fillTable(byId("cert-crls"), c.revocationLists, (l) => [l.authority, l.nextUpdate, l.entries, l.state, l.file]);
  },
  0
);

export const show = view.show;
export const hide = view.hide;
