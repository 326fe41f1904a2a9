// A node-opcua-client peer driven line by line by NodeClientTest.cpp
// (RevocationNodeClientTest): it opens sessions over Basic256Sha256
// SignAndEncrypt with the certificates it is given, holds them open and
// tells when the server ends one.
//
// usage: node revocation_peer.js <port> <home folder>
// Commands on stdin, one JSON answer a line on stdout:
//   open <name> <application uri> <cert.pem> <key.pem>
//        a session, held as <name>: {"ok":true} or {"ok":false,"error":...}
//        (the PEM file may hold the certificate's chain after it)
//   read <name>           {"ok":true} while the session serves, else {"ok":false,"error":...}
//   ended <name> <ms>     waits up to ms for the server to end the session:
//                         {"ended":true,"how":...} or {"ended":false}
//   quit

"use strict";
// stdout carries the answers alone: what the stack says goes to stderr.
for (const level of ["log", "info", "warn", "error", "debug"]) {
  console[level] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
}
const path = require("path");
const readline = require("readline");
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const [port, home] = process.argv.slice(2);
const url = `opc.tcp://127.0.0.1:${port}`;
const clientPki = new OPCUACertificateManager({
  rootFolder: path.join(home, "client-pki"),
  automaticallyAcceptUnknownCertificate: true,
});
const held = new Map();

function answer(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

function errorText(err) {
  return String((err && err.message) || err).split("\n").slice(0, 3).join(" ");
}

async function open(name, applicationUri, certificateFile, privateKeyFile) {
  const client = OPCUAClient.create({
    applicationName: "CorvelRevocationTest",
    applicationUri,
    endpointMustExist: false,
    securityPolicy: SecurityPolicy.Basic256Sha256,
    securityMode: MessageSecurityMode.SignAndEncrypt,
    certificateFile,
    privateKeyFile,
    clientCertificateManager: clientPki,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 600000,
    keepSessionAlive: false,
  });
  try {
    await client.connect(url);
    const session = await client.createSession();
    const state = { client, session, ended: false, how: "", waiters: [] };
    const end = (how) => {
      if (state.ended) return;
      state.ended = true;
      state.how = how;
      for (const wake of state.waiters) wake();
    };
    client.on("connection_lost", () => end("connection lost"));
    client.on("close", () => end("connection closed"));
    session.on("session_closed", () => end("session closed"));
    held.set(name, state);
    answer({ ok: true });
  } catch (err) {
    try {
      await client.disconnect();
    } catch (ignored) {
      // gone already
    }
    answer({ ok: false, error: errorText(err) });
  }
}

async function read(name) {
  const state = held.get(name);
  if (!state || state.ended) return answer({ ok: false, error: state ? state.how : "no such session" });
  try {
    const value = await state.session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value });
    answer(value.statusCode.isGood() ? { ok: true } : { ok: false, error: value.statusCode.toString() });
  } catch (err) {
    answer({ ok: false, error: errorText(err) });
  }
}

async function ended(name, ms) {
  const state = held.get(name);
  if (!state) return answer({ ended: false, error: "no such session" });
  if (!state.ended) {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      state.waiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }
  answer(state.ended ? { ended: true, how: state.how } : { ended: false });
}

async function quit() {
  for (const state of held.values()) {
    try {
      await state.client.disconnect();
    } catch (ignored) {
      // gone already
    }
  }
  process.exit(0);
}

async function main() {
  await clientPki.initialize();
  answer({ ready: true });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, ...args] = line.trim().split(/\s+/);
    if (command === "open") await open(args[0], args[1], args[2], args[3]);
    else if (command === "read") await read(args[0]);
    else if (command === "ended") await ended(args[0], Number(args[1]));
    else if (command === "quit") await quit();
    else answer({ error: "unknown command " + command });
  }
  await quit();
}

main().catch((err) => {
  answer({ error: "unexpected: " + (err && err.stack ? err.stack : err) });
  process.exit(1);
});
