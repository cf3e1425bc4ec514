# Cross-builds the third-party libraries the Windows side links statically (JsonCpp, minizip,
# GoogleTest) from Debian's own sources into a cache outside the build trees. Each library is
# rebuilt only when its stamp is missing. Sourced by scripts/test and scripts/demo.

# `apt-get source` of a package; when the newest version's files are not on the mirror (seen with
# security updates), tries each other version the source lists know.
talvo_apt_source() {
  local pkg=$1 log=$2 v
  apt-get source -qq "$pkg" >>"$log" 2>&1 && return 0
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -ru); do
    apt-get source -qq "$pkg=$v" >>"$log" 2>&1 && return 0
  done
  return 1
}

talvo_build_deps() {
  local root=$1 deps=$1/.cache/deps
  local prefix=$deps/i686 src=$deps/src log=$deps/build.log
  local toolchain=$root/cmake/toolchain-mingw-i686.cmake
  mkdir -p "$prefix" "$src"
  local -a cm=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

  if [ ! -f "$prefix/.jsoncpp" ]; then
    echo "== cross-building JsonCpp"
    rm -rf "$src/jsoncpp" && mkdir -p "$src/jsoncpp"
    (cd "$src/jsoncpp" && talvo_apt_source libjsoncpp "$log") || { echo "apt-get source libjsoncpp failed (see $log)"; return 1; }
    local dir; dir=$(find "$src/jsoncpp" -maxdepth 1 -mindepth 1 -type d -name 'libjsoncpp*' | head -1)
    cmake -S "$dir" -B "$dir/_build" "${cm[@]}" -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
      -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF >>"$log" 2>&1 &&
    cmake --build "$dir/_build" >>"$log" 2>&1 && cmake --install "$dir/_build" >>"$log" 2>&1 ||
      { echo "JsonCpp build failed (see $log)"; return 1; }
    touch "$prefix/.jsoncpp"
  fi

  if [ ! -f "$prefix/.minizip" ]; then
    echo "== cross-building minizip"
    rm -rf "$src/zlib" && mkdir -p "$src/zlib"
    (cd "$src/zlib" && talvo_apt_source zlib "$log") || { echo "apt-get source zlib failed (see $log)"; return 1; }
    local mz; mz=$(find "$src/zlib" -maxdepth 3 -type d -path '*contrib/minizip' | head -1)
    local cc=i686-w64-mingw32-gcc-posix out=$src/zlib/_obj
    mkdir -p "$out" "$prefix/include/minizip" "$prefix/lib"
    local f
    for f in ioapi unzip zip iowin32; do
      $cc -O2 -c "$mz/$f.c" -o "$out/$f.o" -I"$mz" >>"$log" 2>&1 || { echo "minizip build failed (see $log)"; return 1; }
    done
    i686-w64-mingw32-ar rcs "$prefix/lib/libminizip.a" "$out"/*.o
    cp "$mz"/{ioapi,unzip,zip,iowin32,crypt}.h "$prefix/include/minizip/" 2>/dev/null ||
      cp "$mz"/{ioapi,unzip,zip,iowin32}.h "$prefix/include/minizip/"
    touch "$prefix/.minizip"
  fi

  if [ ! -f "$prefix/.gtest" ]; then
    echo "== cross-building GoogleTest"
    rm -rf "$src/gtest-build"
    cmake -S /usr/src/googletest -B "$src/gtest-build" "${cm[@]}" -Dgtest_disable_pthreads=OFF >>"$log" 2>&1 &&
    cmake --build "$src/gtest-build" >>"$log" 2>&1 && cmake --install "$src/gtest-build" >>"$log" 2>&1 ||
      { echo "GoogleTest build failed (see $log)"; return 1; }
    touch "$prefix/.gtest"
  fi
}
