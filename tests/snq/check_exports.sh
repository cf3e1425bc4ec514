#!/usr/bin/env bash
# check_exports.sh OBJDUMP SNQ_DLL LORVEX_DLL: each DLL exports exactly the names callers bind.
set -u
objdump=$1 snq=$2 lorvex=$3
exports() {
  "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | sort
}
status=0
compare() {
  # shellcheck disable=SC2086
  expected=$(printf '%s\n' $2 | sort)
  actual=$(exports "$1")
  if [ "$actual" != "$expected" ]; then
    echo "$1 exports differ (< expected, > actual):"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual")
    status=1
  fi
}
compare "$snq" "snqCreate snqSetApplyKey snqSetAppInfo snqSetPubCertificate snqSetPriCcertificate
  snqEnableSandbox snqEnableCrashReport snqFree snqSetHostInfo snqSetNetProtocol snqSetURLVersion
  snqCLTCreate snqCLTWriteInt snqCLTWriteData snqCLTCommit snqCLTFree snqBuildHttpData
  snqDecryptData snqDataFree snqMid snqOpenUrl"
compare "$lorvex" "ShellExecAsUser"
[ $status -eq 0 ] && echo "exports match"
exit $status
