#!/bin/sh
# sign.sh OSSLSIGNCODE CERT KEY NAME URL FILE...
# Signs each FILE in place (Authenticode, SHA-256), naming the product and its site in the
# signature. A file is replaced only once its signed copy is complete.
set -eu
tool=$1 cert=$2 key=$3 name=$4 url=$5
shift 5
for f in "$@"; do
  rm -f "$f.signed"
  "$tool" sign -certs "$cert" -key "$key" -h sha256 -n "$name" ${url:+-i "$url"} -in "$f" -out "$f.signed" >/dev/null
  mv "$f.signed" "$f"
done
