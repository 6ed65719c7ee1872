// Objects with a re-entrant lock of their own.
#pragma once

#include <windows.h>

#include "NvObject.h"

class TNvThreadSafetyClass : public TObject {
 public:
  NV_CLASS_NAME(TNvThreadSafetyClass)
  TNvThreadSafetyClass() { InitializeCriticalSection(&FLock); }
  ~TNvThreadSafetyClass() override { DeleteCriticalSection(&FLock); }
  virtual void Lock() { EnterCriticalSection(&FLock); }
  virtual void Unlock() { LeaveCriticalSection(&FLock); }

 private:
  CRITICAL_SECTION FLock;
};

// Holds an object's lock for a scope.
class TNvLockGuard {
 public:
  explicit TNvLockGuard(TNvThreadSafetyClass& Obj) : FObj(Obj) { FObj.Lock(); }
  ~TNvLockGuard() { FObj.Unlock(); }
  TNvLockGuard(const TNvLockGuard&) = delete;
  TNvLockGuard& operator=(const TNvLockGuard&) = delete;

 private:
  TNvThreadSafetyClass& FObj;
};
