#!/usr/bin/env bash
# render_site.sh SHIPPED OUT HTTP_PORT TLS_PORT UPSTREAM_PORT_1 UPSTREAM_PORT_2 CERT KEY ACCESS_LOG
# Writes the shipped nginx site with the values a test machine must change (listeners on loopback
# at free ports, the instances' ports, a certificate made for the test, a log in the test's
# folder), then proves that nothing else changed: each shipped value occurs exactly once, the two
# files have the same lines, and every line that differs is its shipped line with one of these
# values replaced. Both upstream ports may be the same (one instance behind the site).
set -euo pipefail
shipped=$1 out=$2
olds=("listen 80;" "listen 443 ssl;" "server 127.0.0.1:8081 " "server 127.0.0.1:8082 "
      "/etc/ssl/talvo/fullchain.pem;" "/etc/ssl/talvo/privkey.pem;" "/var/log/nginx/talvo-server.access.log ")
news=("listen 127.0.0.1:$3;" "listen 127.0.0.1:$4 ssl;" "server 127.0.0.1:$5 " "server 127.0.0.1:$6 "
      "$7;" "$8;" "$9 ")
fail() { echo "render_site: $*" >&2; exit 1; }

text=$(cat "$shipped"; echo .)  # the dot keeps trailing line breaks
for i in "${!olds[@]}"; do
  rest=${text//"${olds[$i]}"/}
  n=$(((${#text} - ${#rest}) / ${#olds[$i]}))
  [ "$n" -eq 1 ] || fail "'${olds[$i]}' occurs $n times in $shipped"
  text=${text//"${olds[$i]}"/"${news[$i]}"}
done
printf '%s' "${text%.}" >"$out"

# The check works on the files as written, independently of the replacing above.
mapfile -t before <"$shipped"
mapfile -t after <"$out"
[ "${#before[@]}" -eq "${#after[@]}" ] || fail "the rendered site has ${#after[@]} lines, the shipped ${#before[@]}"
cmp -s <(tail -c 1 "$shipped") <(tail -c 1 "$out") || fail "the last line's ending changed"
used=()
for n in "${!before[@]}"; do
  [ "${before[$n]}" = "${after[$n]}" ] && continue
  match=""
  for i in "${!olds[@]}"; do
    if [ "${before[$n]/"${olds[$i]}"/"${news[$i]}"}" = "${after[$n]}" ] && [ "${before[$n]}" != "${before[$n]/"${olds[$i]}"/}" ]; then
      match=$i
      break
    fi
  done
  [ -n "$match" ] || fail "line $((n + 1)) differs in more than a test value: ${after[$n]}"
  [[ " ${used[*]} " != *" $match "* ]] || fail "'${olds[$match]}' replaced twice"
  used+=("$match")
done
[ "${#used[@]}" -eq "${#olds[@]}" ] || fail "only ${#used[@]} of ${#olds[@]} values were replaced"
