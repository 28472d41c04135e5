// A routine's refusal with its two parts kept apart: which routine refused,
// and why. what() reads "ROUTINE: REASON", as every message of the library
// does; a caller that words its own line about the refusal takes reason()
// alone, and one that only reports it takes what().
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tensor {

/// The two parts of a refusal, beside the standard exception that carries
/// it: catch `const Refusal&` for the parts, the standard type for the kind.
class Refusal {
public:
    Refusal(std::string routine, std::string reason) : routine_(std::move(routine)), reason_(std::move(reason)) {}
    Refusal(const Refusal&) = default;
    Refusal& operator=(const Refusal&) = default;
    virtual ~Refusal() = default;

    const std::string& routine() const noexcept { return routine_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string routine_;
    std::string reason_;
};

/// A refusal thrown as `Base`, so that a handler of `Base` (or of
/// std::exception) catches it as before and reads the same what().
template <class Base>
class Refused : public Base, public Refusal {
public:
    Refused(const std::string& routine, const std::string& reason)
        : Base(routine + ": " + reason), Refusal(routine, reason) {}
};

/// A bad argument: std::invalid_argument.
using BadArgument = Refused<std::invalid_argument>;
/// A failure of the work itself: std::runtime_error.
using Failure = Refused<std::runtime_error>;

}  // namespace tensor
