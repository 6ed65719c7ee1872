// Signing, verifying, co-signing, taking signatures off, encrypting and
// decrypting: each takes the binding object and the identifiers for the
// current parameters and hands the message work to the binding. Every copy
// into a host buffer is bounded by the size that the interface documents.
#include <cstdint>
#include <cwchar>

#include "DbugIntf.h"
#include "ce_capi2.h"

namespace {

// ---- Texts ----
const wchar_t kOpSignData[] = L"SignData";
// Operation names handed to Guarded together with the body of each operation.
const wchar_t kOpVerify[] = L"InternalVerifyData";
const wchar_t kOpEncode[] = L"EncodeData";
const wchar_t kOpDecode[] = L"DecodeData";
const wchar_t kOpAddSign[] = L"InternalAddSign";
const wchar_t kOpRemoveSignature[] = L"RemoveSignature";

// Compared with the upper-cased "include signer certificate" parameter, and written back by
// InternalVerifyData.
const wchar_t kNo[] = L"NO";
const wchar_t kYes[] = L"YES";
// Debug lines are joined by LF CR, in this order.
const wchar_t kLineBreak[] = L"\n\r";
const wchar_t kSignHeader[] = L"Sign: ";
const wchar_t kInitStoreResult[] = L"Init Store result: ";
const wchar_t kEncodeFor[] = L"Encode for: ";
// First the binding's result, then the input size: result 0 on 100 bytes reads "Sign 0BufSize:
// 100".
const wchar_t kSignResult[] = L"Sign %dBufSize: %d";
const wchar_t kSignFinished[] = L"Sign finished!";
const wchar_t kVerifyBufSize[] = L"Verify BufSize: %d";
const wchar_t kVerifyResult[] = L"Verify Result: %d";
const wchar_t kEncodeEnter[] = L"Encode enter in function (CAPI2.0)";
const wchar_t kEncodeForNil[] = L"Encode for NIL!!!";
const wchar_t kEncodeStart[] = L"Init OK, Encode Start: %d";
const wchar_t kEncodeResult[] = L"Encode BufSize: %d Result=%d";

// Kinds of output that the text in a verification's UID buffer asks for.
struct TOutTypeName {
  const wchar_t* Text;
  int32_t OutType;
};
// The whole UID buffer text must match one entry exactly, case included; each match selects the
// output type passed to VerifySign.
const TOutTypeName kVerifyOutTypes[] = {
    {L"ShowCertificate_OnSuccess", 1},
    {L"GetCertificateProperties_OnSuccess", 2},
    {L"GetCertificate_OnSuccess", 3},
};
// The output type of "GetCertificateProperties_OnSuccess", whose answer is bounded by
// GetMaxReportSize rather than GetMaxUIDLength.
constexpr int32_t kReportOutType = 2;


// Text and terminator into a host buffer of Capacity characters: false (and
// an empty text) when they do not fit.
bool CopyToHostBuffer(const std::wstring& Text, wchar_t* Dest, int32_t Capacity) {
  // A null or non-positive buffer is left untouched.
  if (Dest == nullptr || Capacity <= 0) return false;
  // n characters need n + 1 places: with Capacity 10 a 9-character text fits, and a 10-character
  // one empties Dest.
  if (static_cast<int64_t>(Text.size()) >= Capacity) {
    Dest[0] = L'\0';
    return false;
  }
  std::wmemcpy(Dest, Text.c_str(), Text.size() + 1);
  return true;
}

// A zero size passes; only a negative size or null data is refused.
bool IsBadBuffer(const void* Data, int32_t Size) { return Data == nullptr || Size < 0; }

}  // namespace

// One "name=value" per parameter from kParCryptoProvider to kParLastOperationTimeOut, each
// preceded by a line break so the text can follow a header; the three path parameters are shown
// with the root macro expanded.
std::wstring ParamsDebugText(TCryptoAPI20Engine& Engine) {
  std::wstring Text;
  for (int32_t i = kParCryptoProvider; i <= kParLastOperationTimeOut; ++i) {
    const std::wstring Name = CapiParamName(i);
    std::wstring Value = ParamOf(Engine, i);
    if (i == kParUserCertFile || i == kParCADir || i == kParAbonentsDir) Value = Engine.ExpandRootMacro(Value);
    Text += kLineBreak + Name + L"=" + Value;
  }
  return Text;
}

// 0 for a null pointer or for text that matches no entry.
int32_t GetVerifyOutType(const wchar_t* aUID) {
  if (aUID == nullptr) return 0;
  for (const TOutTypeName& T : kVerifyOutTypes)
    if (std::wcscmp(aUID, T.Text) == 0) return T.OutType;
  return 0;
}

// The common start of an operation: "User UID Location" must be set (20),
// the binding object for the current parameters (its code), the identifiers.
int32_t TCryptoAPI20Engine::BeginOperation(TCryptoAPI20_DLL*& CAPI, TPubKeyIdentifiers& Ident, bool aVerifyCert,
                                           int32_t aFlags) {
  // Reset first, so an early return never leaves the caller a pointer from an earlier call.
  CAPI = nullptr;
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  InitPubKeyIdentifiers(*this, Ident, aVerifyCert, aFlags);
  return 0;
}

// ---- Signing ----

int32_t TCryptoAPI20Engine::SignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                     wchar_t* UID) {
  return InternalSignData(mData, mSize, mSignData, mSignSize, UID, false, false);
}

int32_t TCryptoAPI20Engine::InternalSignData(void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                             const wchar_t* aUID, bool bInstallCert, bool bIsPkcs7Template) {
  // The caller's mSignSize is not read: it is overwritten below, so mSignData must hold
  // GetMaxSignatureLength bytes.
  if (IsBadBuffer(mData, mSize) || mSignData == nullptr) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  TPubKeyIdentifiers Ident;
  if (const int32_t r = BeginOperation(CAPI, Ident, true, 0)) return r;
  // Every value except "NO" in any case, the empty one included, puts the signer's certificate
  // into the signature.
  const bool IncCertInSign = CapiUpper(ParamOf(*this, kParIncludeSignerCert)) != kNo;
  // Built only when a sink is set, because ParamsDebugText reads every parameter; the store result
  // is always reported as "0".
  if (IsDebugCallBackSet()) {
    SendDebug(kSignHeader + std::wstring(kLineBreak) + kInitStoreResult + L"0" + kLineBreak +
              kEncodeFor + (aUID ? aUID : L"") + ParamsDebugText(*this));
  }
  const int32_t Result = Guarded(kOpSignData, [&]() -> int32_t {
    // Handed to SignBuffer as the room available in mSignData.
    mSignSize = GetMaxSignatureLength();
    const std::string TokenID = WideToAnsi(CapiTrim(ParamOf(*this, kParTokenID)));
    const int32_t r = CAPI->SignBuffer(mData, static_cast<DWORD>(mSize), bIsPkcs7Template, mSignData, mSignSize,
                                       Ident, GetHashAlgOID(*this), CAPI->LastReq, CAPI->LastLoad, TokenID,
                                       IncCertInSign, bInstallCert);
    // Logs the input size, not the signature's.
    SendDebugFmt(kSignResult, static_cast<int>(r), static_cast<int>(mSize));
    return r;
  });
  // Sent after Guarded returns, whatever the result.
  SendDebug(kSignFinished);
  return Result;
}

// ---- Verifying ----

int32_t TCryptoAPI20Engine::VerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                       wchar_t* UID) {
  // Plain verification always checks the certificate, with no flags.
  return InternalVerifyData(mData, mSize, mSignData, mSignSize, UID, true, 0);
}

// The signer text goes into aUID whatever the result, bounded by the buffer
// that the host sizes from GetMaxUIDLength (GetMaxReportSize for a report):
// a text that does not fit leaves aUID empty and turns success into 5.
int32_t TCryptoAPI20Engine::InternalVerifyData(void* mData, int32_t mSize, void* mSignData, int32_t mSignSize,
                                               wchar_t* aUID, bool aVerifyCert, int32_t aFlags) {
  // aUID is required because its text picks the output type and then receives the signer text; the
  // data must be non-empty, while a zero signature size is accepted.
  if (aUID == nullptr || mData == nullptr || mSignData == nullptr || mSize <= 0 || mSignSize < 0)
    return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  TPubKeyIdentifiers Ident;
  if (const int32_t r = BeginOperation(CAPI, Ident, aVerifyCert, aFlags)) return r;
  return Guarded(kOpVerify, [&]() -> int32_t {
    // Read before the copy below overwrites aUID.
    const int32_t OutType = GetVerifyOutType(aUID);
    SendDebugFmt(kVerifyBufSize, static_cast<int>(mSize));
    std::wstring SignerName;
    bool SignWOCert = false;
    int32_t r = CAPI->VerifySign(mData, static_cast<DWORD>(mSize), mSignData, static_cast<DWORD>(mSignSize), Ident,
                                 OutType, SignerName, SignWOCert);
    // "NO" only when VerifySign returns 0 with SignWOCert set; every failure stores "YES".
    SetIncludeSignerCert(r == 0 && SignWOCert ? kNo : kYes);
    SendDebugFmt(kVerifyResult, static_cast<int>(r));
    const int32_t Capacity = OutType == kReportOutType ? GetMaxReportSize() : GetMaxUIDLength();
    // Only a successful result is replaced: a 300-character signer name against a capacity of 256
    // gives an empty aUID and kTooSmall, while an earlier error code stays as it was.
    if (!CopyToHostBuffer(SignerName, aUID, Capacity) && r == 0) r = kTooSmall;
    return r;
  });
}

// ---- Encrypting and decrypting ----

int32_t TCryptoAPI20Engine::EncodeData(void* mData, int32_t& mSize, wchar_t* UID) {
  // Sent before the arguments are checked, so it shows up on every call.
  SendDebug(kEncodeEnter);
  if (IsBadBuffer(mData, mSize)) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  TPubKeyIdentifiers Ident;
  if (const int32_t r = BeginOperation(CAPI, Ident, true, 0)) return r;
  // The algorithm parameter is checked before any recipient is chosen.
  if (ParamOf(*this, kParEncryptAlgorithm).empty()) return kNoEncryptAlgorithm;
  if (UID == nullptr) SendDebug(kEncodeForNil);
  std::wstring Recipients;
  // A null or empty UID falls back to the "encrypt for UID" parameter; when that is empty as well,
  // the call fails with kNoRecipient.
  if (UID == nullptr || UID[0] == L'\0') {
    Recipients = ParamOf(*this, kParEncryptForUID);
    if (Recipients.empty()) return kNoRecipient;
  } else {
    Recipients = UID;
  }
  if (IsDebugCallBackSet()) SendDebug(kEncodeFor + Recipients + ParamsDebugText(*this));
  return Guarded(kOpEncode, [&]() -> int32_t {
    SendDebugFmt(kEncodeStart, static_cast<int>(mSize));
    // The host's buffer holds the data and GetMaxEncodeAddition bytes more.
    DWORD Size = static_cast<DWORD>(mSize);
    // For example, mSize 1000 with an addition of 512 gives a capacity of 1512.
    const DWORD Capacity = Size + static_cast<DWORD>(GetMaxEncodeAddition());
    const int32_t r = CAPI->EncryptBuffer(mData, Size, Capacity, GetEncryptAlgOID(*this), Recipients, Ident,
                                          CAPI->LastReq, CAPI->LastLoad, false);
    // mSize takes the length that EncryptBuffer left in Size.
    mSize = static_cast<int32_t>(Size);
    SendDebugFmt(kEncodeResult, static_cast<int>(mSize), static_cast<int>(r));
    return r;
  });
}

// The UID argument is not used; mSize takes the length that DecryptBuffer left in Size.
int32_t TCryptoAPI20Engine::DecodeData(void* mData, int32_t& mSize, wchar_t*) {
  if (IsBadBuffer(mData, mSize)) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  TPubKeyIdentifiers Ident;
  if (const int32_t r = BeginOperation(CAPI, Ident, true, 0)) return r;
  return Guarded(kOpDecode, [&]() -> int32_t {
    DWORD Size = static_cast<DWORD>(mSize);
    const int32_t r =
        CAPI->DecryptBuffer(mData, Size, Ident, CAPI->LastReq, CAPI->LastLoad, GetEncryptAlgOID(*this));
    mSize = static_cast<int32_t>(Size);
    return r;
  });
}

// ---- Co-signing and taking signatures off ----

int32_t TCryptoAPI20Engine::AddSign(void* mData, int32_t& mSize, wchar_t* UID) {
  // Computed in 64 bits so the sum cannot wrap: mSize 2147483000 plus 1000 exceeds INT32_MAX and
  // is refused.
  const int64_t Capacity = static_cast<int64_t>(mSize) + GetMaxSignAddition();
  if (IsBadBuffer(mData, mSize) || Capacity > INT32_MAX) return kBadArgument;
  // Co-signing from the interface always includes the signer's certificate, installs nothing and
  // shows no information.
  return InternalAddSign(mData, mSize, static_cast<int32_t>(Capacity), UID, true, false, false, 0);
}

int32_t TCryptoAPI20Engine::InternalAddSign(void* mData, int32_t& mSize, int32_t aBufSizeTotal, const wchar_t*,
                                            bool IncCertInSign, bool bInstallCert, bool bShowInfo,
                                            int32_t aInfoType) {
  // The total buffer must at least hold the current data; the UID argument is not used.
  if (IsBadBuffer(mData, mSize) || aBufSizeTotal < mSize) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  TPubKeyIdentifiers Ident;
  if (const int32_t r = BeginOperation(CAPI, Ident, true, 0)) return r;
  return Guarded(kOpAddSign, [&]() -> int32_t {
    DWORD Size = static_cast<DWORD>(mSize);
    const int32_t r = CAPI->AddSign(mData, Size, static_cast<DWORD>(aBufSizeTotal), Ident, GetHashAlgOID(*this),
                                    CAPI->LastReq, CAPI->LastLoad, IncCertInSign, bInstallCert, bShowInfo,
                                    aInfoType);
    mSize = static_cast<int32_t>(Size);
    return r;
  });
}

// The signer's UID goes into aUID (sized from GetMaxUIDLength) on success
// only; one that does not fit gives 5 and an empty text.
int32_t TCryptoAPI20Engine::RemoveSignature(void* mData, int32_t& mSize, wchar_t* UID) {
  if (IsBadBuffer(mData, mSize)) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  TPubKeyIdentifiers Ident;
  if (const int32_t r = BeginOperation(CAPI, Ident, true, 0)) return r;
  return Guarded(kOpRemoveSignature, [&]() -> int32_t {
    DWORD Size = static_cast<DWORD>(mSize);
    std::wstring SignerName;
    // Works in mData; Size returns the length of the data without the signature.
    int32_t r = CAPI->RemoveSign(mData, Size, Ident, SignerName);
    mSize = static_cast<int32_t>(Size);
    // A null UID is accepted and simply drops the signer's name.
    if (r == 0 && UID != nullptr && !CopyToHostBuffer(SignerName, UID, GetMaxUIDLength())) r = kTooSmall;
    return r;
  });
}
