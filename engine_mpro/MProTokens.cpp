// Token slots and key devices as the key-material cache and signing use them:
// the slot of an existing key, the token serial check, the hardware-digest
// flag and reader check, and the toolkit's token information.
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "DbugIntf.h"
#include "MProDLL.h"
#include "SysUtils.h"

namespace {

const wchar_t kSlotStart[] = L"IGetTokenSlot -  %ls %ls %d";
const wchar_t kSlotFound[] = L"IGetTokenSlot - TokenSlot for %ls = %d";
const wchar_t kDeviceStart[] = L"CheckSecretKeyDeviceID - TokenPrefix=%hs, aPath=%hs, TokenID=%hs";
const wchar_t kDeviceRead[] = L"CheckSecretKeyDeviceID - Read TokenID=%hs";
const wchar_t kDeviceOther[] = L"CheckSecretKeyDeviceID - Read TokenID=%hs is not equals to %hs";
const wchar_t kInfoError[] = L"GetTokenInfo - error %d read info of type %d from %ls";
const wchar_t kInfoRead[] = L"GetTokenInfo - read info of type %d from %ls: %hs";
const wchar_t kReaderName[] = L"GetTokenReaderName - TOKEN_SLOT_NAME_PARAM = %hs";
const wchar_t kTokenID[] = L"IGetTokenID (%hs): %hs";
const wchar_t kExists[] = L"SYNC_FileOrDirectoryExists for %ls = %d";
const char kSafeTouch[] = "SAFETECH SAFETOUCH";
// The slot search tries slots 0 to 9 only.
const int32_t kSlotCount = 10;
// These are the info kinds given to GetTokenInfo: one for the serial number and one for the slot
// (reader) name.
const int32_t kInfoSerial = 2;
const int32_t kInfoSlotName = 3;
// SyncHardwareDigestFlag sets or clears this PKCS7 flag bit to match Params.UseHardwareDigest.
const uint32_t kHardwareDigestBit = 4;

// Formats into a 2048-character stack buffer. When vswprintf fails or the text does not fit, it
// returns a negative count and the result is empty instead of cut short.
std::wstring Format(const wchar_t* Fmt, ...) {
  wchar_t Buf[2048];
  va_list Args;
  va_start(Args, Fmt);
  int N = vswprintf(Buf, 2048, Fmt, Args);
  va_end(Args);
  return N < 0 ? std::wstring() : std::wstring(Buf, static_cast<size_t>(N));
}

// Only a-z are upper-cased; other bytes, including non-ASCII ones, stay as they are.
std::string UpperAnsi(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

// Two calls of GetTokenInfo: the length, then the text.
int32_t ReadTokenInfo(const std::string& Path, int32_t Kind, std::string& Text) {
  Text.clear();
  int32_t Length = 0;
  int32_t Code = MPro.FGetTokenInfo(Path.c_str(), Kind, nullptr, &Length);
  if (Code != 0) return Code;
  // A negative length is taken as zero, so the buffer still holds at least one character for the
  // terminating zero.
  if (Length < 0) Length = 0;
  std::vector<char> Buf(static_cast<size_t>(Length) + 1, '\0');
  int32_t Got = Length;
  Code = MPro.FGetTokenInfo(Path.c_str(), Kind, Buf.data(), &Got);
  if (Code != 0) return Code;
  // The text is ended at Length whatever the toolkit wrote, and earlier when it reports fewer
  // characters: Length 12 with Got 8 keeps 8 characters.
  Buf[static_cast<size_t>(Length)] = '\0';
  if (Got >= 0 && Got < Length) Buf[static_cast<size_t>(Got)] = '\0';
  Text = Buf.data();
  return 0;
}

// Path with a slot put in: after the first part of a prefix that holds ":"
// ("PKCS11:\READER" gives "PKCS11<slot>:\READER..."), else as prefix, slot, ":"
// and the rest of the path after the prefix and its ":".
std::wstring WithSlot(const std::wstring& Path, const std::wstring& TokenPrefix, int32_t Slot) {
  const size_t Colon = TokenPrefix.find(L':');
  const std::wstring Number = std::to_wstring(Slot);
  // Colon branch: prefix "PKCS11:\READER" has its colon at 6, so path "PKCS11:\READER\KEY" with
  // slot 2 gives "PKCS11" + "2" + ":" + "\READER\KEY". The head is cut from Path, not from the
  // prefix.
  if (Colon != std::wstring::npos)
    return Path.substr(0, std::min(Colon, Path.size())) + Number + L":" +
           (Path.size() > Colon + 1 ? Path.substr(Colon + 1) : std::wstring());
  // Without a colon: prefix "TOKEN", path "TOKEN:\KEY" and slot 3 give Skip 6 and "TOKEN3:\KEY".
  const size_t Skip = TokenPrefix.size() + 1;
  return TokenPrefix + Number + L":" + (Path.size() > Skip ? Path.substr(Skip) : std::wstring());
}

}  // namespace

void TMProDLL::BuildSlotPath(const std::wstring& Path, const std::wstring& TokenPrefix,
                             std::wstring& Result, int32_t& Slot) {
  // Result starts as Path, so an empty prefix or a failed search leaves the path as it is. Slot
  // carries the default in and the found slot (or -1) out.
  Result = Path;
  if (TokenPrefix.empty()) return;
  Slot = GetTokenSlot(Path, TokenPrefix, Slot);
  if (Slot == -1) return;
  Result = WithSlot(Path, TokenPrefix, Slot);
}

int32_t TMProDLL::GetTokenSlot(const std::wstring& Path, const std::wstring& TokenPrefix,
                               int32_t DefaultSlot) {
  // Unlike signing, the slot search uses a worker thread whenever the thread flag is set, whether
  // or not hardware digest is on.
  if (FNeedThreadFlag) return GetTokenSlotInThread(Path, TokenPrefix, DefaultSlot);
  return IGetTokenSlot(Path, TokenPrefix, DefaultSlot);
}

int32_t TMProDLL::IGetTokenSlot(const std::wstring& Path, const std::wstring& TokenPrefix,
                                int32_t DefaultSlot) {
  LogText(Format(kSlotStart, Path.c_str(), TokenPrefix.c_str(), static_cast<int>(DefaultSlot)));
  if (TokenPrefix.empty()) return -1;
  auto Candidate = [&](int32_t Slot) { return WithSlot(Path, TokenPrefix, Slot); };
  // The default slot is tried first and wins when it exists. Otherwise the lowest existing slot in
  // 0 to 9 wins, and -1 means none.
  if (DefaultSlot != -1 && FileExistsLogged(Candidate(DefaultSlot).c_str()) != 0) return DefaultSlot;
  int32_t Found = -1;
  for (int32_t Slot = 0; Slot < kSlotCount && Found == -1; ++Slot)
    if (FileExistsLogged(Candidate(Slot).c_str()) != 0) Found = Slot;
  LogText(Format(kSlotFound, Path.c_str(), static_cast<int>(Found)));
  return Found;
}

int32_t TMProDLL::CheckSecretKeyDeviceID(const std::string& TokenPrefix, const std::string& aPath,
                                         std::string& TokenID, bool bGenerate) {
  // Nothing is checked without a prefix, or when no expected ID is given outside generation. When
  // generating with an empty TokenID, the token's own ID is read and stored in it.
  if (TokenPrefix.empty() || (!bGenerate && TokenID.empty())) return 0;
  LogText(Format(kDeviceStart, TokenPrefix.c_str(), aPath.c_str(), TokenID.c_str()));
  std::string Read;
  const int32_t Code = IGetTokenID(aPath, Read);
  if (Code != 0) return Code;
  LogText(Format(kDeviceRead, Read.c_str()));
  if (TokenID.empty()) {
    TokenID = Read;
    return 0;
  }
  // Both serials are normalized and then ASCII upper-cased before the comparison; the log below
  // shows the raw values.
  std::string A, B;
  NormalizeSerialNumber(Read, A);
  NormalizeSerialNumber(TokenID, B);
  if (UpperAnsi(A) != UpperAnsi(B)) {
    LogText(Format(kDeviceOther, Read.c_str(), TokenID.c_str()));
    return kMProOtherDevice;
  }
  return 0;
}

int32_t TMProDLL::SyncHardwareDigestFlag() {
  const uint32_t Flags = MPro.FGetPKCS7Flags();
  const bool On = (Flags & kHardwareDigestBit) != 0;
  // The flags are written only when the bit disagrees with the setting, and every other bit is
  // kept.
  if (On == Params.UseHardwareDigest) return 0;
  return MPro.FSetPKCS7Flags(Params.UseHardwareDigest ? (Flags | kHardwareDigestBit)
                                                      : (Flags & ~kHardwareDigestBit));
}

int32_t TMProDLL::CheckHardwareDigestReader() {
  // With hardware digest off, no reader check is needed; otherwise the reader of the secret key
  // location is checked.
  if (!Params.UseHardwareDigest) return 0;
  std::wstring Location;
  GetSecKeyLocation(Location);
  return CheckSafeTouchReader(Location);
}

int32_t TMProDLL::VerifySigner(TDateTime NewSKeyTimeOut) {
  int32_t Size = 0;
  return SignData(NewSKeyTimeOut, nullptr, 0, nullptr, Size, true);
}

int32_t TMProDLL::GetTokenInfoText(const std::wstring& Path, int32_t Kind, std::string& Text) {
  MPro.FClearLastTokenError();
  const int32_t Code = ReadTokenInfo(WideToAnsi(Path), Kind, Text);
  if (Code != 0)
    LogText(Format(kInfoError, static_cast<int>(Code), static_cast<int>(Kind), Path.c_str()));
  else
    LogText(Format(kInfoRead, static_cast<int>(Kind), Path.c_str(), Text.c_str()));
  return Code;
}

int32_t TMProDLL::GetTokenReaderName(const std::wstring& Path, std::string& Name) {
  const int32_t Code = GetTokenInfoText(Path, kInfoSlotName, Name);
  if (Code == 0) LogText(Format(kReaderName, Name.c_str()));
  return Code;
}

int32_t TMProDLL::CheckSafeTouchReader(const std::wstring& Path) {
  // Only paths whose first six characters are "PKCS11", in any ASCII case, are checked; any other
  // path passes with 0.
  if (AsciiUpperCase(Path.substr(0, 6)) != L"PKCS11") return 0;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  std::string Name;
  // A reader name that cannot be read passes. Only a name that was read and does not begin with
  // kSafeTouch, compared upper-cased, gives kMProReaderNoDigest.
  if (GetTokenReaderName(Path, Name) != 0) return 0;
  return UpperAnsi(Name).compare(0, sizeof(kSafeTouch) - 1, kSafeTouch) == 0 ? 0
                                                                               : kMProReaderNoDigest;
}

int32_t TMProDLL::IGetTokenID(const std::string& aPath, std::string& sID) {
  // sID is cleared first, so it stays empty when the read fails.
  sID.clear();
  std::string Text;
  const int32_t Code = ReadTokenInfo(aPath, kInfoSerial, Text);
  if (Code != 0) return Code;
  NormalizeSerialNumber(Text, sID);
  LogText(Format(kTokenID, aPath.c_str(), sID.c_str()));
  return 0;
}

int32_t TMProDLL::FileExistsLogged(const wchar_t* Path) {
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  // An uninitialized toolkit counts as "not found", so a slot search then returns -1. A null path
  // is treated as empty.
  if (!CheckInitialized(Status)) return 0;
  const std::wstring P = Path != nullptr ? Path : L"";
  const int32_t Result = MPro.FFileExists(WideToAnsi(P).c_str());
  LogText(Format(kExists, P.c_str(), static_cast<int>(Result)));
  return Result;
}
