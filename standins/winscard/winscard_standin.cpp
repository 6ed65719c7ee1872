// Stand-in for the PC/SC library: a fixed set of readers and failures on
// demand, with the contract of the published API for the calls below.
//
// Scripted mode (SB_SCARD_SCRIPT names an INI file, read at every call):
//   [readers] count=N
//   [readerI] (I from 0) name=..., vendor=, ifd=, system=, friendly= (the
//     reader attributes; a missing key is an attribute the reader lacks),
//     connect=<PC/SC code answered by SCardConnectA, default 0>,
//     protocol=<active protocol, default 2 (T=1)>, and one key per APDU
//     command: the command in upper-case hex without blanks = the response in
//     hex ("fail" for a transmission error; an unknown command answers 6D00).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

typedef ULONG_PTR SCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;

namespace {
// Every export answers one of these codes; the casts turn the high-bit values into negative LONG
// values, the type the exports return.
const LONG kSuccess = 0;
const LONG kInternalError = static_cast<LONG>(0x80100001);
const LONG kInvalidHandle = static_cast<LONG>(0x80100003);
const LONG kInsufficientBuffer = static_cast<LONG>(0x80100008);
const LONG kNoService = static_cast<LONG>(0x8010001D);
const LONG kNoReaders = static_cast<LONG>(0x8010002E);
const LONG kNoSmartcard = static_cast<LONG>(0x8010000C);

const LONG kUnsupported = static_cast<LONG>(0x80100022);
const LONG kCommError = static_cast<LONG>(0x80100013);

// Every established context gets this one value, so a release can only check it together with the
// open count; a card handle is kCardBase plus the reader's index in the script, e.g. 0xC001 for
// reader1.
const SCARDCONTEXT kContext = 0x5C5C;
const SCARDHANDLE kCardBase = 0xC000;
// Plain counters, read back by the Standin* exports below.
LONG gOpenContexts = 0;
LONG gOpenCards = 0;
LONG gTransmits = 0;

// Path of the INI script; empty when the variable is unset or does not fit in MAX_PATH, and an
// empty path means unscripted mode.
std::string Script() {
  char buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("SB_SCARD_SCRIPT", buf, sizeof(buf));
  return (n > 0 && n < sizeof(buf)) ? std::string(buf, n) : std::string();
}

// Opens the script afresh on every read, so a test may rewrite it between calls; values longer
// than the 4096-byte buffer come back truncated.
std::string ScriptValue(const std::string& Section, const std::string& Key, const char* Default = "") {
  std::string value(4096, '\0');
  DWORD n = GetPrivateProfileStringA(Section.c_str(), Key.c_str(), Default, &value[0],
                                     static_cast<DWORD>(value.size()), Script().c_str());
  value.resize(n);
  return value;
}

// The default "\x01" tells a missing key from one present with an empty value, so an empty key
// still counts as an attribute the reader has.
bool HasScriptValue(const std::string& Section, const std::string& Key) {
  return ScriptValue(Section, Key, "\x01") != "\x01";
}

// A missing or non-numeric count reads as 0 readers.
int ScriptReaderCount() { return std::atoi(ScriptValue("readers", "count", "0").c_str()); }

std::string ReaderSection(int Index) { return "reader" + std::to_string(Index); }

// Gives -1 for handles below the base or past the scripted count, e.g. with count=2 the handle
// 0xC002 maps to index 2 and is rejected.
int ScriptReaderIndex(SCARDHANDLE hCard) {
  if (hCard < kCardBase) return -1;
  int index = static_cast<int>(hCard - kCardBase);
  return index < ScriptReaderCount() ? index : -1;
}

// Values of 64 characters or more read as empty.
std::string Knob(const char* Name) {
  char buf[64];
  DWORD n = GetEnvironmentVariableA(Name, buf, sizeof(buf));
  return (n > 0 && n < sizeof(buf)) ? std::string(buf, n) : std::string();
}

// The reader names in the order the service gives them, double-zero ended.
std::string ReaderMultiString() {
  // Scripted names follow section order; a count of 0 yields an empty string, which
  // SCardListReadersA answers with kNoReaders.
  if (!Script().empty()) {
    std::string out;
    for (int i = 0; i < ScriptReaderCount(); ++i) out += ScriptValue(ReaderSection(i), "name") + '\0';
    if (out.empty()) return out;
    return out + '\0';
  }
  // Without a script, SB_SCARD_READERS (default 2) picks 0 to 2 fixed names; e.g. "1" gives "Zeta
  // Token Reader 0", its zero and the closing zero, and 0 or less gives an empty string.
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
  // The "establish" fault is answered before any argument check; a scope above 2 is rejected.
  if (Knob("SB_SCARD_FAIL") == "establish") return kNoService;
  if (phContext == nullptr || dwScope > 2) return kInternalError;
  *phContext = kContext;
  ++gOpenContexts;
  return kSuccess;
}

__declspec(dllexport) LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
  // A release past the number of establishes fails, so an extra release shows up in the test.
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
  // Size query: the length counts every terminating zero, e.g. 41 for the two default readers (19
  // characters each, plus a zero each, plus the closing zero).
  if (mszReaders == nullptr) {
    *pcchReaders = static_cast<DWORD>(names.size());
    return kSuccess;
  }
  // The "list" fault hits only the fill call, so the size query succeeds and the caller's second
  // step fails.
  if (Knob("SB_SCARD_FAIL") == "list") return kInternalError;
  if (*pcchReaders < names.size()) {
    *pcchReaders = static_cast<DWORD>(names.size());
    return kInsufficientBuffer;
  }
  std::memcpy(mszReaders, names.data(), names.size());
  *pcchReaders = static_cast<DWORD>(names.size());
  return kSuccess;
}

__declspec(dllexport) LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD, DWORD,
                                                SCARDHANDLE* phCard, LPDWORD pdwActiveProtocol) {
  // Zeroed first, so every failing call leaves a given handle at 0.
  if (phCard != nullptr) *phCard = 0;
  // Unscripted mode has readers but never a card.
  if (Script().empty()) return kNoSmartcard;
  if (hContext != kContext || gOpenContexts == 0) return kInvalidHandle;
  if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) return kInternalError;
  for (int i = 0; i < ScriptReaderCount(); ++i) {
    if (ScriptValue(ReaderSection(i), "name") != szReader) continue;
    // Base 0 lets the script give the code in hex, such as 0x8010000C.
    LONG code = static_cast<LONG>(std::strtoll(ScriptValue(ReaderSection(i), "connect", "0").c_str(), nullptr, 0));
    if (code != kSuccess) return code;
    *phCard = kCardBase + static_cast<SCARDHANDLE>(i);
    *pdwActiveProtocol = static_cast<DWORD>(std::atoi(ScriptValue(ReaderSection(i), "protocol", "2").c_str()));
    ++gOpenCards;
    return kSuccess;
  }
  return kNoSmartcard;
}

__declspec(dllexport) LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD) {
  // Only the open count is checked, not whether this particular handle is still connected.
  if (ScriptReaderIndex(hCard) < 0 || gOpenCards == 0) return kInvalidHandle;
  --gOpenCards;
  return kSuccess;
}

__declspec(dllexport) LONG WINAPI SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                                                 LPDWORD pcbAttrLen) {
  int index = ScriptReaderIndex(hCard);
  if (index < 0) return kInvalidHandle;
  if (pcbAttrLen == nullptr) return kInternalError;
  // Only these four attribute IDs map to script keys; any other ID is unsupported.
  const char* key = dwAttrId == 0x00010100u   ? "vendor"
                    : dwAttrId == 0x00010101u ? "ifd"
                    : dwAttrId == 0x7FFF0003u ? "friendly"
                    : dwAttrId == 0x7FFF0004u ? "system"
                                              : nullptr;
  if (key == nullptr || !HasScriptValue(ReaderSection(index), key)) return kUnsupported;
  std::string value = ScriptValue(ReaderSection(index), key);
  // Attributes are returned as zero-terminated text; e.g. vendor=abc needs 4 bytes.
  value += '\0';
  if (pbAttr == nullptr) {
    *pcbAttrLen = static_cast<DWORD>(value.size());
    return kSuccess;
  }
  if (*pcbAttrLen < value.size()) {
    *pcbAttrLen = static_cast<DWORD>(value.size());
    return kInsufficientBuffer;
  }
  std::memcpy(pbAttr, value.data(), value.size());
  *pcbAttrLen = static_cast<DWORD>(value.size());
  return kSuccess;
}

#ifndef STANDIN_WITHOUT_TRANSMIT
__declspec(dllexport) LONG WINAPI SCardTransmit(SCARDHANDLE hCard, const void* pioSendPci, const BYTE* pbSendBuffer,
                                                DWORD cbSendLength, void*, LPBYTE pbRecvBuffer,
                                                LPDWORD pcbRecvLength) {
  int index = ScriptReaderIndex(hCard);
  if (index < 0) return kInvalidHandle;
  if (pioSendPci == nullptr || pbSendBuffer == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
    return kInternalError;
  // Counted before the lookup, so transmissions that fail below are counted too.
  ++gTransmits;
  // The command becomes the script key, e.g. bytes 00 A4 give "00A4".
  static const char digits[] = "0123456789ABCDEF";
  std::string command;
  for (DWORD i = 0; i < cbSendLength; ++i) {
    command += digits[pbSendBuffer[i] >> 4];
    command += digits[pbSendBuffer[i] & 15];
  }
  std::string reply = ScriptValue(ReaderSection(index), command, "6D00");
  if (reply == "fail") return kCommError;
  std::string bytes;
  // The reply is read as hex pairs; an odd trailing digit is ignored.
  for (size_t i = 0; i + 1 < reply.size(); i += 2)
    bytes += static_cast<char>(std::strtoul(reply.substr(i, 2).c_str(), nullptr, 16));
  // When the buffer is too small, *pcbRecvLength is left unchanged.
  if (bytes.size() > *pcbRecvLength) return kInsufficientBuffer;
  std::memcpy(pbRecvBuffer, bytes.data(), bytes.size());
  *pcbRecvLength = static_cast<DWORD>(bytes.size());
  return kSuccess;
}
#endif

// For the tests: contexts established and not yet released.
__declspec(dllexport) LONG WINAPI StandinOpenContexts() { return gOpenContexts; }
// Cards connected and not yet disconnected, and commands transmitted so far.
__declspec(dllexport) LONG WINAPI StandinOpenCards() { return gOpenCards; }
__declspec(dllexport) LONG WINAPI StandinTransmits() { return gTransmits; }

}  // extern "C"
