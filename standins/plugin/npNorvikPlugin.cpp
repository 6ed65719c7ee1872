// Stand-in of the plug-in library: every command is answered from the request
// text alone, so that calls from several threads at once need no shared state.
//
// Commands (the whole request text):
//   #zero           phase 1 reports size 0
//   #fail1          phase 1 returns -1
//   #fail2          phase 2 returns -2
//   #short:N        announces N bytes, writes only "ab" and reports 2 in phase 2
//   #large:N        N bytes of A..Z
//   #sleep:MS:TEXT  waits MS milliseconds, then echoes TEXT
//   #raise          access violation in phase 1; #raise2 in phase 2
//   #apartment      the COM apartment type of the calling thread (STA, MTA, NONE)
//   anything else   echoed unchanged
//
// Environment: NPSTANDIN_JOURNAL names a file rewritten after every event with
// key=value lines (initialize, shutdown, calls, calls_after_shutdown,
// max_concurrent, not_sta), a call's entry among them; NPSTANDIN_INIT=raise
// makes WS_Initialize fault.
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gJournalLock;
std::atomic<int> gInitialize{0}, gShutdown{0}, gCalls{0}, gCallsAfterShutdown{0};
std::atomic<int> gInFlight{0}, gMaxConcurrent{0}, gNotSta{0};

void WriteJournal() {
  const char* path = getenv("NPSTANDIN_JOURNAL");
  if (path == nullptr || *path == 0) return;
  std::lock_guard<std::mutex> g(gJournalLock);
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return;
  fprintf(f, "initialize=%d\nshutdown=%d\ncalls=%d\ncalls_after_shutdown=%d\nmax_concurrent=%d\nnot_sta=%d\n",
          gInitialize.load(), gShutdown.load(), gCalls.load(), gCallsAfterShutdown.load(),
          gMaxConcurrent.load(), gNotSta.load());
  fclose(f);
}

void Fault() {
  volatile int* p = nullptr;
  *p = 1;
}

std::string ApartmentName() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return "NONE";
  switch (type) {
    case APTTYPE_STA:
    case APTTYPE_MAINSTA: return "STA";
    case APTTYPE_MTA: return "MTA";
    default: return "OTHER";
  }
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The reply for a request, or a negative code for the given phase.
int32_t Answer(const std::string& req, int32_t phase, std::string& reply) {
  if (req == "#zero") return 0;
  if (req == "#fail1") return phase == 1 ? -1 : 0;
  if (req == "#fail2") {
    reply = "never";
    return phase == 2 ? -2 : 0;
  }
  if (req == "#raise" && phase == 1) Fault();
  if (req == "#raise2") {
    reply = "never";
    if (phase == 2) Fault();
    return 0;
  }
  if (StartsWith(req, "#large:")) {
    long n = strtol(req.c_str() + 7, nullptr, 10);
    reply.resize(static_cast<size_t>(n < 0 ? 0 : n));
    for (size_t i = 0; i < reply.size(); i++) reply[i] = static_cast<char>('A' + i % 26);
    return 0;
  }
  if (StartsWith(req, "#sleep:")) {
    char* rest = nullptr;
    long ms = strtol(req.c_str() + 7, &rest, 10);
    if (phase == 1) Sleep(static_cast<DWORD>(ms));
    reply = (rest != nullptr && *rest == ':') ? std::string(rest + 1) : std::string();
    return 0;
  }
  if (req == "#apartment") {
    reply = ApartmentName();
    return 0;
  }
  reply = req;
  return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) int __cdecl WS_Initialize() {
  gInitialize++;
  WriteJournal();
  const char* knob = getenv("NPSTANDIN_INIT");
  if (knob != nullptr && strcmp(knob, "raise") == 0) Fault();
  return 0;
}

#ifndef STANDIN_NO_EXECUTE
__declspec(dllexport) int __cdecl WS_Execute() { return -1; }
#endif

__declspec(dllexport) int32_t __cdecl WS_ExecuteEx(const char* request, int32_t requestSize, char* reply,
                                                   int32_t* replySize, int32_t phase) {
  int now = ++gInFlight;
  int seen = gMaxConcurrent.load();
  while (now > seen && !gMaxConcurrent.compare_exchange_weak(seen, now)) {
  }
  if (phase == 1) {
    gCalls++;
    if (gShutdown.load() > 0) gCallsAfterShutdown++;
    if (ApartmentName() != "STA") gNotSta++;
    WriteJournal();  // the call is inside now
  }
  std::string req = (request != nullptr && requestSize > 0)
                        ? std::string(request, static_cast<size_t>(requestSize - 1))
                        : std::string();
  std::string answer;
  int32_t code = Answer(req, phase, answer);
  if (code >= 0) {
    if (phase == 1) {
      if (StartsWith(req, "#short:")) {
        *replySize = static_cast<int32_t>(strtol(req.c_str() + 7, nullptr, 10));
      } else {
        *replySize = static_cast<int32_t>(answer.size());
      }
    } else if (StartsWith(req, "#short:")) {
      memcpy(reply, "ab", 2);
      *replySize = 2;
    } else if (reply != nullptr && *replySize >= static_cast<int32_t>(answer.size())) {
      memcpy(reply, answer.data(), answer.size());
    } else {
      code = -3;
    }
  }
  --gInFlight;
  if (phase == 1 || code < 0) WriteJournal();
  return code;
}

__declspec(dllexport) int __cdecl WS_Shutdown() {
  gShutdown++;
  WriteJournal();
  return 0;
}

}  // extern "C"
