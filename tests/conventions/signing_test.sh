#!/usr/bin/env bash
# signing_test.sh ROOT BINARY...
# Makes a self-signed code-signing certificate, then
#  - builds a small MinGW project whose targets are signed by talvo_sign() (cmake/signing.cmake),
#    the way the shipped binaries are, and checks their signatures;
#  - signs copies of the built BINARYs with the build's script and checks them, and checks that an
#    unsigned file, a changed file and a foreign certificate all fail the check.
set -euo pipefail
root=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed"
work=$(mktemp -d /tmp/talvo-signing.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# cert NAME: a self-signed certificate for code signing, NAME.pem with its key NAME.key.
cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$1.key" -out "$1.pem" -subj "/CN=Velmor $1" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" 2>/dev/null
}
cert signer
cert stranger
# verify FILE CA: osslsigncode's check of FILE's signature against CA; its report in FILE.verify.
verify() { osslsigncode verify -CAfile "$2" -in "$1" >"$1.verify" 2>&1; }

echo "== targets signed by talvo_sign()"
mkdir src
cat > src/CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(signed_targets CXX)
set(TALVO_SITE_URL "http://www.example.com")
include($root/cmake/signing.cmake)
add_executable(tiny WIN32 tiny.cpp)
add_library(tinylib SHARED tiny.cpp)
set_target_properties(tinylib PROPERTIES PREFIX "")
talvo_sign(tiny tinylib)
CMAKE
printf '#include <windows.h>\nint WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }\n' > src/tiny.cpp
toolchain=$root/cmake/toolchain-mingw-i686.cmake
cmake -S src -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTALVO_SIGN_CERT="$work/signer.pem" -DTALVO_SIGN_KEY="$work/signer.key" >cmake.log 2>&1 || { cat cmake.log; fail "configure"; }
cmake --build build >>cmake.log 2>&1 || { cat cmake.log; fail "build"; }
for f in build/tiny.exe build/tinylib.dll; do
  verify "$f" signer.pem || { cat "$f.verify"; fail "$f: the build's signature does not verify"; }
  grep -q "Text description: TalvoPDF转换器" "$f.verify" || fail "$f: no product name in the signature"
  grep -q "URL description: http://www.example.com" "$f.verify" || fail "$f: no product site in the signature"
  echo "ok: $(basename "$f")"
done
# Half a certificate is an error, not an unsigned build.
if cmake -S src -B half -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTALVO_SIGN_CERT="$work/signer.pem" \
     >half.log 2>&1; then
  fail "a certificate without its key was accepted"
fi
grep -q "needs both" half.log || { cat half.log; fail "no reason given for refusing half a certificate"; }

echo "== the shipped binaries"
mkdir real
for bin in "$@"; do
  name=$(basename "$bin")
  cp "$bin" "real/$name"
  ! verify "real/$name" signer.pem || fail "$name verifies before it is signed"
  "$root/cmake/sign.sh" osslsigncode signer.pem signer.key "TalvoPDF转换器" "" "real/$name"
  verify "real/$name" signer.pem || { cat "real/$name.verify"; fail "$name: signature does not verify"; }
  ! verify "real/$name" stranger.pem || fail "$name verifies against a certificate that did not sign it"
  # One byte changed in the signed image.
  cp "real/$name" "real/changed-$name"
  python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 0xFF]))' \
    "real/changed-$name" $(($(stat -c %s "$bin") / 2))
  ! verify "real/changed-$name" signer.pem || fail "$name verifies after a change"
  echo "ok: $name"
done
echo "code signing: all checks passed"
