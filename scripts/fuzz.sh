#!/usr/bin/env bash
# Builds korrin's libFuzzer targets with clang in build-fuzz (the whole tree instrumented with
# ASan, UBSan and coverage) and runs each target for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target names...] (default: all targets)
# Each target starts from its seeds in fuzz/corpus/<name>/ (with the dictionary fuzz/<name>.dict
# when there is one) plus what earlier runs found
# (build-fuzz/fuzz-work/<name>/corpus); crash, leak and timeout inputs are left in
# build-fuzz/fuzz-work/<name>/artifacts/, where earlier runs' inputs stay too. The crashes
# figure and the exit status count only what this run found: exits 1 when any target did.
# KORRIN_FUZZ_BUILD_DIR picks another build folder (one per engineer when several fuzz at once),
# KORRIN_FUZZ_JOBS the build's parallel jobs (default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
build="${KORRIN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${KORRIN_FUZZ_JOBS:-4}"

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is not installed" >&2; exit 1; }
done
# Debian's clang only recommends its sanitizer and libFuzzer runtimes; without them the build
# would compile the whole tree and then fail at its first link.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log"; then
  echo "fuzz: clang cannot link libFuzzer with ASan and UBSan; install its runtimes" \
    "(Debian: libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev)" >&2
  cat "$probe/log" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORRIN_FUZZ=ON -DKORRIN_BUILD_TESTS=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt")
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

found=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Back-dated so that an input written in the run's first instant, within the file system's
  # coarse time stamps, still counts as newer.
  stamp="$work/run-start"
  touch -d '1 second ago' "$stamp"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  status=0
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ -z "$executions" ]; then
    # A target that never started has no counter lines; under pipefail grep's miss would end the script.
    executions=$(grep -o '^#[0-9]*' "$work/log" | tail -1 | tr -d '#' || true)
  fi
  crashes=$(find "$work/artifacts" -type f -newer "$stamp" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  corpus=$(find "$work/corpus" -type f | wc -l)
  echo "$t: ${seconds}s, executions ${executions:-0}, corpus ${corpus}, crashes ${crashes} (exit ${status}; log ${work}/log)"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then found=1; fi
done
exit "$found"
