// SPDX-License-Identifier: MPL-2.0
//
// node-opcua's own client doing the work of bench_subscribe, the reference of its ratios.
//
//   node bench/subscribe_node.js --url opc.tcp://127.0.0.1:PORT [--items N] [--seconds S]
//
// Security None, anonymous. One subscription at 1,000 ms; the load variables
// ns=1;s=Demo.Load.0 .. N-1 monitored with sampling interval 1,000 ms, queue size 1, both
// time stamps, a thousand per CreateMonitoredItems. Once every item has reported, the
// notifications of S seconds are counted: per item, the value minus its index is the server's
// tick, and the ticks from the first to the last one seen are the changes the server made.
//
// Output: one line on stdout, "result <seconds> <notifications> <expected> <cpu_ns>", where
// the CPU time is process.cpuUsage() (user + system, every thread of this process).
"use strict";

const os = require("node:os");
const path = require("node:path");
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  AttributeIds,
  TimestampsToReturn,
} = require("node-opcua");

function parseArgs(argv) {
  const opts = { url: "", items: 10000, seconds: 20 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--url") opts.url = next();
    else if (a === "--items") opts.items = Math.max(1, parseInt(next(), 10));
    else if (a === "--seconds") opts.seconds = Math.max(1, parseInt(next(), 10));
    else throw new Error(`unknown option ${a}`);
  }
  if (!opts.url) throw new Error("--url is required");
  return opts;
}

const cpuNs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) * 1000;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const client = OPCUAClient.create({
    applicationName: "varo-bench-node-client",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager: new OPCUACertificateManager({
      rootFolder: path.join(os.tmpdir(), "varo-bench-node-client-pki"),
      automaticallyAcceptUnknownCertificate: true,
    }),
  });
  await client.connect(opts.url);
  const session = await client.createSession();
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 1000,
    requestedLifetimeCount: 100,
    requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });

  const first = new Array(opts.items).fill(-1);
  const last = new Array(opts.items).fill(-1);
  const seen = new Array(opts.items).fill(false);
  let seenCount = 0;
  let measuring = false;
  let notifications = 0;
  let allSeen;
  const allSeenPromise = new Promise((resolve) => (allSeen = resolve));

  for (let base = 0; base < opts.items; base += 1000) {
    const count = Math.min(1000, opts.items - base);
    const items = Array.from({ length: count }, (_, k) => ({
      nodeId: `ns=1;s=Demo.Load.${base + k}`,
      attributeId: AttributeIds.Value,
    }));
    const group = await subscription.monitorItems(
      items,
      { samplingInterval: 1000, queueSize: 1, discardOldest: true },
      TimestampsToReturn.Both,
    );
    group.on("changed", (_item, dataValue, k) => {
      const i = base + k;
      if (measuring) {
        const tick = dataValue.value.value - i;
        if (first[i] < 0) first[i] = tick;
        last[i] = tick;
        ++notifications;
      } else if (!seen[i]) {
        seen[i] = true;
        if (++seenCount === opts.items) allSeen();
      }
    });
  }
  const timeout = setTimeout(() => {
    throw new Error(`only ${seenCount} items reported within 180 s`);
  }, 180000);
  await allSeenPromise;
  clearTimeout(timeout);

  measuring = true;
  const c0 = cpuNs();
  const w0 = process.hrtime.bigint();
  await sleep(opts.seconds * 1000);
  const cpu = cpuNs() - c0;
  const seconds = Number(process.hrtime.bigint() - w0) / 1e9;
  measuring = false;
  let expected = 0;
  for (let i = 0; i < opts.items; i++) if (first[i] >= 0) expected += last[i] - first[i] + 1;
  process.stdout.write(`result ${seconds} ${notifications} ${expected} ${Math.round(cpu)}\n`);

  await subscription.terminate();
  await session.close();
  await client.disconnect();
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(`subscribe_node: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  },
);
