"""Take + delete throughput of our PostgreSQL queue beside two peer queues.

    pg_peers.py URL DRAIN_BIN PEERS_DIR ROUNDS > pg-peers.json

For each size (1,000 and 10,000 waiting jobs) and each number of concurrent
workers (1 and 4), ROUNDS rounds run our drain (DRAIN_BIN, velto_pg_drain)
and each peer's (PEERS_DIR/peer_drain.mjs, with pg-boss and graphile-worker
installed beside it) one after the other, the order turning each round, so
that a change in the machine's load falls on all alike. Every run fills its
queue afresh on the same server. PEERS_DIR empty: our drains only.

Prints {"peers": {name: version}, "runs": [{"jobs", "workers", "seconds":
{name: [seconds per round]}, "errors": {name: text}}]}.
"""
import json
import os
import subprocess
import sys

SIZES = (1000, 10000)
WORKERS = (1, 4)


def version(peers_dir, name):
    path = os.path.join(peers_dir, "node_modules", name, "package.json")
    with open(path) as f:
        return json.load(f)["version"]


def main():
    url, drain_bin, peers_dir, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    peers = {}
    if peers_dir:
        for name in ("pg-boss", "graphile-worker"):
            peers[name] = version(peers_dir, name)
    commands = {"velto": lambda n, w: [drain_bin, "--url", url, "--jobs", str(n),
                                       "--workers", str(w)]}
    for name in peers:
        commands[name] = (lambda name: lambda n, w: [
            "node", os.path.join(peers_dir, "peer_drain.mjs"), name, url, str(n), str(w)])(name)
    names = list(commands)
    runs = []
    for n in SIZES:
        for w in WORKERS:
            run = {"jobs": n, "workers": w, "seconds": {k: [] for k in names}, "errors": {}}
            for r in range(rounds):
                order = names[r % len(names):] + names[:r % len(names)]
                for name in order:
                    if name in run["errors"]:
                        continue
                    done = subprocess.run(commands[name](n, w), capture_output=True, text=True,
                                          timeout=900)
                    if done.returncode != 0:
                        run["errors"][name] = " ".join((done.stderr or done.stdout).split())[-300:]
                        continue
                    run["seconds"][name].append(json.loads(done.stdout)["seconds"])
            runs.append(run)
    json.dump({"peers": peers, "runs": runs}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
