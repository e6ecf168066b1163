#!/usr/bin/env bash
# The velto-ex demo: installs the dependencies, builds the programs, sets up a
# private work directory with its own configuration file, builds the demo op
# package, submits four jobs (one completes, one asks for retries with an
# intermediate result and then completes, one reports failure, one raises),
# runs the worker until it has no work left, and prints the jobs' outcome.
#
#   bash scripts/demo.sh            # build directory: build/ (VELTO_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}

bash "$root/scripts/deps.sh"
echo "demo: building in $build (a first build compiles for several minutes; its progress follows)"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target velto-ex velto-jobs velto-ops-runner pip-installer velto_share

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-demo-XXXXXX")
echo "demo: work directory $work"
mkdir -p "$work/tmp" "$work/wheels"

# The demo op package, built as a wheel from a copy so the source tree stays
# clean, by the interpreter the op runner embeds (pip-installer runs its pip);
# the worker installs it from this directory only.
cp -r "$root/tests/fixtures/demo_ops" "$work/demo_ops"
"$build/bin/pip-installer" wheel --quiet --no-deps --no-build-isolation --no-index \
  --wheel-dir "$work/wheels" "$work/demo_ops"
cat >"$work/pip.conf" <<EOF
[global]
no-index = true
find-links = $work/wheels
disable-pip-version-check = true
EOF
# pip reads PIP_* variables before its configuration file: keep only ours.
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^PIP_' || true)

cat >"$work/logging.yaml" <<EOF
version: 1
disable_existing_loggers: false
formatters:
  plain: {format: "%(asctime)s %(levelname)s %(name)s: %(message)s"}
handlers:
  file: {class: logging.FileHandler, filename: $work/worker.log, formatter: plain}
root: {level: INFO, handlers: [file]}
EOF

cat >"$work/config.ini" <<EOF
[config-default]
queue.path = $work
store.path = $work
service_user = $(id -un)
service_group = $(id -gn)
ops_install_path = $work/ops
frozen_ops_runner_exe = $build/bin/velto-ops-runner
frozen_pip_exe = $build/bin/pip-installer
frozen_tmp_dir = $work/tmp
pip_config_file = $work/pip.conf
worker.log.config = $work/logging.yaml
job_requeue_delay = 1
EOF
export WORK_PATH=$work VELTO_CONFIG_FILE=$work/config.ini

submit() {
  "$build/bin/velto-jobs" submit --package "demo-ops>=1" --class demo_ops.ops.Demo "$@"
}
ids=(
  "$(submit --method greet --args '["world"]')"
  "$(submit --method count_to --args '[3]')"
  "$(submit --method refuse --args '["not today"]')"
  "$(submit --method explode)"
)
echo "demo: submitted ${#ids[@]} jobs; running velto-ex --stop-when-empty"
"$build/bin/velto-ex" --stop-when-empty
echo "demo: the worker stopped; its log is $work/worker.log"
echo

for id in "${ids[@]}"; do "$build/bin/velto-jobs" show "$id"; done | python3 -c '
import json, sys
text = sys.stdin.read()
decoder, records, at = json.JSONDecoder(), [], 0
while at < len(text.rstrip()):
    record, at = decoder.raw_decode(text, at)
    records.append(record)
    while at < len(text) and text[at].isspace():
        at += 1
rows = [("job", "op", "status", "result")]
for r in records:
    result = json.dumps(r.get("result"))
    rows.append((r["id"][:8], r["request"]["method"], r.get("status", ""),
                 result if len(result) <= 60 else result[:57] + "..."))
widths = [max(len(row[i]) for row in rows) for i in range(4)]
for row in rows:
    print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
'
