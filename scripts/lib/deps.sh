# Cross-builds the third-party libraries the Windows side links statically (JsonCpp, minizip,
# GoogleTest) from Debian's own sources into a cache outside the build trees. Sourced by
# scripts/test and scripts/demo.
#
# The output folder is named after a hash of this recipe and of the toolchain file, so a changed
# recipe or compiler never mixes with libraries built the old way: <deps root>/i686-<hash>, where
# the deps root is $TALVO_DEPS_ROOT or <root>/.cache/deps. talvo_build_deps exports TALVO_DEPS as
# that folder; cmake/toolchain-mingw-i686.cmake computes the same name when TALVO_DEPS is unset.
# Each library is rebuilt only when its stamp in that folder is missing.
#
# Built for size: -Os, one section per function and object so that the linker's --gc-sections
# drops what nothing calls, and no asynchronous unwind tables (C++ keeps the tables exceptions need).

talvo_deps_dir_of_source() { cd "$(dirname "${BASH_SOURCE[0]}")" && pwd; }
_talvo_deps_lib=$(talvo_deps_dir_of_source)

# The recipe key: the first 12 hex digits of SHA-256 over this file followed by the toolchain file.
talvo_deps_key() {
  local root=$1
  cat "$_talvo_deps_lib/deps.sh" "$root/cmake/toolchain-mingw-i686.cmake" | sha256sum | cut -c1-12
}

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

# JsonCpp without streams. The library as shipped parses numbers with std::istringstream, builds
# its assertion messages in std::ostringstream and includes <iostream> (whose static initialiser
# constructs the standard streams and their locales), which together link about a megabyte of
# libstdc++'s locale and stream code into anything that parses JSON. This patch reads a number
# token with strtod exactly as `istringstream >> double` does in the classic locale (whole text or
# failure; an infinite result fails), passes assertion messages on as plain strings and drops the
# <iostream> includes; with JSONCPP_NO_STREAMS defined it also leaves out what reads or writes
# streams (Reader::parse(istream), parseFromStream, operator>> and operator<<, the stream writers,
# writeString and Value::toStyledString): an object that merely mentions them pulls the stream
# members out of libstdc++.a, used or not. StyledWriter and FastWriter write to a string and stay.
talvo_jsoncpp_patch() {
  cat <<'PATCH'
--- a/include/json/assertions.h
+++ b/include/json/assertions.h
@@ -29,9 +29,7 @@
 
 #define JSON_FAIL_MESSAGE(message)                                             \
   do {                                                                         \
-    OStringStream oss;                                                         \
-    oss << message;                                                            \
-    Json::throwLogicError(oss.str());                                          \
+    Json::throwLogicError(Json::String(message));                              \
     abort();                                                                   \
   } while (0)
 
@@ -43,9 +41,7 @@
 // release builds we abort, for a core-dump or debugger.
 #define JSON_FAIL_MESSAGE(message)                                             \
   {                                                                            \
-    OStringStream oss;                                                         \
-    oss << message;                                                            \
-    assert(false && oss.str().c_str());                                        \
+    assert(false && (message));                                                \
     abort();                                                                   \
   }
 
--- a/src/lib_json/json_reader.cpp
+++ b/src/lib_json/json_reader.cpp
@@ -13,7 +13,6 @@
 #include <algorithm>
 #include <cassert>
 #include <cstring>
-#include <iostream>
 #include <istream>
 #include <limits>
 #include <memory>
@@ -21,7 +20,9 @@
 #include <sstream>
 #include <utility>
 
+#include <cerrno>
 #include <cstdio>
+#include <cstdlib>
 #if __cplusplus >= 201103L
 
 #if !defined(sscanf)
@@ -74,6 +75,31 @@
   return features;
 }
 
+
+// A number token as std::istringstream >> double reads it in the classic locale, without the
+// stream: strtod must take the whole text; an infinite result fails and leaves the largest finite
+// value. (The reader's tokens hold only digits, '.', 'e', 'E', '+' and '-', and the program never
+// changes LC_NUMERIC from "C".)
+static bool decodeDoubleText(const String& text, double& value) {
+  const char* begin = text.c_str();
+  char* end = nullptr;
+  const double parsed = std::strtod(begin, &end);
+  if (end == begin || *end != '\0') {
+    value = 0.0;
+    return false;
+  }
+  if (parsed == std::numeric_limits<double>::infinity()) {
+    value = std::numeric_limits<double>::max();
+    return false;
+  }
+  if (parsed == -std::numeric_limits<double>::infinity()) {
+    value = -std::numeric_limits<double>::max();
+    return false;
+  }
+  value = parsed;
+  return true;
+}
+
 // Implementation of class Reader
 // ////////////////////////////////
 
@@ -96,6 +122,7 @@
   return parse(begin, end, root, collectComments);
 }
 
+#ifndef JSONCPP_NO_STREAMS
 bool Reader::parse(std::istream& is, Value& root, bool collectComments) {
   // std::istream_iterator<char> begin(is);
   // std::istream_iterator<char> end;
@@ -107,6 +134,7 @@
   String doc(std::istreambuf_iterator<char>(is), {});
   return parse(doc.data(), doc.data() + doc.size(), root, collectComments);
 }
+#endif // JSONCPP_NO_STREAMS
 
 bool Reader::parse(const char* beginDoc, const char* endDoc, Value& root,
                    bool collectComments) {
@@ -599,8 +627,7 @@
 bool Reader::decodeDouble(Token& token, Value& decoded) {
   double value = 0;
   String buffer(token.start_, token.end_);
-  IStringStream is(buffer);
-  if (!(is >> value))
+  if (!decodeDoubleText(buffer, value))
     return addError(
         "'" + String(token.start_, token.end_) + "' is not a number.", token);
   decoded = value;
@@ -1645,8 +1672,7 @@
 bool OurReader::decodeDouble(Token& token, Value& decoded) {
   double value = 0;
   const String buffer(token.start_, token.end_);
-  IStringStream is(buffer);
-  if (!(is >> value)) {
+  if (!decodeDoubleText(buffer, value)) {
     return addError(
         "'" + String(token.start_, token.end_) + "' is not a number.", token);
   }
@@ -1967,6 +1993,7 @@
 //////////////////////////////////
 // global functions
 
+#ifndef JSONCPP_NO_STREAMS
 bool parseFromStream(CharReader::Factory const& fact, IStream& sin, Value* root,
                      String* errs) {
   OStringStream ssin;
@@ -1988,5 +2015,6 @@
   }
   return sin;
 }
+#endif // JSONCPP_NO_STREAMS
 
 } // namespace Json
--- a/src/lib_json/json_value.cpp
+++ b/src/lib_json/json_value.cpp
@@ -12,8 +12,8 @@
 #include <cassert>
 #include <cmath>
 #include <cstddef>
+#include <cstdio>
 #include <cstring>
-#include <iostream>
 #include <sstream>
 #include <utility>
 
@@ -213,11 +213,11 @@
 }
 #else // !JSON_USE_EXCEPTION
 JSONCPP_NORETURN void throwRuntimeError(String const& msg) {
-  std::cerr << msg << std::endl;
+  std::fprintf(stderr, "%s\n", msg.c_str());
   abort();
 }
 JSONCPP_NORETURN void throwLogicError(String const& msg) {
-  std::cerr << msg << std::endl;
+  std::fprintf(stderr, "%s\n", msg.c_str());
   abort();
 }
 #endif
@@ -1433,6 +1433,7 @@
 
 ptrdiff_t Value::getOffsetLimit() const { return limit_; }
 
+#ifndef JSONCPP_NO_STREAMS
 String Value::toStyledString() const {
   StreamWriterBuilder builder;
 
@@ -1442,6 +1443,7 @@
 
   return out;
 }
+#endif // JSONCPP_NO_STREAMS
 
 Value::const_iterator Value::begin() const {
   switch (type()) {
--- a/src/lib_json/json_writer.cpp
+++ b/src/lib_json/json_writer.cpp
@@ -643,6 +643,7 @@
          value.hasComment(commentAfter);
 }
 
+#ifndef JSONCPP_NO_STREAMS
 // Class StyledStreamWriter
 // //////////////////////////////////////////////////////////////////
 
@@ -1255,5 +1256,6 @@
   writer->write(root, &sout);
   return sout;
 }
+#endif // JSONCPP_NO_STREAMS
 
 } // namespace Json
PATCH
}

# GoogleTest's one use of std::mutex and std::condition_variable (its Notification, which starts
# its own helper threads) has no counterpart in the win32 thread model: there it is a manual-reset
# event. Everything else of GoogleTest's locking is already Win32.
talvo_gtest_patch() {
  cat <<'PATCH'
--- a/googletest/include/gtest/internal/gtest-port.h
+++ b/googletest/include/gtest/internal/gtest-port.h
@@ -1212,6 +1212,20 @@
 // TODO(b/203539622): Replace unconditionally with absl::Notification.
 class GTEST_API_ Notification {
  public:
+#if GTEST_OS_WINDOWS_MINGW && !defined(_GLIBCXX_HAS_GTHREADS)
+  // MinGW's win32 thread model has no std::mutex: a manual-reset event
+  // (gtest-port.cc).
+  Notification();
+  ~Notification();
+  Notification(const Notification&) = delete;
+  Notification& operator=(const Notification&) = delete;
+  void Notify();
+  void WaitForNotification();
+
+ private:
+  void* event_;
+};
+#else
   Notification() : notified_(false) {}
   Notification(const Notification&) = delete;
   Notification& operator=(const Notification&) = delete;
@@ -1236,6 +1250,7 @@
   std::condition_variable cv_;
   bool notified_;
 };
+#endif  // GTEST_OS_WINDOWS_MINGW && !defined(_GLIBCXX_HAS_GTHREADS)
 GTEST_DISABLE_MSC_WARNINGS_POP_()  // 4251
 #endif  // GTEST_HAS_NOTIFICATION_
 
--- a/googletest/src/gtest-port.cc
+++ b/googletest/src/gtest-port.cc
@@ -264,6 +264,17 @@
 
 #endif  // GTEST_OS_LINUX
 
+#if GTEST_OS_WINDOWS_MINGW && !defined(_GLIBCXX_HAS_GTHREADS) && \
+    !GTEST_HAS_NOTIFICATION_
+Notification::Notification()
+    : event_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
+Notification::~Notification() { ::CloseHandle(event_); }
+void Notification::Notify() { ::SetEvent(event_); }
+void Notification::WaitForNotification() {
+  ::WaitForSingleObject(event_, INFINITE);
+}
+#endif
+
 #if GTEST_IS_THREADSAFE && GTEST_OS_WINDOWS
 
 AutoHandle::AutoHandle() : handle_(INVALID_HANDLE_VALUE) {}
PATCH
}

# JsonCpp's objects instantiate the std::string members they use, as the Windows tree's do
# (common/implicit_string.h, which this repeats so that the recipe's hash covers it): otherwise
# one call into the library's std::string links its string-inst.o whole.
talvo_implicit_string_header() {
  cat <<'HEADER'
#pragma once
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1
#endif
HEADER
}

# JsonCpp's last users of MinGW's C99 stdio, which brought its printf engine and float conversions
# (about 45 KB) into the installer. In the reader: the "Line %d, Column %d" texts are built from
# std::to_string (the same text), and numbers with a fraction or an exponent are read by msvcrt's
# own strtod (integers never reach strtod: the reader decodes them itself; the package answer
# carries integers only). In the writer: a double is formatted by msvcrt's printf, whose exponent
# has three digits where C99's has at least two ("1e+020"), so one leading zero of a three-digit
# exponent goes. Fails unless each replacement happened exactly as often as expected.
talvo_jsoncpp_crt() {
  local reader=$1 writer=$2
  perl -0pi -e '
    $n = s/  char buffer\[18 \+ 16 \+ 16 \+ 1\];\n  jsoncpp_snprintf\(buffer, sizeof\(buffer\), "Line %d, Column %d", line, column\);\n  return buffer;/  return "Line " + std::to_string(line) + ", Column " + std::to_string(column);/g;
    $m = s/std::strtod\(begin, &end\)/msvcrtStrtod(begin, &end)/g;
    $d = s/(static bool decodeDoubleText)/extern "C" double __cdecl msvcrtStrtod(const char* text, char** end) __asm__("_strtod");\n\n$1/;
    die "reader: replaced $n, $m, $d\n" unless $n == 2 && $m == 1 && $d == 1;
  ' "$reader" || return 1
  TALVO_FORMAT_DOUBLE=$(talvo_format_double_source) perl -0pi -e '
    $n = s/int len = jsoncpp_snprintf\(/int len = msvcrtFormatDouble(/g;
    $d = s/(namespace \{\nString valueToString\(double value, bool useSpecialFloats,)/$ENV{TALVO_FORMAT_DOUBLE}\n$1/;
    die "writer: replaced $n, $d\n" unless $n == 1 && $d == 1;
  ' "$writer"
}

talvo_format_double_source() {
  cat <<'CODE'
extern "C" int __cdecl msvcrtScprintf(const char* format, ...) __asm__("__scprintf");
extern "C" int __cdecl msvcrtSnprintf(char* out, size_t size, const char* format, ...) __asm__("__snprintf");
// snprintf of "%.*g" or "%.*f" and a finite double, through msvcrt.
static int msvcrtFormatDouble(char* out, size_t size, const char* format, unsigned int precision, double value) {
  const int needed = msvcrtScprintf(format, precision, value);
  if (needed < 0) return needed;
  String text(size_t(needed) + 1, '\0');
  msvcrtSnprintf(&text[0], text.size(), format, precision, value);
  text.resize(size_t(needed));
  const size_t e = text.find('e');
  if (e != String::npos && text.size() - e == 5 && text[e + 2] == '0') text.erase(e + 2, 1);
  if (size > 0) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}
CODE
}

talvo_build_deps() {
  local root=$1 deps=${TALVO_DEPS_ROOT:-$1/.cache/deps}
  local key; key=$(talvo_deps_key "$root")
  local prefix=$deps/i686-$key src=$deps/src-$key log=$deps/build-$key.log
  local toolchain=$root/cmake/toolchain-mingw-i686.cmake
  export TALVO_DEPS=$prefix
  mkdir -p "$prefix" "$src"
  local size_flags="-Os -DNDEBUG -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables"
  local -a cm=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

  if [ ! -f "$prefix/.jsoncpp" ]; then
    echo "== cross-building JsonCpp"
    rm -rf "$src/jsoncpp" && mkdir -p "$src/jsoncpp"
    (cd "$src/jsoncpp" && talvo_apt_source libjsoncpp "$log") || { echo "apt-get source libjsoncpp failed (see $log)"; return 1; }
    local dir; dir=$(find "$src/jsoncpp" -maxdepth 1 -mindepth 1 -type d -name 'libjsoncpp*' | head -1)
    talvo_jsoncpp_patch | patch -d "$dir" -p1 -s >>"$log" 2>&1 || { echo "patching JsonCpp failed (see $log)"; return 1; }
    talvo_jsoncpp_crt "$dir/src/lib_json/json_reader.cpp" "$dir/src/lib_json/json_writer.cpp" ||
      { echo "patching JsonCpp's C runtime calls failed"; return 1; }
    talvo_implicit_string_header >"$src/implicit_string.h"
    cmake -S "$dir" -B "$dir/_build" "${cm[@]}" -DCMAKE_CXX_FLAGS_RELEASE="$size_flags -DJSONCPP_NO_STREAMS -include $src/implicit_string.h" -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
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
    local cc=i686-w64-mingw32-gcc-win32 out=$src/zlib/_obj
    mkdir -p "$out" "$prefix/include/minizip" "$prefix/lib"
    local f
    for f in ioapi unzip zip iowin32; do
      # shellcheck disable=SC2086
      $cc $size_flags -c "$mz/$f.c" -o "$out/$f.o" -I"$mz" >>"$log" 2>&1 || { echo "minizip build failed (see $log)"; return 1; }
    done
    i686-w64-mingw32-ar rcs "$prefix/lib/libminizip.a" "$out"/*.o
    cp "$mz"/{ioapi,unzip,zip,iowin32,crypt}.h "$prefix/include/minizip/" 2>/dev/null ||
      cp "$mz"/{ioapi,unzip,zip,iowin32}.h "$prefix/include/minizip/"
    touch "$prefix/.minizip"
  fi

  if [ ! -f "$prefix/.gtest" ]; then
    echo "== cross-building GoogleTest"
    rm -rf "$src/gtest-build"
    rm -rf "$src/googletest" && cp -a /usr/src/googletest "$src/googletest"
    talvo_gtest_patch | patch -d "$src/googletest" -p1 -s >>"$log" 2>&1 || { echo "patching GoogleTest failed (see $log)"; return 1; }
    cmake -S "$src/googletest" -B "$src/gtest-build" "${cm[@]}" -Dgtest_disable_pthreads=ON >>"$log" 2>&1 &&
    cmake --build "$src/gtest-build" >>"$log" 2>&1 && cmake --install "$src/gtest-build" >>"$log" 2>&1 ||
      { echo "GoogleTest build failed (see $log)"; return 1; }
    touch "$prefix/.gtest"
  fi
}
