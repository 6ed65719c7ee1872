// Reports and the other public operations of TCryptoAPI20Engine: the signed-
// data file, text reports of certificates and requests (by UID, file and
// transfer, and the report of a newly generated key), folder set-up,
// verification without validity checks, the certificate/request match of two
// transfers, the packed request of a transfer, hashing, the UID named by a web
// server's certificate identification, container certificates for SSL, OID
// registration and the bare signature value.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "ce_capi2.h"

namespace {

// Operation names handed to Guarded by the public operations below, one per operation.
const wchar_t kOpSaveSigned[] = L"SaveSignedDataToFile";
const wchar_t kOpGetReport[] = L"GetReport";
const wchar_t kOpReportByFile[] = L"GetReportByFile";
const wchar_t kOpReportByTransfer[] = L"GetReportByTransfer";
const wchar_t kOpReportByBuffer[] = L"InternalGetReportByBuffer";
const wchar_t kOpMaxAddition[] = L"GetMaxAdditionEx";
const wchar_t kOpCreateDirs[] = L"CreateDirStructure";
const wchar_t kOpMatch[] = L"CertAndRequestTransferMatch";
const wchar_t kOpToSignedRequest[] = L"ConvertTransferToSignedRequest";
const wchar_t kOpHashData[] = L"HashData";
const wchar_t kOpUIDByCertIdent[] = L"GetUIDByCertIdent";
const wchar_t kOpRegisterOID[] = L"RegisterOIDInfo";
const wchar_t kOpPureSign[] = L"GetPureSign";

// Prefixes of the debug lines; each is followed by a numeric result code, converted with
// std::to_wstring and sent through SendDebug.
const wchar_t kDbgReportByTransfer[] = L"GetReportByTransfer - GetPublicKeyBlockByTransfer Result=";
const wchar_t kDbgReportByTransferBuf[] = L"GetReportByTransfer - InternalGetReportByBuffer Result=";
const wchar_t kDbgCertReport[] = L"InternalGetReportByBuffer - GetPublicKeyReportByCertBuffer Result=";
const wchar_t kDbgCertHeader[] = L"InternalGetReportByBuffer - GetPublicKeyReportHeaderByCertBuffer Result=";
const wchar_t kDbgReqReport[] = L"InternalGetReportByBuffer - GetPublicKeyReportByRequestBuffer Result=";
const wchar_t kDbgReqHeader[] = L"InternalGetReportByBuffer - GetPublicKeyReportHeaderByRequestBuffer Result=";
// Prefixes of the debug trace of CertAndRequestTransferMatch, which logs the transfer lengths,
// both full reports and both extracted key texts.
const wchar_t kDbgMatchStart[] = L"Cert MATCH - START!";
const wchar_t kDbgMatchCertSize[] = L"Cert MATCH - Cert Transfer Size:";
const wchar_t kDbgMatchReqSize[] = L"Cert MATCH - Request Transfer Size:";
const wchar_t kDbgMatchCertReport[] = L"Cert MATCH - Full CertReport:";
const wchar_t kDbgMatchReqReport[] = L"Cert MATCH - Full ReqReport :";
const wchar_t kDbgMatchCert[] = L"Cert MATCH - Certificate:";
const wchar_t kDbgMatchReq[] = L"Cert MATCH - Request    :";
const wchar_t kDbgMatchTrue[] = L"Cert MATCH RESULT = TRUE!!!!";
const wchar_t kDbgMatchFalse[] = L"Cert MATCH RESULT = FALSE!!!!";

// The report of a newly generated key is named prefix + UID + extension, e.g. UID "ABC" gives
// "RGABC.txt", before CertFileNameFromUID reduces it to a file name.
const wchar_t kNewKeyReportPrefix[] = L"RG";
const wchar_t kNewKeyReportExt[] = L".txt";
const wchar_t kTemplateReport[] = L"report.txt";
// Folder settings equal to these keywords, after upper-casing, are not created by
// CreateDirStructure.
const wchar_t kRootFolder[] = L"ROOT";
const wchar_t kMyFolder[] = L"MY";
const wchar_t kCAMask[] = L"ca*.cer";
// Marks that delimit the public-key section of a report; CertAndRequestTransferMatch compares only
// the text between them.
const wchar_t kPKeyMark[] = L"\r\nPKey=\r\n";
const wchar_t kPKeyEnd[] = L"\r\n\r\n";
// A web server identification must begin with exactly this header, and must contain all three
// named lines.
const wchar_t kCertIdentHead[] = L"SSL CERTIFICATE IDENTIFICATOR:\r\n";
const wchar_t kIdentSubject[] = L"CERT_SUBJECT:";
const wchar_t kIdentIssuer[] = L"CERT_ISSUER:";
const wchar_t kIdentSerial[] = L"CERT_SERIALNUMBER:";
// A UID location of "SN" makes the serial number the UID; an empty location setting falls back to
// "CN".
const wchar_t kSerialLocation[] = L"SN";
const wchar_t kDefaultLocation[] = L"CN";

// Result codes of this unit's own steps.
constexpr int32_t kBadCertIdent = 2;
constexpr int32_t kNoNewKeyReport = 17;
constexpr int32_t kNewKeyReportUnreadable = 18;
constexpr int32_t kNoReportForUID = 34;
constexpr int32_t kNoPackedRequest = 43;
// Characters per recipient and the base of a multi-recipient envelope.
constexpr int32_t kAdditionPerUID = 1024;
constexpr int32_t kAdditionBase = 4096;

// True only for an existing path that is not a directory; a failed attribute query counts as
// missing.
bool FileExists(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The value of a "Name" line of the identification: up to the next CR LF or
// the end; false when the line is missing.
bool IdentValue(const std::wstring& Text, const wchar_t* Name, std::wstring& Value) {
  // The first occurrence of Name anywhere in Text is used, not only one at a line start. For
  // "CERT_SERIALNUMBER:01-AB\r\n" the value is "01-AB". An empty value still returns true, and the
  // caller rejects it.
  const size_t At = Text.find(Name);
  if (At == std::wstring::npos) return false;
  const size_t From = At + std::wcslen(Name);
  const size_t To = Text.find(L"\r\n", From);
  Value = Text.substr(From, To == std::wstring::npos ? std::wstring::npos : To - From);
  return true;
}

// The public-key text of a report: after the first CR LF "PKey=" CR LF, up to
// the next empty line; false when either mark is missing.
bool ReportPublicKey(const std::wstring& Report, std::wstring& Key) {
  // For "...\r\nPKey=\r\nAB12\r\n\r\n..." the key is "AB12"; a key without a following empty line
  // is rejected.
  const size_t At = Report.find(kPKeyMark);
  if (At == std::wstring::npos) return false;
  const size_t From = At + std::wcslen(kPKeyMark);
  const size_t To = Report.find(kPKeyEnd, From);
  if (To == std::wstring::npos) return false;
  Key = Report.substr(From, To - From);
  return true;
}

}  // namespace

// ---- Reports ----

void TCryptoAPI20Engine::CopyReport(const std::wstring& Text, wchar_t* Report) {
  // Keeps at most GetMaxReportSize() - 1 characters plus the terminator, so Report must hold
  // GetMaxReportSize() wide characters; longer text is cut silently.
  const size_t Max = static_cast<size_t>(GetMaxReportSize() - 1);
  const size_t Count = Text.size() < Max ? Text.size() : Max;
  std::wmemcpy(Report, Text.data(), Count);
  Report[Count] = L'\0';
}

int32_t TCryptoAPI20Engine::SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr, int32_t SignSize,
                                                 const wchar_t* FileName) {
  // Invalid arguments return 0 without writing a file.
  if (FileName == nullptr || FileName[0] == L'\0' || DataPtr == nullptr || DataSize <= 0 || SignSize < 0) return 0;
  return Guarded(kOpSaveSigned, [&]() -> int32_t {
    const bool WithSign = SignSize > 0 && SignPtr != nullptr;
    // File layout: the data length as 4 bytes, low byte first, then the data, then the signature
    // when one is given. DataSize 300 (0x12C) is written as 2C 01 00 00.
    const size_t Total = 4 + static_cast<size_t>(DataSize) + (WithSign ? static_cast<size_t>(SignSize) : 0);
    std::vector<uint8_t> Buf(Total);
    const uint32_t Len = static_cast<uint32_t>(DataSize);
    for (int i = 0; i < 4; ++i) Buf[static_cast<size_t>(i)] = static_cast<uint8_t>(Len >> (8 * i));
    std::memcpy(Buf.data() + 4, DataPtr, static_cast<size_t>(DataSize));
    if (WithSign) std::memcpy(Buf.data() + 4 + DataSize, SignPtr, static_cast<size_t>(SignSize));
    // WriteBufferToFile takes an int32_t size, so a total beyond its range is refused rather than
    // truncated.
    if (Total > 0x7FFFFFFF) return kFileOperation;
    return WriteBufferToFile(ExpandRootMacro(FileName), Buf.data(), static_cast<int32_t>(Total)) ? 0 : kFileOperation;
  });
}

std::wstring TCryptoAPI20Engine::NewKeyReportPath(const std::wstring& UID) {
  // The UID names a file of the folder, never a path.
  std::wstring Name = CertFileNameFromUID(kNewKeyReportPrefix + UID + kNewKeyReportExt);
  if (Name.empty()) Name = std::wstring(kNewKeyReportPrefix) + kNewKeyReportExt;
  return ExpandRootMacroWithSlash(ParamOf(*this, kParAbonentsDir)) + Name;
}

// Prefers the per-user report in the abonents folder, which needs the user certificate setting,
// the folder and the file. Otherwise it uses report.txt of the key template path. A failing
// GetCurrentUID returns at once, with no template fallback. With neither source, FileName may
// still hold the missing per-user path.
int32_t TCryptoAPI20Engine::GetNewKeyReportFileName(std::wstring& FileName) {
  if (!ParamOf(*this, kParUserCertFile).empty()) {
    // One extra slot for the terminator; c_str() below stops at the first null, so unused slots do
    // not reach the path.
    std::wstring UID(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    if (const int32_t r = GetCurrentUID(UID.data())) return r;
    const std::wstring Folder = ExpandRootMacroWithSlash(ParamOf(*this, kParAbonentsDir));
    FileName = NewKeyReportPath(UID.c_str());
    if (DirectoryExists(Folder) && FileExists(FileName)) return 0;
  }
  if (!KeyTemplatePath().empty()) {
    FileName = KeyTemplatePath() + kTemplateReport;
    return 0;
  }
  return kNoNewKeyReport;
}

// A non-empty UID asks the library for that certificate's report. An empty or null UID returns the
// file of the newly generated key instead.
int32_t TCryptoAPI20Engine::GetReport(wchar_t* UID, wchar_t* Report) {
  if (Report == nullptr) return kBadArgument;
  if (UID != nullptr && UID[0] != L'\0') {
    // Cleared first, so the caller sees an empty report on any failure of the UID branch.
    Report[0] = L'\0';
    if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    TCryptoAPI20_DLL* CAPI = nullptr;
    // The library is obtained outside Guarded, so its error codes return directly.
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    if (CAPI == nullptr) return kNoLibrary;
    return Guarded(kOpGetReport, [&]() -> int32_t {
      std::wstring Text;
      if (const int32_t r = CAPI->GetPublicKeyReport(UID, Ident, Text)) return r;
      // A successful call that yields no text still counts as a failure.
      if (Text.empty()) return kNoReportForUID;
      CopyReport(Text, Report);
      return 0;
    });
  }
  return Guarded(kOpGetReport, [&]() -> int32_t {
    std::wstring FileName;
    if (const int32_t r = GetNewKeyReportFileName(FileName)) return r;
    // At most GetMaxReportSize bytes: half the host's buffer.
    const int32_t Limit = GetMaxReportSize();
    const int32_t FileSize = GetFileBufferSize(FileName);
    // An oversized file is refused, not truncated.
    if (FileSize < 0 || FileSize > Limit) return kNewKeyReportUnreadable;
    std::vector<uint8_t> Bytes(static_cast<size_t>(Limit), 0);
    int32_t Read = Limit;
    if (!ReadFileToBuffer(FileName, Bytes.data(), Read) || Read < 0 || Read > Limit) return kNewKeyReportUnreadable;
    // The file bytes are taken as wide characters exactly as stored, with no conversion or
    // byte-order handling. An odd trailing byte is dropped, e.g. 101 bytes give 50 characters with
    // a 2-byte wchar_t.
    const size_t Chars = static_cast<size_t>(Read) / sizeof(wchar_t);
    std::memcpy(Report, Bytes.data(), Chars * sizeof(wchar_t));
    Report[Chars] = L'\0';
    return 0;
  });
}

// Tries the buffer as a certificate, then as a request. When TryUnpackCMS is set, it then strips a
// CMS signature and retries once with unpacking off, so recursion goes at most one level deep. The
// report is the header followed by the body.
int32_t TCryptoAPI20Engine::InternalGetReportByBuffer(const void* Buf, int32_t Size, wchar_t* Report,
                                                      bool TryUnpackCMS) {
  // A null output is reported as kTooSmall, before the buffer itself is checked.
  if (Report == nullptr) return kTooSmall;
  if (Buf == nullptr || Size <= 0) return kBadArgument;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpReportByBuffer, [&]() -> int32_t {
    std::wstring Header, Body;
    bool IsCert = false, IsReq = false;
    int32_t r = CAPI->GetPublicKeyReportByCertBuffer(Buf, static_cast<DWORD>(Size), IsCert, Body);
    SendDebug(kDbgCertReport + std::to_wstring(r));
    if (r == 0) {
      r = CAPI->GetPublicKeyReportHeaderByCertBuffer(Ident, Buf, static_cast<DWORD>(Size), Header);
      SendDebug(kDbgCertHeader + std::to_wstring(r));
      if (r != 0) return r;
    } else if (IsCert) {
      return r;
    } else {
      // A failed certificate attempt may have left partial text in Body.
      Body.clear();
      r = CAPI->GetPublicKeyReportByRequestBuffer(Buf, static_cast<DWORD>(Size), IsReq, Body);
      SendDebug(kDbgReqReport + std::to_wstring(r));
      if (r == 0) {
        r = CAPI->GetPublicKeyReportHeaderByRequestBuffer(Buf, static_cast<DWORD>(Size), Header);
        SendDebug(kDbgReqHeader + std::to_wstring(r));
        if (r != 0) return r;
      } else if (IsReq || !TryUnpackCMS) {
        return r;
      } else {
        // RemoveSignFromCMS works in place and updates ContentSize, while the caller's buffer is
        // const, so a private copy is unpacked.
        std::vector<uint8_t> Copy(static_cast<const uint8_t*>(Buf), static_cast<const uint8_t*>(Buf) + Size);
        DWORD ContentSize = static_cast<DWORD>(Copy.size());
        // Any unpack failure, or a content size that is zero or larger than the copy, returns the
        // request parser's error r, not the unpack result.
        if (CAPI->RemoveSignFromCMS(Copy.data(), ContentSize) != 0 || ContentSize == 0 ||
            ContentSize > Copy.size())
          return r;
        return InternalGetReportByBuffer(Copy.data(), static_cast<int32_t>(ContentSize), Report, false);
      }
    }
    CopyReport(Header + Body, Report);
    return 0;
  });
}

// Reads the whole file, after root-macro expansion, and allows CMS unpacking. Missing, empty or
// unreadable files all give kCertFileMissing.
int32_t TCryptoAPI20Engine::GetReportByFile(const wchar_t* aFilename, wchar_t* Report) {
  if (aFilename == nullptr) return kCertFileMissing;
  return Guarded(kOpReportByFile, [&]() -> int32_t {
    const std::wstring File = ExpandRootMacro(aFilename);
    const int32_t Size = GetFileBufferSize(File);
    if (Size <= 0) return kCertFileMissing;
    std::vector<uint8_t> Bytes(static_cast<size_t>(Size));
    int32_t Read = Size;
    if (!ReadFileToBuffer(File, Bytes.data(), Read) || Read <= 0 || Read > Size) return kCertFileMissing;
    return InternalGetReportByBuffer(Bytes.data(), Read, Report, true);
  });
}

int32_t TCryptoAPI20Engine::GetReportByTransfer(char* aPublicKeyTransfer, wchar_t* Report) {
  if (aPublicKeyTransfer == nullptr || Report == nullptr) return kBadArgument;
  return Guarded(kOpReportByTransfer, [&]() -> int32_t {
    TCrProPublicKeyBlock Block;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block);
    SendDebug(kDbgReportByTransfer + std::to_wstring(r));
    if (r != 0) return r;
    // An out-of-range length in the decoded block becomes 0, which InternalGetReportByBuffer
    // rejects with kBadArgument.
    const int32_t Len = Block.DataLength < 0 || Block.DataLength > PKB_CRPRO_DATA_SIZE ? 0 : Block.DataLength;
    r = InternalGetReportByBuffer(Block.Data, Len, Report, true);
    SendDebug(kDbgReportByTransferBuf + std::to_wstring(r));
    return r;
  });
}

// ---- Sizes and folders ----

int32_t TCryptoAPI20Engine::GetMaxAdditionEx(const wchar_t* aUIDs) {
  // With no UID list, the single-recipient addition is used.
  if (aUIDs == nullptr || aUIDs[0] == L'\0') return GetMaxEncodeAddition();
  return Guarded(kOpMaxAddition, [&]() -> int32_t {
    std::vector<std::wstring> List;
    const int32_t Count = DecodeUIDsList(aUIDs, List);
    // Three UIDs give 3 * 1024 + 4096 = 7168; a list that decodes to no entries gives 4096.
    return Count * kAdditionPerUID + kAdditionBase;
  });
}

// Steps in order: require the self certificate; copy it to the user certificate path when that
// differs; make the CA and abonents folders unless they are the ROOT and MY keywords; then copy
// each listed CA file in as a numbered ca file. The first failure stops, and earlier copies stay.
int32_t TCryptoAPI20Engine::CreateDirStructure(const wchar_t* selfcert, const wchar_t* CaCertificates) {
  return Guarded(kOpCreateDirs, [&]() -> int32_t {
    const std::wstring UserCert = ParamOf(*this, kParUserCertFile);
    const std::wstring UserPath = UserCert.empty() ? std::wstring() : ExpandRootMacro(UserCert);
    const std::wstring CADir = CapiUpper(ExpandRootMacroWithSlash(ParamOf(*this, kParCADir)));
    const std::wstring AbDir = CapiUpper(ExpandRootMacroWithSlash(ParamOf(*this, kParAbonentsDir)));
    std::vector<std::wstring> CAFiles;
    DecodeUIDsList(CaCertificates, CAFiles);
    const std::wstring Self = ExpandRootMacro(selfcert ? selfcert : L"");
    if (Self.empty() || !FileExists(Self)) return kFileOperation;
    // Paths are compared as plain strings, so the same file written differently counts as
    // different and is copied.
    if (!UserPath.empty() && UserPath != Self) {
      const size_t Slash = UserPath.find_last_of(L"\\/");
      // Creates the parent folder of the user certificate path, up to and including the last slash
      // or backslash.
      if (Slash != std::wstring::npos && !CreateDirectoryPath(UserPath.substr(0, Slash + 1))) return kFileOperation;
      if (!CopyFileContents(Self, UserPath)) return kFileOperation;
    }
    auto IsKeyword = [](const std::wstring& Dir, const wchar_t* Word) {
      std::wstring D = Dir;
      while (!D.empty() && D.back() == L'\\') D.pop_back();
      return D == Word;
    };
    const bool CAIsRoot = IsKeyword(CADir, kRootFolder);
    const bool AbIsMy = IsKeyword(AbDir, kMyFolder);
    // A failed creation is caught by the existence check further down.
    if (!CAIsRoot && !DirectoryExists(CADir)) CreateDirectoryPath(CADir);
    if (!AbIsMy) {
      if (!DirectoryExists(AbDir)) CreateDirectoryPath(AbDir);
      if (!DirectoryExists(AbDir)) return kFileOperation;
    }
    if (!CAIsRoot) {
      if (!DirectoryExists(CADir)) return kFileOperation;
      std::wstring Folder = CADir;
      while (!Folder.empty() && Folder.back() == L'\\') Folder.pop_back();
      for (const std::wstring& F : CAFiles) {
        // Asked again for each file, so every copy gets a fresh number; a number of 3, for
        // instance, gives ca3.cer.
        const int32_t N = GetNextFileNumber(Folder, kCAMask);
        if (N <= 0) return kFileOperation;
        if (!CopyFileContents(ExpandRootMacro(F), Folder + L"\\ca" + std::to_wstring(N) + L".cer"))
          return kFileOperation;
      }
    }
    return 0;
  });
}

// Verification without validity checks passes false and 0 as the last two arguments of
// InternalVerifyData.
int32_t TCryptoAPI20Engine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                                      int32_t mSignSize, wchar_t* UID) {
  return InternalVerifyData(mData, mSize, mSignData, mSignSize, UID, false, 0);
}

// ---- Transfers ----

int32_t TCryptoAPI20Engine::CertAndRequestTransferMatch(char* aCertificateTransfer, char* aRequestTransfer,
                                                        LongBool& aMatchResult) {
  // Builds the reports of both transfers and compares their PKey sections as exact strings. A
  // match sets -1 and anything else leaves 0. A missing PKey section in either report returns
  // success with no match.
  SendDebug(kDbgMatchStart);
  // Reset before any step, so every failure also reads as no match.
  aMatchResult = 0;
  return Guarded(kOpMatch, [&]() -> int32_t {
    SendDebug(kDbgMatchCertSize + std::to_wstring(aCertificateTransfer ? std::strlen(aCertificateTransfer) : 0));
    SendDebug(kDbgMatchReqSize + std::to_wstring(aRequestTransfer ? std::strlen(aRequestTransfer) : 0));
    // Two slots more than CopyReport can write, which stays within GetMaxReportSize characters.
    const size_t Capacity = static_cast<size_t>(GetMaxReportSize()) + 2;
    std::vector<wchar_t> CertBuf(Capacity, L'\0'), ReqBuf(Capacity, L'\0');
    if (const int32_t r = GetReportByTransfer(aCertificateTransfer, CertBuf.data())) return r;
    if (const int32_t r = GetReportByTransfer(aRequestTransfer, ReqBuf.data())) return r;
    const std::wstring CertReport(CertBuf.data()), ReqReport(ReqBuf.data());
    // The added 3 affects only the logged length.
    SendDebug(kDbgMatchCertReport + CertReport + L"=" + std::to_wstring(CertReport.size() + 3));
    SendDebug(kDbgMatchReqReport + ReqReport + L"=" + std::to_wstring(ReqReport.size() + 3));
    std::wstring CertKey, ReqKey;
    if (!ReportPublicKey(CertReport, CertKey) || !ReportPublicKey(ReqReport, ReqKey)) return 0;
    SendDebug(kDbgMatchCert + CertKey + L"=");
    SendDebug(kDbgMatchReq + ReqKey + L"=");
    if (CertKey == ReqKey) {
      aMatchResult = -1;
      SendDebug(kDbgMatchTrue);
    } else {
      SendDebug(kDbgMatchFalse);
    }
    return 0;
  });
}

// Overwrites the caller's transfer string in place with the packed request of its decoded block.
int32_t TCryptoAPI20Engine::ConvertTransferToSignedRequest(char* aRequestTransfer) {
  return Guarded(kOpToSignedRequest, [&]() -> int32_t {
    TCrProPublicKeyBlock Block;
    if (const int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, Block)) return r;
    // The packed request is read only up to the size of its array, so an unterminated array still
    // gives a bounded length.
    const size_t Len = BoundedTextLength(Block.PackedRequest, sizeof(Block.PackedRequest), sizeof(Block.PackedRequest));
    if (Len == 0) return kNoPackedRequest;
    // The packed text is shorter than the transfer it came from, so it fits
    // the host's transfer buffer.
    const size_t TransferLen = std::strlen(aRequestTransfer);
    // A packed text longer than the transfer leaves the transfer untouched.
    if (Len > TransferLen) return kTooSmall;
    std::memcpy(aRequestTransfer, Block.PackedRequest, Len);
    aRequestTransfer[Len] = '\0';
    return 0;
  });
}

// ---- Other operations ----

int32_t TCryptoAPI20Engine::HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                                     int32_t& aHashSize) {
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpHashData, [&]() -> int32_t {
    // The hash algorithm comes from the engine's settings through GetHashAlgOID, not from the
    // caller.
    return CAPI->HashData(aBuffer, aBufSize, GetHashAlgOID(*this), aOutType, aHashBuffer, aHashSize);
  });
}

// The identification must start with the header and contain non-empty subject, issuer and serial
// lines. The UID is the serial when the location is SN; otherwise it is the value of "Location="
// in the subject. When neither yields anything, the library looks the certificate up by serial.
int32_t TCryptoAPI20Engine::GetUIDByCertIdent(const wchar_t* CertIdent, wchar_t* UID) {
  if (CertIdent == nullptr || CertIdent[0] == L'\0' || UID == nullptr) return kBadCertIdent;
  return Guarded(kOpUIDByCertIdent, [&]() -> int32_t {
    const std::wstring Text(CertIdent);
    if (Text.compare(0, std::wcslen(kCertIdentHead), kCertIdentHead) != 0) return kBadCertIdent;
    std::wstring Subject, Issuer, Serial;
    if (!IdentValue(Text, kIdentSubject, Subject) || !IdentValue(Text, kIdentIssuer, Issuer) ||
        !IdentValue(Text, kIdentSerial, Serial) || Subject.empty() || Issuer.empty() || Serial.empty())
      return kBadCertIdent;
    std::wstring SN;
    // Dashes are dropped and letters upper-cased, e.g. "01-ab-3F" becomes "01AB3F".
    for (wchar_t C : Serial)
      if (C != L'-') SN += C;
    SN = CapiUpper(SN);
    std::wstring Location = CapiUpper(ParamOf(*this, kParUIDLocation));
    if (Location.empty()) Location = kDefaultLocation;
    std::wstring Found;
    if (Location == kSerialLocation) {
      Found = SN;
    } else {
      // The value runs to the next comma or the end, e.g. "CN=User1, O=Org" with location CN gives
      // "User1".
      const std::wstring Mark = Location + L"=";
      const size_t At = Subject.find(Mark);
      if (At != std::wstring::npos) {
        const size_t From = At + Mark.size();
        const size_t To = Subject.find(L',', From);
        Found = Subject.substr(From, To == std::wstring::npos ? std::wstring::npos : To - From);
      }
    }
    if (Found.empty()) {
      TCryptoAPI20_DLL* CAPI = nullptr;
      if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
      if (CAPI == nullptr) return kNoLibrary;
      TPubKeyIdentifiers Ident;
      InitPubKeyIdentifiers(*this, Ident, true, 0);
      if (const int32_t r = CAPI->GetUIDBySN(Ident, SN, Found)) return r;
    }
    // At most GetMaxUIDLength characters plus the terminator are written, so UID must hold one
    // more than that length; a longer UID is cut.
    const size_t Max = static_cast<size_t>(GetMaxUIDLength());
    const size_t Count = Found.size() < Max ? Found.size() : Max;
    std::wmemcpy(UID, Found.data(), Count);
    UID[Count] = L'\0';
    return 0;
  });
}

int32_t TCryptoAPI20Engine::InstallCertsInMyStore(const wchar_t* aEKUoids) {
  // Uses its own handler instead of Guarded: any exception is stored and gives -1.
  try {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    if (CAPI == nullptr) return kNoLibrary;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    // The result of this installation does not affect the returned code; only the SSL
    // installation's result is returned.
    CAPI->InstallCertificateToCurrentKeyContainer(Ident);
    return CAPI->InstallContainerCertsForSSL(Ident, aEKUoids ? aEKUoids : L"");
  } catch (...) {
    StoreCurrentException(L"InstallCertsInMyStore");
    return -1;
  }
}

int32_t TCryptoAPI20Engine::RegisterOIDInfo(const std::wstring& aOID, const std::wstring& aOIDName) {
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpRegisterOID, [&]() -> int32_t {
    TCapiOIDinfo Info;
    // The OID goes to the library as a narrow string, while its display name stays wide.
    Info.aOID = WideToAnsi(aOID);
    Info.aOID_name = aOIDName;
    return CAPI->RegisterOIDInfo(Info);
  });
}

int32_t TCryptoAPI20Engine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                                        int32_t& aPureSignLen) {
  // Checked before the library is loaded, so invalid input never triggers loading.
  if (aSignSize == 0 || aSign == nullptr) return kBadArgument;
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
  if (CAPI == nullptr) return kNoLibrary;
  return Guarded(kOpPureSign, [&]() -> int32_t {
    return CAPI->GetPureSign(aSign, aSignSize, aOutType, aPureSign, aPureSignLen);
  });
}
