// Included before everything else in the Windows tree's C++ sources (cmake/windows.cmake) and in
// JsonCpp's (scripts/lib/deps.sh). libstdc++'s headers declare std::string and std::wstring as
// explicitly instantiated in the library, so each object calls the library's copies instead of
// instantiating its own; but Debian's libstdc++.a puts each instantiation in one archive member
// (string-inst.o, wstring-inst.o, about 33 KB each), linked whole for the first member referenced,
// and the linker cannot drop the unused functions of any object (its script keeps every .eh_frame,
// whose entries point at them). The value -1 is the headers' own switch (it is what
// _GLIBCXX_ASSERTIONS sets) to leave out those declarations for basic_string only: every object
// then instantiates the members it uses, the linker keeps one copy of each, and the archive
// members stay out. Every other explicit instantiation declaration (streams, locales) stays.
#pragma once

#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1
#endif
