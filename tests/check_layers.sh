#!/bin/sh
# Include direction: a layer of the installer includes only its own folder, the layers below it
# and common/; the companion libraries include nothing of the installer. The build already refuses
# an upward include (each layer's include root holds only what it links); this catches one that a
# relative path or a stray include directory would let through.
set -u
root=${1:-$(dirname "$0")/..}
status=0
found=$(mktemp)
trap 'rm -f "$found"' EXIT

# layer: the folders it may include from
allowed() {
  case $1 in
    app) echo "app common" ;;
    ui) echo "ui app common" ;;
    download) echo "download app common" ;;
    service) echo "service download app common" ;;
    pages) echo "pages service download ui app common" ;;
    program) echo "program pages service download ui app common" ;;
  esac
}

for layer in app ui download service pages program; do
  ok=$(allowed $layer)
  for f in "$root"/installer/$layer/*.h "$root"/installer/$layer/*.cpp; do
    [ -e "$f" ] || continue
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
      case $inc in
        ../*) echo "$f: relative include $inc"; echo x ;;
        */*)
          top=${inc%%/*}
          case " $ok " in
            *" $top "*) ;;
            *) case $top in
                 app|ui|download|service|pages|program|common|installer)
                   echo "$f: $layer may not include $inc"; echo x ;;
               esac ;;
          esac ;;
      esac
    done
  done
done > "$found"

for f in "$root"/companion/*/*.h "$root"/companion/*/*.cpp; do
  [ -e "$f" ] || continue
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
    case $inc in
      app/*|ui/*|download/*|service/*|pages/*|program/*|installer/*|*../installer/*)
        echo "$f: the companion may not include $inc"; echo x ;;
    esac
  done
done >> "$found"

grep -v '^x$' "$found"
grep -q '^x$' "$found" && status=1
[ $status -eq 0 ] && echo "include direction: every layer includes only downwards"
exit $status
