"""Prints the markdown table of one benchmark run.

    report.py RESULTS_DIR

RESULTS_DIR holds what scripts/bench.sh collected: machine.json, micro.json
(Google Benchmark's JSON output), pg.json or pg.note, and for each whole-
process run (native-1000, native-100, python) NAME.json from
velto_drain_bench or NAME.note saying why it did not run.
"""
import json
import os
import sys


def load(results, name):
    path = os.path.join(results, name + ".json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return None


def note(results, name):
    path = os.path.join(results, name + ".note")
    if os.path.exists(path):
        with open(path) as f:
            return " ".join(f.read().split()).replace("|", "/")
    return "not run"


def duration(seconds):
    """A duration in the unit that suits it, to three significant digits."""
    seconds = float(f"{seconds:.3g}")
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if abs(seconds) >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def benchmark_seconds(entry):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
    return entry["real_time"] * scale


def steps(entry):
    parts = []
    for key, label in (("queue_item_us", "queue_item"), ("get_next_item_us", "get_next_item"),
                       ("delete_item_us", "delete_item"), ("get_us", "get"),
                       ("update_us", "update")):
        if key in entry:
            parts.append(f"{label} {duration(entry[key] * 1e-6)}")
    return ", ".join(parts)


def micro_rows(micro):
    by_name = {b["name"]: b for b in micro["benchmarks"] if b.get("run_type") == "iteration"}
    rows = []

    def row(name, label, detail=""):
        entry = by_name.get(name)
        if entry is None:
            rows.append((label, "not run", ""))
        elif entry.get("error_occurred"):
            rows.append((label, "failed", entry.get("error_message", "")))
        else:
            rows.append((label, duration(benchmark_seconds(entry)), detail or steps(entry)))

    cycle = "queue_item + get_next_item + delete_item"
    row("BM_InMemoryQueueCycle", f"In-memory queue: {cycle}")
    for n in (10, 1000, 10000):
        floors = []
        for name, label in (("BM_ScanQueueDirectory/list", "list"),
                            ("BM_ScanQueueDirectory/list_and_stat", "list + stat")):
            entry = by_name.get(f"{name}/{n}")
            if entry is not None:
                floors.append(f"{label} {duration(benchmark_seconds(entry))}")
        cycle_entry = by_name.get(f"BM_FilesystemQueueCycle/{n}")
        detail = steps(cycle_entry) if cycle_entry else ""
        if floors:
            detail += "; floors: " + ", ".join(floors)
        row(f"BM_FilesystemQueueCycle/{n}", f"File queue, {n:,} waiting: {cycle}", detail)
    return rows, by_name, cycle


def tail_rows(by_name):
    rows = []
    entry = by_name.get("BM_FileJobStoreGetUpdate")
    if entry:
        rows.append(("JobStore.get + update, file store", duration(benchmark_seconds(entry)),
                     steps(entry)))
    for name, label in (("BM_PrettyJsonStrJobRecord", "pretty_json_str"),
                        ("BM_LoadsJobRecord", "loads")):
        entry = by_name.get(name)
        if entry:
            rows.append((f"{label}, typical job record", duration(benchmark_seconds(entry)),
                         f"{int(entry['record_bytes'])} bytes"))
    run_entry = by_name.get("BM_ProcessRunFixedRunner/real_time")
    spawn_entry = by_name.get("BM_SpawnFixedRunner/real_time")
    if run_entry and spawn_entry:
        rows.append(("One op-runner process (native runner): bedrune::process::run",
                     duration(benchmark_seconds(run_entry)),
                     f"floor: posix_spawn + blocking waitpid "
                     f"{duration(benchmark_seconds(spawn_entry))}"))
    for name, label in (("Prefixed", "key under the service prefix"),
                        ("Bare", "bare key, after three misses"),
                        ("Default", "key from the defaults table")):
        entry = by_name.get(f"ConfigFixture/BM_FileConfigGet{name}")
        if entry:
            rows.append((f"FileConfig.get, {label}", duration(benchmark_seconds(entry)), ""))
    return rows


def pg_rows(results, cycle):
    pg = load(results, "pg")
    if pg is None:
        return [(f"PostgreSQL queue: {cycle}", "not run", note(results, "pg"))]
    rows = []
    for entry in pg["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        n = int(entry["name"].split("/")[-1])
        label = f"PostgreSQL queue, {n:,} waiting: {cycle}"
        if entry.get("error_occurred"):
            rows.append((label, "failed", entry.get("error_message", "")))
        else:
            rows.append((label, duration(benchmark_seconds(entry)), steps(entry)))
    return rows


def rate(jobs, seconds):
    return f"{jobs / seconds:,.0f} jobs/s ({duration(seconds / jobs)}/job)"


def drain_rows(results, name, title, floors):
    """Rows of one whole-process run; `floors` maps a floor's name to its label."""
    run = load(results, name)
    if run is None:
        return [(title, "not run", note(results, name))], None
    jobs = run["jobs"]
    busy = run["worker_seconds"] - run["empty_run_seconds"]
    per_job = busy / jobs
    rounds = run.get("rounds", 1)
    best = f", best of {rounds} rounds" if rounds > 1 else ""
    rows = [(f"{title}, {jobs:,} jobs{best}", rate(jobs, run["worker_seconds"]),
             f"start + stop with an empty queue {duration(run['empty_run_seconds'])}; "
             f"log {run['log_bytes'] / jobs:,.0f} bytes/job")]
    for floor, label in floors.items():
        seconds = run["floors"].get(floor)
        if seconds is None:
            continue
        rows.append((f"floor: {label} {jobs:,} times", rate(jobs, seconds), ""))
        rows.append((f"worker's own cost per job over {label}",
                     duration(per_job - seconds / jobs),
                     "drain time less start + stop, less the floor, per job"))
    return rows, run


def main():
    results = sys.argv[1]
    machine = load(results, "machine") or {}
    rows = [("Machine", f"{machine.get('cores', '?')} CPUs (nproc)",
             f"load average {machine.get('load', '?')} at start; {machine.get('build', '')}")]
    micro = load(results, "micro")
    if micro is None:
        rows.append(("Micro benchmarks", "not run", note(results, "micro")))
        by_name, cycle = {}, "queue_item + get_next_item + delete_item"
    else:
        queue_rows, by_name, cycle = micro_rows(micro)
        rows += queue_rows
    rows += pg_rows(results, cycle)
    rows += tail_rows(by_name)

    native = {"native": "the native runner spawned"}
    memory = []
    empty = None
    for name, title, floors in (
            ("native-1000", "velto-ex drain, native runner", native),
            ("native-100", "velto-ex drain, native runner", native),
            ("python", "velto-ex drain, velto-ops-runner + Python op",
             {"interpreter": "the embedded interpreter started",
              "runner": "velto-ops-runner spawned"})):
        drain, run = drain_rows(results, name, title, floors)
        rows += drain
        if run is not None:
            kind = "Python" if name == "python" else "native"
            memory.append((f"{kind} drain of {run['jobs']:,} jobs",
                           run["worker_peak_rss_kb"] / 1024, run["worker_maxrss_kb"] / 1024))
            empty = run["empty_peak_rss_kb"] / 1024
    if memory:
        detail = "; ".join(f"{label} {own:.1f} MiB (kernel figure for it and its op runners, "
                           f"the largest of them: {largest:.1f} MiB)"
                           for label, own, largest in memory)
        rows.append(("Peak RSS of velto-ex", f"{max(own for _, own, _ in memory):.1f} MiB",
                     f"{detail}; start and stop with an empty queue {empty:.1f} MiB"))

    print("| Benchmark | Result | Detail |")
    print("|---|---|---|")
    for label, result, detail in rows:
        print(f"| {label} | {result} | {detail} |")


if __name__ == "__main__":
    main()
