#!/bin/sh
# make_zip.sh ZIP OUTPUT STAGE FILE...
# Packs FILEs at the archive's root, deflated, in the order given. Copies get a fixed time and
# mode and zip -X leaves out the extra fields, so equal inputs give an equal archive.
set -eu
zip=$1 out=$2 stage=$3
shift 3
rm -rf "$stage" "$out"
mkdir -p "$stage"
names=""
for f in "$@"; do
  name=$(basename "$f")
  cp "$f" "$stage/$name"
  chmod 644 "$stage/$name"
  TZ=UTC touch -t 198001010000 "$stage/$name"
  names="$names $name"
done
# shellcheck disable=SC2086
(cd "$stage" && TZ=UTC "$zip" -q -X -j -9 "$out.tmp" $names)
mv "$out.tmp" "$out"
