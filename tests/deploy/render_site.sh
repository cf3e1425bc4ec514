#!/usr/bin/env bash
# render_site.sh SHIPPED OUT HTTP_PORT TLS_PORT UPSTREAM_PORT_1 UPSTREAM_PORT_2 CERT KEY ACCESS_LOG
# Writes the shipped nginx site with the values a test machine must change (listeners on loopback
# at free ports, the instances' ports, a certificate made for the test, a log in the test's
# folder) and proves that nothing else changed: each shipped value occurs exactly once, and
# putting the shipped values back gives the shipped file byte for byte.
set -euo pipefail
shipped=$1 out=$2
olds=("listen 80;" "listen 443 ssl;" "server 127.0.0.1:8081 " "server 127.0.0.1:8082 "
      "/etc/ssl/talvo/fullchain.pem;" "/etc/ssl/talvo/privkey.pem;" "/var/log/nginx/talvo-server.access.log ")
news=("listen 127.0.0.1:$3;" "listen 127.0.0.1:$4 ssl;" "server 127.0.0.1:$5 " "server 127.0.0.1:$6 "
      "$7;" "$8;" "$9 ")

# occurrences TEXT NEEDLE
occurrences() {
  local rest=${1//"$2"/}
  echo $(((${#1} - ${#rest}) / ${#2}))
}

text=$(cat "$shipped"; echo .)  # the dot keeps trailing line breaks
original=$text
for i in "${!olds[@]}"; do
  n=$(occurrences "$text" "${olds[$i]}")
  [ "$n" -eq 1 ] || { echo "render_site: '${olds[$i]}' occurs $n times in $shipped" >&2; exit 1; }
  n=$(occurrences "$text" "${news[$i]}")
  [ "$n" -eq 0 ] || { echo "render_site: '${news[$i]}' is already in $shipped" >&2; exit 1; }
  text=${text//"${olds[$i]}"/"${news[$i]}"}
done
rendered=$text
for i in "${!olds[@]}"; do
  n=$(occurrences "$text" "${news[$i]}")
  [ "$n" -eq 1 ] || { echo "render_site: '${news[$i]}' occurs $n times after rendering" >&2; exit 1; }
  text=${text//"${news[$i]}"/"${olds[$i]}"}
done
[ "$text" = "$original" ] || { echo "render_site: the rendered site differs in more than the test values" >&2; exit 1; }
printf '%s' "${rendered%.}" >"$out"
