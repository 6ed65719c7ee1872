// ExportObject data types on the user's and correspondents' certificates,
// transfers and their contents, text reports (of a signature, of revocation
// lists), the signer's UID or key device, and the small capability answers.
// Every copy into a host buffer is bounded by the capacity the host passed.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "PubKeyTransfer.h"
#include "SysUtils.h"
#include "ce_capi2.h"

namespace {

// As in the certificate module, each Guarded call below receives one of these operation names.
const wchar_t kOpOpenKey[] = L"ExportOpenKey";
const wchar_t kOpKeyReportByBuffer[] = L"ExportKeyReportByBuffer";
const wchar_t kOpRequestForNewKey[] = L"ExportRequestForNewKey";
// When the trimmed kParCryptoProvider equals this name, ExportRequestForNewKey generates the key
// remotely and re-signs the request; any other provider goes through GenerateNewKeyInternal.
const wchar_t kTumarProvider[] = L"Tumar CSP";
// MakePKSC7FromPKCS10 stores this text as the cause of the failure when its Base64 request does
// not decode.
const wchar_t kNoDerRequest[] =
    L"TCryptoAPI20Engine.MakePKSC7FromPKCS10: Unable to decode existing BASE64 request buffer to Der!";
const wchar_t kDbgDerRequest[] = L"TCryptoAPI20Engine.MakePKSC7FromPKCS10: BASE64 request buffer of pkcs#10 decoded to DER";
const wchar_t kDbgSignedRequest[] = L"TCryptoAPI20Engine.MakePKSC7FromPKCS10: pkcs#10 singed to pksc#7";
// A request for a new key goes out in at most this many characters.
constexpr int32_t kNewKeyRequestSize = 6200;
// The token error of the last key generation on a token.
constexpr int32_t kTokenErrorLeft = 84;
// These are further operation names for the Guarded calls in this file.
const wchar_t kOpCrlsReport[] = L"ExportCrlsReport";
const wchar_t kOpCrlReportByFile[] = L"ExportCrlReportByFile";
const wchar_t kOpCrlReportByBuffer[] = L"ExportCrlReportByBuffer";
const wchar_t kOpTransferContent[] = L"ExportTransferContent";
const wchar_t kOpCertSNBySign[] = L"ExportCertSNBySign";
const wchar_t kOpRGWithoutDir[] = L"ExportRG_WO_dir_support";
const wchar_t kOpSignerDeviceName[] = L"ExportSignerDeviceName";
const wchar_t kOpSelfOpenKeyPresent[] = L"ExportSelfOpenKeyPresenFlag";
const wchar_t kOpCashOpenKeySupport[] = L"ExportCashOpenKeySupport";
const wchar_t kOpSignReportByBuffer[] = L"ExportSignReportByBuffer";
const wchar_t kOpTransferByBuffer[] = L"ExportTransferByBuffer";
const wchar_t kOpParamCheckRes[] = L"ExportParamCheckRes";
const wchar_t kOpCheckedUID[] = L"ExportCheckedUID";
const wchar_t kOpCheckDeviceList[] = L"ExportCheckDeviceList";

// ExportTransferByBuffer names the file .cer when the buffer reads as a certificate, and .req when
// it reads only as a request.
const wchar_t kCerExtension[] = L".cer";
const wchar_t kRequestExtension[] = L".req";
// The base name of a transferred file whose UID cannot stand as a file name.
const wchar_t kNeutralBase[] = L"cer";
// The key devices a host may offer (both, or the default only).
const wchar_t kBothDevices[] = L"0;1";
// ExportCheckDeviceList offers only this single device when aFlags is nonzero and the provider
// fails IsCheckDeviceProvider.
const wchar_t kDefaultDevice[] = L"0";

// These are local result codes, next to the engine's shared kTooSmall, kBadArgument and kNoUID.
constexpr int32_t kBadInput = 2;
constexpr int32_t kNoCRLFile = 40;
constexpr int32_t kNoSignInfo = 68;
constexpr int32_t kFlagSize = 4;
// CRL report flags: bit value 1 leaves the revoked list out, 2 asks for hex numbers.
constexpr int32_t kCrlNoRevokedList = 1;
constexpr int32_t kCrlHexNumbers = 2;

// Bits other than 1 and 2 are ignored. aFlags 3 leaves out the revoked list and asks for hex
// numbers, while 0 keeps the list and plain numbers.
void CrlReportFlags(int32_t aFlags, bool& AddRevokedList, bool& HexNumbers) {
  AddRevokedList = (aFlags & kCrlNoRevokedList) == 0;
  HexNumbers = (aFlags & kCrlHexNumbers) != 0;
}

// A UTF-16 text and its zero: (length + 1) × 2 needed, length × 2 reported.
int32_t WideOutWithoutZero(const std::wstring& Text, void* aData, int32_t& aDataSize, int32_t TooSmall) {
  // "AB" becomes 6 bytes, all of them needed, with 4 reported to the host.
  const std::string Bytes = WideWithZero(Text);
  return ExportToHost(Bytes.data(), Bytes.size(), static_cast<int64_t>(Bytes.size()),
                      static_cast<int64_t>(Text.size()) * 2, aData, aDataSize, TooSmall);
}

}  // namespace

// ---- Certificates and transfers ----

int32_t TCryptoAPI20Engine::ExportOpenKey(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  // The input is read as a zero-terminated UID. The certificate text goes out with no zero added,
  // and its length is both the size needed and the size reported.
  return Guarded(kOpOpenKey, [&]() -> int32_t {
    std::string Text;
    if (const int32_t r = GetCertificateByUID(static_cast<const wchar_t*>(aParamData), Text)) return r;
    return ExportToHost(Text.data(), Text.size(), static_cast<int64_t>(Text.size()),
                        static_cast<int64_t>(Text.size()), aData, aDataSize, kTooSmall);
  });
}

// A new key pair and its request (flag 2: with the token's identifier in
// front), as text with a zero.
int32_t TCryptoAPI20Engine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  // This check runs before Guarded, so a size query or a short buffer costs no key generation. A
  // null aData receives 6200 with code 0, and a buffer below 6200 receives 6200 with kTooSmall.
  if (aData == nullptr || aDataSize < kNewKeyRequestSize) {
    const bool Query = aData == nullptr;
    aDataSize = kNewKeyRequestSize;
    return Query ? 0 : kTooSmall;
  }
  return Guarded(kOpRequestForNewKey, [&]() -> int32_t {
    std::string Request, TokenID;
    if (CapiTrim(ParamOf(*this, kParCryptoProvider)) == kTumarProvider) {
      // The buffer takes the larger of the transfer maximum and 6200, plus one byte, all zeroed.
      std::vector<char> Raw(static_cast<size_t>(std::max(GetMaxPublicKeyTransferSize(), kNewKeyRequestSize)) + 1, 0);
      if (const int32_t r =
              InternalRemoteGenerateStart(Raw.data(), TokenID, FLastTokenError, L"", false, true, false))
        return r;
      // Forcing the last byte to zero keeps the conversion of Raw to a string inside the buffer,
      // even if generation fills all of it.
      Raw.back() = 0;
      Request = Raw.data();
      // On this path the generated request is replaced by its signed Base64 form before it is
      // joined or copied.
      if (const int32_t r = MakePKSC7FromPKCS10(Request)) return r;
    } else if (const int32_t r = GenerateNewKeyInternal(Request, TokenID)) {
      return r;
    }
    // Flag 2 makes a leftover FLastTokenError stop the export with kTokenErrorLeft. Otherwise,
    // JoinBase64Pair puts TokenID in front of the request.
    if (aFlags & 2) {
      if (FLastTokenError != 0) return kTokenErrorLeft;
      std::string Joined;
      JoinBase64Pair(TokenID, Request.data(), static_cast<int32_t>(Request.size()), Joined);
      Request = std::move(Joined);
    }
    const int64_t Length = static_cast<int64_t>(Request.size());
    // Two limits apply: a request of 6200 characters or more is refused even when the host's
    // buffer is larger. A refusal reports the length plus one, capped at INT32_MAX.
    if (Length >= kNewKeyRequestSize || Length + 1 > aDataSize) {
      aDataSize = static_cast<int32_t>(std::min<int64_t>(Length + 1, INT32_MAX));
      return kTooSmall;
    }
    // The zero is copied but not counted: a 100-character request writes 101 bytes and reports
    // 100.
    std::memcpy(aData, Request.c_str(), Request.size() + 1);
    aDataSize = static_cast<int32_t>(Length);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::MakePKSC7FromPKCS10(std::string& Request) {
  std::string Text;
  // CR and LF are removed so the Base64 decoder gets one unbroken text.
  for (char C : Request)
    if (C != '\r' && C != '\n') Text += C;
  void* Der = nullptr;
  int32_t DerSize = 0;
  MimeDecodeBufferQuiet(Text.data(), static_cast<int32_t>(Text.size()), Der, DerSize);
  // A failed decode records its cause in FFiledCause and returns kExceptionCode. Any buffer the
  // decoder did return is freed first.
  if (Der == nullptr || DerSize <= 0) {
    std::free(Der);
    FFiledCause.SetLastExceptionInfo(kNoDerRequest);
    return kExceptionCode;
  }
  SendDebug(kDbgDerRequest);
  // Work holds GetMaxSignAddition() plus twice the request length, but never less than the DER
  // size. An addition of 5000 and a 1100-character request give 7200 bytes.
  const int64_t Capacity = static_cast<int64_t>(GetMaxSignAddition()) + 2 * static_cast<int64_t>(Request.size());
  std::vector<uint8_t> Work(static_cast<size_t>(std::max<int64_t>(Capacity, DerSize)), 0);
  std::memcpy(Work.data(), Der, static_cast<size_t>(DerSize));
  std::free(Der);
  int32_t Size = DerSize;
  // The signature is added inside Work: Size enters as the DER length, leaves as the signed
  // length, and is bounded by Work.size().
  if (const int32_t r = InternalAddSign(Work.data(), Size, static_cast<int32_t>(Work.size()), nullptr, true, false,
                                        false, 0))
    return r;
  SendDebug(kDbgSignedRequest);
  void* B64 = nullptr;
  int32_t B64Size = 0;
  MimeEncodeBufferQuiet(Work.data(), Size, B64, B64Size);
  // A negative encoder size is treated as 0, which leaves Request empty.
  Request.assign(static_cast<const char*>(B64), static_cast<size_t>(std::max(B64Size, 0)));
  std::free(B64);
  return 0;
}

// The report of a certificate, request or signed message carrying one, as
// UTF-16 characters without a zero. The report's characters go out whatever
// its code (none after a failure), bounded by the host's capacity.
int32_t TCryptoAPI20Engine::ExportKeyReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                    int32_t& aDataSize) {
  if (aData == nullptr) {
    // The size query asks for twice GetMaxReportSize bytes, two per UTF-16 character, and is
    // answered without Guarded.
    aDataSize = GetMaxReportSize() * 2;
    return 0;
  }
  return Guarded(kOpKeyReportByBuffer, [&]() -> int32_t {
    std::vector<wchar_t> Report(static_cast<size_t>(GetMaxReportSize()) + 1, L'\0');
    // The report's code r is kept aside so that the text can still be copied before r is returned.
    const int32_t r = InternalGetReportByBuffer(aParamData, aParamDataSize, Report.data(), true);
    // Forcing the final character to zero keeps wcslen inside Report.
    Report.back() = L'\0';
    const size_t Bytes = wcslen(Report.data()) * sizeof(wchar_t);
    // The comparison is in bytes: a 40-character report needs 80 bytes, so a capacity of 60
    // returns kTooSmall with aDataSize set to 80.
    if (static_cast<int64_t>(Bytes) > aDataSize) {
      aDataSize = static_cast<int32_t>(Bytes);
      return kTooSmall;
    }
    if (Bytes > 0) std::memcpy(aData, Report.data(), Bytes);
    aDataSize = static_cast<int32_t>(Bytes);
    return r;
  });
}

int32_t TCryptoAPI20Engine::ExportTransferContent(int32_t, void* aParamData, void* aData, int32_t& aDataSize) {
  return Guarded(kOpTransferContent, [&]() -> int32_t {
    auto Block = std::make_unique<TCrProPublicKeyBlock>();
    // The block is zeroed before GetPublicKeyBlockByTransfer fills it, so fields it leaves alone
    // read as zero.
    std::memset(Block.get(), 0, sizeof(TCrProPublicKeyBlock));
    if (const int32_t r = GetPublicKeyBlockByTransfer(static_cast<const char*>(aParamData), *Block)) return r;
    // BlockDataLength gives how many bytes of Data are exported raw, with the same count needed
    // and reported.
    const size_t Length = static_cast<size_t>(BlockDataLength(*Block));
    return ExportToHost(Block->Data, Length, static_cast<int64_t>(Length), static_cast<int64_t>(Length), aData,
                        aDataSize, kTooSmall);
  });
}

int32_t TCryptoAPI20Engine::ExportTransferByBuffer(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                   int32_t& aDataSize) {
  return Guarded(kOpTransferByBuffer, [&]() -> int32_t {
    // The query and the capacity check come before any input check, so the host must always offer
    // GetMaxPublicKeyTransferSize bytes.
    const int32_t Needed = GetMaxPublicKeyTransferSize();
    if (aData == nullptr) {
      aDataSize = Needed;
      return 0;
    }
    if (aDataSize < Needed) {
      aDataSize = Needed;
      return kTooSmall;
    }
    if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    std::wstring UID;
    const wchar_t* Extension = kCerExtension;
    // The buffer is read as a certificate first. If that fails it is read as a request, and only
    // the request reader's failure is returned.
    if (CAPI->GetUIDFromCertBuffer(aParamData, aParamDataSize, Location.c_str(), UID) != 0) {
      Extension = kRequestExtension;
      if (const int32_t r = CAPI->GetUIDFromReqBuffer(aParamData, aParamDataSize, Location.c_str(), UID)) return r;
    }
    // The receiver stores the data under this name: it must stay a plain
    // file name whatever the UID holds.
    std::wstring Base = CertFileNameFromUID(UID);
    // An empty name from CertFileNameFromUID falls back to kNeutralBase, giving for example
    // "cer.req".
    if (Base.empty()) Base = kNeutralBase;
    const std::string Data(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize));
    return PreparePublicKeyTransferByBuffer(UID, static_cast<char*>(aData), aDataSize, Base + Extension,
                                            aParamDataSize, Data, false, false);
  });
}

// ---- Signatures: signer, device, signing time ----

int32_t TCryptoAPI20Engine::ExportCertSNBySign(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                               int32_t& aDataSize) {
  return Guarded(kOpCertSNBySign, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    std::wstring UID;
    // The signer's UID is found through the key identifiers and sent as UTF-16 with a zero: "AB"
    // needs 6 bytes and reports 4.
    if (const int32_t r = CAPI->GetSignerUID(aParamData, static_cast<DWORD>(aParamDataSize), Ident, UID)) return r;
    return WideOutWithoutZero(UID, aData, aDataSize, kTooSmall);
  });
}

int32_t TCryptoAPI20Engine::ExportSignerDeviceName(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                                   int32_t& aDataSize) {
  return Guarded(kOpSignerDeviceName, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, false)) return r;
    const std::string Name = CAPI->GetSignDeviceFromSign(aParamData, static_cast<DWORD>(aParamDataSize));
    // An empty device name is kNoSignInfo. Otherwise AnsiWithZero adds a zero, so "ABC" needs 4
    // bytes and reports 3.
    if (Name.empty()) return kNoSignInfo;
    const std::string Bytes = AnsiWithZero(Name);
    return ExportToHost(Bytes.data(), Bytes.size(), static_cast<int64_t>(Bytes.size()),
                        static_cast<int64_t>(Name.size()), aData, aDataSize, kTooSmall);
  });
}

int32_t TCryptoAPI20Engine::ExportSignReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  return Guarded(kOpSignReportByBuffer, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, false)) return r;
    const std::wstring Report = CAPI->GetSignReport(aParamData, static_cast<DWORD>(aParamDataSize));
    // An empty signature report is kNoSignInfo, not an empty export.
    if (Report.empty()) return kNoSignInfo;
    return WideTextToHost(Report, aData, aDataSize, kTooSmall);
  });
}

// ---- Revocation-list reports ----

int32_t TCryptoAPI20Engine::ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return Guarded(kOpCrlsReport, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    // These defaults are always overwritten by CrlReportFlags.
    bool AddRevoked = true, Hex = false;
    CrlReportFlags(aFlags, AddRevoked, Hex);
    std::wstring Report;
    if (const int32_t r = CAPI->GetCRLsReport(Ident, AddRevoked, Hex, Report)) return r;
    // Only a non-empty report goes through WideTextToHost.
    if (!Report.empty()) return WideTextToHost(Report, aData, aDataSize, kTooSmall);
    // An empty report needs nothing; its zero goes where there is room.
    if (aData != nullptr && aDataSize >= static_cast<int32_t>(sizeof(wchar_t))) *static_cast<wchar_t*>(aData) = 0;
    aDataSize = 0;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportCrlReportByFile(int32_t aFlags, void* aParamData, void* aData,
                                                  int32_t& aDataSize) {
  return Guarded(kOpCrlReportByFile, [&]() -> int32_t {
    const wchar_t* FileName = static_cast<const wchar_t*>(aParamData);
    // A null or empty file name returns kNoCRLFile before the provider is opened.
    if (FileName == nullptr || FileName[0] == L'\0') return kNoCRLFile;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    bool AddRevoked = true, Hex = false;
    CrlReportFlags(aFlags, AddRevoked, Hex);
    std::wstring Report;
    if (const int32_t r = CAPI->GetCRLReportByFile(Ident, FileName, AddRevoked, Hex, Report)) return r;
    return WideTextToHost(Report, aData, aDataSize, kTooSmall);
  });
}

int32_t TCryptoAPI20Engine::ExportCrlReportByBuffer(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                                    void* aData, int32_t& aDataSize) {
  return Guarded(kOpCrlReportByBuffer, [&]() -> int32_t {
    // A null input or a size of zero or below returns kBadInput before the provider is opened.
    if (aParamData == nullptr || aParamDataSize <= 0) return kBadInput;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    bool AddRevoked = true, Hex = false;
    CrlReportFlags(aFlags, AddRevoked, Hex);
    std::wstring Report;
    if (const int32_t r = CAPI->GetCRLReportByBuffer(Ident, aParamData, aParamDataSize, AddRevoked, Hex, Report))
      return r;
    return WideTextToHost(Report, aData, aDataSize, kTooSmall);
  });
}

// ---- The user's certificate ----

int32_t TCryptoAPI20Engine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData, int32_t& aDataSize) {
  return Guarded(kOpSelfOpenKeyPresent, [&]() -> int32_t {
    // A null buffer or one under 4 bytes goes to FlagToHost with 0 before the provider is opened.
    if (aData == nullptr || aDataSize < kFlagSize) return FlagToHost(0, aData, aDataSize, kTooSmall);
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    // A 0 is written first and then replaced by the answer of CheckSelfCertificateLoaded.
    FlagToHost(0, aData, aDataSize, kTooSmall);
    return FlagToHost(CAPI->CheckSelfCertificateLoaded(Ident) ? 1 : 0, aData, aDataSize, kTooSmall);
  });
}

// The UID of the user's certificate once the provider opened its key:
// (length + 1) × 2 bytes needed, length × 2 reported after the copy.
int32_t TCryptoAPI20Engine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  return Guarded(kOpCheckedUID, [&]() -> int32_t {
    if (aData == nullptr) {
      // The query asks for GetMaxUIDLength × 2 bytes without checking the UID location.
      aDataSize = GetMaxUIDLength() * 2;
      return 0;
    }
    if (CapiTrim(ParamOf(*this, kParUIDLocation)).empty()) return kNoUIDLocation;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    std::wstring Name;
    if (const int32_t r = CAPI->GetCurrentCertName(Ident, Name, CAPI->LastReq, CAPI->LastLoad, true)) return r;
    // A successful call that yields an empty name still fails, with kNoUID.
    if (Name.empty()) return kNoUID;
    return WideOutWithoutZero(Name, aData, aDataSize, kBadArgument);
  });
}

// ---- Capability answers ----

int32_t TCryptoAPI20Engine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  // Both of these capability answers are a constant 1; they differ only in the too-small code.
  return Guarded(kOpRGWithoutDir, [&]() { return FlagToHost(1, aData, aDataSize, kBadArgument); });
}

int32_t TCryptoAPI20Engine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return Guarded(kOpCashOpenKeySupport, [&]() { return FlagToHost(1, aData, aDataSize, kTooSmall); });
}

int32_t TCryptoAPI20Engine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  return Guarded(kOpParamCheckRes, [&]() -> int32_t {
    if (aData == nullptr || aDataSize < kFlagSize) return FlagToHost(0, aData, aDataSize, kBadArgument);
    // The directory parameter is expanded and upper-cased before its attributes are read.
    const std::wstring Dir = CapiUpper(ExpandRootMacro(ParamOf(*this, kParAbonentsDir)));
    const DWORD Attributes = Dir.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Dir.c_str());
    // The flag is 1 only for a non-empty path that does not exist or is not a directory. An empty
    // parameter gives 0.
    const bool Missing =
        !Dir.empty() && (Attributes == INVALID_FILE_ATTRIBUTES || (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
    return FlagToHost(Missing ? 1 : 0, aData, aDataSize, kBadArgument);
  });
}

int32_t TCryptoAPI20Engine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return Guarded(kOpCheckDeviceList, [&]() -> int32_t {
    if (aData == nullptr) {
      // The query asks for the size of the longer answer: "0;1" plus its zero, which is 8 bytes
      // with 2-byte wchar_t.
      aDataSize = static_cast<int32_t>((std::wcslen(kBothDevices) + 1) * sizeof(wchar_t));
      return 0;
    }
    // Both devices are offered when aFlags is 0 or when the trimmed provider passes
    // IsCheckDeviceProvider.
    const bool Both =
        aFlags == 0 || TCryptoAPI20_DLL::IsCheckDeviceProvider(CapiTrim(ParamOf(*this, kParCryptoProvider)));
    return WideTextToHost(Both ? kBothDevices : kDefaultDevice, aData, aDataSize, kBadArgument);
  });
}
