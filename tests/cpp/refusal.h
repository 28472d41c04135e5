// What a refused call says, for the suites that check the words.
#pragma once

#include <stdexcept>
#include <string>

/// The message of the invalid_argument `call` throws; empty when it throws none.
template <class Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}
