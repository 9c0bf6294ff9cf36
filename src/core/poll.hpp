// How the core's long loops stay interruptible without knowing who runs
// them. The caller hands in a Poll: a check, which may throw to abandon the
// work, the context it needs (the binding that released the interpreter
// lock, say), and how many units of work may pass between two checks. A
// loop carries one Pacer made from it and tells it how much work each step
// did, whether a step is one code, a block of codes or a whole container:
// one subtraction and a well-predicted branch per step, nothing per code.
#pragma once

#include <cstddef>

namespace quadrel {

struct Poll {
    void (*check)(void* context);
    void* context;
    std::size_t every;  // units of work between two checks

    void operator()() const { check(context); }

    // A Poll that calls f(), which must outlive it.
    template <class F>
    static Poll calling(F& f, std::size_t every) noexcept {
        return {[](void* c) { (*static_cast<F*>(c))(); }, &f, every};
    }
};

class Pacer {
public:
    explicit Pacer(const Poll& poll) noexcept : poll_(poll), left_(poll.every) {}

    // After `units` more units of work: checks once the units since the
    // last check reach poll.every.
    void advance(std::size_t units = 1) {
        if (units < left_) [[likely]] {
            left_ -= units;
            return;
        }
        left_ = poll_.every;
        poll_();
    }

    // A check now, between the passes of a multi-pass algorithm.
    void check() {
        left_ = poll_.every;
        poll_();
    }

    const Poll& poll() const noexcept { return poll_; }

private:
    Poll poll_;
    std::size_t left_;
};

// For callers that need no interruption (tests, benchmarks, short work).
inline void never_interrupted(void*) noexcept {}
inline constexpr Poll NO_POLL{never_interrupted, nullptr, std::size_t{1} << 62};

}  // namespace quadrel
