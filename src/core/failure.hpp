// How the core reports failures: by C++ exceptions, never by Python ones.
// The core (everything in src/core) includes neither the interpreter's
// headers nor the call frame; the frame and the module code translate what
// the core throws when a call returns to Python:
//   Failure                an operation refused by the logic (a level
//                          mismatch): the module's AbortException, with a
//                          report naming the source position on stderr;
//   std::invalid_argument  refused input (a walk that would never end):
//                          ValueError;
//   MemoryShortage         work refused before it starts because its result
//                          cannot fit (a std::bad_alloc with a message saying
//                          how much was asked for): MemoryError with that
//                          message;
//   std::bad_alloc         memory that cannot be had: MemoryError;
//   whatever a Poll check throws, passed through unchanged (a pending
//   Ctrl-C found while polling: KeyboardInterrupt).
// Operations that throw leave their inputs unchanged.
#pragma once

#include <cstdio>
#include <new>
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

// Raised as MemoryError with its message. The text is kept in the object so
// that copying the exception cannot throw.
class MemoryShortage : public std::bad_alloc {
public:
    explicit MemoryShortage(const char* message) noexcept {
        std::snprintf(text_, sizeof text_, "%s", message);
    }
    const char* what() const noexcept override { return text_; }

private:
    char text_[256];
};

}  // namespace quadrel
