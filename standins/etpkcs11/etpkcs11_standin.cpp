// Stand-in of the eToken PKCS#11 library: the five calls the token-serial
// reader makes, with slots and serials chosen by the test (see
// CMakeLists.txt). PKCS#11 on Windows: 32-bit CK_ULONG, structures packed to
// 1 byte, C calling convention.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using CK_ULONG = uint32_t;
using CK_RV = CK_ULONG;

namespace {

// Return codes and the slot flag, with the values PKCS#11 defines; the exported calls return only
// these codes.
constexpr CK_RV CKR_OK = 0;
constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
constexpr CK_RV CKR_GENERAL_ERROR = 0x5;
constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
constexpr CK_ULONG CKF_TOKEN_PRESENT = 1;

#pragma pack(push, 1)
struct CK_VERSION {
  uint8_t major, minor;
};
struct CK_TOKEN_INFO {
  char label[32];
  char manufacturerID[32];
  char model[16];
  char serialNumber[16];
  CK_ULONG flags;
  CK_ULONG counters[10];
  CK_VERSION hardwareVersion, firmwareVersion;
  char utcTime[16];
};
struct CK_SLOT_INFO {
  char slotDescription[64];
  char manufacturerID[32];
  CK_ULONG flags;
  CK_VERSION hardwareVersion, firmwareVersion;
};
#pragma pack(pop)
// The packed sizes must match the caller's layout: 32+32+16+16+4+40+2+2+16 = 160 bytes, and
// 64+32+4+2+2 = 104 bytes.
static_assert(sizeof(CK_TOKEN_INFO) == 160);
static_assert(sizeof(CK_SLOT_INFO) == 104);

// Set by C_Initialize and cleared by C_Finalize; while it is false, every other call fails with
// CKR_CRYPTOKI_NOT_INITIALIZED.
bool GInitialized = false;

std::string Env(const char* Name) {
  char Buf[1024];
  DWORD N = GetEnvironmentVariableA(Name, Buf, sizeof Buf);
  // Gives an empty string for an unset variable and for a value of 1024 characters or more.
  return N > 0 && N < sizeof Buf ? std::string(Buf, N) : std::string();
}

void Log(const char* Call) {
  // Appends one line per call to the file named by SB_PKCS11_LOG, opening and closing it each
  // time; without the variable nothing is logged.
  const std::string File = Env("SB_PKCS11_LOG");
  if (File.empty()) return;
  if (FILE* F = std::fopen(File.c_str(), "ab")) {
    std::fprintf(F, "%s\n", Call);
    std::fclose(F);
  }
}

// 0: no such slot; 1: empty slot; 2: token present (Serial set).
int FindSlot(CK_ULONG Id, std::string& Serial) {
  // SB_PKCS11_SLOTS is a ';'-separated list of "id" (an empty slot) or "id=serial" (a token is
  // present). For example, "0=ABC;3" gives slot 0 with serial ABC and an empty slot 3. The first
  // entry with a matching id wins.
  const std::string Slots = Env("SB_PKCS11_SLOTS");
  size_t Pos = 0;
  // The "<=" lets the item after the last ';' be read; Pos = End + 1 then passes the size and the
  // loop stops.
  while (Pos <= Slots.size()) {
    size_t End = Slots.find(';', Pos);
    if (End == std::string::npos) End = Slots.size();
    const std::string Item = Slots.substr(Pos, End - Pos);
    const size_t Eq = Item.find('=');
    const std::string IdText = Item.substr(0, Eq);
    // strtoul reads only the leading digits, so "2x" matches slot 2; items with an empty id are
    // skipped.
    if (!IdText.empty() && std::strtoul(IdText.c_str(), nullptr, 10) == Id) {
      if (Eq == std::string::npos) return 1;
      Serial = Item.substr(Eq + 1);
      return 2;
    }
    Pos = End + 1;
  }
  return 0;
}

// Blank-pads a fixed-width PKCS#11 text field and cuts longer text; no terminating zero is
// written.
void Pad(char* Field, size_t Size, const std::string& Text) {
  std::memset(Field, ' ', Size);
  std::memcpy(Field, Text.data(), Text.size() < Size ? Text.size() : Size);
}

}  // namespace

extern "C" {

__declspec(dllexport) CK_RV C_Initialize(void*) {
  Log("C_Initialize");
  // SB_PKCS11_FAIL=init makes the call fail before the state changes.
  if (Env("SB_PKCS11_FAIL") == "init") return CKR_GENERAL_ERROR;
  if (GInitialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  GInitialized = true;
  return CKR_OK;
}

__declspec(dllexport) CK_RV C_Finalize(void* Reserved) {
  Log("C_Finalize");
  if (Reserved != nullptr) return CKR_ARGUMENTS_BAD;
  if (!GInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  GInitialized = false;
  return CKR_OK;
}

__declspec(dllexport) CK_RV C_GetSlotList(uint8_t TokenPresent, CK_ULONG* List, CK_ULONG* Count) {
  Log("C_GetSlotList");
  if (!GInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (Count == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG Ids[64];
  CK_ULONG N = 0;
  // Probes ids 0 to 63 only. With TokenPresent set, empty slots are left out.
  for (CK_ULONG Id = 0; Id < 64; ++Id) {
    std::string Serial;
    const int Kind = FindSlot(Id, Serial);
    if (Kind == 2 || (Kind == 1 && !TokenPresent)) Ids[N++] = Id;
  }
  // A null List asks only for the count. A List with too small a *Count gets the needed count back
  // together with CKR_BUFFER_TOO_SMALL.
  if (List != nullptr && *Count < N) {
    *Count = N;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (List != nullptr) std::memcpy(List, Ids, N * sizeof(CK_ULONG));
  *Count = N;
  return CKR_OK;
}

__declspec(dllexport) CK_RV C_GetSlotInfo(CK_ULONG Slot, CK_SLOT_INFO* Info) {
  Log("C_GetSlotInfo");
  if (!GInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (Info == nullptr) return CKR_ARGUMENTS_BAD;
  std::string Serial;
  const int Kind = FindSlot(Slot, Serial);
  if (Kind == 0) return CKR_SLOT_ID_INVALID;
  Pad(Info->slotDescription, sizeof Info->slotDescription, "Stand-in eToken slot " + std::to_string(Slot));
  Pad(Info->manufacturerID, sizeof Info->manufacturerID, "Stand-in");
  // An empty slot still returns CKR_OK here, with the flags set to 0.
  Info->flags = Kind == 2 ? CKF_TOKEN_PRESENT : 0;
  Info->hardwareVersion = Info->firmwareVersion = CK_VERSION{1, 0};
  return CKR_OK;
}

__declspec(dllexport) CK_RV C_GetTokenInfo(CK_ULONG Slot, CK_TOKEN_INFO* Info) {
  Log("C_GetTokenInfo");
  if (!GInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (Info == nullptr) return CKR_ARGUMENTS_BAD;
  std::string Serial;
  const int Kind = FindSlot(Slot, Serial);
  if (Kind == 0) return CKR_SLOT_ID_INVALID;
  if (Kind == 1) return CKR_TOKEN_NOT_PRESENT;
  // Counters, flags and versions stay zero. A serial longer than 16 bytes is cut to fit.
  std::memset(Info, 0, sizeof *Info);
  Pad(Info->label, sizeof Info->label, "Stand-in token");
  Pad(Info->manufacturerID, sizeof Info->manufacturerID, "Stand-in");
  Pad(Info->model, sizeof Info->model, "eToken");
  Pad(Info->serialNumber, sizeof Info->serialNumber, Serial);
  Pad(Info->utcTime, sizeof Info->utcTime, "");
  return CKR_OK;
}

}  // extern "C"
