// The client side of the tree's end-to-end tests: a node-opcua client that
// connects to the server, opens one session and then carries out one JSON
// command per stdin line, answering each with one stdout line that starts
// with "@@ " (node-opcua may print lines of its own). The test program asks
// and judges; this script only reports what the client saw.
//
// usage: node tree_client.js <port>
//
// Commands ({"op": ..., ...}) and answers ({"ok": true, ...} or
// {"ok": false, "error": text}):
//   browse   node                      -> refs [{name, nodeId, nodeClass}]
//   read     node [maxAge]             -> value: a data value (below)
//   attrs    node                      -> nodeClass, dataType, accessLevel, description
//   props    node                      -> props {name: {value, dataType}}
//   write    node dataType value       -> status
//   subscribe nodes [queueSize]        -> statuses (one per node); changes are kept
//   changes  node [count] [untilValue] [timeoutMs]
//                                      -> changes [data value]: every change so far,
//                                         after waiting until there are count of them
//                                         or one carries untilValue
//   monitor  node                      -> status of a monitored item made for the node
//   quit
// A data value is {status, code, dataType, value, source, server} with the
// time stamps in ms since 1970 (null when absent).

"use strict";
const readline = require("readline");
const {
  OPCUAClient,
  AttributeIds,
  BrowseDirection,
  ClientMonitoredItem,
  ClientSubscription,
  DataType,
  MessageSecurityMode,
  NodeClass,
  SecurityPolicy,
  TimestampsToReturn,
} = require("node-opcua-client");

const port = Number(process.argv[2]);

function answer(object) {
  process.stdout.write("@@ " + JSON.stringify(object) + "\n");
}

function plainValue(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === "number" || typeof v === "boolean" || typeof v === "string") return v;
  return String(v);
}

function dataValue(dv) {
  return {
    status: dv.statusCode.name,
    code: dv.statusCode.value,
    dataType: dv.value ? DataType[dv.value.dataType] : null,
    value: dv.value ? plainValue(dv.value.value) : null,
    source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null,
    server: dv.serverTimestamp ? dv.serverTimestamp.getTime() : null,
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let client;
let session;
let subscription;
const changes = new Map();  // node id text -> [data value]

async function browseAll(node) {
  let result = await session.browse({
    nodeId: node,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 0x3f,
  });
  if (result.statusCode.value !== 0) throw new Error("browse " + node + ": " + result.statusCode.name);
  let references = result.references || [];
  while (result.continuationPoint && result.continuationPoint.length) {
    result = await session.browseNext(result.continuationPoint, false);
    references = references.concat(result.references || []);
  }
  return references;
}

async function ensureSubscription() {
  if (subscription) return subscription;
  subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 20,
    requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
  await new Promise((resolve, reject) => {
    subscription.once("started", resolve);
    subscription.once("internal_error", reject);
  });
  return subscription;
}

const commands = {
  async browse(c) {
    const refs = await browseAll(c.node);
    return {
      refs: refs.map((r) => ({ name: r.browseName.name, nodeId: r.nodeId.toString(), nodeClass: NodeClass[r.nodeClass] })),
    };
  },

  async read(c) {
    const maxAge = c.maxAge === undefined ? 60000 : c.maxAge;
    const dv = await session.read({ nodeId: c.node, attributeId: AttributeIds.Value }, maxAge);
    return { value: dataValue(dv) };
  },

  async attrs(c) {
    const ids = [AttributeIds.NodeClass, AttributeIds.DataType, AttributeIds.AccessLevel, AttributeIds.Description];
    const v = await session.read(ids.map((a) => ({ nodeId: c.node, attributeId: a })));
    const bad = v.find((x) => x.statusCode.value !== 0);
    if (bad) return { status: bad.statusCode.name };
    const typeId = v[1].value.value;
    return {
      status: "Good",
      nodeClass: NodeClass[v[0].value.value],
      dataType: typeId.namespace === 0 ? DataType[typeId.value] : typeId.toString(),
      accessLevel: v[2].value.value,
      description: v[3].value.value ? v[3].value.value.text : null,
    };
  },

  async props(c) {
    const result = await session.browse({
      nodeId: c.node,
      browseDirection: BrowseDirection.Forward,
      referenceTypeId: "HasProperty",
      resultMask: 0x3f,
    });
    const refs = result.references || [];
    const values = refs.length
      ? await session.read(refs.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })))
      : [];
    const props = {};
    refs.forEach((r, i) => {
      props[r.browseName.name] = { value: plainValue(values[i].value.value), dataType: DataType[values[i].value.dataType] };
    });
    return { props };
  },

  async write(c) {
    const status = await session.write({
      nodeId: c.node,
      attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType[c.dataType], value: c.value } },
    });
    return { status: status.name };
  },

  async subscribe(c) {
    const sub = await ensureSubscription();
    const statuses = [];
    for (const node of c.nodes) {
      if (!changes.has(node)) changes.set(node, []);
      const item = ClientMonitoredItem.create(
          sub, { nodeId: node, attributeId: AttributeIds.Value },
          { samplingInterval: 0, discardOldest: true, queueSize: c.queueSize || 1000 }, TimestampsToReturn.Both);
      item.on("changed", (dv) => changes.get(node).push(dataValue(dv)));
      statuses.push(await new Promise((resolve) => {
        item.once("initialized", () => resolve("Good"));
        item.once("err", (message) => resolve(String(message)));
      }));
    }
    return { statuses };
  },

  async changes(c) {
    const list = () => changes.get(c.node) || [];
    const deadline = Date.now() + (c.timeoutMs || 20000);
    const done = () =>
      (c.count !== undefined && list().length >= c.count) ||
      (c.untilValue !== undefined && list().some((dv) => dv.value === c.untilValue));
    while (!done() && Date.now() < deadline) await sleep(5);
    return { changes: list() };
  },

  async monitor(c) {
    const sub = await ensureSubscription();
    const response = await session.createMonitoredItems({
      subscriptionId: sub.subscriptionId,
      timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: [{
        itemToMonitor: { nodeId: c.node, attributeId: AttributeIds.Value },
        monitoringMode: 2,  // Reporting
        requestedParameters: { clientHandle: 999999, samplingInterval: 0, queueSize: 1, discardOldest: true },
      }],
    });
    return { status: response.results[0].statusCode.name };
  },
};

async function main() {
  client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  session = await client.createSession();
  answer({ ok: true, ready: true });

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let command;
    try {
      command = JSON.parse(line);
    } catch (err) {
      answer({ ok: false, error: "not JSON: " + line });
      continue;
    }
    if (command.op === "quit") break;
    const run = commands[command.op];
    if (!run) {
      answer({ ok: false, error: "unknown op " + command.op });
      continue;
    }
    try {
      answer(Object.assign({ ok: true }, await run(command)));
    } catch (err) {
      answer({ ok: false, error: String(err && err.message ? err.message : err) });
    }
  }
  if (subscription) await subscription.terminate();
  await session.close();
  await client.disconnect();
}

main()
  .then(() => process.exit(0))
  .catch((err) => {
    answer({ ok: false, error: "client failed: " + (err && err.stack ? err.stack : err) });
    process.exit(1);
  });
