// Stand-in for the PC/SC library: a fixed set of readers and failures on
// demand, with the contract of the published API for the calls below.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

typedef ULONG_PTR SCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;

namespace {
const LONG kSuccess = 0;
const LONG kInternalError = static_cast<LONG>(0x80100001);
const LONG kInvalidHandle = static_cast<LONG>(0x80100003);
const LONG kInsufficientBuffer = static_cast<LONG>(0x80100008);
const LONG kNoService = static_cast<LONG>(0x8010001D);
const LONG kNoReaders = static_cast<LONG>(0x8010002E);
const LONG kNoSmartcard = static_cast<LONG>(0x8010000C);

const SCARDCONTEXT kContext = 0x5C5C;
LONG gOpenContexts = 0;

std::string Knob(const char* Name) {
  char buf[64];
  DWORD n = GetEnvironmentVariableA(Name, buf, sizeof(buf));
  return (n > 0 && n < sizeof(buf)) ? std::string(buf, n) : std::string();
}

// The reader names in the order the service gives them, double-zero ended.
std::string ReaderMultiString() {
  std::string count = Knob("SB_SCARD_READERS");
  int n = count.empty() ? 2 : std::atoi(count.c_str());
  std::string out;
  if (n >= 1) out += std::string("Zeta Token Reader 0") + '\0';
  if (n >= 2) out += std::string("Alpha Card Reader 1") + '\0';
  out += '\0';
  return n >= 1 ? out : std::string();
}
}  // namespace

extern "C" {

__declspec(dllexport) LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID,
                                                        SCARDCONTEXT* phContext) {
  if (Knob("SB_SCARD_FAIL") == "establish") return kNoService;
  if (phContext == nullptr || dwScope > 2) return kInternalError;
  *phContext = kContext;
  ++gOpenContexts;
  return kSuccess;
}

__declspec(dllexport) LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
  if (hContext != kContext || gOpenContexts == 0) return kInvalidHandle;
  --gOpenContexts;
  return kSuccess;
}

__declspec(dllexport) LONG WINAPI SCardListReadersA(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders,
                                                    LPDWORD pcchReaders) {
  if (hContext != kContext || gOpenContexts == 0) return kInvalidHandle;
  if (pcchReaders == nullptr) return kInternalError;
  const std::string names = ReaderMultiString();
  if (names.empty()) return kNoReaders;
  if (mszReaders == nullptr) {
    *pcchReaders = static_cast<DWORD>(names.size());
    return kSuccess;
  }
  if (Knob("SB_SCARD_FAIL") == "list") return kInternalError;
  if (*pcchReaders < names.size()) {
    *pcchReaders = static_cast<DWORD>(names.size());
    return kInsufficientBuffer;
  }
  std::memcpy(mszReaders, names.data(), names.size());
  *pcchReaders = static_cast<DWORD>(names.size());
  return kSuccess;
}

__declspec(dllexport) LONG WINAPI SCardConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD,
                                                SCARDHANDLE* phCard, LPDWORD) {
  if (phCard != nullptr) *phCard = 0;
  return kNoSmartcard;
}

__declspec(dllexport) LONG WINAPI SCardDisconnect(SCARDHANDLE, DWORD) { return kInvalidHandle; }

#ifndef STANDIN_WITHOUT_TRANSMIT
__declspec(dllexport) LONG WINAPI SCardTransmit(SCARDHANDLE, const void*, const BYTE*, DWORD, void*,
                                                LPBYTE, LPDWORD) {
  return kInvalidHandle;
}
#endif

// For the tests: contexts established and not yet released.
__declspec(dllexport) LONG WINAPI StandinOpenContexts() { return gOpenContexts; }

}  // extern "C"
