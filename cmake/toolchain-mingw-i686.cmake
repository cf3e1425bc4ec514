# Cross-compiles the Windows side with MinGW-w64 for 32-bit x86, win32 thread model: threads and
# locks are the system's own (CreateThread, SRWLOCK, CONDITION_VARIABLE), so no binary carries
# libwinpthread. The standard library then has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TALVO_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${TALVO_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TALVO_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER  ${TALVO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TALVO_MINGW_PREFIX})
# The cross-built third-party libraries (scripts/lib/deps.sh exports TALVO_DEPS). Without it, the
# folder that recipe would use under .cache/deps: named after a hash of the recipe and this file.
if(DEFINED ENV{TALVO_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{TALVO_DEPS})
else()
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/deps.sh _talvo_recipe)
  file(READ ${CMAKE_CURRENT_LIST_FILE} _talvo_toolchain)
  string(SHA256 _talvo_key "${_talvo_recipe}${_talvo_toolchain}")
  string(SUBSTRING ${_talvo_key} 0 12 _talvo_key)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/../.cache/deps/i686-${_talvo_key})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
