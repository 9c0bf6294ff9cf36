// How the core reports failures: by C++ exceptions, never by Python ones.
// The core (everything in src/core) includes neither the interpreter's
// headers nor the call frame; the frame and the module code translate what
// the core throws when a call returns to Python:
//   Failure                an operation refused by the logic (a level
//                          mismatch): the module's AbortException, with a
//                          report naming the source position on stderr;
//   std::invalid_argument  refused input (a walk that would never end):
//                          ValueError;
//   std::bad_alloc         memory that cannot be had: MemoryError;
//   whatever a Poll check throws, passed through unchanged (a pending
//   Ctrl-C found while polling: KeyboardInterrupt).
// Operations that throw leave their inputs unchanged.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace quadrel {

// Raised as AbortException.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message,
                     std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

}  // namespace quadrel
