// The comparison server of the benchmark: node-opcua-server serving the same
// items (ns=1;s=bench.dev<d>.ch<i>, Int32) and changing them at the same
// rate, each value a counter per item with the time of the change as its
// source time.
//
// usage: node node_server.js <items> <changes per second> <pki folder> [secure]
// With "secure" it also offers Basic256Sha256 SignAndEncrypt (and trusts
// every client certificate).
// Prints "PORT <n>" once it serves; ends when its standard input closes.

"use strict";
const net = require("net");
const { OPCUAServer, Subscription } = require("node-opcua-server");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { DataType } = require("node-opcua-variant");
const { StatusCodes } = require("node-opcua-status-code");
const { MessageSecurityMode, SecurityPolicy } = require("node-opcua-secure-channel");

const itemCount = Number(process.argv[2] || 5000);
const changesPerSecond = Number(process.argv[3] || 10000);
const pkiFolder = process.argv[4] || "/tmp/corvel-bench-pki";
const secure = process.argv[5] === "secure";
const perDevice = 100;

// Same publishing floor as the server under test, so that both are asked
// for the same cycle.
Subscription.minimumPublishingInterval = 10;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

async function main() {
  const port = await freePort();
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: pkiFolder,
    automaticallyAcceptUnknownCertificate: true,
  });
  const server = new OPCUAServer({
    port,
    serverCertificateManager,
    securityModes: secure ? [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt] : [MessageSecurityMode.None],
    securityPolicies: secure ? [SecurityPolicy.None, SecurityPolicy.Basic256Sha256] : [SecurityPolicy.None],
    allowAnonymous: true,
    serverCapabilities: {
      operationLimits: { maxNodesPerRead: 10000, maxMonitoredItemsPerCall: 10000, maxNodesPerBrowse: 10000 },
    },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const root = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "bench", nodeId: "s=bench" });
  const variables = [];
  for (let i = 0; i < itemCount; i++) {
    const d = Math.floor(i / perDevice);
    let folder = variables.folders && variables.folders[d];
    if (!folder) {
      variables.folders = variables.folders || [];
      folder = variables.folders[d] = ns.addFolder(root, { browseName: `dev${d}`, nodeId: `s=bench.dev${d}` });
    }
    const id = `bench.dev${d}.ch${i % perDevice}`;
    const v = ns.addVariable({
      organizedBy: folder,
      browseName: `ch${i % perDevice}`,
      nodeId: `s=${id}`,
      dataType: "Int32",
      value: { dataType: DataType.Int32, value: 0 },
    });
    v.counter = 0;
    variables.push(v);
  }
  await server.start();
  console.log(`PORT ${port}`);

  // Changes at the given rate, round-robin over the items.
  const started = Date.now();
  let done = 0;
  let next = 0;
  const timer = setInterval(() => {
    const due = Math.floor(((Date.now() - started) * changesPerSecond) / 1000);
    const now = new Date();
    for (; done < due; done++) {
      const v = variables[next];
      next = (next + 1) % variables.length;
      v.counter++;
      v.setValueFromSource({ dataType: DataType.Int32, value: v.counter }, StatusCodes.Good, now);
    }
  }, 5);

  process.stdin.on("end", async () => {
    clearInterval(timer);
    await server.shutdown(0);
    process.exit(0);
  });
  process.stdin.resume();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
