#!/usr/bin/env bash
# check_zip.sh ZIP_PROGRAM ADVZIP MAKE_ZIP SNQ_ZIP FILE...: Snq.zip holds exactly FILEs, at its
# root, deflated and byte for byte; and packing the same files again, later, gives the same archive.
set -euo pipefail
zip=$1 advzip=$2 make_zip=$3 archive=$4
shift 4
work=$(mktemp -d /tmp/snq-zip.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expected=$(for f in "$@"; do basename "$f"; done)
[ "$(unzip -Z1 "$archive")" = "$expected" ] || fail "entries are $(unzip -Z1 "$archive" | tr '\n' ' ')"
methods=$(unzip -Zv "$archive" | sed -n 's/^ *compression method: *//p' | sort -u)
[ "$methods" = deflated ] || fail "compression methods: $methods"
for f in "$@"; do
  unzip -p "$archive" "$(basename "$f")" | cmp -s - "$f" || fail "$(basename "$f") differs from the built file"
done

# Fresh copies with other times and modes must not change a byte.
mkdir "$work/in"
for f in "$@"; do cp "$f" "$work/in/"; done
chmod 755 "$work/in"/*
touch -d '2031-05-06 07:08:09' "$work/in"/*
again=()
for f in "$@"; do again+=("$work/in/$(basename "$f")"); done
"$make_zip" "$zip" "$advzip" "$work/again.zip" "$work/stage" "${again[@]}"
cmp -s "$archive" "$work/again.zip" || fail "packing again gave a different archive"
echo "Snq.zip: $(unzip -Z1 "$archive" | tr '\n' ' ')deflated, reproducible"
