// Import and ExportObject data types of TMPro2xCryptoEngine: certificates
// into the caches, the need-thread flag, deletion of the own key, container
// password change; the own and cached certificates, reports and texts of
// certificates and requests, the own UID, device lists, token and key-device
// descriptions, key-generation parameters of a certificate, decryption into
// a second buffer, and the signing context of an installed bank client with
// the request signed into CMS by it.
//
// Every copy into a host buffer goes through one of the bounded copies below:
// the capacity the host passed is never exceeded; too small gives -101 and
// the needed size, with nothing written.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "IntPro.h"
#include "RGenUtil.h"
#include "ce_mpro.h"

namespace {

const wchar_t kOpPKCashOnly[] = L"IncludePKBufferCashOnly";
const wchar_t kOpCACashOnly[] = L"IncludeCAKeyBufferCashOnly";
const wchar_t kOpSelfCashOnly[] = L"IncludeSelfPKBufferCashOnly";
const wchar_t kOpNeedThread[] = L"ImportNeedThreadFlag";
const wchar_t kOpDeleteSelfKey[] = L"DeleteSelfKey";
const wchar_t kOpChangePassword[] = L"PSEChangePassword";
const wchar_t kOpOpenKey[] = L"ExportOpenKey";
const wchar_t kOpSelfPresent[] = L"ExportSelfOpenKeyPresenFlag";
const wchar_t kOpKeyReport[] = L"ExportKeyReportByBuffer";
const wchar_t kOpCheckedUID[] = L"ExportCheckedUID";
const wchar_t kOpDecrypted[] = L"ExportDecryptedData";
const wchar_t kOpUIDByFile[] = L"ExportUIDByFile";
const wchar_t kOpSignAlg[] = L"CheckSignAlgCompatible";
const wchar_t kOpTokenID[] = L"GetTokenID";
const wchar_t kOpTokensInfo[] = L"ExportTokensInfo";
const wchar_t kOpSecKeyPath[] = L"ExportSecKeyPath";
const wchar_t kOpKeyDeviceInfo[] = L"ExportKeyDeviceInfo";
const wchar_t kOpKeyGenParams[] = L"ExportKeyGenParams";
const wchar_t kOpKeyText[] = L"ExportKeyTextByBuffer";
const wchar_t kOpPKCS10ToCMS[] = L"ExportPKCS10ToCMS";
const wchar_t kOpIntProExist[] = L"ExportIntProExist";

const wchar_t kCheckedUIDStart[] = L"ExportCheckedUID: Start";
const wchar_t kCheckedUIDBeg[] = L"ExportCheckedUID: beg-FCryptoAPI.GetCheckedUID";
const wchar_t kCheckedUIDEnd[] = L"ExportCheckedUID: end-FCryptoAPI.GetCheckedUID";
const wchar_t kCheckedUIDFinish[] = L"ExportCheckedUID: Finish";

// Certificates handed to the caches are below this size.
constexpr int32_t kCacheBufferLimit = 8193;
// The 32-bit answers of types 8, 12 and 13.
constexpr int32_t kFlagSize = 4;
// What a host allocates for a token or key-device description when it asks.
constexpr int32_t kDescriptionQuerySize = 2048;
// Decryption into the second buffer asks for this flag value.
constexpr int32_t kDecryptFlag = 100;
// Separator of the old password, the new password and the container path.
constexpr wchar_t kPasswordSeparator = L'\x0001';

// The device-kind lists of type 21 and the token prefixes that allow both.
const wchar_t kBothDevices[] = L"0;1";
const wchar_t kDiskOnly[] = L"0";
const wchar_t* const kTokenDevicePrefixes[] = {L"PKCS11:\\ETPKCS11G", L"PKCS11:\\JCPKCS11",
                                               L"PKCS11:\\RTPKCS11ECP"};

bool IsCacheBuffer(const void* aData, int32_t aDataSize) {
  return aData != nullptr && aDataSize > 0 && aDataSize < kCacheBufferLimit;
}

// Overwrites the text's characters, then empties it.
void WipeText(std::wstring& S) {
  if (!S.empty()) SecureZeroMemory(&S[0], S.size() * sizeof(wchar_t));
  S.clear();
}

// A 32-bit value of NeededSize bytes: a null aData asks for the size; a
// capacity below it gives -101; aDataSize is the needed size afterwards.
int32_t CopyFlagValue(int32_t Value, void* aData, int32_t& aDataSize) {
  return CopyResultToBuffer(TMPro2xCryptoEngine::kBadArgument, &Value, kFlagSize, aDataSize, aData);
}

// An 8-bit text and its terminating zero; the needed size counts the zero.
// QuerySize, when above 0, is the answer to a null aData instead.
int32_t CopyAnsiText(const std::string& Text, int32_t QuerySize, void* aData, int32_t& aDataSize) {
  if (aData == nullptr && QuerySize > 0) {
    aDataSize = QuerySize;
    return 0;
  }
  if (Text.size() >= static_cast<size_t>(INT32_MAX)) return TMPro2xCryptoEngine::kBadArgument;
  return CopyResultToBuffer(TMPro2xCryptoEngine::kBadArgument, Text.c_str(),
                            static_cast<int32_t>(Text.size() + 1), aDataSize, aData);
}

// UTF-16 characters without a terminating zero; sizes in bytes.
int32_t CopyWideBytes(const std::wstring& Text, void* aData, int32_t& aDataSize) {
  if (Text.size() >= static_cast<size_t>(INT32_MAX / 2)) return TMPro2xCryptoEngine::kBadArgument;
  return CopyResultToBuffer(TMPro2xCryptoEngine::kBadArgument, Text.data(),
                            static_cast<int32_t>(Text.size() * sizeof(wchar_t)), aDataSize, aData);
}

// The text of the first Count UTF-16 characters at P, ended early by a zero.
std::wstring WideTextOf(const void* P, int32_t Count) {
  const wchar_t* W = static_cast<const wchar_t*>(P);
  size_t N = 0;
  while (N < static_cast<size_t>(Count) && W[N] != L'\0') ++N;
  return std::wstring(W, N);
}

// The fields of a password-change text: old password, new password and key
// container path, each copy wiped when the object goes.
class TPasswordChangeText {
 public:
  TPasswordChangeText(const void* aData, int32_t Chars) {
    std::wstring Text(static_cast<const wchar_t*>(aData), static_cast<size_t>(Chars));
    size_t Start = 0;
    for (std::wstring* Field : {&FOld, &FNew, &FPath}) {
      if (Start > Text.size()) break;
      size_t End = Text.find(kPasswordSeparator, Start);
      // The third field runs to the end, separators and all.
      if (End == std::wstring::npos || Field == &FPath) End = Text.size();
      Field->assign(Text, Start, End - Start);
      Start = End + 1;
    }
    WipeText(Text);
  }
  ~TPasswordChangeText() {
    WipeText(FOld);
    WipeText(FNew);
    WipeText(FPath);
  }
  TPasswordChangeText(const TPasswordChangeText&) = delete;
  TPasswordChangeText& operator=(const TPasswordChangeText&) = delete;

  const std::wstring& Old() const { return FOld; }
  const std::wstring& New() const { return FNew; }
  const std::wstring& Path() const { return FPath; }

 private:
  std::wstring FOld, FNew, FPath;
};

}  // namespace

template <class Fn>
int32_t TMPro2xCryptoEngine::WithBinding(const wchar_t* Method, bool Keyless, bool DetailErrors,
                                         Fn Body) {
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(Method, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, Keyless);
    if (Code != 0) return Code;
    return Body(*B);
  });
  if (DetailErrors && Result != 0 && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

// ---- Import ----

// Type 11: a certificate buffer into the public-certificate cache.
int32_t TMPro2xCryptoEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!IsCacheBuffer(aData, aDataSize)) return kBadArgument;
  return Guarded(kOpPKCashOnly, [&]() -> int32_t { return UpdateCertCashByBuffer(aData, aDataSize); });
}

// Type 12: a CA certificate buffer into the CA cache.
int32_t TMPro2xCryptoEngine::IncludeCAKeyBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!IsCacheBuffer(aData, aDataSize)) return kBadArgument;
  return WithBinding(kOpCACashOnly, false, true,
                     [&](TMProDLL& B) { return B.LoadCACertificate(aData, aDataSize); });
}

// Type 13: the own certificate from a buffer.
int32_t TMPro2xCryptoEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  if (!IsCacheBuffer(aData, aDataSize)) return kBadArgument;
  return WithBinding(kOpSelfCashOnly, false, true,
                     [&](TMProDLL& B) { return B.LoadSelfCertificate(aData, aDataSize); });
}

// Type 16: worker threads for token operations (only aFlags 1 sets the flag).
int32_t TMPro2xCryptoEngine::ImportNeedThreadFlag(bool aNeedThread) {
  return WithBinding(kOpNeedThread, false, false,
                     [&](TMProDLL& B) { return B.ImportNeedThreadFlag(aNeedThread); });
}

// Type 17: the own key file deleted after the host's consent; aData and
// aDataSize go to the host's key-deletion callback as they came.
int32_t TMPro2xCryptoEngine::DeleteSelfKey(int32_t, void* aData, int32_t aDataSize) {
  return WithBinding(kOpDeleteSelfKey, false, true, [&](TMProDLL& B) {
    return B.DeleteSelfKey(KeyDeadline(), FDelKeyRequestFunc, aData, aDataSize);
  });
}

// Type 21: the password of a key container changed. aData holds aDataSize
// bytes of UTF-16: old password, U+0001, new password, U+0001, container
// path. Every copy of the passwords made here is wiped on every way out.
int32_t TMPro2xCryptoEngine::PSEChangePassword(int32_t aFlags, void* aData, int32_t aDataSize) {
  if (aData == nullptr || aDataSize < 1 || aDataSize % 2 != 0) return kBadArgument;
  return WithBinding(kOpChangePassword, false, true, [&](TMProDLL& B) {
    const TPasswordChangeText Fields(aData, aDataSize / 2);
    TMProKeyGenParams KeyGen;
    BuildKeyGenParams(KeyGen);
    return B.CallPSEChangePassword(aFlags, Fields.Path(), Fields.Old(), Fields.New(), KeyGen);
  });
}

// ---- ExportObject ----

// Type 1: the cached certificate of the UID in aParamData.
int32_t TMPro2xCryptoEngine::ExportOpenKey(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  if (aParamData == nullptr) return kBadArgument;
  return WithBinding(kOpOpenKey, false, true, [&](TMProDLL& B) {
    void* Cert = nullptr;
    int32_t Size = 0;
    const int32_t R = B.GetCertificateByUID(KeyDeadline(), static_cast<const wchar_t*>(aParamData), Cert, Size);
    const std::unique_ptr<void, decltype(&std::free)> Owned(Cert, &std::free);
    if (R != 0) return R;
    return CopyResultToBuffer(kBadArgument, Cert, Size, aDataSize, aData);
  });
}

// Type 8: folders of new keys are not supported separately: always 1.
int32_t TMPro2xCryptoEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return CopyFlagValue(1, aData, aDataSize);
}

// Type 12: 1 when the own certificate is configured or loaded, else 0.
int32_t TMPro2xCryptoEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  if (aData == nullptr || aDataSize < kFlagSize) return CopyFlagValue(0, aData, aDataSize);
  return WithBinding(kOpSelfPresent, false, false, [&](TMProDLL& B) {
    return CopyFlagValue(B.CheckSelfCertificateLoaded() ? 1 : 0, aData, aDataSize);
  });
}

// Type 13: certificates may be handed to the caches: always 1.
int32_t TMPro2xCryptoEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return CopyFlagValue(1, aData, aDataSize);
}

// Type 14: the report of a certificate or request in aParamData.
int32_t TMPro2xCryptoEngine::ExportKeyReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
  return WithBinding(kOpKeyReport, false, true, [&](TMProDLL& B) {
    const int32_t Mode = ReportMode();
    std::wstring Report;
    int32_t R = 0;
    if (IsRequestText(std::string(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize)))) {
      R = B.GetFixedRequestReport(aParamData, aParamDataSize, Report, Mode);
    } else {
      R = B.GetFixedCertificateReport(aParamData, aParamDataSize, Report, Mode);
      if (R != 0) R = B.GetFixedRequestReport(aParamData, aParamDataSize, Report, Mode);
    }
    if (R != 0) return R;
    return CopyWideBytes(Report, aData, aDataSize);
  });
}

// Type 41: the toolkit's whole text of a certificate or request.
int32_t TMPro2xCryptoEngine::ExportKeyTextByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
  return WithBinding(kOpKeyText, false, true, [&](TMProDLL& B) {
    std::wstring Text;
    int32_t R = 0;
    if (IsRequestText(std::string(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize)))) {
      R = B.GetFixedRequestText(aParamData, aParamDataSize, Text);
    } else {
      R = B.GetFixedCertificateText(aParamData, aParamDataSize, Text);
      if (R != 0) R = B.GetFixedRequestText(aParamData, aParamDataSize, Text);
    }
    if (R != 0) return R;
    return CopyWideBytes(Text, aData, aDataSize);
  });
}

// Type 20: the own key is usable; its UID (UTF-16, size in bytes without the
// zero, which follows when there is room).
int32_t TMPro2xCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  SendDebug(kCheckedUIDStart);
  const int32_t Needed = GetMaxUIDLength() * 2;
  int32_t Result = 0;
  if (aData == nullptr || aDataSize < Needed) {
    Result = aData == nullptr ? 0 : kBadArgument;
    aDataSize = Needed;
  } else {
    Result = WithBinding(kOpCheckedUID, false, true, [&](TMProDLL& B) {
      SendDebug(kCheckedUIDBeg);
      std::wstring UID;
      const int32_t R = B.GetCheckedUID(KeyDeadline(), UID);
      SendDebug(kCheckedUIDEnd);
      if (R != 0) return R;
      const int64_t Bytes = static_cast<int64_t>(UID.size()) * 2;
      if (Bytes > aDataSize) {
        aDataSize = static_cast<int32_t>(Bytes + 2 > INT32_MAX ? INT32_MAX : Bytes + 2);
        return kBadArgument;
      }
      std::memcpy(aData, UID.data(), static_cast<size_t>(Bytes));
      if (Bytes + 2 <= aDataSize) static_cast<wchar_t*>(aData)[UID.size()] = L'\0';
      aDataSize = static_cast<int32_t>(Bytes);
      return 0;
    });
  }
  SendDebug(kCheckedUIDFinish);
  return Result;
}

// Type 21: the kinds of key devices for the key location (aFlags 1) or the
// new keys' location (aFlags 2): "0;1" on a token that allows both, else "0".
int32_t TMPro2xCryptoEngine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  std::wstring List = kBothDevices;
  if (aFlags == 1 || aFlags == 2) {
    const std::wstring& Location = Param(aFlags == 1 ? kMpPrivateDir : kMpNewKeysPath);
    bool Both = false;
    for (const wchar_t* Prefix : kTokenDevicePrefixes) Both = Both || StartsWithText(Location, Prefix);
    if (!Both) List = kDiskOnly;
  }
  const int32_t Needed = static_cast<int32_t>(List.size() + 1) * 2;
  if (aData == nullptr) {
    aDataSize = static_cast<int32_t>(std::wcslen(kBothDevices) + 1) * 2;
    return 0;
  }
  const int32_t Capacity = aDataSize;
  aDataSize = Needed;
  if (Capacity < Needed) return kBadArgument;
  std::memcpy(aData, List.c_str(), static_cast<size_t>(Needed));
  return 0;
}

// Type 22: the envelope of aParamData decrypted into aData (aFlags 100).
int32_t TMPro2xCryptoEngine::ExportDecryptedData(void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                                 void* aData, int32_t& aDataSize) {
  if (aFlags != kDecryptFlag || aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
  if (aData == nullptr || aDataSize < aParamDataSize) {
    const int32_t Result = aData == nullptr ? 0 : kBadArgument;
    aDataSize = aParamDataSize;
    return Result;
  }
  std::memmove(aData, aParamData, static_cast<size_t>(aParamDataSize));
  int32_t Size = aParamDataSize;
  std::vector<wchar_t> Sender(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
  const int32_t R = DecodeData(aData, Size, Sender.data());
  if (R == 0) aDataSize = Size;
  return R;
}

// Type 25: the UID of the certificate in the file named by aParamData
// (aParamDataSize UTF-16 characters; sizes in characters, zero counted).
int32_t TMPro2xCryptoEngine::ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                             int32_t& aDataSize) {
  if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
  return Guarded(kOpUIDByFile, [&]() -> int32_t {
    std::wstring UID;
    const int32_t R = GetUIDByCertFile(WideTextOf(aParamData, aParamDataSize), UID);
    if (R != 0) return R;
    if (UID.size() >= static_cast<size_t>(INT32_MAX / 2)) return kBadArgument;
    const int32_t Chars = static_cast<int32_t>(UID.size() + 1);
    const int32_t Capacity = aDataSize;
    aDataSize = Chars;
    if (aData == nullptr) return 0;
    if (Capacity < Chars) return kBadArgument;
    std::memcpy(aData, UID.c_str(), static_cast<size_t>(Chars) * sizeof(wchar_t));
    return 0;
  });
}

// Type 27 (through the base class): may the named engine check signatures of
// the own key's algorithm against the UID's?
int32_t TMPro2xCryptoEngine::CheckSignAlgCompatible(const std::wstring& EngineName, const std::wstring& UID,
                                                    bool& Compatible) {
  Compatible = false;
  return WithBinding(kOpSignAlg, false, false, [&](TMProDLL& B) {
    return B.CheckSignAlgCompatible(KeyDeadline(), EngineName, UID, Compatible);
  });
}

// Type 33 (through the base class): the serial number of the key's token.
int32_t TMPro2xCryptoEngine::GetTokenID(std::string& sID) {
  sID.clear();
  return WithBinding(kOpTokenID, false, false, [&](TMProDLL& B) { return B.GetTokenID(sID); });
}

// Type 36: every token present, one description line each.
int32_t TMPro2xCryptoEngine::ExportTokensInfo(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return WithBinding(kOpTokensInfo, false, false, [&](TMProDLL& B) {
    if (aData == nullptr) return CopyAnsiText(std::string(), kDescriptionQuerySize, aData, aDataSize);
    std::string Info;
    int32_t Code = 0;
    const int32_t R = B.GetTokensInfo(Info, Code, std::string());
    if (R != 0) return R;
    return CopyAnsiText(Info, 0, aData, aDataSize);
  });
}

// Type 37: the key file of the own key.
int32_t TMPro2xCryptoEngine::ExportSecKeyPath(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  return WithBinding(kOpSecKeyPath, false, false, [&](TMProDLL& B) {
    std::string Path;
    const int32_t R = B.GetSecKeyPath(KeyDeadline(), Path);
    if (R != 0) return R;
    return CopyAnsiText(Path, 0, aData, aDataSize);
  });
}

// Type 38: the description of the device that holds the own key.
int32_t TMPro2xCryptoEngine::ExportKeyDeviceInfo(int32_t, void*, int32_t, int32_t, void* aData,
                                                 int32_t& aDataSize) {
  return WithBinding(kOpKeyDeviceInfo, false, false, [&](TMProDLL& B) {
    if (aData == nullptr) return CopyAnsiText(std::string(), kDescriptionQuerySize, aData, aDataSize);
    std::string Info;
    int32_t Code = 0;
    const int32_t R = B.GetKeyDeviceInfo(Info, Code);
    if (R != 0) return R;
    return CopyAnsiText(Info, 0, aData, aDataSize);
  });
}

// Type 39: "name=value" lines of the engine parameters that a certificate's
// subject fills. The needed size counts the zero, the size of a copy does
// not (hosts size their buffers from the needed size).
int32_t TMPro2xCryptoEngine::ExportKeyGenParams(int32_t, void* aParamData, int32_t aParamDataSize, int32_t,
                                                void* aData, int32_t& aDataSize) {
  if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
  return WithBinding(kOpKeyGenParams, true, false, [&](TMProDLL& B) {
    if (aData == nullptr) return CopyAnsiText(std::string(), kDescriptionQuerySize, aData, aDataSize);
    std::string Lines;
    const int32_t R = B.GetCertKeyGenParams(aParamData, aParamDataSize, FParamNames, Lines);
    if (R != 0) return R;
    const int32_t Copied = CopyAnsiText(Lines, 0, aData, aDataSize);
    if (Copied == 0) aDataSize = static_cast<int32_t>(Lines.size());
    return Copied;
  });
}

// ---- Bank-client signing contexts ----

int32_t TMPro2xCryptoEngine::FindIntProContext(TMProDLL*& Binding, TMProKeyGenParams* KeyGenParams,
                                               const std::wstring& SearchDir, const void* Request,
                                               int32_t RequestSize) {
  Binding = nullptr;
  TInterProConfig Config;
  const int32_t Found = Config.Initialize(SearchDir);
  if (Found != 0) return Found;
  if (KeyGenParams != nullptr) BuildKeyGenParams(*KeyGenParams);
  for (int32_t File = 0; File < Config.ConfigCount(); ++File) {
    Config.ReadConfig(File);
    for (int32_t Num = 1; Num <= Config.ContextCount(); ++Num) {
      Config.ReadContext(Num);
      const TInterProContext& Ctx = Config.Context();
      if (Ctx.UsePSE != 1) continue;
      TMProSecKeysParams Params;
      BuildKeysParamsFromContext(Params, Ctx.PSeDir, Ctx.PSeSecretKey, Ctx.Certificate);
      TMProDLL* B = nullptr;
      const int32_t Code = GetCryptoAPI(B, Params, false);
      if (Code != 0) return Code;
      bool EKUMatch = false;
      bool Match = false;
      if (Request != nullptr)
        Match = B->IntProMatchRequest(Request, RequestSize, EKUMatch);
      else if (KeyGenParams != nullptr)
        Match = B->IntProMatchParams(*KeyGenParams, EKUMatch);
      else
        return kNoIntProContext;
      if (!Match) continue;
      SendDebug(L"FindIntProContext - found context " + Ctx.Name);
      Binding = B;
      return EKUMatch ? 0 : kMProEKURestricted;
    }
  }
  return kNoIntProContext;
}

// Type 59: a certificate request signed into an attached CMS message, by the
// configured key (aFlags other than 1) or by the bank client's context whose
// certificate matches the request's subject (aFlags 1).
int32_t TMPro2xCryptoEngine::ExportPKCS10ToCMS(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                               void* aData, int32_t& aDataSize) {
  if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
  const int64_t Needed = static_cast<int64_t>(aParamDataSize) + GetMaxSignAddition();
  if (Needed > INT32_MAX) return kBadArgument;
  if (aData == nullptr || aDataSize < Needed) {
    const int32_t Result = aData == nullptr ? 0 : kBadArgument;
    aDataSize = static_cast<int32_t>(Needed);
    return Result;
  }
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpPKCS10ToCMS, [&]() -> int32_t {
    const int32_t Code = aFlags == 1 ? FindIntProContext(B, nullptr, std::wstring(), aParamData, aParamDataSize)
                                     : GetBinding(B, false);
    if (Code != 0) return Code;
    return B->CertReqToCMS(KeyDeadline(), aParamData, aParamDataSize, aData, aDataSize);
  });
  if (Result != 0 && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

// Type 60: is there a bank-client context for the subject of the parameter
// table (aParamData: the folder to search, UTF-16)? Bit 0 of aFlags also
// proves that its key and certificate can sign. Nothing is written.
int32_t TMPro2xCryptoEngine::ExportIntProExist(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void*,
                                               int32_t&) {
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpIntProExist, [&]() -> int32_t {
    TMProKeyGenParams KeyGen;
    BuildKeyGenParams(KeyGen);
    std::wstring SearchDir;
    if (aParamData != nullptr && aParamDataSize > 1 && aParamDataSize % 2 == 0)
      SearchDir = WideTextOf(aParamData, aParamDataSize / 2);
    int32_t R = FindIntProContext(B, &KeyGen, SearchDir, nullptr, 0);
    if (R == 0 && (aFlags & 1) != 0) {
      R = B->VerifySigner(KeyDeadline());
      if (R != 0) PrintEngineDetailErrors(*B);
    }
    return R;
  });
  return Result;
}
