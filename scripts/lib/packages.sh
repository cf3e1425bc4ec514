# Installs the Debian packages the build, the tests and the demo need; does nothing when all are there.
# Sourced by scripts/test and scripts/demo.

talvo_packages=(
  mingw-w64 g++-mingw-w64-i686-win32 libz-mingw-w64-dev
  wine wine64 wine32:i386 libgnutls30:i386 fonts-wine fonts-wqy-zenhei
  xvfb xdotool imagemagick x11-utils xcompmgr cmake ninja-build googletest dpkg-dev zip unzip
  librsvg2-bin pngquant advancecomp openssl osslsigncode python3
  g++ libcpp-httplib-dev libssl-dev libjsoncpp-dev libsqlite3-dev nginx-light curl aria2 iproute2 tinyproxy
  libmicrohttpd-dev libpq-dev postgresql-15 chromium clang libclang-rt-14-dev
)

talvo_missing_packages() {
  local p missing=()
  for p in "${talvo_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  printf '%s\n' "${missing[@]}"
}

# Adds a deb-src entry mirroring the machine's binary sources, so that `apt-get source` works.
talvo_add_deb_src() {
  local src=/etc/apt/sources.list.d/debian.sources out=/etc/apt/sources.list.d/talvo-src.sources
  [ -f "$out" ] && return 0
  if [ -f "$src" ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$src" > "$out"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/talvo-src.list
  fi
}

talvo_install_packages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local missing
  missing=$(talvo_missing_packages)
  local need_src=0
  $sudo true
  if ! ls /etc/apt/sources.list.d/talvo-src.* >/dev/null 2>&1; then need_src=1; fi
  if [ -z "$missing" ] && [ $need_src -eq 0 ]; then return 0; fi
  echo "== installing packages: $(echo $missing | tr '\n' ' ')"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  [ $need_src -eq 1 ] && { if [ -n "$sudo" ]; then $sudo bash -c "$(declare -f talvo_add_deb_src); talvo_add_deb_src"; else talvo_add_deb_src; fi; }
  $sudo apt-get update -qq
  if [ -n "$missing" ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
}
