// Drives the server of NodeClientTest.cpp as a generic OPC UA client would:
// discovery, browse, attributes, properties, writes, subscription, a read
// through the device, an unknown item, and a clean disconnect.
//
// usage: node client_test.js <port> <counter base time, ms since 1970>
// Prints one line per check; exits 1 when any check failed.

"use strict";
const os = require("os");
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
  StatusCodes,
  TimestampsToReturn,
  makeBrowsePath,
} = require("node-opcua-client");

const port = Number(process.argv[2]);
const counterBase = Number(process.argv[3]);
const failures = [];

function check(condition, what, detail) {
  if (condition) {
    console.log("ok   " + what);
  } else {
    console.log("FAIL " + what + (detail === undefined ? "" : ": " + detail));
    failures.push(what);
  }
}

const items = [
  { id: "dev1.DI.ch0", type: DataType.Boolean, value: true, writable: false },
  { id: "dev1.AI.ch0", type: DataType.Int16, value: -5, writable: true },
  { id: "dev1.AI.ch1", type: DataType.Int32, value: 100000, writable: true },
  { id: "dev1.AI.ch2", type: DataType.Float, value: 1.5, writable: false },
  { id: "dev1.AI.ch3", type: DataType.Double, value: 2.25, writable: true },
  { id: "dev1.Status.text", type: DataType.String, value: "hello", writable: true },
  { id: "dev1.AO.ch0", type: DataType.UInt16, value: 65000, writable: true },
  { id: "dev1.AO.ch1", type: DataType.UInt32, value: 4000000000, writable: true },
];

const nodeId = (id) => "ns=1;s=" + id;

async function browseAll(session, node) {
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

async function main() {
  // Discovery: the endpoint URLs name the host the client wrote, else this host's name.
  const discovery = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  const url = `opc.tcp://127.0.0.1:${port}`;
  await discovery.connect(url);
  const endpoints = await discovery.getEndpoints();
  check(endpoints.length === 7, "seven endpoints: None and three policies in two modes each", endpoints.length);
  check(endpoints.every((e) => e.endpointUrl === url), "endpoint urls name the host the client used",
        endpoints.map((e) => e.endpointUrl).join(" "));
  const unusable = await discovery.getEndpoints({ endpointUrl: `opc.tcp://not_a_host:${port}` });
  check(unusable.every((e) => e.endpointUrl === `opc.tcp://${os.hostname()}:${port}`),
        "an unusable host gives the host name", unusable.map((e) => e.endpointUrl).join(" "));
  check(endpoints[0].securityMode === MessageSecurityMode.None, "security mode None first");
  check(endpoints.slice(1).every((e) => e.serverCertificate && e.serverCertificate.length > 0),
        "secured endpoints carry the server certificate");
  const servers = await discovery.findServers();
  check(servers.length === 1 && servers[0].applicationName.text === "CORVELOPC", "FindServers names the server");
  check(servers.length === 1 && servers[0].discoveryUrls.join(" ") === url, "FindServers names the host used",
        servers.length && servers[0].discoveryUrls.join(" "));
  await discovery.disconnect();

  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  const session = await client.createSession();

  // What a client reads on connect.
  const namespaces = await session.readNamespaceArray();
  check(namespaces[0] === "http://opcfoundation.org/UA/" && namespaces.length === 2, "namespace array", namespaces);
  const status = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value }, 1000);
  check(status.statusCode === StatusCodes.Good && status.value.value.buildInfo.softwareVersion === "1.15.0",
        "server status with build info", status.toString());
  const state = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value }, 1000);
  check(state.value.value === 0, "server state Running");

  // Browse down from the root to the items.
  const root = await browseAll(session, "RootFolder");
  check(root.some((r) => r.browseName.name === "Objects"), "root organizes Objects");
  const objects = await browseAll(session, "ObjectsFolder");
  const dev1 = objects.find((r) => r.browseName.toString() === "1:dev1");
  check(dev1 && dev1.nodeClass === NodeClass.Object, "Objects organizes folder dev1");
  check(objects.some((r) => r.browseName.name === "Server"), "Objects organizes Server");
  const groups = await browseAll(session, "ns=1;s=dev1");
  const names = groups.map((r) => r.browseName.name).sort();
  check(JSON.stringify(names) === JSON.stringify(["AI", "AO", "DI", "Status", "counter", "quality"]),
        "dev1 holds its groups and items", names);
  const ai = await browseAll(session, "ns=1;s=dev1.AI");
  check(ai.length === 4 && ai.every((r) => r.nodeClass === NodeClass.Variable), "dev1.AI holds four variables");
  check(ai[0].nodeId.toString() === "ns=1;s=dev1.AI.ch0" && ai[0].typeDefinition.toString() === "ns=0;i=63",
        "item node id and type definition", ai[0].nodeId.toString());

  const translated = await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects/1:dev1/1:AI/1:ch3"));
  check(translated.statusCode === StatusCodes.Good && translated.targets[0].targetId.toString() === "ns=1;s=dev1.AI.ch3",
        "browse path to an item");

  // More items than one Browse returns: the rest comes through BrowseNext.
  const many = await browseAll(session, "ns=1;s=dev2.many");
  check(many.length === 1200 && many[1199].browseName.name === "ch1199", "browse continues past 1000 references",
        many.length);

  // Messages larger than one chunk, both ways.
  const long = await session.read({ nodeId: nodeId("dev2.long"), attributeId: AttributeIds.Value }, 60000);
  check(long.statusCode === StatusCodes.Good && long.value.value.length === 200000 &&
        long.value.value === "x".repeat(200000), "a response in many chunks", long.statusCode.name);
  const bigWrite = await session.write({
    nodeId: nodeId("dev1.Status.text"),
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.String, value: "y".repeat(150000) } },
  });
  check(bigWrite === StatusCodes.Good, "a request in many chunks", bigWrite.name);

  // Every attribute a generic client shows, for every item.
  const attributes = [
    AttributeIds.NodeId, AttributeIds.NodeClass, AttributeIds.BrowseName, AttributeIds.DisplayName,
    AttributeIds.Description, AttributeIds.WriteMask, AttributeIds.UserWriteMask, AttributeIds.Value,
    AttributeIds.DataType, AttributeIds.ValueRank, AttributeIds.ArrayDimensions, AttributeIds.AccessLevel,
    AttributeIds.UserAccessLevel, AttributeIds.MinimumSamplingInterval, AttributeIds.Historizing,
  ];
  for (const item of items) {
    const values = await session.read(attributes.map((a) => ({ nodeId: nodeId(item.id), attributeId: a })), 60000);
    const bad = values.filter((v) => v.statusCode !== StatusCodes.Good);
    check(bad.length === 0, `all attributes of ${item.id} read`, bad.map((v) => v.statusCode.name));
    check(values[1].value.value === NodeClass.Variable, `${item.id} is a variable`);
    check(values[3].value.value.text === item.id.split(".").pop(), `${item.id} display name`);
    check(values[8].value.value.toString() === `ns=0;i=${item.type}`, `${item.id} data type`,
          values[8].value.value.toString());
    const v = values[7].value;
    check(v.dataType === item.type && v.value === item.value, `${item.id} value`, `${v.dataType} ${v.value}`);
    check(values[7].sourceTimestamp instanceof Date && values[7].serverTimestamp instanceof Date,
          `${item.id} value has both time stamps`);
    check(values[11].value.value === (item.writable ? 3 : 1), `${item.id} access level`, values[11].value.value);
    check(values[9].value.value === -1, `${item.id} value rank scalar`);
  }

  // The item description is the Description attribute and a property.
  const description = await session.read({ nodeId: nodeId("dev1.AI.ch0"), attributeId: AttributeIds.Description });
  check(description.value.value.text === "Analog input 0", "description attribute");
  const props = await session.browse({
    nodeId: nodeId("dev1.AI.ch0"),
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HasProperty",
    resultMask: 0x3f,
  });
  const propNames = props.references.map((r) => r.browseName.name).sort();
  check(JSON.stringify(propNames) === JSON.stringify(["EU Units", "Item Description", "Item Timezone"]),
        "item properties", propNames);
  const propValues = await session.read(props.references.map((r) => ({ nodeId: r.nodeId, attributeId: 13 })));
  const byName = {};
  props.references.forEach((r, i) => (byName[r.browseName.name] = propValues[i].value));
  check(byName["EU Units"].value === "mA" && byName["Item Timezone"].dataType === DataType.Int32 &&
        byName["Item Timezone"].value === 8, "property values");

  // Quality words become status codes.
  const qualities = await browseAll(session, "ns=1;s=dev1.quality");
  const qualityValues = await session.read(qualities.map((r) => ({ nodeId: r.nodeId, attributeId: 13 })), 60000);
  const codes = {};
  const values = {};
  qualities.forEach((r, i) => {
    codes[r.browseName.name] = qualityValues[i].statusCode.name;
    values[r.browseName.name] = qualityValues[i].value.dataType === DataType.Null ? null : qualityValues[i].value.value;
  });
  check(codes.uncertain === "Uncertain" && codes.waiting === "BadWaitingForInitialData" &&
        codes.notConnected === "BadNotConnected" && codes.bad === "Bad", "quality words as status codes",
        JSON.stringify(codes));
  check(values.uncertain === 1 && values.waiting === null && values.notConnected === null && values.bad === null,
        "a Bad status carries no value, Uncertain keeps it", JSON.stringify(values));

  // Registered ids are the ids given and read as they do.
  const toRegister = ["dev1.AI.ch3", "dev1.quality.uncertain", "dev1.DI.ch0"].map(nodeId);
  const registered = await session.registerNodes(toRegister);
  check(registered.map(String).join(" ") === toRegister.join(" "), "registered ids are the ids given",
        registered.map(String).join(" "));
  const registeredValues = await session.read(registered.map((n) => ({ nodeId: n, attributeId: 13 })), 60000);
  check(registeredValues[0].value.value === 2.25 && registeredValues[1].statusCode.name === "Uncertain",
        "registered ids read", registeredValues.map((v) => v.toString()).join(" "));
  await session.unregisterNodes(registered);

  // Writes.
  const write = (id, dataType, value) =>
    session.write({ nodeId: nodeId(id), attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
  check((await write("dev1.AI.ch0", DataType.Int16, 123)) === StatusCodes.Good, "write accepted");
  check((await write("dev1.AI.ch1", DataType.Double, 7.6)) === StatusCodes.Good, "write converted to the item type");
  check((await write("dev1.Status.text", DataType.String, "world")) === StatusCodes.Good, "write a text");
  check((await write("dev1.AI.ch2", DataType.Float, 3)) === StatusCodes.BadNotWritable, "read-only item refused");
  check((await write("dev1.AI.ch0", DataType.String, "abc")) === StatusCodes.BadTypeMismatch, "type mismatch");
  check((await write("dev1.AI.ch0", DataType.Int32, 70000)) === StatusCodes.BadTypeMismatch, "out of range");
  check((await write("dev1.AO.ch1", DataType.UInt32, 1)) === StatusCodes.BadDeviceFailure,
        "failed device write is a bad status");

  // Subscription: the counter changes with its own source time.
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 50,
    requestedLifetimeCount: 100,
    requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
  const changes = [];
  const monitored = ClientMonitoredItem.create(
      subscription, { nodeId: nodeId("dev1.counter"), attributeId: AttributeIds.Value },
      { samplingInterval: 0, discardOldest: true, queueSize: 100 }, TimestampsToReturn.Both);
  monitored.on("changed", (dv) => changes.push(dv));
  const deadline = Date.now() + 20000;
  while (changes.length < 5 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  check(changes.length >= 5, "counter changes arrive", changes.length);
  const stamped = changes.every((dv) => dv.sourceTimestamp.getTime() === counterBase + dv.value.value * 1000);
  check(stamped, "each change carries its source time",
        changes.map((dv) => `${dv.value.value}@${dv.sourceTimestamp.toISOString()}`).join(" "));
  const increasing = changes.every((dv, i) => i === 0 || dv.value.value === changes[i - 1].value.value + 1);
  check(increasing, "no change lost", changes.map((dv) => dv.value.value).join(","));
  await subscription.terminate();

  // A read from the device (maxAge 0) goes through the program.
  const fromDevice = await session.read({ nodeId: nodeId("dev1.counter"), attributeId: AttributeIds.Value }, 0);
  check(fromDevice.value.value === 4242 && fromDevice.sourceTimestamp.getTime() === Date.UTC(2024, 0, 2, 3, 4, 5),
        "read through the device", fromDevice.toString());

  // An unknown item: the data-logging command.
  const unknown = await session.read({
    nodeId: "ns=1;s=datalogging\\dev1\\192.168.1.10\\4000\\name\\1",
    attributeId: AttributeIds.Value,
  });
  check(unknown.statusCode === StatusCodes.BadNodeIdUnknown, "unknown item", unknown.statusCode.name);

  await session.close();
  await client.disconnect();

  // A short token lifetime: the client renews its security token on the way.
  const renewing = OPCUAClient.create({
    endpointMustExist: false,
    defaultSecureTokenLifetime: 1200,
    connectionStrategy: { maxRetry: 0 },
  });
  let renewals = 0;
  renewing.on("security_token_renewed", () => renewals++);
  await renewing.connect(`opc.tcp://127.0.0.1:${port}`);
  const second = await renewing.createSession();
  // Reads go on until the token has been renewed and twenty of them have
  // been answered, however slowly the machine runs; the bound only ends a
  // client that never gets there.
  let reads = 0;
  const bound = Date.now() + 60000;
  while ((renewals < 1 || reads < 20) && Date.now() < bound) {
    const dv = await second.read({ nodeId: "i=2258", attributeId: AttributeIds.Value }, 1000);
    if (dv.statusCode === StatusCodes.Good) reads++;
    await new Promise((r) => setTimeout(r, 100));
  }
  check(renewals >= 1 && reads >= 20, "security token renewed while reading", `${renewals} renewals, ${reads} reads`);
  await second.close();
  await renewing.disconnect();
}

main()
  .catch((err) => {
    console.log("FAIL exception: " + (err && err.stack ? err.stack : err));
    failures.push("exception");
  })
  .finally(() => {
    console.log(failures.length ? `${failures.length} check(s) failed` : "all checks passed");
    process.exit(failures.length ? 1 : 0);
  });
