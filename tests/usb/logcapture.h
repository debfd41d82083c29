// Collects the diagnostic log of the code under test in memory.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "dbglog.h"

namespace logcapture {

inline std::mutex g_lock;
inline std::string g_text;

// Formats each message into a 2048-byte buffer, so longer messages are cut short, but it still
// returns the full untruncated length from vsnprintf.
inline int sink(const char* fmt, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_lock);
    g_text += line;
    return n;
}

// Empties any earlier capture before routing myDbgFunc to sink, so text and has see only messages
// logged after this call.
inline void start()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_text.clear();
    myDbgFunc = sink;
}

inline std::string text()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_text;
}

// Searches a locked copy of the captured text.
inline bool has(const std::string& s) { return text().find(s) != std::string::npos; }

}  // namespace logcapture
