# Installs what is missing and builds both trees; sourced by scripts/test and scripts/demo.
# Sets: talvo_root, talvo_win, talvo_native.

# talvo_build_all ROOT [NATIVE_TARGETS WIN_TARGETS]: everything, or only the targets named (each a
# space-separated list), as the demo does: the tests are most of the Windows tree.
talvo_build_all() {
  talvo_root=$1
  local native_targets=${2:-} win_targets=${3:-}
  source "$talvo_root/scripts/lib/packages.sh"
  source "$talvo_root/scripts/lib/deps.sh"
  source "$talvo_root/scripts/lib/wine.sh"
  talvo_install_packages
  talvo_build_deps "$talvo_root"  # exports TALVO_DEPS, the folder of the libraries it built
  talvo_win=$talvo_root/build/win
  talvo_native=$talvo_root/build/native
  local jobs
  jobs=$(nproc)
  echo "== configuring and building"
  cmake -S "$talvo_root" -B "$talvo_native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$talvo_native" -j "$jobs" ${native_targets:+--target $native_targets}
  # The deps folder's name changes with their recipe; what a tree found in an older one is looked
  # up again, or it would go on linking the old libraries.
  cmake -S "$talvo_root" -B "$talvo_win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_NATIVE_DIR="$talvo_native" \
    -DCMAKE_TOOLCHAIN_FILE="$talvo_root/cmake/toolchain-mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$TALVO_DEPS" \
    -U jsoncpp_DIR -U GTest_DIR -U 'MINIZIP_*' >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$talvo_win" -j "$jobs" ${win_targets:+--target $win_targets}
}
