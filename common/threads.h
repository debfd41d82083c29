// Named threads, each with an owner who joins it.
#pragma once

#include <cstddef>
#include <pthread.h>

#include "deadline.h"

// Starts fn(arg) in a thread called `name` (the kernel keeps 15
// characters); `stackSize` 0 keeps the default. `out` receives the id,
// which its owner joins: no thread is left to run on by itself. False, with
// errno set, when no thread could be had.
bool startNamedThread(void* (*fn)(void*), void* arg, const char* name, pthread_t* out, size_t stackSize = 0);

// Joins thread `t` if it ends before `until` passes, else leaves it; waits
// at least `minMs` whatever is left. False (errno of the join) when it was
// not joined.
bool joinWithin(pthread_t t, const Deadline& until, int minMs = 1);
