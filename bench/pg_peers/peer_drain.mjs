// A peer PostgreSQL job queue drained the way velto_pg_drain drains ours:
// N jobs queued beforehand (not timed), then W concurrent workers take and
// finish them until none is left, timed from the first take to the last.
//
//   node peer_drain.mjs PEER URL N W      PEER: pg-boss | graphile-worker
//
// Each peer works in a schema of its own, emptied before the run. Prints
// {"seconds": S, "jobs": N}. Installed beside its packages by
// bench/pg_peers.py; never part of the product or its tests.
import pg from "pg";

const [peer, url, jobsText, workersText] = process.argv.slice(2);
const jobs = Number(jobsText);
const workers = Number(workersText);
const batch = 1000;

async function resetSchema(schema) {
  const client = new pg.Client({ connectionString: url });
  await client.connect();
  await client.query(`DROP SCHEMA IF EXISTS ${schema} CASCADE`);
  await client.end();
}

async function pgBoss() {
  const { PgBoss } = await import("pg-boss");
  const schema = "peer_pgboss";
  await resetSchema(schema);
  const boss = new PgBoss({ connectionString: url, schema, max: workers + 2,
                            supervise: false, schedule: false });
  boss.on("error", (error) => { console.error(error); process.exit(1); });
  await boss.start();
  const name = "drain";
  await boss.createQueue(name);
  for (let i = 0; i < jobs; i += batch) {
    const chunk = [];
    for (let j = i; j < Math.min(jobs, i + batch); ++j) chunk.push({ data: { job_id: String(j) } });
    await boss.insert(name, chunk);
  }
  let done = 0;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: workers }, async () => {
    for (;;) {
      const [job] = await boss.fetch(name);
      if (!job) return;
      await boss.complete(name, job.id);
      ++done;
    }
  }));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await boss.stop({ graceful: false, wait: true });
  return { seconds, done };
}

async function graphileWorker() {
  const { run, makeWorkerUtils, Logger } = await import("graphile-worker");
  const schema = "peer_graphile";
  await resetSchema(schema);
  const utils = await makeWorkerUtils({ connectionString: url, schema });
  await utils.migrate();
  for (let i = 0; i < jobs; i += batch) {
    const chunk = [];
    for (let j = i; j < Math.min(jobs, i + batch); ++j) {
      chunk.push({ identifier: "drain", payload: { job_id: String(j) } });
    }
    await utils.addJobs(chunk);
  }
  await utils.release();
  let done = 0;
  let finished;
  const allDone = new Promise((resolve) => { finished = resolve; });
  const start = process.hrtime.bigint();
  const runner = await run({
    connectionString: url, schema, concurrency: workers, noHandleSignals: true,
    pollInterval: 1000, maxPoolSize: workers + 2,
    logger: new Logger(() => () => {}),
    taskList: { drain: async () => { if (++done === jobs) finished(); } },
  });
  await allDone;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await runner.stop();
  return { seconds, done };
}

const drains = { "pg-boss": pgBoss, "graphile-worker": graphileWorker };
if (!drains[peer] || !(jobs > 0) || !(workers > 0)) {
  console.error("usage: node peer_drain.mjs pg-boss|graphile-worker URL N W");
  process.exit(2);
}
const { seconds, done } = await drains[peer]();
if (done !== jobs) {
  console.error(`${peer} finished ${done} of ${jobs} jobs`);
  process.exit(1);
}
console.log(JSON.stringify({ seconds, jobs }));
process.exit(0);
