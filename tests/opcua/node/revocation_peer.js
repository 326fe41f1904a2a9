// A node-opcua-client peer driven line by line by NodeClientTest.cpp
// (RevocationNodeClientTest): it opens sessions over Basic256Sha256
// SignAndEncrypt with the certificates it is given, holds them open and
// tells when the server ends one. It hears the wire of each session's
// connection too: every message chunk the server sent on it, by type.
//
// usage: node revocation_peer.js <port> <home folder>
// Commands on stdin, one JSON answer a line on stdout:
//   open <name> <application uri> <cert.pem> <key.pem>
//        a session, held as <name>: {"ok":true} or {"ok":false,"error":...}
//        (the PEM file may hold the certificate's chain after it)
//   another <name> <held>  one more session, held as <name>, on the connection of the held session:
//                         {"ok":true} or {"ok":false,"error":...}
//   read <name>           {"ok":true} while the session serves, else {"ok":false,"error":...}
//   subscribe <name>      a subscription that publishes nothing for minutes (not even a keep-alive),
//                         and Publish requests the server holds for it: {"ok":true,"pending":n}
//   ended <name> <ms>     waits up to ms for the server to end the session:
//                         {"ended":true,"how":...} or {"ended":false}
//   heard <name>          what the server sent on the session's connection after the answers to
//                         subscribe, once the connection has ended (or after 20 s), one chunk each
//                         ("MSG", an Error with its status): {"heard":["ERR 0x801d0000"],"closed":true}
//   quit

"use strict";
// stdout carries the answers alone: what the stack says goes to stderr.
for (const level of ["log", "info", "warn", "error", "debug"]) {
  console[level] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
}
const net = require("net");
const path = require("path");
const readline = require("readline");

// Every connection the stack makes, with the chunks the server sent on it
// (an Error with its status). The stack opens its connections through
// net.createConnection, looked up at each call.
const connections = [];
const createConnection = net.createConnection;
net.createConnection = function (...args) {
  const socket = createConnection.apply(this, args);
  const connection = { socket, heard: [], pending: Buffer.alloc(0) };
  socket.on("data", (data) => {
    connection.pending = Buffer.concat([connection.pending, data]);
    while (connection.pending.length >= 8) {
      const size = connection.pending.readUInt32LE(4);
      if (size < 8 || connection.pending.length < size) break;
      const type = connection.pending.toString("latin1", 0, 3);
      connection.heard.push(
        type === "ERR" && size >= 12 ? "ERR 0x" + connection.pending.readUInt32LE(8).toString(16).padStart(8, "0") : type
      );
      connection.pending = connection.pending.subarray(size);
    }
  });
  connections.push(connection);
  return socket;
};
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

// Holds a session as name, told ended when the server ends it or its
// connection.
function hold(name, client, session, connection) {
  const state = {
    client,
    session,
    connection,
    heardBefore: 0,
    ended: false,
    how: "",
    waiters: [],
  };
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
  const made = connections.length;
  try {
    await client.connect(url);
    const session = await client.createSession();
    // The session's connection: the one still open of those this client
    // made (one for the endpoints may come and go first).
    const open = connections.slice(made).filter((c) => !c.socket.destroyed);
    hold(name, client, session, open[open.length - 1]);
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

async function another(name, of) {
  const owner = held.get(of);
  if (!owner || owner.ended) return answer({ ok: false, error: owner ? owner.how : "no such session" });
  try {
    hold(name, owner.client, await owner.client.createSession(), owner.connection);
    answer({ ok: true });
  } catch (err) {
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

async function subscribe(name) {
  const state = held.get(name);
  if (!state || state.ended) return answer({ ok: false, error: state ? state.how : "no such session" });
  try {
    await state.session.createSubscription2({
      requestedPublishingInterval: 10000,
      requestedMaxKeepAliveCount: 40,
      requestedLifetimeCount: 120,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 1,
    });
    const engine = state.session.getPublishEngine();
    const deadline = Date.now() + 20000;
    while (engine.nbPendingPublishRequests === 0 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    // A request answered after them: the server has taken them.
    await state.session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value });
    state.heardBefore = state.connection.heard.length;
    answer({ ok: engine.nbPendingPublishRequests > 0, pending: engine.nbPendingPublishRequests });
  } catch (err) {
    answer({ ok: false, error: errorText(err) });
  }
}

async function heard(name) {
  const state = held.get(name);
  if (!state || !state.connection) return answer({ heard: [], error: "no such session" });
  // All of it: up to the end of the connection (a while at most).
  const { socket } = state.connection;
  if (!socket.destroyed) {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, 20000);
      socket.once("close", () => {
        clearTimeout(timer);
        resolve();
      });
    });
  }
  answer({ heard: state.connection.heard.slice(state.heardBefore || 0), closed: socket.destroyed });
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
    else if (command === "another") await another(args[0], args[1]);
    else if (command === "read") await read(args[0]);
    else if (command === "subscribe") await subscribe(args[0]);
    else if (command === "ended") await ended(args[0], Number(args[1]));
    else if (command === "heard") await heard(args[0]);
    else if (command === "quit") await quit();
    else answer({ error: "unknown command " + command });
  }
  await quit();
}

main().catch((err) => {
  answer({ error: "unexpected: " + (err && err.stack ? err.stack : err) });
  process.exit(1);
});
