// Key devices and the own key as the host sees them: token serial numbers and
// description lines, the key path, the checked UID, deletion of the own key,
// algorithm compatibility with other engines, the key-generation parameters a
// certificate's subject implies; and the slot for a new key, the container
// password change, and the subject matches used for bank-client
// configurations.
#include <cstring>
#include <ctime>
#include <vector>

#include "DbugIntf.h"
#include "MProDLL.h"
#include "MProScope.h"
#include "RGenUtil.h"
#include "SCardInfo.h"
#include "SysUtils.h"

namespace {

// DetectTokenSlotForNewPSE tries slot numbers 0 through 9 in that order, so a matching device on a
// higher slot is never found.
const int32_t kSlotCount = 10;
// Selector passed to FGetTokenInfo to read a slot's name, which DetectTokenSlotForNewPSE compares
// with the wanted slot name.
const int32_t kInfoSlotName = 3;
// Context parameter selector for the subject name, used with both certificate contexts and request
// contexts.
const int32_t kSubjectParam = 7;
// Toolkit last-error code that GetX509AttributeText treats as "attribute absent", logging a plain
// notice instead of an error.
const int32_t kNoAttribute = 207;
// Returned by GetTokensInfo when the slot list cannot be read; the list's own code is left in
// iCode.
const int32_t kReadSlotsFailed = -129;
// Returned by DeleteSelfKey when a key path was resolved but no file exists there.
const int32_t kKeyFileNotFound = -10;

// Only ASCII a-z are changed; bytes above 127 are left as they are. The argument is taken by value
// so the caller's string is untouched.
std::string UpperAnsi(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

// Serial numbers are compared after normalization and ASCII upper-casing, so formatting and
// letter-case differences do not stop a match.
std::string NormalizedUpper(const std::string& Serial) {
  std::string N;
  NormalizeSerialNumber(Serial, N);
  return UpperAnsi(N);
}

// ANSI is converted to wide text first and then to UTF-8.
std::string ToUtf8(const std::string& Ansi) {
  std::string U;
  TextToUtf8(AnsiToWide(Ansi), U);
  return U;
}

// Owns a certificate context and frees it when the holder leaves scope; a null context is left
// alone.
struct TCertCtx {
  void* Ctx = nullptr;
  ~TCertCtx() {
    if (Ctx != nullptr) MPro.FMP_FreeCertificateContext(Ctx);
  }
};
// Same ownership rule as TCertCtx, for a request context.
struct TReqCtx {
  void* Ctx = nullptr;
  ~TReqCtx() {
    if (Ctx != nullptr) MPro.FMP_FreeRequestContext(Ctx);
  }
};

// The bytes are zeroed before clear(), because clear() keeps the storage and the secret would
// otherwise remain in it.
void Wipe(std::string& S) {
  if (!S.empty()) SecureZeroMemory(&S[0], S.size());
  S.clear();
}
void Wipe(std::wstring& S) {
  if (!S.empty()) SecureZeroMemory(&S[0], S.size() * sizeof(wchar_t));
  S.clear();
}

}  // namespace

// ---- unit routines ----

std::string FormEncodeItem(const std::string& Ansi) {
  // Form-style encoding of the UTF-8 form of the text: letters, digits and the listed marks pass
  // unchanged, a space becomes '+', and every other byte becomes '%' plus two lowercase hex
  // digits. For example, "a b,c" becomes "a+b%2cc". Because commas and semicolons are always
  // escaped, FormatTokenLine can join fields with ',' and callers can end lines with ';'.
  static const char Digits[] = "0123456789abcdef";
  const std::string Utf8 = ToUtf8(Ansi);
  std::string Out;
  for (unsigned char C : Utf8) {
    const bool Plain = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
                       std::strchr("!$'()*-.@_", C) != nullptr;
    // strchr also finds the terminator when C is 0, so without the C != 0 test a NUL byte would
    // count as plain; with the test it is written as "%00".
    if (C != 0 && Plain) {
      Out += static_cast<char>(C);
    } else if (C == ' ') {
      Out += '+';
    } else {
      Out += '%';
      // The high nibble comes first, then the low nibble: byte 0xE9 gives "%e9".
      Out += Digits[C >> 4];
      Out += Digits[C & 15];
    }
  }
  return Out;
}

// Builds one device line from six encoded fields in a fixed order: serial, type, name, path, slot
// number, reader. For example, serial "12 34" in slot 2 gives "12+34,…,2,…". Callers append ';'
// after each line.
std::string FormatTokenLine(const std::string& SerialNo, const std::string& DeviceType,
                            const std::string& DeviceName, const std::string& DevicePath, int32_t SlotID,
                            const std::string& ReaderName) {
  return FormEncodeItem(SerialNo) + "," + FormEncodeItem(DeviceType) + "," + FormEncodeItem(DeviceName) + "," +
         FormEncodeItem(DevicePath) + "," + FormEncodeItem(std::to_string(SlotID)) + "," +
         FormEncodeItem(ReaderName);
}

// Four names are matched without regard to ASCII case. Any other input is returned upper-cased, so
// a dotted OID passes through unchanged.
void AlgNameToOID(const std::string& Name, std::string& OID) {
  const std::string U = UpperAnsi(Name);
  if (U == "R3410")
    OID = "1.3.6.1.4.1.5849.1.1.5";
  else if (U == "R3410-CP")
    OID = "1.2.643.2.2.20";
  else if (U == "ECR3410")
    OID = "1.3.6.1.4.1.5849.1.6.2";
  else if (U == "ECR3410-CP")
    OID = "1.2.643.2.2.19";
  else
    OID = U;
}

// Maps a subject attribute OID to an index into the caller's ParamNames list by exact string
// match. It returns -1 for OIDs not in the table, and GetCertKeyGenParams skips those.
int32_t ParamIndexOfOID(const std::string& OID) {
  static const struct {
    const char* Oid;
    int32_t Index;
  } Table[] = {{"2.5.4.6", 10},           {"2.5.4.8", 11},       {"2.5.4.7", 12},
               {"2.5.4.10", 13},          {"2.5.4.11", 14},      {"2.5.4.3", 15},
               {"1.2.840.113549.1.9.1", 16}, {"2.5.4.12", 23},   {"1.2.643.100.1", 29},
               {"1.2.643.100.3", 30},     {"1.2.643.3.131.1.1", 31}, {"1.2.643.100.5", 32},
               {"1.2.643.100.4", 48}};
  for (const auto& E : Table)
    if (OID == E.Oid) return E.Index;
  return -1;
}

// Local time in the shape " (DD-MM-YYYY hh-mm-ss)". Callers append it to a common name after
// StripDateSuffix has removed any earlier suffix.
std::wstring MProDateSuffix() {
  SYSTEMTIME T;
  GetLocalTime(&T);
  return FormatW(L" (%02u-%02u-%04u %02u-%02u-%02u)", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute, T.wSecond);
}

// ---- token information ----

// The key location is resolved again under the cache's read lock (the set-up
// runs before it, as the lock order wants); the resolution publishes it under
// its own short lock, and the serial is read from the location resolved here.
int32_t TMProDLL::GetTokenID(std::string& sID) {
  sID.clear();
  // With no token prefix there is no token to ask, so the call succeeds with an empty sID.
  if (Params.TokenPrefix.empty()) return 0;
  // The last token error is cleared first, so any token error seen afterwards comes from this
  // call.
  MPro.FClearLastTokenError();
  int32_t Result = 0;
  if (CheckInitialized(Result)) {
    CacheBeginRead(L"GetTokenID");
    // The read lock is released on every return path, including the one taken after a failed
    // resolution.
    auto End = Finally([&] { CacheEndRead(L"GetTokenID"); });
    TMProKeyLocation L;
    Result = RepaireCryptoParamsForContext(true, &L);
    // The serial comes from the key file path or from the key directory, chosen by UseRealSecKey.
    // Both are taken from the local copy L, not from the shared location.
    if (Result == 0) Result = IGetTokenID(WideToAnsi(Params.UseRealSecKey ? L.RealSecKey : L.RealSecDir), sID);
  }
  // Errors are only logged here; the code is returned unchanged.
  if (Result != 0) LogText(FormatW(L"GetTokenID Error %d", static_cast<int>(Result)));
  return Result;
}

int32_t TMProDLL::GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo) {
  sInfo.clear();
  iCode = 0;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  // TSCardList reads the slots through the toolkit handle; entries are read back by index.
  TSCardList List(MProDLLHandle());
  // On failure iCode keeps the list's own code, sInfo stays empty, and the fixed code
  // kReadSlotsFailed is returned instead.
  if (!List.ReadSlotsInfo(iCode)) {
    LogText(FormatW(L"ReadSlotsInfo ERROR %d", static_cast<int>(iCode)));
    return kReadSlotsFailed;
  }
  for (int32_t I = 0; I < List.Count(); ++I) {
    const TSCard& C = List.Items(I);
    // An empty SerialNo lists every device. Otherwise only devices whose normalized, upper-cased
    // serial equals the requested one are listed, and every match is appended.
    if (!SerialNo.empty() && NormalizedUpper(SerialNo) != NormalizedUpper(C.FSerialNo)) continue;
    // Each line ends with ';', so two devices give "line1;line2;".
    sInfo += FormatTokenLine(C.FSerialNo, C.FDeviceType, C.FDeviceName, C.FDevicePath, C.FSlotID, C.FReaderName) +
             ";";
  }
  // The result is 0 even when no device matched; sInfo is then empty.
  return 0;
}

int32_t TMProDLL::GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode) {
  sInfo.clear();
  iCode = 0;
  // A key directory starting with one of these four words, in any ASCII case, counts as a token;
  // anything else counts as a disk directory.
  const std::wstring Upper = AsciiUpperCase(Params.IniSecDir);
  bool OnToken = false;
  for (const wchar_t* Word : {L"ETOKEN", L"RUTOKEN", L"IKEY", L"PKCS11"})
    OnToken = OnToken || Upper.compare(0, std::wcslen(Word), Word) == 0;
  if (!OnToken) {
    const std::string Dir = WideToAnsi(Params.IniSecDir);
    // A disk key gives a single line: empty serial, type and reader "DISK", the directory as both
    // name and path, and slot 0.
    sInfo = FormatTokenLine("", "DISK", Dir, Dir, 0, "DISK") + ";";
    return 0;
  }
  std::string Serial;
  // If GetTokenID succeeds with an empty serial (no token prefix), GetTokensInfo receives an empty
  // filter and lists all devices.
  const int32_t Result = GetTokenID(Serial);
  if (Result != 0) return Result;
  return GetTokensInfo(sInfo, iCode, Serial);
}

// ---- the own key ----

int32_t TMProDLL::GetSecKeyPath(TDateTime NewSKeyTimeOut, std::string& sPath) {
  sPath.clear();
  // Fast path: with no token prefix and a real key file, the cached key file path is returned
  // under the read lock, without taking the crypto-operations lock.
  if (Params.TokenPrefix.empty() && Params.UseRealSecKey) {
    CacheBeginRead(L"GetSecKeyPath");
    sPath = WideToAnsi(KeyLocation().RealSecKey);
    CacheEndRead(L"GetSecKeyPath");
    return 0;
  }
  int32_t Status = 0;
  // Otherwise the crypto-operations lock is taken, waiting at most NewSKeyTimeOut. On failure
  // Status holds the reason and sPath stays empty.
  if (!LockCryptoOperations(true, false, Status, NewSKeyTimeOut)) return Status;
  auto Unlock = Finally([&] { UnLockCryptoOperations(); });
  // CheckSelfPrivateKeyPresent writes the path into this 1025-byte buffer. The last byte is forced
  // to zero, so at most 1024 characters are read even if the path was not terminated.
  std::vector<char> Buf(1025, '\0');
  Status = CheckSelfPrivateKeyPresent(Buf.data());
  Buf.back() = '\0';
  sPath = Buf.data();
  // The status is returned even when nonzero, together with whatever path text was written.
  return Status;
}

// As GetTokenID: the set-up first, then the read lock.
int32_t TMProDLL::GetCheckedUID(TDateTime, std::wstring& UID) {
  UID.clear();
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  CacheBeginRead(L"GetCheckedUID");
  auto End = Finally([&] { CacheEndRead(L"GetCheckedUID"); });
  if ((Status = RepaireCryptoParamsForContext(true)) != 0) return Status;
  // The buffer only satisfies the call's signature; the key file name written into it is
  // discarded.
  std::vector<char> KeyFile(1025, '\0');
  if ((Status = CheckSelfPrivateKeyPresent(KeyFile.data())) != 0) return Status;
  if ((Status = CheckHardwareDigestReader()) != 0) return Status;
  // The UID is read only after the key is present and the hardware digest reader check has passed.
  return GetCurrentUID(UID);
}

int32_t TMProDLL::DeleteSelfKey(TDateTime NewSKeyTimeOut, TDelKeyRequestFunc AskDelKeyRequest, void* aData,
                                int32_t aSize) {
  LogText(L"DeleteSelfKey - start");
  std::string Path;
  int32_t Result = GetSecKeyPath(NewSKeyTimeOut, Path);
  if (Result != 0) {
    LogText(FormatW(L"DeleteSelfKey - error %d detect key file", static_cast<int>(Result)));
    return Result;
  }
  const std::wstring WPath = AnsiToWide(Path);
  // A zero from FFileExists means no file at the resolved path.
  if (MPro.FFileExists(Path.c_str()) == 0) {
    LogText(FormatW(L"DeleteSelfKey - key %ls not found", WPath.c_str()));
    return kKeyFileNotFound;
  }
  // With no callback the key is deleted without asking. A callback must return exactly 1 to
  // confirm; any other value counts as refusal.
  const bool Confirmed = AskDelKeyRequest == nullptr || AskDelKeyRequest(WPath.c_str(), aData, aSize) == 1;
  if (!Confirmed) {
    LogText(FormatW(L"DeleteSelfKey - delete key %ls not confirmed", WPath.c_str()));
    // A refusal returns 0, the same as a deletion; only the log tells the two apart.
    return 0;
  }
  // A key file the toolkit could not erase is still there: say so.
  Result = MPro.FEraseAndRemoveFile(Path.c_str());
  if (Result != 0) {
    LogText(FormatW(L"DeleteSelfKey - Error %d on EraseAndRemoveFile %ls", static_cast<int>(Result), WPath.c_str()));
    return Result;
  }
  LogText(FormatW(L"DeleteSelfKey - key %ls deleted", WPath.c_str()));
  return 0;
}

int32_t TMProDLL::PubKeyAlgOfUID(const std::wstring& UID, std::string& Alg, TDateTime NewSKeyTimeOut) {
  Alg.clear();
  void* Cert = nullptr;
  int32_t Size = 0;
  int32_t Result = GetCertificateByUID(NewSKeyTimeOut, UID.c_str(), Cert, Size);
  // Cert is released with std::free on every path, including a failed lookup where it may still be
  // null.
  auto Free = Finally([&] { std::free(Cert); });
  if (Result != 0) return Result;
  TToolkitText Name;
  Name.P = MPro.FGetCertPublicKeyAlgorithmBuffer(Cert, Size);
  // A null name means the toolkit failed, and its last error is returned.
  if (Name.P == nullptr) return MPro.FGetMessageProLastError();
  // Both certificates are reduced to OID form so CheckSignAlgCompatible can compare them as
  // strings.
  AlgNameToOID(Name.P, Alg);
  return 0;
}

int32_t TMProDLL::CheckSignAlgCompatible(TDateTime NewSKeyTimeOut, const std::wstring& EngineName,
                                         const std::wstring& UID, bool& bCompatible) {
  bCompatible = false;
  // For OpenSSL the answer is always "not compatible", and no certificate is read.
  if (EngineName == L"OpenSSL") return 0;
  std::wstring Own;
  // The engine's own certificate is looked up through the current UID; its algorithm is Alg1 and
  // the other UID's is Alg2.
  int32_t Result = GetCurrentUID(Own);
  if (Result != 0) return Result;
  std::string Alg1, Alg2;
  if ((Result = PubKeyAlgOfUID(Own, Alg1, NewSKeyTimeOut)) != 0) return Result;
  if ((Result = PubKeyAlgOfUID(UID, Alg2, NewSKeyTimeOut)) != 0) return Result;
  const bool Gost = IsGost2001AlgOid(Alg1) || IsGost2012AlgOid(Alg1);
  // These two OIDs are what AlgNameToOID produces for "R3410" and "ECR3410".
  const bool Old1 = Alg1 == "1.3.6.1.4.1.5849.1.1.5" || Alg1 == "1.3.6.1.4.1.5849.1.6.2";
  const bool Old2 = Alg2 == "1.3.6.1.4.1.5849.1.1.5" || Alg2 == "1.3.6.1.4.1.5849.1.6.2";
  // Message-PRO: compatible if both algorithms are equal or if the own one is GOST, CP or one of
  // the two older OIDs. Ms Crypto API 2.0: compatible if the own algorithm is GOST or if both are
  // older ones. ARD Token GOST: always compatible. Any other engine name: not compatible.
  if (EngineName == L"Message-PRO")
    bCompatible = Alg1 == Alg2 || Gost || IsGostCpAlgOid(Alg1) || Old1;
  else if (EngineName == L"Ms Crypto API 2.0")
    bCompatible = Gost || (Old1 && Old2);
  else if (EngineName == L"ARD Token GOST")
    bCompatible = true;
  return 0;
}

int32_t TMProDLL::GetCertKeyGenParams(const void* CertBuf, int32_t CertLen, const std::vector<std::wstring>& ParamNames,
                                      std::string& sInfo) {
  sInfo.clear();
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  TCertCtx Ctx;
  // The certificate comes from the caller's buffer; Ctx frees the context on every return.
  Ctx.Ctx = MPro.FMP_GetCertificateContext(kMProSourceBuffer, CertBuf, CertLen);
  if (Ctx.Ctx == nullptr) return MPro.FGetMessageProLastError();
  TToolkitBuf Name;
  if ((Status = MPro.FMP_GetCertificateContextParam(Ctx.Ctx, kSubjectParam, 0, &Name.P, &Name.Len)) != 0)
    return Status;
  // The attribute count cannot signal failure on its own, so the toolkit's last error is checked
  // right after it.
  const int32_t N = MPro.FGetX509NameAttributeNumber(Name.P, Name.Len);
  if ((Status = MPro.FGetMessageProLastError()) != 0) return Status;
  for (int32_t I = 0; I < N; ++I) {
    TToolkitText Oid, Value;
    Oid.P = MPro.FGetX509NameAttributeOID(Name.P, Name.Len, I);
    // The value is fetched only when the OID was found; a failure in either one ends the whole
    // call with the toolkit's error.
    Value.P = Oid.P != nullptr ? MPro.FGetX509NameAttributeValue(Name.P, Name.Len, I) : nullptr;
    if (Oid.P == nullptr || Value.P == nullptr) return MPro.FGetMessageProLastError();
    const int32_t Index = ParamIndexOfOID(Oid.P);
    // Attributes that have no table index are left out of sInfo.
    if (Index < 0) continue;
    std::string Text = Value.P;
    // The common name gets its date suffix replaced with the current one, unless UIDs are built
    // from serial numbers.
    if (std::strcmp(Oid.P, "2.5.4.3") == 0 && !IsUIDBySerial()) {
      std::wstring Stripped;
      StripDateSuffix(Utf8ToText(Text.c_str()), Stripped);
      TextToUtf8(Stripped + MProDateSuffix(), Text);
    }
    std::string ParamName;
    // An index beyond ParamNames gives an empty name, so the line reads "=value". With at least 16
    // names, a common name "Test" gives ParamNames[15] + "=Test".
    if (static_cast<size_t>(Index) < ParamNames.size()) TextToUtf8(ParamNames[static_cast<size_t>(Index)], ParamName);
    // Every line, including the last, ends with CRLF.
    sInfo += ParamName + "=" + Text + "\r\n";
  }
  return 0;
}

// ---- slots, passwords, matches ----

bool TMProDLL::DetectTokenSlotForNewPSE(const std::string& SlotName, std::string& Path) {
  // Path is an in/out parameter; it is rewritten only when a slot matches.
  SendDebug(AnsiToWide("DetectTokenSlotForNewPSE - detect " + SlotName + " for " + Path));
  std::string Prefix, Rest;
  int32_t Slot = -1;
  // Returns true and leaves Path unchanged when no slot name is wanted, when the path does not
  // split as a token path, or when it already names a slot (Slot is not -1).
  if (SlotName.empty() || !SplitTokenPath(Path, Prefix, Rest, Slot) || Slot != -1) return true;
  for (int32_t I = 0; I < kSlotCount; ++I) {
    // Each candidate is the prefix, the slot number, ':' and the rest: for slot 3 this is Prefix +
    // "3:" + Rest.
    const std::string Candidate = Prefix + std::to_string(I) + ":" + Rest;
    int32_t Length = 0;
    // The first call passes no buffer and only asks for the name length. A slot that fails either
    // call is skipped, not treated as an error.
    if (MPro.FGetTokenInfo(Candidate.c_str(), kInfoSlotName, nullptr, &Length) != 0) continue;
    // A negative length is treated as zero, and one more byte is reserved for the terminator.
    if (Length < 0) Length = 0;
    std::vector<char> Buf(static_cast<size_t>(Length) + 1, '\0');
    int32_t Got = Length;
    if (MPro.FGetTokenInfo(Candidate.c_str(), kInfoSlotName, Buf.data(), &Got) != 0) continue;
    // The buffer is terminated by force, in case the toolkit filled it completely.
    Buf.back() = '\0';
    const std::string Name = Buf.data();
    SendDebug(AnsiToWide("DetectTokenSlotForNewPSE - " + Candidate + ": TOKEN_SLOT_NAME_PARAM = " + Name));
    // The match is an ASCII case-insensitive substring test, and the first matching slot in the
    // order 0 to 9 wins.
    if (UpperAnsi(Name).find(UpperAnsi(SlotName)) != std::string::npos) {
      Path = Candidate;
      SendDebug(AnsiToWide("DetectTokenSlotForNewPSE - detected " + Path));
      return true;
    }
  }
  SendDebug(AnsiToWide("DetectTokenSlotForNewPSE - not detected " + SlotName + " for " + Path));
  // When no slot matches, false is returned and Path keeps its original value.
  return false;
}

int32_t TMProDLL::CallPSEChangePassword(int32_t aFlags, const std::wstring& PSE_Path, std::wstring OldPsw,
                                        std::wstring NewPsw, const TMProKeyGenParams& KeyGenParams) {
  // The change-password state is on for the whole call; the Finally below turns it off again on
  // every exit.
  SetOnChangePassword(true);
  std::string OldUtf8, NewUtf8;
  // Every copy of both passwords is wiped on the way out, whatever happens.
  auto Clear = Finally([&] {
    Wipe(OldPsw);
    Wipe(NewPsw);
    Wipe(OldUtf8);
    Wipe(NewUtf8);
    SetOnChangePassword(false);
  });
  std::string Path = WideToAnsi(PSE_Path);
  // With no explicit path: aFlags 0 takes the new-keys path, which must resolve to a slot; any
  // other aFlags value takes the configured key directory.
  if (Path.empty()) {
    if (aFlags == 0) {
      Path = WideToAnsi(KeyGenParams.NewKeysPath);
      if (Path.empty() || !DetectTokenSlotForNewPSE(WideToAnsi(KeyGenParams.NewKeysSlot), Path))
        return kMProNoTokenSlotForKey;
    } else {
      Path = WideToAnsi(Params.IniSecDir);
      if (Path.empty()) return kMProNoTokenSlotForKey;
    }
    // Only a derived path is cut down to its PSE directory when a real key file is used; an
    // explicit PSE_Path is passed on as given.
    if (Params.UseRealSecKey) {
      std::string Dir;
      ExtractPSEDir(Path, Dir);
      Path = Dir;
    }
  }
  LogText(AnsiToWide("CallPSEChangePassword for " + Path));
  // The system's ANSI code page first, then UTF-8.
  std::string OldAnsi = WideToAnsi(OldPsw), NewAnsi = WideToAnsi(NewPsw);
  // Going through the ANSI code page and back means the UTF-8 sent holds the password only as it
  // survives that code page.
  std::wstring OldBack = AnsiToWide(OldAnsi), NewBack = AnsiToWide(NewAnsi);
  TextToUtf8(OldBack, OldUtf8);
  TextToUtf8(NewBack, NewUtf8);
  // The intermediate copies are wiped as soon as the UTF-8 forms exist.
  Wipe(OldAnsi);
  Wipe(NewAnsi);
  Wipe(OldBack);
  Wipe(NewBack);
  const int32_t Result =
      MPro.FPSE_ChangePassword(Path.c_str(), OldUtf8.c_str(), NewUtf8.empty() ? nullptr : NewUtf8.c_str());
  // After a successful change, the cached password for the resolved path is dropped so the old one
  // is not offered again.
  if (Result == 0) MProPasswordCache().RemovePassword(true, AnsiToWide(Path));
  LogText(FormatW(L"CallPSEChangePassword Result=%d", static_cast<int>(Result)));
  return Result;
}

int32_t TMProDLL::CertificateBufAndPSePrivateKeysMatch(const void* CertBuf, int32_t CertBufSize) {
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  // The slot found becomes part of the key location: the cache's write lock.
  CacheBeginWrite(L"CertificateBufAndPSePrivateKeysMatch");
  auto End = Finally([&] { CacheEndWrite(L"CertificateBufAndPSePrivateKeysMatch"); });
  std::wstring Location;
  // The location is copied, changed and published back under the write lock taken above.
  TMProKeyLocation L = KeyLocation();
  int32_t Slot = L.TokenSlot;
  // BuildSlotPath fills Location and may set Slot; only a found slot (not -1) is stored in the key
  // location.
  BuildSlotPath(Params.IniSecDir, Params.TokenPrefix, Location, Slot);
  if (Slot != -1) {
    L.TokenSlot = Slot;
    PublishKeyLocation(L);
  }
  // The toolkit writes a key file name here; the name is not used.
  std::vector<char> KeyFile(1025, '\0');
  const int32_t Match =
      MPro.FCertAndPSEPrivateKeysMatchBuffer(CertBuf, CertBufSize, WideToAnsi(Location).c_str(), KeyFile.data());
  // A zero match result means the certificate does not belong to the key, giving
  // kMProCertNotOfKey. Any nonzero result means success, giving 0.
  const int32_t Result = Match == 0 ? kMProCertNotOfKey : 0;
  // On a mismatch every cached password is dropped.
  if (Result != 0) MProPasswordCache().RemoveAllPasswords();
  return Result;
}

void TMProDLL::GetX509AttributeText(const std::wstring& Caller, const void* Subject, int32_t Size,
                                    std::wstring& Value, const std::string& OID) {
  // When the attribute is missing or the toolkit fails, Value is left empty and the problem is
  // only logged.
  Value.clear();
  TToolkitText Text;
  Text.P = MPro.FGetX509NameAttribute(Subject, Size, OID.c_str());
  if (Text.P != nullptr) {
    // The toolkit's attribute text is decoded as UTF-8.
    Value = Utf8ToText(Text.P);
    return;
  }
  const int32_t Code = MPro.FGetMessageProLastError();
  if (Code == kNoAttribute)
    SendDebug(Caller + L" - No X509 Attribute " + AnsiToWide(OID));
  else
    SendDebug(FormatW(L"%ls - Error %d on FGetX509NameAttribute %hs", Caller.c_str(), static_cast<int>(Code),
                      OID.c_str()));
}

namespace {
// Case-insensitive comparison in the user's locale, equal only on CSTR_EQUAL. Two empty strings
// compare equal, so an empty CN matches an empty parameter.
bool SameInLocale(const std::wstring& A, const std::wstring& B) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B.c_str(),
                        static_cast<int>(B.size())) == CSTR_EQUAL;
}
}  // namespace

bool TMProDLL::IntProMatchParams(const TMProKeyGenParams& KeyGenParams, bool& bMatchRestritedEKU) {
  const std::wstring Caller = L"IntProMatchParams";
  // Any exception gives false, the same as a failed match.
  try {
    LogText(Caller + L" - Start " + Params.SelfCert);
    TCertCtx Ctx;
    int32_t Code = GetSelfCertificateContext(Ctx.Ctx);
    if (Code != 0) {
      LogText(FormatW(L"%ls - Error %d on GetSelfCertificateContext", Caller.c_str(), static_cast<int>(Code)));
      return false;
    }
    std::wstring CN, O, EKU;
    {
      TToolkitBuf Subject;
      Code = MPro.FMP_GetCertificateContextParam(Ctx.Ctx, kSubjectParam, 0, &Subject.P, &Subject.Len);
      if (Code != 0) {
        LogText(FormatW(L"%ls - Error %d on FMP_GetCertificateContextParam", Caller.c_str(), static_cast<int>(Code)));
        return false;
      }
      GetX509AttributeText(Caller, Subject.P, Subject.Len, CN, "2.5.4.3");
      GetX509AttributeText(Caller, Subject.P, Subject.Len, O, "2.5.4.10");
      GetExtKeyUsageByContext(Ctx.Ctx, EKU);
    }
    LogText(Caller + L" - CN=" + CN + L" ? " + KeyGenParams.CommonName);
    LogText(Caller + L" - O=" + O + L"  ? " + KeyGenParams.Organization);
    // Both the common name and the organization must match.
    const bool Result = SameInLocale(CN, KeyGenParams.CommonName) && SameInLocale(O, KeyGenParams.Organization);
    // The EKU result is set only when this line is reached, and separately from the name match. On
    // the earlier error returns the caller's value is left untouched.
    bMatchRestritedEKU = IsEKUAllowed(UserParams().Sign_EKU_restriction, EKU);
    LogText(Caller + L" - Finish " + (Result ? L"True" : L"False"));
    return Result;
  } catch (...) {
    return false;
  }
}

bool TMProDLL::IntProMatchRequest(const void* reqBuff, int32_t reqSize, bool& bMatchRestritedEKU) {
  const std::wstring Caller = L"IntProMatchRequest";
  try {
    LogText(Caller + L" - Start " + Params.SelfCert);
    TReqCtx Ctx;
    // Ctx frees the request context when it leaves scope, which happens after IntProMatchParams
    // returns.
    int32_t Code = GetRequestContext(Ctx.Ctx, kMProSourceBuffer, reqBuff, reqSize);
    if (Code != 0) {
      LogText(FormatW(L"%ls - Error %d on MP_GetRequestContext", Caller.c_str(), static_cast<int>(Code)));
      return false;
    }
    TMProKeyGenParams Wanted;
    {
      TToolkitBuf Subject;
      Code = MPro.FMP_GetRequestContextParam(Ctx.Ctx, kSubjectParam, 0, &Subject.P, &Subject.Len);
      if (Code != 0) {
        LogText(FormatW(L"%ls - Error %d on FMP_GetRequestContextParam", Caller.c_str(), static_cast<int>(Code)));
        return false;
      }
      // Only the common name and organization are filled in Wanted; its other fields keep their
      // default values.
      GetX509AttributeText(Caller, Subject.P, Subject.Len, Wanted.CommonName, "2.5.4.3");
      GetX509AttributeText(Caller, Subject.P, Subject.Len, Wanted.Organization, "2.5.4.10");
    }
    LogText(Caller + L" - CN=" + Wanted.CommonName);
    LogText(Caller + L" - O=" + Wanted.Organization);
    // The request's names are compared with the engine's own certificate through
    // IntProMatchParams.
    return IntProMatchParams(Wanted, bMatchRestritedEKU);
  } catch (...) {
    return false;
  }
}
