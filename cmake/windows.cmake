# Flags and helpers for the Windows tree.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
# Static runtime: the binaries import system DLLs only.
add_link_options(-static -static-libgcc -static-libstdc++)
# Built for size (the installer is downloaded before anything else happens): -Os, one section per
# function and object so that --gc-sections drops whatever nothing reaches, and no asynchronous
# unwind tables (the tables C++ exceptions need are still made). The third-party libraries are
# built the same way (scripts/lib/deps.sh).
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")
add_compile_options(-ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables)
add_link_options(-Wl,--gc-sections)
# Link-time optimisation in one partition: this MinGW GCC 12 stops with an internal error
# (binds_to_current_def_p) when it splits the program into several. No effect on other links.
add_link_options(-flto-partition=one)
# std::string and std::wstring instantiated by each object that uses them, not linked whole from
# the library (see common/implicit_string.h).
set(TALVO_IMPLICIT_STRING_H ${CMAKE_CURRENT_LIST_DIR}/../common/implicit_string.h)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${TALVO_IMPLICIT_STRING_H}>")

# Test exes run under Wine through a wrapper that knows this tree's prefix.
set(TALVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of this build tree")
configure_file(${CMAKE_CURRENT_LIST_DIR}/winerun.in ${CMAKE_BINARY_DIR}/winerun @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/winerun)

find_package(GTest REQUIRED)
include(GoogleTest)

# A GoogleTest exe run under Wine; discovery happens at test time so building needs no Wine.
# Extra test properties follow PROPERTIES. Every case gets a time limit, so a hang fails that case
# instead of holding up the run.
function(talvo_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 120 ${arg_PROPERTIES})
endfunction()

# Code signing of the shipped binaries, when a certificate is given.
include(${CMAKE_CURRENT_LIST_DIR}/signing.cmake)
