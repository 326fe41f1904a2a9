// Connects to a running CORVELOPC as a plant's OPC UA client does: reads the
// server status and browses the Objects folder.
//
// usage: node server_probe.js <port>
// Prints one JSON line with what it found; exits 1 when the exchange failed.

"use strict";
const {
  OPCUAClient,
  AttributeIds,
  BrowseDirection,
  MessageSecurityMode,
  SecurityPolicy,
} = require("node-opcua-client");

async function main() {
  const port = Number(process.argv[2]);
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 2, initialDelay: 200, maxDelay: 1000 },
  });
  await client.connect("opc.tcp://127.0.0.1:" + port);
  const session = await client.createSession();
  const status = await session.read({ nodeId: "ns=0;i=2256", attributeId: AttributeIds.Value });
  const state = await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value });
  const objects = await session.browse({
    nodeId: "ns=0;i=85",
    browseDirection: BrowseDirection.Forward,
    includeSubtypes: true,
    resultMask: 0x3f,
  });
  const value = status.value.value || {};
  const build = value.buildInfo || {};
  console.log(
    JSON.stringify({
      statusGood: status.statusCode.isGood(),
      state: state.value.value,
      manufacturerName: build.manufacturerName || "",
      softwareVersion: build.softwareVersion || "",
      objects: objects.references.map((r) => r.browseName.toString()),
      // Folders and items of the server's own namespace under Objects.
      serverNodes: objects.references.filter((r) => r.nodeId.namespace !== 0).length,
    })
  );
  await session.close();
  await client.disconnect();
}

main().catch((err) => {
  console.log(JSON.stringify({ error: String(err && err.message ? err.message : err) }));
  process.exit(1);
});
