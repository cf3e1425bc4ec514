#!/bin/sh
# Every Windows binary of the build must be 32-bit and import system DLLs only (the runtime is
# linked statically, so a copied exe runs on its own).
set -u
objdump=$1; shift
status=0
for f in "$@"; do
  if ! "$objdump" -f "$f" | grep -q 'file format pei-i386'; then
    echo "$f: not a 32-bit PE file"; status=1
  fi
  bad=$("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        grep -iE 'libstdc|libgcc|winpthread|zlib|libjson|minizip|gtest' || true)
  if [ -n "$bad" ]; then echo "$f imports non-system DLLs: $bad"; status=1; fi
done
[ $status -eq 0 ] && echo "checked $# binaries: all 32-bit PE, system DLLs only"
exit $status
