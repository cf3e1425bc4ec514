// std::terminate's default handler in libstdc++ names the uncaught exception's type on stderr,
// which links the C++ demangler (about 45 KB) into every binary. A GUI program and its libraries
// have no stderr to read: this one just ends the process, as the default does after printing.
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
