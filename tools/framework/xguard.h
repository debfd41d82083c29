// For the framework and the tool: GTK calls our handlers from C; an exception
// must never unwind through GTK's frames, so every callback runs its body
// through Guard, which logs what escaped and returns a fallback.
#pragma once

#include "dbglog.h"

#include <exception>
#include <utility>

template <class R, class F>
R Guard(const char* where, R fallback, F&& body) noexcept
{
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        myDbgFunc("[%s]: exception: %s\n", where, e.what());
    } catch (...) {
        myDbgFunc("[%s]: unknown exception\n", where);
    }
    return fallback;
}

template <class F>
void GuardVoid(const char* where, F&& body) noexcept
{
    Guard(where, 0, [&] {
        std::forward<F>(body)();
        return 0;
    });
}
