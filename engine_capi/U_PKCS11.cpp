/*
 * Reads one slot's token serial number through the PKCS#11 library, which is loaded by name for
 * each query under a process-wide lock, so queries never run together. GetTokenSerialBySlot binds
 * five exports, all of them required, and calls C_Initialize. It then lets GetSerialBySlot ask
 * C_GetTokenInfo about the slot and calls C_Finalize. The blank-padded serial field is trimmed and
 * stripped of leading zeros. When the token info fails, the slot info is fetched only to be
 * logged, and the token-info code is still the result.
 */
#include "U_PKCS11.h"

#include <windows.h>

#include <mutex>

#include "Cryp_dll.h"
#include "DbugIntf.h"
#include "ExtLibs.h"
#include "SysUtils.h"

// Defined outside the unnamed namespace so that the extern declaration in the header links to it.
const wchar_t kPkcs11LibraryName[] = L"eTPKCS11.dll";

namespace {

// The PKCS#11 types as the eToken library on Windows has them: 32-bit
// CK_ULONG, structures packed to 1 byte, C calling convention.
using CK_ULONG = uint32_t;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_FLAGS = CK_ULONG;
using CK_BBOOL = uint8_t;
constexpr CK_RV CKR_OK = 0;
constexpr CK_FLAGS CKF_TOKEN_PRESENT = 1;

#pragma pack(push, 1)
struct CK_VERSION {
  uint8_t major, minor;
};
// Packed to match the library: 32+32+16+16 text bytes, a 4-byte flags word, ten 4-byte counters
// and two 2-byte versions give 144, plus 16 for the time, 160 in all.
struct CK_TOKEN_INFO {
  char label[32];
  char manufacturerID[32];
  char model[16];
  char serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount, ulSessionCount, ulMaxRwSessionCount, ulRwSessionCount;
  CK_ULONG ulMaxPinLen, ulMinPinLen;
  CK_ULONG ulTotalPublicMemory, ulFreePublicMemory, ulTotalPrivateMemory, ulFreePrivateMemory;
  CK_VERSION hardwareVersion, firmwareVersion;
  char utcTime[16];
};
// 64+32 text bytes, 4 for the flags and 2+2 for the versions give 104.
struct CK_SLOT_INFO {
  char slotDescription[64];
  char manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion, firmwareVersion;
};
#pragma pack(pop)
// A wrong packing or CK_ULONG width stops the build here instead of misreading the library's
// output.
static_assert(sizeof(CK_TOKEN_INFO) == 160);
static_assert(sizeof(CK_SLOT_INFO) == 104);

using TC_Initialize = CK_RV(__cdecl*)(void* pInitArgs);
using TC_Finalize = CK_RV(__cdecl*)(void* pReserved);
using TC_GetTokenInfo = CK_RV(__cdecl*)(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo);
using TC_GetSlotList = CK_RV(__cdecl*)(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount);
using TC_GetSlotInfo = CK_RV(__cdecl*)(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo);

const wchar_t kCanNotLoad[] = L"GetTokenSerialBySlot - Can not load %ls";
const wchar_t kQueryDone[] = L"GetTokenSerialBySlot - Code=%d, SlotNumber=%d, sID=%hs";
const wchar_t kTokenInfoError[] = L"GetSerialBySlot - C_GetTokenInfo(%d) Error=%d";
const wchar_t kSlotInfo[] = L"GetSerialBySlot - C_GetSlotInfo(%d): %ls TokenPresent:%ls";
const wchar_t kSlotText[] = L"Slot description: %ls Manufacturer: %ls";
const wchar_t kSlotInfoError[] = L"GetSerialBySlot - C_GetSlotInfo(%d) Error=%d";

// The bound library of one query; queries never overlap.
struct TPkcs11 {
  // Filled by BindFunctions; all five must be found before any of them is called.
  TC_Initialize C_Initialize = nullptr;
  TC_Finalize C_Finalize = nullptr;
  TC_GetTokenInfo C_GetTokenInfo = nullptr;
  TC_GetSlotList C_GetSlotList = nullptr;
  TC_GetSlotInfo C_GetSlotInfo = nullptr;
};

std::mutex& Pkcs11Lock() {
  static std::mutex Lock;
  return Lock;
}

// A blank-padded text field: widened, trimmed of characters up to the blank
// at both ends, narrowed again.
std::string TrimmedField(const char* Field, size_t Length) {
  std::wstring W(Length, L'\0');
  // Each byte is widened as unsigned char, so values 128..255 stay 128..255 and come back
  // unchanged when narrowed.
  for (size_t i = 0; i < Length; ++i) W[i] = static_cast<unsigned char>(Field[i]);
  // Codes 0..32 count as blanks, so padding NULs and spaces both go, e.g. "  AB12  " gives "AB12".
  size_t B = 0, E = W.size();
  while (B < E && W[B] <= L' ') ++B;
  while (E > B && W[E - 1] <= L' ') --E;
  std::string Out;
  for (size_t i = B; i < E; ++i) Out.push_back(static_cast<char>(W[i]));
  return Out;
}

int32_t GetSerialBySlot(const TPkcs11& P, CK_SLOT_ID SlotID, std::string& Serial) {
  // Zero-initialised so that fields the library does not write read as zeros.
  CK_TOKEN_INFO Token{};
  const CK_RV Rv = P.C_GetTokenInfo(SlotID, &Token);
  if (Rv == CKR_OK) {
    Serial = SerialFromTokenField(Token.serialNumber, sizeof Token.serialNumber);
    return 0;
  }
  SendDebugFmt(kTokenInfoError, static_cast<int>(SlotID), static_cast<int>(Rv));
  // The slot info only feeds the log; its success or failure never changes the result.
  CK_SLOT_INFO Slot{};
  const CK_RV SlotRv = P.C_GetSlotInfo(SlotID, &Slot);
  if (SlotRv == CKR_OK) {
    wchar_t Text[256];
    const std::wstring Desc = AnsiToWide(TrimmedField(Slot.slotDescription, sizeof Slot.slotDescription));
    const std::wstring Maker = AnsiToWide(TrimmedField(Slot.manufacturerID, sizeof Slot.manufacturerID));
    // Description and maker are joined into one text of at most 256 characters for the slot log
    // line.
    swprintf(Text, 256, kSlotText, Desc.c_str(), Maker.c_str());
    SendDebugFmt(kSlotInfo, static_cast<int>(SlotID), Text, (Slot.flags & CKF_TOKEN_PRESENT) ? L"True" : L"False");
  } else {
    SendDebugFmt(kSlotInfoError, static_cast<int>(SlotID), static_cast<int>(SlotRv));
  }
  // The token-info error is the answer, and Serial is left as the caller had it.
  return static_cast<int32_t>(Rv);
}

}  // namespace

std::string SerialFromTokenField(const char* Field, size_t Length) {
  // E.g. "0000123456789ABC" gives "123456789ABC"; a field of only zeros or blanks gives an empty
  // serial.
  std::string S = TrimmedField(Field, Length);
  const size_t First = S.find_first_not_of('0');
  return First == std::string::npos ? std::string() : S.substr(First);
}

int32_t GetTokenSerialBySlot(uint32_t SlotNumber, std::string& sID) {
  // Cleared first so that every failure path leaves sID empty.
  sID.clear();
  std::lock_guard<std::mutex> Lock(Pkcs11Lock());
  // Searched without the current folder: a library planted there is never
  // loaded.
  TLibraryModule Library(NvLoadLibrary(kPkcs11LibraryName));
  TPkcs11 P;
  const TBindEntry Table[] = {
      BindEntry("C_Initialize", P.C_Initialize),   BindEntry("C_Finalize", P.C_Finalize),
      BindEntry("C_GetTokenInfo", P.C_GetTokenInfo), BindEntry("C_GetSlotList", P.C_GetSlotList),
      BindEntry("C_GetSlotInfo", P.C_GetSlotInfo),
  };
  // A missing library or any missing export gives -1 before anything is called.
  if (!Library || !BindFunctions(Library.Handle(), Table).AllRequiredFound()) {
    SendDebugFmt(kCanNotLoad, kPkcs11LibraryName);
    return -1;
  }
  const CK_RV Init = P.C_Initialize(nullptr);
  // A failed initialisation returns its code without C_Finalize.
  if (Init != CKR_OK) return static_cast<int32_t>(Init);
  const int32_t Result = GetSerialBySlot(P, SlotNumber, sID);
  SendDebugFmt(kQueryDone, Result, static_cast<int>(SlotNumber), sID.c_str());
  // Finalize's result is ignored; Result stays the token-info code.
  P.C_Finalize(nullptr);
  return Result;
}
