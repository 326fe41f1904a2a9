// Logs on to the server of NodeClientTest.cpp (SessionFloodNodeClientTest)
// while another address floods it with CreateSession requests: every round
// gets its session, anonymous and as user "ops" in turn, reads the server's
// state and closes its session.
//
// usage: node session_flood_test.js <port> <rounds>
// Prints one line per round; exits 1 when any round failed.

"use strict";
const { OPCUAClient, AttributeIds, StatusCodes, UserTokenType } = require("node-opcua-client");

const [port, rounds] = process.argv.slice(2).map(Number);
const url = `opc.tcp://127.0.0.1:${port}`;
const serverState = "ns=0;i=2259";

async function round(n) {
  const asUser = n % 2 === 1;
  const what = `round ${n} ${asUser ? "as ops" : "anonymous"}`;
  const client = OPCUAClient.create({
    applicationName: "CorvelSessionFloodTest",
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 20000,
  });
  try {
    await client.connect(url);
    const session = await client.createSession(
      asUser ? { type: UserTokenType.UserName, userName: "ops", password: "op-pass" } : undefined);
    const state = await session.read({ nodeId: serverState, attributeId: AttributeIds.Value });
    await session.close();
    if (!state.statusCode.equals(StatusCodes.Good)) {
      console.log(`FAIL ${what}: read ${state.statusCode.toString()}`);
      return false;
    }
    console.log(`ok   ${what}`);
    return true;
  } catch (err) {
    console.log(`FAIL ${what}: ${String((err && err.message) || err).split("\n")[0]}`);
    return false;
  } finally {
    try { await client.disconnect(); } catch (err) { /* already gone */ }
  }
}

async function main() {
  let failed = 0;
  for (let n = 0; n < rounds; ++n) failed += (await round(n)) ? 0 : 1;
  return failed;
}

main()
  .then((failed) => process.exit(failed ? 1 : 0))
  .catch((err) => {
    console.log("FAIL unexpected error: " + (err && err.stack ? err.stack : err));
    process.exit(1);
  });
