// Failures the logic reports to its caller. The logic never sees Python; the
// call frame turns a Failure into the module's internal-failure exception,
// with the message and the source position where it was raised.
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

// Refused input (raised as ValueError): std::invalid_argument.
// Memory that cannot be had (raised as MemoryError): std::bad_alloc.
