// Drives the server of NodeClientTest.cpp (SecuredNodeClientTest) with
// node-opcua-client on every security policy and mode: a client whose
// certificate the server does not trust yet is refused; once the
// administrator moves it from pki/rejected to pki/trusted it connects; user
// names log on with good passwords only, each role may do what it may, and
// the operator's subscription reports the item.
//
// usage: node security_test.js <port> <home folder> <client cert.pem> <client key.pem>
// Prints one line per check and a final "counts" line with the number of
// operator writes, device reads and data-logging commands it made; exits 1
// when any check failed.

"use strict";
const fs = require("fs");
const path = require("path");
const {
  OPCUAClient,
  AttributeIds,
  ClientMonitoredItem,
  DataType,
  MessageSecurityMode,
  SecurityPolicy,
  StatusCodes,
  TimestampsToReturn,
  UserTokenType,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const [port, home, certificateFile, privateKeyFile] = process.argv.slice(2);
const url = `opc.tcp://127.0.0.1:${port}`;
const failures = [];
const counts = { writes: 0, deviceReads: 0, commands: 0 };

function check(condition, what, detail) {
  if (condition) {
    console.log("ok   " + what);
  } else {
    console.log("FAIL " + what + (detail === undefined ? "" : ": " + detail));
    failures.push(what);
  }
}

const clientPki = new OPCUACertificateManager({
  rootFolder: path.join(home, "client-pki"),
  automaticallyAcceptUnknownCertificate: true,
});

function makeClient(policy, mode) {
  return OPCUAClient.create({
    applicationName: "CorvelSecurityTest",
    applicationUri: "urn:corvel:node-security-test",
    endpointMustExist: false,
    securityPolicy: policy,
    securityMode: mode,
    certificateFile,
    privateKeyFile,
    clientCertificateManager: clientPki,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 20000,
  });
}

function errorText(err) {
  return String((err && err.message) || err);
}

const combos = [
  [SecurityPolicy.Basic256Sha256, MessageSecurityMode.Sign, "Basic256Sha256 Sign"],
  [SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt, "Basic256Sha256 SignAndEncrypt"],
  [SecurityPolicy.Aes128_Sha256_RsaOaep, MessageSecurityMode.Sign, "Aes128_Sha256_RsaOaep Sign"],
  [SecurityPolicy.Aes128_Sha256_RsaOaep, MessageSecurityMode.SignAndEncrypt, "Aes128_Sha256_RsaOaep SignAndEncrypt"],
  [SecurityPolicy.Aes256_Sha256_RsaPss, MessageSecurityMode.Sign, "Aes256_Sha256_RsaPss Sign"],
  [SecurityPolicy.Aes256_Sha256_RsaPss, MessageSecurityMode.SignAndEncrypt, "Aes256_Sha256_RsaPss SignAndEncrypt"],
];

const item = "ns=1;s=dev1.AO.ch0";
const command = "ns=1;s=datalogging\\dev1\\192.168.1.10\\4000\\name\\1";

async function asUser(policy, mode, label, user, password, expectRole) {
  const client = makeClient(policy, mode);
  await client.connect(url);
  let session;
  try {
    session = await client.createSession({ type: UserTokenType.UserName, userName: user, password });
  } catch (err) {
    await client.disconnect();
    if (expectRole === null) {
      check(/BadUserAccessDenied/.test(errorText(err)), `${label}: ${user} with a wrong password refused`,
            errorText(err));
    } else {
      check(false, `${label}: ${user} logs on`, errorText(err));
    }
    return;
  }
  if (expectRole === null) {
    check(false, `${label}: ${user} with a wrong password refused`, "session created");
    await session.close();
    await client.disconnect();
    return;
  }
  check(true, `${label}: ${user} logs on`);
  const operator = expectRole === "operator";

  const write = await session.write({
    nodeId: item,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int32, value: 11 } },
  });
  check(write.equals(operator ? StatusCodes.Good : StatusCodes.BadUserAccessDenied),
        `${label}: ${user} write ${operator ? "accepted" : "refused"}`, write.toString());
  if (operator) counts.writes++;

  const access = await session.read({ nodeId: item, attributeId: AttributeIds.UserAccessLevel });
  check(access.value.value === (operator ? 3 : 1), `${label}: ${user} UserAccessLevel`, access.value.value);

  const device = await session.read({ nodeId: item, attributeId: AttributeIds.Value }, 0);
  check(device.statusCode.equals(StatusCodes.Good) && device.value.value === (operator ? 4242 : 5),
        `${label}: ${user} maxAge 0 ${operator ? "reads the device" : "gets the cache"}`,
        device.toString());
  if (operator) counts.deviceReads++;

  if (operator) {
    const subscription = await session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10,
      publishingEnabled: true,
    });
    // The listener is in place before any notification can arrive.
    const monitored = ClientMonitoredItem.create(subscription, { nodeId: item, attributeId: AttributeIds.Value },
                                                 { samplingInterval: 100, queueSize: 1, discardOldest: true },
                                                 TimestampsToReturn.Both);
    const first = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 30000);
      monitored.once("changed", (dataValue) => {
        clearTimeout(timer);
        resolve(dataValue);
      });
    });
    check(first !== null && first.statusCode.equals(StatusCodes.Good) && typeof first.value.value === "number",
          `${label}: ${user} subscription reports the item`, first === null ? "nothing within 30 s" : first.toString());
    await subscription.terminate();
  }

  const logging = await session.read({ nodeId: command, attributeId: AttributeIds.Value });
  check(logging.statusCode.equals(StatusCodes.BadNodeIdUnknown), `${label}: ${user} data-logging command answered`);
  if (operator) counts.commands++;

  await session.close();
  await client.disconnect();
}

async function main() {
  await clientPki.initialize();
  const rejected = path.join(home, "pki", "rejected");
  const trusted = path.join(home, "pki", "trusted");

  // Not trusted yet: refused on every policy and mode.
  for (const [policy, mode, label] of combos) {
    const client = makeClient(policy, mode);
    let refused = false;
    try {
      await client.connect(url);
      await client.createSession();
    } catch (err) {
      refused = true;
      console.log(`     ${label} untrusted: ${errorText(err).split("\n")[0]}`);
    }
    try { await client.disconnect(); } catch (err) { /* already gone */ }
    check(refused, `${label}: untrusted client refused`);
  }
  const kept = fs.readdirSync(rejected);
  check(kept.length === 1, "the refused certificate is kept in pki/rejected", kept.join(", "));
  // The administrator trusts it.
  for (const file of kept) fs.renameSync(path.join(rejected, file), path.join(trusted, file));

  for (const [policy, mode, label] of combos) {
    await asUser(policy, mode, label, "ops", "op-pass", "operator");
    await asUser(policy, mode, label, "watch", "obs-pass", "observer");
    await asUser(policy, mode, label, "ops", "wrong", null);
  }
  // On None the password still travels encrypted with the server's certificate.
  await asUser(SecurityPolicy.None, MessageSecurityMode.None, "None", "ops", "op-pass", "operator");
  await asUser(SecurityPolicy.None, MessageSecurityMode.None, "None", "watch", "obs-pass", "observer");
  await asUser(SecurityPolicy.None, MessageSecurityMode.None, "None", "watch", "op-pass", null);

  console.log(`counts writes=${counts.writes} deviceReads=${counts.deviceReads} commands=${counts.commands}`);
}

main()
  .then(() => process.exit(failures.length ? 1 : 0))
  .catch((err) => {
    console.log("FAIL unexpected error: " + (err && err.stack ? err.stack : err));
    process.exit(1);
  });
