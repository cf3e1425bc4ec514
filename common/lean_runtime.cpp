// Pieces of libstdc++ replaced in the shipped Windows binaries for size. Debian's libstdc++.a is
// not built with one section per function, so one referenced symbol links its whole archive
// member, and these members pull more: std::__throw_length_error and its kin (functexcept.o)
// construct std::logic_error and friends from a message, whose constructors (cow-stdexcept.o)
// bring the copy-on-write std::string (cow-string-inst.o), which brings std::random_device
// (random.o), which brings std::string whole (string-inst.o). The throw helpers here throw a small
// std::exception instead; nothing in these binaries catches a narrower standard type (their
// handlers take `...`, const char* or JsonCpp's own exceptions), so every throw lands where it did.
#include <exception>
#include <new>
#include <string>  // declares the helpers (bits/functexcept.h)
#include <typeinfo>

namespace {

// What the standard library's own checks throw here: an out-of-range position, a string grown
// past max_size(), a failed lock operation. The message is one of the library's string literals.
class LibraryError : public std::exception {
 public:
  explicit LibraryError(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

}  // namespace

namespace std {

void __throw_bad_exception() { throw bad_exception(); }
void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_bad_cast() { throw bad_cast(); }
void __throw_bad_typeid() { throw bad_typeid(); }
void __throw_logic_error(const char* s) { throw LibraryError(s); }
void __throw_domain_error(const char* s) { throw LibraryError(s); }
void __throw_invalid_argument(const char* s) { throw LibraryError(s); }
void __throw_length_error(const char* s) { throw LibraryError(s); }
void __throw_out_of_range(const char* s) { throw LibraryError(s); }
// The format's arguments are left out: the text is never shown.
void __throw_out_of_range_fmt(const char* fmt, ...) { throw LibraryError(fmt); }
void __throw_runtime_error(const char* s) { throw LibraryError(s); }
void __throw_range_error(const char* s) { throw LibraryError(s); }
void __throw_overflow_error(const char* s) { throw LibraryError(s); }
void __throw_underflow_error(const char* s) { throw LibraryError(s); }
void __throw_system_error(int) { throw LibraryError("system error"); }

}  // namespace std
