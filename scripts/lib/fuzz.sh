# The native fuzz targets under fuzz/: building them into build/fuzz and running them, briefly as a
# regression check (scripts/test) or long by hand (scripts/fuzz). Sourced; needs clang and
# libclang-rt-14-dev, which scripts/lib/packages.sh installs.

# Each target with the largest input it is given: a little over the realistic messages, so the
# fuzzer explores structure rather than length.
talvo_fuzz_targets=(
  event_batch:8192
  envelope:4096
  text:1024
  snq_json:4096
  snq_wire:4096
  snq_spool:8192
  snq_der:2048
  snq_envelope_open:4096
  strutil:1024
  http_header:4096
  package_answer:4096
  url_text:4096
)

# Configures (once) and builds build/fuzz with clang.
talvo_fuzz_build() {
  local root=$1 out=$1/build/fuzz
  if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is missing (install clang and libclang-rt-14-dev)" >&2
    return 1
  fi
  if [ ! -f "$out/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$out" -G Ninja >/dev/null || return 1
  fi
  cmake --build "$out" -j 2 || return 1
}

# The key folder for the envelope target, when the build's keys are there; else it makes its own.
talvo_fuzz_keys() {
  local keys=$1/.cache/keys/local f
  for f in server_private installer_public installer_private server_public; do
    [ -f "$keys/$f.der" ] || return 0
  done
  echo "$keys"
}

# talvo_fuzz_run ROOT NAME MAX_LEN SECONDS SCRATCH_DIR
# Runs one target over SCRATCH_DIR (where new inputs go) and its committed corpus, then fuzzes for
# SECONDS. Crash, leak, hang and memory blow-up artifacts go to build/fuzz/artifacts/NAME/; the log
# to build/fuzz/logs/NAME.log. Returns libFuzzer's status, and prints the reproducer on failure.
talvo_fuzz_run() {
  local root=$1 name=$2 max_len=$3 seconds=$4 scratch=$5
  local out=$root/build/fuzz
  local artifacts=$out/artifacts/$name log=$out/logs/$name.log
  mkdir -p "$artifacts" "$out/logs" "$scratch"
  local status=0
  TALVO_FUZZ_KEYS=$(talvo_fuzz_keys "$root") \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$out/${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$scratch" "$root/fuzz/corpus/$name" \
    >"$log" 2>&1 || status=$?
  local runs secs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    printf '  %-17s ok  %s runs, %s exec/s\n' "$name" "${runs:-?}" \
      "$([ -n "$runs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ] && echo $((runs / secs)) || echo '?')"
  else
    printf '  %-17s FAILED (status %s), log %s\n' "$name" "$status" "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*invariant failed|ALARM|.*out-of-memory)' "$log" | head -5 | sed 's/^/    /'
    sed -n 's/.*Test unit written to \(.*\)$/    reproducer: \1/p' "$log"
    local keys
    keys=$(talvo_fuzz_keys "$root")
    echo "    replay: ${keys:+TALVO_FUZZ_KEYS=$keys }$out/${name}_fuzz <reproducer>"
  fi
  return "$status"
}

# talvo_fuzz_regression ROOT [SECONDS]
# Every target over its committed corpus and a short fuzzing run (8 s each by default: about 100 s
# for all, plus some 40 s for a first build on 2 cores), with new inputs in a fresh scratch folder.
# Non-zero when any target crashes, hangs or runs out of memory.
talvo_fuzz_regression() {
  local root=$1 seconds=${2:-8}
  echo "== fuzz regression (${seconds}s a target)"
  talvo_fuzz_build "$root" >/dev/null || { echo "fuzz: build failed" >&2; return 1; }
  local scratch status=0 entry
  scratch=$(mktemp -d "$root/build/fuzz/scratch.XXXXXX") || return 1
  for entry in "${talvo_fuzz_targets[@]}"; do
    talvo_fuzz_run "$root" "${entry%%:*}" "${entry##*:}" "$seconds" "$scratch/${entry%%:*}" || status=1
  done
  rm -rf "$scratch"
  return "$status"
}
