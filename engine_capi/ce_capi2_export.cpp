// ExportObject data types that sign and verify through the generic
// interface: a raw signature value, CMS signed messages with or without their
// content, the content of a message, the check of a detached or raw signature
// handed over as base64 parts, and signing in two phases (one engine object
// prepares the message for a signer whose certificate it holds, the signer's
// own engine object completes it). Also the host-buffer helpers that every
// ExportObject type of the engine uses: nothing is written into a host
// buffer beyond the capacity the host passed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "SysUtils.h"
#include "ce_capi2.h"

namespace {

const wchar_t kOpPureSignData[] = L"PureSignData";
const wchar_t kOpPKCS7Content[] = L"ExportPKCS7Content";
const wchar_t kOpSignData[] = L"ExportSignData";
const wchar_t kOpVerifySign[] = L"ExportVerifySign";
const wchar_t kOpVerifyPureSign[] = L"ExportVerifyPureSign";
const wchar_t kOpInternalVerifyPureSign[] = L"InternalVerifyPureSign";
const wchar_t kOpPkcs7Start[] = L"ExportPkcs7Start";
const wchar_t kOpPkcs7Finish[] = L"ExportPkcs7Finish";

const wchar_t kVerifyPureSignResult[] = L"InternalVerifyPureSign Result: ";
const wchar_t kNo[] = L"NO";

// The size query answer of the raw signature value.
constexpr int32_t kPureSignQuerySize = 512;
// Bit values of ExportSignData's flags.
constexpr int32_t kSignAttached = 1;
constexpr int32_t kSignInstallCert = 2;
// The flag value that keeps the provider's byte order of a raw signature.
constexpr int32_t kProviderByteOrder = 1;
// Separator of the base64 parts of a verification buffer (no base64 letter).
constexpr char kPartSeparator = '\x01';
constexpr int32_t kBadInput = 2;

// One base64 part decoded; empty when it does not decode.
struct TDecoded {
  std::unique_ptr<void, decltype(&std::free)> Buf{nullptr, &std::free};
  int32_t Size = 0;
};

bool DecodePart(const char* Text, size_t Len, TDecoded& Out) {
  void* P = nullptr;
  int32_t Size = 0;
  MimeDecodeBufferQuiet(Text, static_cast<int32_t>(Len), P, Size);
  Out.Buf.reset(P);
  Out.Size = Size;
  return P != nullptr && Size > 0;
}

// Splits Buf at the first Count - 1 separators into Count parts, each at
// least one byte long, and decodes each; false on any failure.
bool SplitVerifyBuffer(const void* Buf, int32_t Size, size_t Count, std::vector<TDecoded>& Parts) {
  if (Buf == nullptr || Size < 1) return false;
  const char* P = static_cast<const char*>(Buf);
  const char* End = P + Size;
  Parts.clear();
  Parts.resize(Count);
  for (size_t i = 0; i < Count; ++i) {
    const char* Stop = End;
    if (i + 1 < Count) {
      Stop = static_cast<const char*>(std::memchr(P, kPartSeparator, static_cast<size_t>(End - P)));
      if (Stop == nullptr) return false;
    }
    if (Stop == P || !DecodePart(P, static_cast<size_t>(Stop - P), Parts[i])) return false;
    P = Stop + 1;
  }
  return true;
}

// The signer UID after a verification: (length + 1) × 2 bytes needed,
// length × 2 reported after the copy, 23 when the capacity is short.
int32_t CopyVerifiedUID(const wchar_t* UID, void* aData, int32_t& aDataSize) {
  const std::wstring Text = UID;
  const std::string Bytes = WideWithZero(Text);
  return ExportToHost(Bytes.data(), Bytes.size(), static_cast<int64_t>(Bytes.size()),
                      static_cast<int64_t>(Text.size()) * 2, aData, aDataSize, TCryptoAPI20Engine::kBadArgument);
}

}  // namespace

// ---- Raw signature value ----

int32_t TCryptoAPI20Engine::PureSignData(void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                         int32_t& aDataSize) {
  return Guarded(kOpPureSignData, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize <= 0) return kBadArgument;
    if (aData == nullptr) {
      aDataSize = kPureSignQuerySize;
      return 0;
    }
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    const std::string TokenID = WideToAnsi(CapiTrim(ParamOf(*this, kParTokenID)));
    return CAPI->PureSignBuffer(aParamData, static_cast<DWORD>(aParamDataSize), aData, aDataSize, Ident,
                                AnsiToWide(GetHashAlgOID(*this)), aFlags != kProviderByteOrder, CAPI->LastReq,
                                CAPI->LastLoad, TokenID, false);
  });
}

// ---- Content of a signed message ----

int32_t TCryptoAPI20Engine::ExportPKCS7Content(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                               int32_t& aDataSize) {
  return Guarded(kOpPKCS7Content, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = aParamDataSize;
      return 0;
    }
    if (aDataSize < aParamDataSize) {
      aDataSize = aParamDataSize;
      return kBadArgument;
    }
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    if (aData != aParamData) std::memmove(aData, aParamData, static_cast<size_t>(aParamDataSize));
    DWORD Size = static_cast<DWORD>(aParamDataSize);
    const int32_t r = CAPI->RemoveSignFromCMSDer(aData, Size);
    aDataSize = static_cast<int32_t>(Size);
    return r;
  });
}

// ---- CMS signed message, attached or detached ----

int32_t TCryptoAPI20Engine::ExportSignData(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                           int32_t& aDataSize) {
  return Guarded(kOpSignData, [&]() -> int32_t {
    const bool Attached = (aFlags & kSignAttached) != 0;
    const bool InstallCert = (aFlags & kSignInstallCert) != 0;
    int64_t Needed = GetMaxSignAddition();
    if (Attached && aParamDataSize > 0) Needed += aParamDataSize;
    if (Needed > INT32_MAX) return kBadInput;
    if (aData == nullptr) {
      aDataSize = static_cast<int32_t>(Needed);
      return 0;
    }
    if (Needed > aDataSize) {
      aDataSize = static_cast<int32_t>(Needed);
      return kBadArgument;
    }
    if (aParamData == nullptr || aParamDataSize < 1) return kBadInput;
    if (Attached) {
      const bool IncCert = CapiUpper(ParamOf(*this, kParIncludeSignerCert)) != kNo;
      const int32_t Capacity = aDataSize;
      if (aData != aParamData) std::memmove(aData, aParamData, static_cast<size_t>(aParamDataSize));
      aDataSize = aParamDataSize;
      return InternalAddSign(aData, aDataSize, Capacity, nullptr, IncCert, InstallCert, false, 0);
    }
    // The detached signature is at most GetMaxSignatureLength bytes, below
    // the capacity checked above.
    return InternalSignData(aParamData, aParamDataSize, aData, aDataSize, nullptr, InstallCert, false);
  });
}

// ---- Verification of base64 parts ----

int32_t TCryptoAPI20Engine::ExportVerifySign(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  return Guarded(kOpVerifySign, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = (GetMaxUIDLength() + 1) * 2;
      return 0;
    }
    std::vector<TDecoded> Parts;
    if (!SplitVerifyBuffer(aParamData, aParamDataSize, 2, Parts)) return kBadInput;
    // Room for any text the verification may write (it bounds itself by
    // GetMaxUIDLength, or GetMaxReportSize for a report).
    std::vector<wchar_t> UID(static_cast<size_t>(GetMaxReportSize()) + 1, L'\0');
    const int32_t r = InternalVerifyData(Parts[0].Buf.get(), Parts[0].Size, Parts[1].Buf.get(), Parts[1].Size,
                                         UID.data(), false, aFlags);
    if (r != 0) return r;
    return CopyVerifiedUID(UID.data(), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportVerifyPureSign(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  return Guarded(kOpVerifyPureSign, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = (GetMaxUIDLength() + 1) * 2;
      return 0;
    }
    std::vector<TDecoded> Parts;
    if (!SplitVerifyBuffer(aParamData, aParamDataSize, 3, Parts)) return kBadInput;
    std::vector<wchar_t> UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    const int32_t r = InternalVerifyPureSign(Parts[0].Buf.get(), Parts[0].Size, Parts[1].Buf.get(), Parts[1].Size,
                                             Parts[2].Buf.get(), Parts[2].Size, UID.data(), aFlags);
    if (r != 0) return r;
    return CopyVerifiedUID(UID.data(), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::InternalVerifyPureSign(const void* Cert, int32_t CertSize, const void* Data,
                                                   int32_t DataSize, const void* Sign, int32_t SignSize,
                                                   wchar_t* aUID, int32_t aFlags) {
  if (Cert == nullptr || Data == nullptr || Sign == nullptr || aUID == nullptr || CertSize < 1 || DataSize < 1 ||
      SignSize < 1)
    return kBadArgument;
  if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, false, aFlags);
  return Guarded(kOpInternalVerifyPureSign, [&]() -> int32_t {
    // The binding reads the signature in reversed order in place: a copy.
    std::vector<uint8_t> Signature(static_cast<const uint8_t*>(Sign), static_cast<const uint8_t*>(Sign) + SignSize);
    std::wstring Signer;
    int32_t r = CAPI->VerifyPureSign(Cert, CertSize, Data, DataSize, Signature.data(), SignSize, Ident,
                                     AnsiToWide(GetHashAlgOID(*this)), true, Signer);
    SendDebug(kVerifyPureSignResult + std::to_wstring(r));
    if (static_cast<int64_t>(Signer.size()) > GetMaxUIDLength()) {
      aUID[0] = L'\0';
      return r == 0 ? kTooSmall : r;
    }
    std::wmemcpy(aUID, Signer.c_str(), Signer.size() + 1);
    return r;
  });
}

// ---- Signing in two phases ----

int32_t TCryptoAPI20Engine::ExportPkcs7Start(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  return Guarded(kOpPkcs7Start, [&]() -> int32_t {
    const std::wstring Signer = ParamOf(*this, kParEncryptForUID);
    if (Signer.empty()) return kNoRecipient;
    if (aData == nullptr) {
      aDataSize = GetMaxSignatureLength();
      return 0;
    }
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, true)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    return CAPI->Pkcs7Start(aParamData, static_cast<DWORD>(aParamDataSize), aData, aDataSize, Ident, Signer,
                            GetHashAlgOID(*this));
  });
}

// The completed message is made in a buffer of GetMaxSignatureLength bytes
// and copied when it fits the host's capacity (5 with the needed size else).
int32_t TCryptoAPI20Engine::ExportPkcs7Finish(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                              int32_t& aDataSize) {
  return Guarded(kOpPkcs7Finish, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = GetMaxSignatureLength();
      return 0;
    }
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    std::vector<uint8_t> Signed(static_cast<size_t>(GetMaxSignatureLength()));
    int32_t Size = static_cast<int32_t>(Signed.size());
    const int32_t r = InternalSignData(aParamData, aParamDataSize, Signed.data(), Size, nullptr, false, true);
    if (r != 0) return r;
    if (Size < 0 || static_cast<size_t>(Size) > Signed.size()) return kTooSmall;
    return ExportToHost(Signed.data(), static_cast<size_t>(Size), Size, Size, aData, aDataSize, kTooSmall);
  });
}
