// Threads of a concurrency test, each telling the step it is at. A wait that
// passes its deadline names every thread that has not finished and its step,
// then ends the test program with a failure: a stuck thread holds locks, so
// neither joining it nor an orderly exit would come back, and CTest would
// wait for its own time-out without saying where the program hung.
#pragma once
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace locktest {

// A deadline generous enough for a busy two-core machine under Wine: only a
// thread that waits for a lock no one gives up comes near it.
constexpr int kDeadlineSeconds = 90;

class TWatchedThreads {
 public:
  // What a thread's body calls to tell where it is.
  using TStep = std::function<void(const std::string&)>;

  TWatchedThreads() = default;
  TWatchedThreads(const TWatchedThreads&) = delete;
  TWatchedThreads& operator=(const TWatchedThreads&) = delete;
  ~TWatchedThreads() {
    for (auto& T : FThreads)
      if (T->Thread.joinable()) T->Thread.join();
  }

  // Starts Body on a thread of its own; the index names it in the waits.
  size_t Start(const std::string& Name, std::function<void(const TStep&)> Body) {
    auto T = std::make_unique<TWatched>();
    T->Name = Name;
    T->Step = "starting";
    TWatched* Raw = T.get();
    FThreads.push_back(std::move(T));
    Raw->Thread = std::thread([Raw, Body] {
      Raw->Id = GetCurrentThreadId();
      Body([Raw](const std::string& Step) {
        std::lock_guard<std::mutex> G(Raw->Lock);
        Raw->Step = Step;
      });
      Raw->Finished = true;
    });
    return FThreads.size() - 1;
  }

  bool Finished(size_t Index) const { return FThreads.at(Index)->Finished; }
  DWORD ThreadId(size_t Index) const { return FThreads.at(Index)->Id; }

  // Polls Condition until it holds; past the deadline the test fails with
  // What and the state of every thread, and the program ends.
  void WaitUntil(const std::function<bool()>& Condition, const std::string& What,
                 int Seconds = kDeadlineSeconds) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Condition()) {
      if (std::chrono::steady_clock::now() > Deadline) Stuck(What, Seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits for the end of one thread, then joins it.
  void Wait(size_t Index, int Seconds = kDeadlineSeconds) {
    WaitUntil([&] { return Finished(Index); }, "the end of thread \"" + FThreads.at(Index)->Name + "\"", Seconds);
    if (FThreads.at(Index)->Thread.joinable()) FThreads.at(Index)->Thread.join();
  }
  void WaitAll(int Seconds = kDeadlineSeconds) {
    for (size_t I = 0; I < FThreads.size(); ++I) Wait(I, Seconds);
  }

 private:
  struct TWatched {
    std::string Name;
    std::mutex Lock;
    std::string Step;
    std::atomic<bool> Finished{false};
    std::atomic<DWORD> Id{0};
    std::thread Thread;
  };

  [[noreturn]] void Stuck(const std::string& What, int Seconds) {
    std::string Report = What + " did not come within " + std::to_string(Seconds) + " s; threads not finished:";
    for (auto& T : FThreads) {
      if (T->Finished) continue;
      std::lock_guard<std::mutex> G(T->Lock);
      Report += "\n  \"" + T->Name + "\" (thread " + std::to_string(T->Id) + ") at: " + T->Step;
    }
    ADD_FAILURE() << Report;
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) Sleep(INFINITE);
  }

  std::vector<std::unique_ptr<TWatched>> FThreads;
};

// A flag one thread raises and others wait for (with the deadline of the
// watched threads).
class TSignal {
 public:
  void Raise() { FRaised = true; }
  void Reset() { FRaised = false; }
  bool Raised() const { return FRaised; }

 private:
  std::atomic<bool> FRaised{false};
};

}  // namespace locktest
