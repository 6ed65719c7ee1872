#pragma once
// Every GoogleTest program of the build ends only once each of its threads
// has started: the threads that have not yet run any code of their own when
// the program returns from main are waited for (docs/wine.md, Harness: Wine's
// 32-bit loader may crash a process that ends while one of its threads is
// still starting). ThreadStartWait.cpp, linked into every test program,
// notes each thread as it starts and does the wait on the way out.
#include <windows.h>

#include <vector>

namespace threadstart {

// The threads of this process, other than the calling one, that have not yet
// reached their own code (or are kept suspended before it).
std::vector<DWORD> ThreadsNotYetStarted();

// Waits until ThreadsNotYetStarted is empty or TimeoutMs has passed; the
// threads still not started then (none when the wait succeeded).
std::vector<DWORD> WaitForThreadsToStart(DWORD TimeoutMs);

}  // namespace threadstart
