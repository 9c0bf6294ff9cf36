// Failures the logic reports to its caller. The logic never sees Python; the
// call frame turns a Failure into the module's internal-failure exception,
// with the message and the source position where it was raised.
#pragma once

#include <source_location>
#include <stdexcept>

namespace quadrel {

class Failure : public std::runtime_error {
public:
    explicit Failure(const char* message,
                     std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

}  // namespace quadrel
