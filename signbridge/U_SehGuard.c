/* The structured-exception guard (see U_SehGuard.h). Written in C so that the
   guarded frame carries no C++ exception handler of the compiler's own. */
#include <windows.h>

#include <stdint.h>

#include "U_SehGuard.h"

/* Faults and raised exceptions of warning or error severity are caught; the
   informational ones (debug output, thread names) pass on. */
static int SbSehIsGuarded(DWORD code) { return (code & 0x80000000UL) != 0; }

#if defined(__x86_64__)

/* x64: a scope-table entry for the C-specific handler around the call, as a
   __try/__except would make; the handler unwinds the callee's frames and
   resumes at the end label. The code travels through a TLS slot. */
static DWORD gSehSlot = TLS_OUT_OF_INDEXES;
static INIT_ONCE gSehSlotOnce = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK SbSehAllocSlot(PINIT_ONCE once, PVOID param, PVOID* context) {
  (void)once;
  (void)param;
  (void)context;
  gSehSlot = TlsAlloc();
  return gSehSlot != TLS_OUT_OF_INDEXES;
}

typedef struct {
  DWORD Code;
  void* Address;
} SbSehCaught;

__attribute__((used)) LONG SbSehFilter(EXCEPTION_POINTERS* ep, void* frame) {
  (void)frame;
  if (!SbSehIsGuarded(ep->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  SbSehCaught* caught = (SbSehCaught*)TlsGetValue(gSehSlot);
  if (caught == NULL) return EXCEPTION_CONTINUE_SEARCH;
  caught->Code = ep->ExceptionRecord->ExceptionCode;
  caught->Address = ep->ExceptionRecord->ExceptionAddress;
  return EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline)) static void SbSehCallX64(void (*fn)(void*), void* ctx) {
  __asm__ __volatile__(
      ".Lsb_seh_begin:\n"
      "\t.seh_handler __C_specific_handler, @except\n"
      "\t.seh_handlerdata\n"
      "\t.long 1\n"
      "\t.rva .Lsb_seh_begin, .Lsb_seh_end, SbSehFilter, .Lsb_seh_end\n"
      "\t.text\n" ::: "memory");
  fn(ctx);
  __asm__ __volatile__("\tnop\n.Lsb_seh_end:\n\tnop\n" ::: "memory");
}

int SehGuardedCall(void (*fn)(void*), void* ctx, unsigned long* code, void** address) {
  if (!InitOnceExecuteOnce(&gSehSlotOnce, SbSehAllocSlot, NULL, NULL)) {
    fn(ctx);
    return 1;
  }
  volatile SbSehCaught caught = {0, NULL};
  void* outer = TlsGetValue(gSehSlot);
  TlsSetValue(gSehSlot, (void*)&caught);
  SbSehCallX64(fn, ctx);
  TlsSetValue(gSehSlot, outer);
  if (caught.Code == 0) return 1;
  *code = caught.Code;
  *address = caught.Address;
  return 0;
}

#elif defined(__i386__)

/* x86: an exception registration record of our own on the FS:[0] chain; its
   handler jumps back into the guarded frame, which unlinks the record and
   every record the callee left above it. */
typedef struct SbSehRecord {
  struct SbSehRecord* Prev;
  void* Handler;
  void* Jump[5];
  DWORD Code;
  void* Address;
} SbSehRecord;

static EXCEPTION_DISPOSITION __cdecl SbSehHandler(EXCEPTION_RECORD* rec, void* frame, CONTEXT* context,
                                                  void* dispatcher) {
  (void)context;
  (void)dispatcher;
  if ((rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  if (!SbSehIsGuarded(rec->ExceptionCode)) return ExceptionContinueSearch;
  SbSehRecord* r = (SbSehRecord*)frame;
  r->Code = rec->ExceptionCode;
  r->Address = rec->ExceptionAddress;
  __builtin_longjmp(r->Jump, 1);
}

static SbSehRecord* SbSehTop(void) { return (SbSehRecord*)(uintptr_t)__readfsdword(0); }
static void SbSehSetTop(SbSehRecord* r) { __writefsdword(0, (DWORD)(uintptr_t)r); }

__attribute__((noinline)) int SehGuardedCall(void (*fn)(void*), void* ctx, unsigned long* code, void** address) {
  volatile SbSehRecord rec;
  rec.Prev = SbSehTop();
  rec.Handler = (void*)SbSehHandler;
  rec.Code = 0;
  rec.Address = NULL;
  if (__builtin_setjmp((void**)rec.Jump) == 0) {
    SbSehSetTop((SbSehRecord*)&rec);
    fn(ctx);
    SbSehSetTop(rec.Prev);
    return 1;
  }
  SbSehSetTop(rec.Prev);
  *code = rec.Code;
  *address = rec.Address;
  return 0;
}

#else
#error "unsupported architecture"
#endif
