// New key pairs and certificate requests: request flags, where the new key
// goes, the subject (from the parameters or copied from the own certificate),
// the key algorithm and extensions, the request in a file or in memory, and a
// request turned into a signed message of the own key.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DbugIntf.h"
#include "MProDLL.h"
#include "MProScope.h"
#include "RGenUtil.h"
#include "SysUtils.h"

namespace {

// Process-wide flag, read once per call by CopySubjectFromSelfCertificate to decide how the two
// INN attributes are written.
std::atomic<bool> LegalEntityINN{false};

const int32_t kSubjectParam = 7;
const int32_t kRequestContentParam = 10;
// PSE_Generation code that GenerateNewSEK logs and then continues past.
const int32_t kPseExists = 180;
// Returned when no directory for the new key can be found.
const int32_t kNoKeyLocation = 1005;
// Returned when the buffer answer lacks the "POINTER=" or "LENGTH=" field, or when the length is
// too large.
const int32_t kNoBufferAnswer = 1007;
// Returned together with the required size when the caller's buffer is null or too small.
const int32_t kBufferTooSmall = -117;
const char kOidCommonName[] = "2.5.4.3";
const char kOidINN[] = "1.2.643.3.131.1.1";
const char kOidINNLE[] = "1.2.643.100.4";

// Indexed by the number in NewKeysAlg: there are 18 entries, so valid indexes are 0 to 17.
const char* const kNewKeyAlgorithms[] = {
    "ECR3410",
    "ECR3410-CP",
    "CryptoPro-GostR3410-2001-B-ParamSet",
    "CryptoPro-GostR3410-2001-C-ParamSet",
    "CryptoPro-GostR3410-2001-XchA-ParamSet",
    "CryptoPro-GostR3410-2001-XchB-ParamSet",
    "GOST3410-2012-256-A-ParamSet",
    "GOST3410-2012-256-B-ParamSet",
    "GOST3410-2012-256-C-ParamSet",
    "GOST3410-2012-256-XchA-ParamSet",
    "GOST3410-2012-256-XchB-ParamSet",
    "GOST3410-2012-512-A-ParamSet",
    "GOST3410-2012-512-B-ParamSet",
    "TC26-GOST3410-2012-256-A-ParamSet",
    "TC26-GOST3410-2012-256-B-ParamSet",
    "TC26-GOST3410-2012-256-C-ParamSet",
    "TC26-GOST3410-2012-256-D-ParamSet",
    "GOST3410-2012-512-C-ParamSet",
};

struct TKeyUsageName {
  const wchar_t* Name;
  uint32_t Bit;
};
// The names are upper-case, and SetKeyUsageText matches them after upper-casing its input.
const TKeyUsageName kKeyUsageNames[] = {
    {L"DIGITALSIGNATURE", 1}, {L"NONREPUDIATION", 2}, {L"KEYENCIPHERMENT", 4},
    {L"DATAENCIPHERMENT", 8}, {L"KEYAGREEMENT", 16},  {L"KEYCERTSIGN", 32},
    {L"CRLSIGN", 64},         {L"ENCIPHERONLY", 128}, {L"DECIPHERONLY", 256},
};

// Every character at or below the space is trimmed, control characters included.
std::wstring Trim(const std::wstring& S) {
  size_t B = 0, E = S.size();
  while (B < E && S[B] <= L' ') ++B;
  while (E > B && S[E - 1] <= L' ') --E;
  return S.substr(B, E - B);
}

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty item.
std::vector<std::wstring> SplitComma(const std::wstring& Text) {
  std::vector<std::wstring> Items;
  size_t Start = 0;
  for (;;) {
    const size_t Comma = Text.find(L',', Start);
    Items.push_back(Text.substr(Start, Comma == std::wstring::npos ? std::wstring::npos : Comma - Start));
    if (Comma == std::wstring::npos) break;
    Start = Comma + 1;
  }
  return Items;
}

std::string Utf8Of(const std::wstring& Text) {
  std::string U;
  TextToUtf8(Text, U);
  return U;
}

// Returns 0 when the toolkit does not provide the function.
int32_t LastTokenError() { return MPro.FGetLastTokenError != nullptr ? MPro.FGetLastTokenError() : 0; }

}  // namespace

void SetLegalEntityINNFlag(bool Value) { LegalEntityINN = Value; }
bool GetLegalEntityINNFlag() { return LegalEntityINN; }

// "Name(12)" gives Name "Name" and Number 12. With no '(' or with '(' first, the whole item
// becomes Name and Number is 0. A missing ')' takes the rest of the text, and non-numeric content
// leaves Number at 0. Name is not trimmed.
void ParseNameNumber(const std::wstring& Item, int32_t& Number, std::wstring& Name) {
  Number = 0;
  const size_t Open = Item.find(L'(');
  if (Open == std::wstring::npos || Open == 0) {
    Name = Item;
    return;
  }
  Name = Item.substr(0, Open);
  const size_t Close = Item.find(L')', Open + 1);
  const std::wstring Inner =
      Item.substr(Open + 1, Close == std::wstring::npos ? std::wstring::npos : Close - Open - 1);
  int32_t Value = 0;
  if (!Inner.empty() && TryParseInt(Inner, Value)) Number = Value;
}

void NewKeysAlgorithmName(const std::wstring& IndexText, const std::string& Default, std::string& Name) {
  Name = Default;
  int32_t Index = 0;
  const int32_t Count = static_cast<int32_t>(sizeof(kNewKeyAlgorithms) / sizeof(kNewKeyAlgorithms[0]));
  // A non-number or an out-of-range index keeps the default: "3" gives the fourth entry, and "18"
  // keeps the default.
  if (TryParseInt(Trim(IndexText), Index) && Index >= 0 && Index < Count) Name = kNewKeyAlgorithms[Index];
}

// The flags start from 4. Hardware digest adds 0x40, request type 2 adds 0x10 and type 3 adds
// 0x30, so type 3 with hardware digest gives 0x74. Types 0 and 1 keep only the base value.
uint32_t MProRequestFlags(int32_t RequestType, bool UseHardwareDigest) {
  uint32_t Flags = 4;
  if (UseHardwareDigest) Flags |= 0x40;
  if (RequestType == 2) Flags |= 0x10;
  if (RequestType == 3) Flags |= 0x30;
  return Flags;
}

int32_t TMProDLL::SetKeyUsageText(const std::wstring& Text) {
  if (Text.empty() || MPro.FSetKeyUsage == nullptr) return 0;
  int32_t Second = 0, Mask = 0;
  std::wstring Name;
  // First the whole text is tried as "mask(number)": "3(1)" gives mask 3 and second value 1.
  ParseNameNumber(Text, Second, Name);
  // Otherwise the text is read as a comma list of names, each with an optional "(n)". Their bits
  // are ORed together, and so are their numbers. "DigitalSignature, KeyEncipherment(2)" gives mask
  // 5 and second value 2. Unknown names are skipped without notice.
  if (!TryParseInt(Trim(Name), Mask)) {
    Mask = 0;
    Second = 0;
    for (const std::wstring& Raw : SplitComma(Text)) {
      int32_t Number = 0;
      std::wstring Item;
      ParseNameNumber(Trim(Raw), Number, Item);
      const std::wstring Upper = AsciiUpperCase(Trim(Item));
      for (const TKeyUsageName& K : kKeyUsageNames) {
        if (Upper != K.Name) continue;
        Mask |= static_cast<int32_t>(K.Bit);
        Second |= Number;
        LogText(FormatW(L"Add KeyUsage \"%ls(%d)\" Flag=%u", Trim(Item).c_str(), static_cast<int>(Second), K.Bit));
      }
    }
  }
  // The call is made even when no name matched and the mask is 0.
  const int32_t Code = MPro.FSetKeyUsage(static_cast<uint32_t>(Mask), Second);
  if (Code == 0)
    LogText(FormatW(L"SetKeyUsage %ls(%d)", Text.c_str(), static_cast<int>(Second)));
  else
    LogText(FormatW(L"Error %d SetKeyUsage %ls", static_cast<int>(Code), Text.c_str()));
  return Code;
}

namespace {
// Each comma item is an OID with an optional "(n)"; empty items are skipped. The first failure
// stops the loop, and OIDs added before it remain added.
int32_t AddOidList(TMProDLL& Self, const std::wstring& Text, int32_t(MPRO_API* Add)(const char*, int32_t),
                   const wchar_t* FunctionName) {
  if (Text.empty() || Add == nullptr) return 0;
  for (const std::wstring& Raw : SplitComma(Text)) {
    int32_t Number = 0;
    std::wstring Oid;
    ParseNameNumber(Trim(Raw), Number, Oid);
    Oid = Trim(Oid);
    if (Oid.empty()) continue;
    const int32_t Code = Add(WideToAnsi(Oid).c_str(), Number);
    if (Code != 0) {
      Self.LogText(FormatW(L"Error %d %ls \"%ls(%d)\"", static_cast<int>(Code), FunctionName, Oid.c_str(),
                           static_cast<int>(Number)));
      return Code;
    }
    Self.LogText(FormatW(L"%ls \"%ls(%d)\"", FunctionName, Oid.c_str(), static_cast<int>(Number)));
  }
  return 0;
}
}  // namespace

int32_t TMProDLL::AddExtendedKeyUsages(const std::wstring& Text) {
  return AddOidList(*this, Text, MPro.FAddExtendedKeyUsage, L"AddExtendedKeyUsage");
}

int32_t TMProDLL::AddCertificatePolicies(const std::wstring& Text) {
  return AddOidList(*this, Text, MPro.FAddCertificatePolicy, L"AddCertificatePolicy");
}

int32_t TMProDLL::ApplyCertificateExtensions(const TMProKeyGenParams& KeyGenParams) {
  // Without the reset function no extension is applied at all, and 0 is returned.
  if (MPro.FResetExtensions == nullptr) return 0;
  // Extensions are cleared before this request's extensions are set.
  MPro.FResetExtensions();
  int32_t Code = 0;
  // The sign tool is set only when requested and available. After it come key usage, extended key
  // usages and policies, and the first nonzero code stops the sequence.
  if (KeyGenParams.SetSubjectSignTool != 0 && MPro.FSetSubjectSignTool != nullptr &&
      (Code = MPro.FSetSubjectSignTool()) != 0)
    return Code;
  if ((Code = SetKeyUsageText(KeyGenParams.KeyUsage)) != 0) return Code;
  if ((Code = AddExtendedKeyUsages(KeyGenParams.ExtendedKeyUsage)) != 0) return Code;
  return AddCertificatePolicies(KeyGenParams.CertificatePolicy);
}

int32_t TMProDLL::SetSubjectFromParams(const TMProKeyGenParams& P) {
  using TSetter = int32_t(MPRO_API*)(const char*);
  // Empty fields are skipped, the others are set as UTF-8, and the first nonzero code is returned.
  const std::pair<const std::wstring*, TSetter> Fields[] = {
      {&P.Country, MPro.FSetCountry},           {&P.State, MPro.FSetStateOrProvince},
      {&P.Locality, MPro.FSetLocality},         {&P.Organization, MPro.FSetOrganization},
      {&P.OrganizationUnit, MPro.FSetOrganizationalUnit}, {&P.CommonName, MPro.FSetCommonName},
      {&P.EMail, MPro.FSetEmailAddress},        {&P.Title, MPro.FSetTitle},
  };
  for (const auto& [Value, Setter] : Fields) {
    if (Value->empty()) continue;
    if (const int32_t Code = Setter(Utf8Of(*Value).c_str())) return Code;
  }
  // These attributes have no dedicated setter and go through the generic distinguished-name setter
  // by OID.
  const std::pair<const char*, const std::wstring*> Oids[] = {
      {"1.2.643.100.1", &P.OGRN},  {"1.2.643.100.5", &P.OGRNIP}, {"1.2.643.100.3", &P.SNILS},
      {kOidINN, &P.INN},           {kOidINNLE, &P.INNLE},        {"2.5.4.4", &P.SURNAME},
      {"2.5.4.42", &P.GIVENNAME},  {"2.5.4.9", &P.STREETADDRESS},
  };
  for (const auto& [Oid, Value] : Oids) {
    if (Value->empty()) continue;
    if (const int32_t Code = MPro.FSetDistinguishedNameAttribute(Oid, Utf8Of(*Value).c_str())) return Code;
  }
  return 0;
}

int32_t TMProDLL::CopySubjectFromSelfCertificate(std::wstring& NewCN) {
  void* Ctx = nullptr;
  int32_t Code = GetSelfCertificateContext(Ctx);
  if (Code != 0) return Code;
  // The own certificate context is freed on every return.
  auto Release = Finally([&] { MPro.FMP_FreeCertificateContext(Ctx); });
  TToolkitBuf Subject;
  if ((Code = MPro.FMP_GetCertificateContextParam(Ctx, kSubjectParam, 0, &Subject.P, &Subject.Len)) != 0)
    return Code;
  const int32_t Count = MPro.FGetX509NameAttributeNumber(Subject.P, Subject.Len);
  if ((Code = MPro.FGetMessageProLastError()) != 0) return Code;
  const bool HoldINN = GetLegalEntityINNFlag();
  std::string INN, INNLE;
  bool HaveINNLE = false;
  for (int32_t I = 0; I < Count; ++I) {
    TToolkitText Oid, Value;
    Oid.P = MPro.FGetX509NameAttributeOID(Subject.P, Subject.Len, I);
    if (Oid.P == nullptr) return MPro.FGetMessageProLastError();
    Value.P = MPro.FGetX509NameAttributeValue(Subject.P, Subject.Len, I);
    if (Value.P == nullptr) return MPro.FGetMessageProLastError();
    std::string Text = Value.P;
    // The copied common name gets a fresh date suffix; NewCN receives that new name for the
    // caller.
    if (std::strcmp(Oid.P, kOidCommonName) == 0 && !IsUIDBySerial()) {
      std::wstring Stripped;
      StripDateSuffix(Utf8ToText(Text.c_str()), Stripped);
      NewCN = Stripped + MProDateSuffix();
      Text = Utf8Of(NewCN);
    }
    // With the flag set, both INN values are held back and written after the loop.
    if (HoldINN && std::strcmp(Oid.P, kOidINN) == 0) {
      INN = Text;
      continue;
    }
    if (HoldINN && std::strcmp(Oid.P, kOidINNLE) == 0) {
      INNLE = Text;
      HaveINNLE = true;
      continue;
    }
    if ((Code = MPro.FSetDistinguishedNameAttribute(Oid.P, Text.c_str())) != 0) return Code;
  }
  // If the certificate has no INNLE, it is made from the last 10 characters of INN, and INN itself
  // is dropped. "123456789012" gives "3456789012"; a value of 10 characters or fewer is used
  // whole. Empty values are not written.
  if (HoldINN) {
    if (!HaveINNLE) {
      INNLE = INN.size() <= 10 ? INN : INN.substr(INN.size() - 10);
      INN.clear();
    }
    if (!INN.empty() && (Code = MPro.FSetDistinguishedNameAttribute(kOidINN, INN.c_str())) != 0) return Code;
    if (!INNLE.empty() && (Code = MPro.FSetDistinguishedNameAttribute(kOidINNLE, INNLE.c_str())) != 0) return Code;
  }
  return 0;
}

int32_t TMProDLL::PrepareNewKeyPaths(TMProKeyGenParams& KeyGenParams, TDateTime NewSKeyTimeOut,
                                     std::string& ReqKeyPSEDir, std::string& ReqKeyFile) {
  ReqKeyPSEDir = WideToAnsi(KeyGenParams.NewKeysPath);
  ReqKeyFile.clear();
  const bool HavePath = !KeyGenParams.NewKeysPath.empty();
  if (HavePath) {
    LogText(L"Generate new PSE path: " + KeyGenParams.NewKeysPath);
    // Slot detection may rewrite ReqKeyPSEDir to include the matched slot.
    if (!DetectTokenSlotForNewPSE(WideToAnsi(KeyGenParams.NewKeysSlot), ReqKeyPSEDir)) return kMProNoTokenSlotForKey;
  }
  // With a real key file an explicit path is required. The full path becomes the key file name,
  // and its PSE directory becomes the directory.
  if (Params.UseRealSecKey) {
    if (!HavePath) return kNoKeyLocation;
    ReqKeyFile = ReqKeyPSEDir;
    ExtractPSEDir(ReqKeyFile, ReqKeyPSEDir);
  }
  // The own keys are loaded for every case except request type 0 with an explicit path.
  if (!(KeyGenParams.RequestType == 0 && HavePath)) {
    // The validity test and the key location are read under the cache's
    // read lock, which is given up while a load takes the write lock.
    CacheBeginRead(L"PrepareNewKeyPaths");
    bool Loaded = false;
    {
      // The read lock ends here, before any load, because the load takes the write lock.
      auto End = Finally([&] { CacheEndRead(L"PrepareNewKeyPaths"); });
      Loaded = GetCryptodataFromCache(true, false);
    }
    if (Loaded) {
      LogText(L"GenerateNewSEK - keys to sign request already loaded");
    } else {
      LogText(L"GenerateNewSEK - Load keys to sign request");
      if (const int32_t Code = LoadCryptoDataInCache(true, false, false, NewSKeyTimeOut)) return Code;
    }
    // Without an explicit path, the new key goes into the own key's directory, which must not be
    // empty.
    if (!HavePath) {
      CacheBeginRead(L"PrepareNewKeyPaths");
      ReqKeyPSEDir = WideToAnsi(KeyLocation().RealSecDir);
      CacheEndRead(L"PrepareNewKeyPaths");
      if (ReqKeyPSEDir.empty()) return kNoKeyLocation;
    }
  }
  return 0;
}

int32_t TMProDLL::GenerateNewSEK(TDateTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams, bool ChangeSubj,
                                 std::wstring& NewUID) {
  MPro.FClearLastTokenError();
  int32_t Code = 0;
  if (!CheckInitialized(Code)) return Code;
  // The operation scope reports in Code whether it could start; a nonzero Code aborts the
  // generation.
  TMProOperationScope Op(*this, Code);
  if (Code != 0) return Code;
  LogText(FormatW(L"GenerateNewSEK - RequestType=%d", static_cast<int>(KeyGenParams.RequestType)));
  const uint32_t Flags = MProRequestFlags(KeyGenParams.RequestType, Params.UseHardwareDigest);
  LogText(FormatW(L"FSetCertificateRequestFlags=%u", Flags));
  MPro.FSetCertificateRequestFlags(Flags);

  std::string ReqKeyPSEDir, ReqKeyFile;
  if ((Code = PrepareNewKeyPaths(KeyGenParams, NewSKeyTimeOut, ReqKeyPSEDir, ReqKeyFile)) != 0) return Code;
  const std::wstring PSEDir = AnsiToWide(ReqKeyPSEDir);
  // With hardware digest, the reader for the new key's directory is checked before anything is
  // generated.
  if (Params.UseHardwareDigest && (Code = CheckSafeTouchReader(PSEDir)) != 0) return Code;
  {
    std::string Prefix, Rest;
    int32_t Slot = -1;
    // For a token path, the device is checked against the expected TokenID.
    if (SplitTokenPath(ReqKeyPSEDir, Prefix, Rest, Slot) &&
        (Code = CheckSecretKeyDeviceID(Prefix, ReqKeyPSEDir, KeyGenParams.TokenID, true)) != 0)
      return Code;
  }
  if ((Code = ApplyCertificateExtensions(KeyGenParams)) != 0) return Code;

  // An already existing PSE is only logged; generation continues in it.
  Code = MPro.FPSE_Generation(ReqKeyPSEDir.c_str(), 0, 0, 1);
  if (Code == kPseExists) {
    LogText(FormatW(L"GenerateNewSEK - PSE %hs already exists", ReqKeyPSEDir.c_str()));
  } else if (Code != 0) {
    LogText(FormatW(L"GenerateNewSEK - Error %d on PSE_Generation (LastTokenError=%d): %hs", static_cast<int>(Code),
                    static_cast<int>(LastTokenError()), ReqKeyPSEDir.c_str()));
    return Code;
  }
  std::string Alg;
  // The default algorithm is "ECR3410-CP" for a PKCS11 path and "ECR3410" otherwise; NewKeysAlg
  // can select another entry.
  NewKeysAlgorithmName(KeyGenParams.NewKeysAlg,
                       AsciiUpperCase(PSEDir).compare(0, 6, L"PKCS11") == 0 ? "ECR3410-CP" : "ECR3410", Alg);
  if ((Code = MPro.FSetNewKeysAlgorithm(Alg.c_str())) != 0) return Code;

  // The name is reset before building, and the Finally resets it again on every exit, so this
  // subject is not kept for a later call.
  MPro.FResetDistinguishedName();
  auto ResetName = Finally([] { MPro.FResetDistinguishedName(); });
  // ChangeSubj takes the subject from the parameters. Otherwise the subject is copied from the own
  // certificate, which also sets NewUID when the common name is replaced.
  Code = ChangeSubj ? SetSubjectFromParams(KeyGenParams) : CopySubjectFromSelfCertificate(NewUID);
  if (Code != 0) return Code;

  const char* Password = nullptr;
  // With SetKeyPassword an empty string is passed for both passwords; otherwise both are null.
  if (KeyGenParams.SetKeyPassword) {
    Password = "";
    LogText(L"GenerateNewSEK - SetKeyPassword is ON");
  } else {
    LogText(L"GenerateNewSEK - SetKeyPassword is OFF");
  }
  const char* KeyFile = ReqKeyFile.empty() ? nullptr : ReqKeyFile.c_str();
  Code = MPro.FNewKeysGenerationEx(ReqKeyPSEDir.c_str(), Password, KeyFile, Password, 0);
  if (Code != 0) {
    LogText(FormatW(L"GenerateNewSEK - Error %d on NewKeysGenerationEx (LastTokenError=%d)", static_cast<int>(Code),
                    static_cast<int>(LastTokenError())));
    return Code;
  }

  // The request: with the own certificate for every kind but the first.
  int32_t Kind = kMProSourceFile;
  const void* CertParam = nullptr;
  void* CertCopy = nullptr;
  int32_t CertLen = 0;
  auto FreeCopy = Finally([&] { std::free(CertCopy); });
  std::string SelfCertFile;
  // Request type 0 passes no certificate. Other types pass the own certificate as a file when
  // SelfCert is set, or else as an in-memory copy that FreeCopy releases.
  if (KeyGenParams.RequestType != 0) {
    if (!Params.SelfCert.empty()) {
      SelfCertFile = WideToAnsi(Params.SelfCert);
      CertParam = SelfCertFile.c_str();
    } else {
      if (!CopySelfCertificate(CertCopy, CertLen)) return kMProNoSelfCertificate;
      Kind = kMProSourceBuffer;
      CertParam = CertCopy;
    }
  }
  // The length pointer is passed only for the buffer kind.
  Code = MakePSECertificateRequest(WideToAnsi(KeyGenParams.ReqPath).c_str(), ReqKeyPSEDir.c_str(), KeyFile, nullptr,
                                   nullptr, Kind, CertParam, Kind == kMProSourceBuffer ? &CertLen : nullptr);
  if (Code != 0)
    LogText(FormatW(L"GenerateNewSEK - Error %d on MakePSECertificateRequestEx (LastTokenError=%d)",
                    static_cast<int>(Code), static_cast<int>(LastTokenError())));
  return Code;
}

int32_t TMProDLL::GenerateNewSSK(TDateTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams) {
  std::wstring Unused;
  // The subject is always taken from the parameters, and the new UID is discarded.
  return GenerateNewSEK(NewSKeyTimeOut, KeyGenParams, true, Unused);
}

int32_t TMProDLL::GenerateNewSEKBuffer(TDateTime NewSKeyTimeOut, TMProKeyGenParams& KeyGenParams, void* ResBuffer,
                                       int32_t& ResBufSize, bool ChangeSubj, std::wstring& NewUID) {
  // The request path carries the hex address of Answer. After generation, Answer is read as text
  // holding "POINTER=" and "LENGTH=".
  char Answer[64] = {};
  char Path[64];
  std::snprintf(Path, sizeof(Path), "buffer:\\%llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Answer)));
  KeyGenParams.ReqPath = AnsiToWide(Path);
  int32_t Code = GenerateNewSEK(NewSKeyTimeOut, KeyGenParams, ChangeSubj, NewUID);
  if (Code != 0) return Code;
  // Answer is terminated by force before it is read as text.
  Answer[sizeof(Answer) - 1] = '\0';
  std::string Text = Answer;
  // The text is upper-cased so both keys are found in any case and the hex digits can be parsed as
  // upper-case.
  for (char& C : Text)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  size_t At = Text.find("POINTER=");
  if (At == std::string::npos) return kNoBufferAnswer;
  At += 8;
  while (At < Text.size() && Text[At] == ' ') ++At;
  uintptr_t Address = 0;
  // Hex digits are read until the first non-hex character: "POINTER=1A2B" gives address 0x1A2B.
  for (; At < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[At])); ++At)
    Address = Address * 16 + static_cast<uintptr_t>(Text[At] <= '9' ? Text[At] - '0' : Text[At] - 'A' + 10);
  void* Request = reinterpret_cast<void*>(Address);
  // The request buffer is freed on every later exit, including a too-small result, so a retry runs
  // the whole generation again.
  auto Release = Finally([&] {
    if (Request != nullptr) MPro.FFreeBuffer(Request);
  });
  At = Text.find("LENGTH=");
  if (At == std::string::npos) return kNoBufferAnswer;
  At += 7;
  while (At < Text.size() && Text[At] == ' ') ++At;
  int64_t Length = 0;
  // Decimal digits are read, and reading stops once the value exceeds INT32_MAX; such a length is
  // refused below.
  for (; At < Text.size() && Text[At] >= '0' && Text[At] <= '9' && Length <= INT32_MAX; ++At)
    Length = Length * 10 + (Text[At] - '0');
  if (Length > INT32_MAX) return kNoBufferAnswer;
  // A null buffer or one smaller than the request gets the required size back and kBufferTooSmall.
  if (ResBuffer == nullptr || ResBufSize < Length) {
    ResBufSize = static_cast<int32_t>(Length);
    return kBufferTooSmall;
  }
  if (Request != nullptr && Length > 0) std::memcpy(ResBuffer, Request, static_cast<size_t>(Length));
  ResBufSize = static_cast<int32_t>(Length);
  return 0;
}

int32_t TMProDLL::CertReqToCMS(TDateTime NewSKeyTimeOut, const void* reqBuff, int32_t reqSize, void* cmsBuf,
                               int32_t& cmsSize) {
  void* Ctx = nullptr;
  // The request context is created from the caller's buffer and freed when the inner block ends.
  int32_t Code = GetRequestContext(Ctx, kMProSourceBuffer, reqBuff, reqSize);
  if (Code != 0) return Code;
  int32_t Length = 0;
  {
    auto ReleaseCtx = Finally([&] { MPro.FMP_FreeRequestContext(Ctx); });
    TToolkitBuf Content;
    // Selector 10 reads the request's content, which is copied and then signed.
    if ((Code = MPro.FMP_GetRequestContextParam(Ctx, kRequestContentParam, 0, &Content.P, &Content.Len)) != 0)
      return Code;
    // A content larger than the caller's buffer is refused before any copy.
    if (cmsBuf == nullptr || Content.Len > cmsSize) {
      // The required size is reported back so the caller can retry with a larger buffer.
      cmsSize = Content.Len;
      return kBufferTooSmall;
    }
    if (Content.Len > 0) std::memcpy(cmsBuf, Content.P, static_cast<size_t>(Content.Len));
    Length = Content.Len;
  }
  // The request context is already freed here. cmsBuf holds Length bytes of content, and it is
  // passed to SignData together with its capacity cmsSize.
  return SignData(NewSKeyTimeOut, cmsBuf, Length, nullptr, cmsSize, false);
}
