// A structured-exception guard for calls into outside code: a hardware fault
// (access violation, division by zero, ...) or another structured exception
// that the callee leaves unhandled returns control to the caller instead of
// ending the process. GCC has no __try/__except, hence this small unit.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Calls fn(ctx). Returns 1 when it returned normally; 0 when a structured
// exception left it, with the exception code and address in *code and *address.
// fn must not let a C++ exception escape.
int SehGuardedCall(void (*fn)(void*), void* ctx, unsigned long* code, void** address);

#ifdef __cplusplus
}

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

// The outcome of a guarded call.
struct TGuardResult {
  bool Ok = true;                // the callee returned normally
  unsigned long SehCode = 0;     // set when a structured exception left it
  void* SehAddress = nullptr;
  std::string ExceptionClass;    // set for a structured or a C++ exception
  std::string ExceptionMessage;
};

// Fills ExceptionClass and ExceptionMessage from SehCode and SehAddress.
inline void DescribeSehException(TGuardResult& r) {
  char text[160];
  switch (r.SehCode) {
    case 0xC0000005UL:
      r.ExceptionClass = "EAccessViolation";
      snprintf(text, sizeof text, "Access violation at address %p", r.SehAddress);
      break;
    case 0xC0000094UL:
      r.ExceptionClass = "EDivByZero";
      snprintf(text, sizeof text, "Division by zero at address %p", r.SehAddress);
      break;
    case 0xC00000FDUL:
      r.ExceptionClass = "EStackOverflow";
      snprintf(text, sizeof text, "Stack overflow at address %p", r.SehAddress);
      break;
    default:
      r.ExceptionClass = "EExternalException";
      snprintf(text, sizeof text, "External exception %08lX at address %p", r.SehCode, r.SehAddress);
      break;
  }
  r.ExceptionMessage = text;
}

// Runs f() under the guard; C++ exceptions are caught as well.
template <typename F>
TGuardResult GuardedCall(F&& f) {
  struct Ctx {
    F* fn;
    TGuardResult* r;
  };
  TGuardResult r;
  Ctx ctx{&f, &r};
  auto tramp = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    try {
      (*c->fn)();
    } catch (const std::exception& e) {
      c->r->Ok = false;
      c->r->ExceptionClass = "Exception";
      c->r->ExceptionMessage = e.what();
    } catch (...) {
      c->r->Ok = false;
      c->r->ExceptionClass = "Exception";
      c->r->ExceptionMessage = "Unknown exception";
    }
  };
  unsigned long code = 0;
  void* address = nullptr;
  if (!SehGuardedCall(tramp, &ctx, &code, &address)) {
    r.Ok = false;
    r.SehCode = code;
    r.SehAddress = address;
    DescribeSehException(r);
  }
  return r;
}
#endif
