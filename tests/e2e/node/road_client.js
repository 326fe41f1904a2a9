// An OPC UA client of a running CORVELOPC, driven line by line by the
// end-to-end tests: it browses a device's items with what a plant's client
// shows of them, follows items through a subscription, reads and writes.
//
// usage: node road_client.js <port>
// Each line on stdin is one command; each answer is one JSON line on stdout.
//
//   folder <name> <timeout ms>        waits until Objects holds the folder   -> {ok}
//   gone <name> <timeout ms>          waits until it no longer does           -> {ok}
//   browse <folder>                   the folder's items                      -> {items: [...]}
//   subscribe <item id>...            monitors the items (publishing 50 ms)   -> {ok}
//   wait <item id> <value> <good|bad> <timeout ms>
//                                     the first notification since the last wait of the item with that value
//                                     and quality                             -> {ok, value, status, time}
//   history <item id>                 every notification of the item since it was subscribed
//                                                                             -> {notifications: [...]}
//   read <item id>                    from the server's cache                 -> {value, status, time, serverTime}
//   readdevice <item id>              maxAge 0: the server asks the device    -> {value, status, time, serverTime}
//   write <item id> <json value>      in the item's own data type             -> {status}
//   writes <item id> <json value>...  one after another, each as soon as the previous one was answered
//                                                                             -> {statuses: [...]}
//   writesfollow <item id> <deadline ms> <hold ms> <json value>...
//                                     as writes, then reads the item from the server's cache every few ms until
//                                     it has shown the last value for hold ms without a break, for at most
//                                     deadline ms after the last answer  -> {statuses: [...], settled: ms after
//                                     the last answer when that run began, or null; shown: [the values read,
//                                     each run of one value once]}
//   register <item id>...             registers the items, reads the registered ids from the server's cache and
//                                     unregisters them                         -> {registered: [...], values: [...]}
//   endpoints <url>                   GetEndpoints with that endpoint URL      -> {urls: [...]}
//   quit
//
// Times are milliseconds since 1970 (UTC) with the source time stamp's
// fraction; serverTime is the server time stamp's, null when none came.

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
const nodeId = (id) => "ns=1;s=" + id;
let client;
let session;
let subscription;
// Notifications per item, and how far each item's waits have read.
const seen = {};
const cursor = {};

function answer(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

function stamp(dataValue) {
  const t = dataValue.sourceTimestamp;
  if (!t) return null;
  return t.getTime() + (dataValue.sourcePicoseconds || 0) / 1e9;
}

function plain(dataValue) {
  const v = dataValue.value ? dataValue.value.value : null;
  return {
    value: typeof v === "bigint" ? Number(v) : v,
    status: dataValue.statusCode.name,
    good: dataValue.statusCode.isGood(),
    time: stamp(dataValue),
    serverTime: dataValue.serverTimestamp ? dataValue.serverTimestamp.getTime() : null,
  };
}

async function browseAll(node) {
  let result = await session.browse({
    nodeId: node,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 0x3f,
  });
  let references = result.references || [];
  while (result.continuationPoint && result.continuationPoint.length) {
    result = await session.browseNext(result.continuationPoint, false);
    references = references.concat(result.references || []);
  }
  return references;
}

async function hasFolder(name) {
  const objects = await browseAll("ObjectsFolder");
  return objects.some((r) => r.nodeId.toString() === nodeId(name));
}

async function waitFolder(name, timeout, present) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if ((await hasFolder(name)) === present) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

async function properties(node) {
  const result = await session.browse({
    nodeId: node,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HasProperty",
    resultMask: 0x3f,
  });
  const refs = result.references || [];
  if (refs.length === 0) return {}; // an item just made has none yet
  const values = await session.read(refs.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })));
  const out = {};
  refs.forEach((r, i) => (out[r.browseName.name] = values[i].value ? values[i].value.value : null));
  return out;
}

async function browse(folder) {
  const refs = (await browseAll(nodeId(folder))).filter((r) => r.nodeClass === NodeClass.Variable);
  const items = [];
  for (const r of refs) {
    const attributes = [
      AttributeIds.BrowseName,
      AttributeIds.DisplayName,
      AttributeIds.Description,
      AttributeIds.DataType,
      AttributeIds.AccessLevel,
      AttributeIds.UserAccessLevel,
      AttributeIds.Value,
    ];
    const v = await session.read(attributes.map((a) => ({ nodeId: r.nodeId, attributeId: a })));
    const dataType = v[3].value.value;
    items.push({
      id: r.nodeId.toString(),
      browseName: v[0].value.value.name,
      displayName: v[1].value.value.text,
      description: v[2].value.value ? v[2].value.value.text : null,
      dataType: DataType[dataType.value] || dataType.toString(),
      accessLevel: v[4].value.value,
      userAccessLevel: v[5].value.value,
      properties: await properties(r.nodeId),
      ...plain(v[6]),
    });
  }
  return { items };
}

async function subscribe(ids) {
  if (!subscription) {
    subscription = ClientSubscription.create(session, {
      requestedPublishingInterval: 50,
      requestedLifetimeCount: 1000,
      requestedMaxKeepAliveCount: 20,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
    });
    await new Promise((resolve) => subscription.once("started", resolve));
  }
  for (const id of ids) {
    seen[id] = seen[id] || [];
    cursor[id] = cursor[id] || 0;
    const monitored = ClientMonitoredItem.create(
      subscription,
      { nodeId: nodeId(id), attributeId: AttributeIds.Value },
      { samplingInterval: 0, queueSize: 100, discardOldest: false },
      TimestampsToReturn.Both
    );
    monitored.on("changed", (dataValue) => seen[id].push(plain(dataValue)));
    await new Promise((resolve, reject) => {
      monitored.once("initialized", resolve);
      monitored.once("err", reject);
    });
  }
  return { ok: true };
}

async function wait(id, value, quality, timeout) {
  const wanted = JSON.parse(value);
  const deadline = Date.now() + timeout;
  for (;;) {
    const list = seen[id] || [];
    while (cursor[id] < list.length) {
      const n = list[cursor[id]++];
      if (n.value === wanted && n.good === (quality === "good")) return { ok: true, ...n };
    }
    if (Date.now() > deadline) return { ok: false, seen: list.slice(-5) };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function writes(id, values) {
  const dataType = (await session.read({ nodeId: nodeId(id), attributeId: AttributeIds.DataType })).value.value;
  const statuses = [];
  for (const value of values) {
    const status = await session.write({
      nodeId: nodeId(id),
      attributeId: AttributeIds.Value,
      value: { value: { dataType: dataType.value, value: JSON.parse(value) } },
    });
    statuses.push(status.name);
  }
  return statuses;
}

async function writesFollow(id, deadline, hold, values) {
  const statuses = await writes(id, values);
  const last = JSON.parse(values[values.length - 1]);
  const start = Date.now();
  let since = null; // when the present run of the last value began
  const shown = [];
  for (;;) {
    const value = plain(await session.read({ nodeId: nodeId(id), attributeId: AttributeIds.Value }, 60000)).value;
    const now = Date.now() - start;
    if (shown.length === 0 || shown[shown.length - 1] !== value) shown.push(value);
    since = value === last ? (since === null ? now : since) : null;
    if (since !== null && now - since >= hold) return { statuses, settled: since, shown };
    if (now > deadline) return { statuses, settled: null, shown };
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

async function register(ids) {
  const registered = await session.registerNodes(ids.map(nodeId));
  const values = await session.read(
    registered.map((n) => ({ nodeId: n, attributeId: AttributeIds.Value })),
    60000
  );
  await session.unregisterNodes(registered);
  return { registered: registered.map((n) => n.toString()), values: values.map(plain) };
}

async function endpoints(url) {
  const list = await client.getEndpoints({ endpointUrl: url });
  return { urls: list.map((e) => e.endpointUrl) };
}

async function run(words) {
  switch (words[0]) {
    case "folder":
      return { ok: await waitFolder(words[1], Number(words[2]), true) };
    case "gone":
      return { ok: await waitFolder(words[1], Number(words[2]), false) };
    case "browse":
      return browse(words[1]);
    case "subscribe":
      return subscribe(words.slice(1));
    case "wait":
      return wait(words[1], words[2], words[3], Number(words[4]));
    case "history":
      return { notifications: seen[words[1]] || [] };
    case "read":
      return plain(await session.read({ nodeId: nodeId(words[1]), attributeId: AttributeIds.Value }, 60000));
    case "readdevice":
      // maxAge 0: the server asks the device itself.
      return plain(await session.read({ nodeId: nodeId(words[1]), attributeId: AttributeIds.Value }, 0));
    case "write":
      return { status: (await writes(words[1], [words.slice(2).join(" ")]))[0] };
    case "writes":
      return { statuses: await writes(words[1], words.slice(2)) };
    case "writesfollow":
      return writesFollow(words[1], Number(words[2]), Number(words[3]), words.slice(4));
    case "register":
      return register(words.slice(1));
    case "endpoints":
      return endpoints(words[1]);
    default:
      return { error: "unknown command " + words[0] };
  }
}

async function main() {
  client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 5, initialDelay: 200, maxDelay: 1000 },
  });
  await client.connect("opc.tcp://127.0.0.1:" + port);
  session = await client.createSession();
  answer({ ready: true });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const words = line.trim().split(/\s+/);
    if (words[0] === "quit") break;
    try {
      answer(await run(words));
    } catch (err) {
      answer({ error: String(err && err.message ? err.message : err) });
    }
  }
  if (subscription) await subscription.terminate();
  await session.close();
  await client.disconnect();
}

main().catch((err) => {
  answer({ error: String(err && err.message ? err.message : err) });
  process.exit(1);
});
