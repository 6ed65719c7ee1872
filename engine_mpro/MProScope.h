#pragma once
// Scope helpers of the binding's units: a closing action that runs on every
// path out of a scope, and toolkit buffers released at the end of a scope.
#include <cstdint>

#include "mpro_h.h"

// Runs At on every path out of a scope.
template <class F>
struct TFinally {
  F At;
  ~TFinally() { At(); }
};
template <class F>
TFinally<F> Finally(F At) {
  return TFinally<F>{At};
}

// A text the toolkit allocated, released at the end of a scope.
struct TToolkitText {
  char* P = nullptr;
  ~TToolkitText() {
    if (P != nullptr) MPro.FFreeBuffer(P);
  }
};

// A buffer and its length the toolkit allocated, released at the end of a scope.
struct TToolkitBuf {
  void* P = nullptr;
  int32_t Len = 0;
  ~TToolkitBuf() {
    if (P != nullptr) MPro.FFreeBuffer(P);
  }
};
