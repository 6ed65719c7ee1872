// Exported interface shared by both engine libraries. Names and ordinals are
// fixed by each library's .def files.
#include "Co_types.h"
#include "DbugIntf.h"

extern "C" {

// Ordinals 2 and 3. No guard: SetCryptDebugCallBack fails in no way.
void CO_STDCALL SetCryptDebugCallBackProc(TCryptDebugCallBackProc CallBack) {
  SetCryptDebugCallBack(CallBack);
}

}  // extern "C"
