#!/bin/sh
# make_zip.sh ZIP ADVZIP OUTPUT STAGE FILE...
# Packs FILEs at the archive's root, deflated, in the order given. Copies get a fixed time and
# mode and zip -X leaves out the extra fields, so equal inputs give an equal archive. advzip then
# deflates every entry again with zopfli: 4 % smaller than zip -9, and the archive rides in the
# installer.
set -eu
zip=$1 advzip=$2 out=$3 stage=$4
shift 4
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
"$advzip" -q -z -4 "$out.tmp"
mv "$out.tmp" "$out"
