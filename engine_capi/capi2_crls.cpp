// Revocation lists: inclusion into the issuer store from files and buffers,
// the issuer of a list file, and the text reports of one list or of all.
#include <cstdlib>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

// Both encoding flags are passed to every create and decode call in this file.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

constexpr int32_t kFileUnreadable = 15;  // file cannot be read
constexpr int32_t kNotACrl = 40;         // neither DER nor decodable base64, or no list made
constexpr int32_t kNoEnumCRLs = -1;      // CertEnumCRLsInStore is not bound

// These are the list extensions shown by BuildCRLReport; any other extension is left out of the
// report.
const char kCrlNumberOID[] = "2.5.29.20";
const char kDeltaIndicatorOID[] = "2.5.29.27";
const char kAuthorityKeyIdOID[] = "2.5.29.35";
const char kNextPublishOID[] = "1.3.6.1.4.1.311.21.4";
const wchar_t kCRLF[] = L"\r\n";
// This separator is placed between reports in GetCRLsReport, never after the last one.
const wchar_t kSeparator[] = L"\r\n\r\nEND_OF_CRL\r\n\r\n";

const wchar_t kIncludeStart[] = L"Include CRL - Start ";
const wchar_t kBase64Create[] = L"FCreateCRLContextByBase64Buffer - FCertCreateCRLContext";
const wchar_t kBufferCreate[] = L"GetCRLReportByBuffer - FCertCreateCRLContext";
const wchar_t kReadExtension[] = L"GetCRLReportByContext - ReadExtensions ";

// CryptDecodeObject with a size query; false (and a log line) on failure.
bool Decode(TCryptoAPI20_DLL& B, LPCSTR Type, const BYTE* pb, DWORD cb, std::vector<BYTE>& Out,
            const std::string& OidForLog) {
  DWORD n = 0;
  // An empty OidForLog suppresses logging. Out is sized from the first call, and the second may
  // report a smaller n without Out being shrunk.
  if (!B.FCryptDecodeObject(kEncoding, Type, pb, cb, 0, nullptr, &n)) {
    if (!OidForLog.empty()) B.LogLastError(kReadExtension + AnsiToWide(OidForLog) + L" len ");
    return false;
  }
  Out.assign(n, 0);
  if (!B.FCryptDecodeObject(kEncoding, Type, pb, cb, 0, Out.data(), &n)) {
    if (!OidForLog.empty()) B.LogLastError(kReadExtension + AnsiToWide(OidForLog));
    return false;
  }
  return true;
}


// dd-mm-yy hh:nn:ss (UTC as stored); four-digit years from 2100 on or when
// asked for.
std::wstring DateText(const FILETIME& Ft, bool FourDigitYear) {
  SYSTEMTIME T{};
  // The conversion result is not checked. T starts zeroed, so a failed conversion prints zeros.
  FileTimeToSystemTime(&Ft, &T);
  wchar_t Buf[64];
  // A year of 2099 prints as "99", and 2100 prints in full as "2100".
  if (FourDigitYear || T.wYear >= 2100)
    swprintf(Buf, 64, L"%02u-%02u-%04u %02u:%02u:%02u", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute, T.wSecond);
  else
    swprintf(Buf, 64, L"%02u-%02u-%02u %02u:%02u:%02u", T.wDay, T.wMonth, T.wYear % 100, T.wHour, T.wMinute,
             T.wSecond);
  return Buf;
}

bool IsZero(const FILETIME& Ft) { return Ft.dwLowDateTime == 0 && Ft.dwHighDateTime == 0; }

// A list number: hex, most significant byte first; without bHexNum converted
// to decimal through a 32-bit integer, "$" and the hex digits when that fails.
std::wstring NumberText(const CRYPT_UINT_BLOB& N, bool bHexNum) {
  std::wstring Hex;
  ReversedBufferToHexString(N.pbData, static_cast<int32_t>(N.cbData), Hex);
  if (bHexNum) return Hex;
  // More than eight hex digits do not fit in 32 bits, so the hex is printed with "$". Through the
  // int32 cast, "FFFFFFFF" prints as "-1".
  if (Hex.empty() || Hex.size() > 8) return L"$" + Hex;
  const uint32_t V = static_cast<uint32_t>(wcstoul(Hex.c_str(), nullptr, 16));
  return std::to_wstring(static_cast<int32_t>(V));
}


}  // namespace

// ------------------------------------------------------------ loading

int32_t TCryptoAPI20_DLL::FCreateCRLContextByBase64Buffer(const void* Buffer, DWORD Size, PCCRL_CONTEXT& pCRL) {
  pCRL = nullptr;
  void* Der = nullptr;
  int32_t DerLen = 0;
  // PemToDer allocates Der, which is released with std::free below.
  if (!PemToDer(static_cast<const char*>(Buffer), static_cast<int32_t>(Size), Der, DerLen) || !Der) return kNotACrl;
  pCRL = FCertCreateCRLContext(kEncoding, static_cast<const BYTE*>(Der), static_cast<DWORD>(DerLen));
  // The create error is saved before free and restored afterwards. LastErrorOrCode then reports
  // the list failure, not anything free may have set.
  const DWORD Error = GetLastError();
  std::free(Der);
  if (!pCRL) {
    SetLastError(Error);
    return LastErrorOrCode(kBase64Create, CapiDefaultErrorCode);
  }
  return 0;
}

int32_t TCryptoAPI20_DLL::LoadCRLFile(const std::wstring& FileName, PCCRL_CONTEXT& pCRL) {
  pCRL = nullptr;
  const int32_t Size = GetFileBufferSize(FileName);
  // An empty file is also reported as unreadable.
  if (Size <= 0) return kFileUnreadable;
  std::vector<BYTE> Buffer(static_cast<size_t>(Size));
  int32_t Read = Size;
  if (!ReadFileToBuffer(FileName, Buffer.data(), Read)) return kFileUnreadable;
  // DER is tried first, over the bytes actually read, and text is tried only when DER fails.
  pCRL = FCertCreateCRLContext(kEncoding, Buffer.data(), static_cast<DWORD>(Read));
  if (pCRL) return 0;
  return FCreateCRLContextByBase64Buffer(Buffer.data(), static_cast<DWORD>(Read), pCRL);
}

// The list joins the issuer store; the chain engine is built anew over it.
void TCryptoAPI20_DLL::IncludeCRLContext(PCCRL_CONTEXT pCRL) {
  // Without an issuer store, or when the add fails, the list is dropped silently.
  if (!pCRL || !FIssuerCertificateStore) return;
  if (FAddCRLToLocalStore(FIssuerCertificateStore.Get(), pCRL) != 0) return;
  // Kept for a reading of the objects that changed files alone cause.
  if (PCCRL_CONTEXT Copy = FCertCreateCRLContext(kEncoding, pCRL->pbCrlEncoded, pCRL->cbCrlEncoded))
    FHostCRLs.push_back({L"", TCapiCrl(Copy, FCertFreeCRLContext)});
  // The chain is rebuilt only when one has already been set up.
  if (FChainSet) InitChain();
}

int32_t TCryptoAPI20_DLL::IncludeCRLinCash(const std::wstring& CRLFileName, const TPubKeyIdentifiers& PubKeyIdent) {
  SendDebug(kIncludeStart + CRLFileName);
  // The lock covers loading the issuer objects, reading the file and the inclusion.
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  int32_t r = InitPublicKeyObjects(PubKeyIdent, false);
  if (r != 0) return r;
  PCCRL_CONTEXT Crl = nullptr;
  r = LoadCRLFile(CRLFileName, Crl);
  // Owner releases the loaded context on return. Inclusion keeps its own copy for FHostCRLs.
  TCapiCrl Owner(Crl, FCertFreeCRLContext);
  if (r == 0) IncludeCRLContext(Crl);
  return r;
}

int32_t TCryptoAPI20_DLL::IncludeCRLBuffer(const void* aCRLBuffer, int32_t aCRLLen,
                                           const TPubKeyIdentifiers& PubKeyIdent) {
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  int32_t r = InitPublicKeyObjects(PubKeyIdent, false);
  if (r != 0) return r;
  const DWORD Len = static_cast<DWORD>(aCRLLen < 0 ? 0 : aCRLLen);
  PCCRL_CONTEXT Crl = FCertCreateCRLContext(kEncoding, static_cast<const BYTE*>(aCRLBuffer), Len);
  // r stays 0 when the DER form worked; otherwise the text decoder's code decides.
  if (!Crl) r = FCreateCRLContextByBase64Buffer(aCRLBuffer, Len, Crl);
  TCapiCrl Owner(Crl, FCertFreeCRLContext);
  if (r == 0) IncludeCRLContext(Crl);
  return r;
}

int32_t TCryptoAPI20_DLL::FGetCRLIssuer(const std::wstring& aCRLFile, void* aIssuerBlob, DWORD& aIssuerBlobSize) {
  PCCRL_CONTEXT Crl = nullptr;
  const int32_t r = LoadCRLFile(aCRLFile, Crl);
  if (r != 0) return r;
  TCapiCrl Owner(Crl, FCertFreeCRLContext);
  const CERT_NAME_BLOB& Issuer = Crl->pCrlInfo->Issuer;
  // With aIssuerBlob null, a short size is a size query: the size needed is set and 0 is returned.
  // With a buffer, the same case returns CapiBufferTooSmall.
  if (Issuer.cbData > aIssuerBlobSize) {
    aIssuerBlobSize = Issuer.cbData;
    return aIssuerBlob ? CapiBufferTooSmall : 0;
  }
  aIssuerBlobSize = Issuer.cbData;
  if (aIssuerBlob) memcpy(aIssuerBlob, Issuer.pbData, Issuer.cbData);
  return 0;
}

// ------------------------------------------------------------ reports

bool TCryptoAPI20_DLL::CheckCRLSignatureByIssuerList(const BYTE* pbCRL, DWORD cbCRL) {
  // Each issuer certificate's public key is tried, and the first one that verifies the signature
  // wins. Entries without a certificate are skipped.
  for (const TCertListEntry& E : FIssuerCertificateList) {
    if (!E.Cert) continue;
    auto* Key = const_cast<CERT_PUBLIC_KEY_INFO*>(&E.Cert.Get()->pCertInfo->SubjectPublicKeyInfo);
    if (FCryptVerifyCertificateSignature(0, kEncoding, pbCRL, cbCRL, Key)) return true;
  }
  return false;
}

void TCryptoAPI20_DLL::BuildCRLReport(const TPubKeyIdentifiers& PubKeyIdent, PCCRL_CONTEXT pCRL, bool bAddRList,
                                      bool bHexNum, std::wstring& Report) {
  TNvBufferedString Out;
  const CRL_INFO& Info = *pCRL->pCrlInfo;
  std::wstring IssuerLines;
  // The issuer lines are written with the prefix "I".
  GetNameReportLines(Info.Issuer.pbData, Info.Issuer.cbData, L"I", IssuerLines);
  Out.AddToBufferedString(IssuerLines);
  if (!IsZero(Info.ThisUpdate)) Out.AddToBufferedString(L"NotBefore=" + DateText(Info.ThisUpdate, false) + L" (GMT)" + kCRLF);
  if (!IsZero(Info.NextUpdate)) Out.AddToBufferedString(L"NotAfter=" + DateText(Info.NextUpdate, false) + L" (GMT)" + kCRLF);
  for (DWORD i = 0; i < Info.cExtension; ++i) {
    const CERT_EXTENSION& X = Info.rgExtension[i];
    if (!X.pszObjId) continue;
    const std::string Oid = X.pszObjId;
    std::vector<BYTE> D;
    // The list number is written as CRLSN and the delta indicator as BaseCRLSN. An extension that
    // fails to decode is skipped and logged.
    if (Oid == kCrlNumberOID || Oid == kDeltaIndicatorOID) {
      if (!Decode(*this, X509_MULTI_BYTE_UINT, X.Value.pbData, X.Value.cbData, D, Oid)) continue;
      const std::wstring Key = Oid == kCrlNumberOID ? L"CRLSN=" : L"BaseCRLSN=";
      Out.AddToBufferedString(Key + NumberText(*reinterpret_cast<const CRYPT_UINT_BLOB*>(D.data()), bHexNum) + kCRLF);
    } else if (Oid == kAuthorityKeyIdOID) {
      if (!Decode(*this, kAuthorityKeyIdOID, X.Value.pbData, X.Value.cbData, D, Oid)) continue;
      std::wstring AkiLines;
      GetAuthorityKeyIdLines(*reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(D.data()), L"I", AkiLines);
      Out.AddToBufferedString(AkiLines);
    } else if (Oid == kNextPublishOID) {
      // The size check makes sure a whole FILETIME was decoded. NextPublish always prints a
      // four-digit year.
      if (!Decode(*this, X509_CHOICE_OF_TIME, X.Value.pbData, X.Value.cbData, D, Oid) || D.size() < 8) continue;
      Out.AddToBufferedString(L"NextPublish=" + DateText(*reinterpret_cast<const FILETIME*>(D.data()), true) +
                              L" (GMT)" + kCRLF);
    }
  }
  if (bAddRList) {
    // The RList header appears only when there are entries, but a blank line closes the section
    // either way.
    if (Info.cCRLEntry) Out.AddToBufferedString(std::wstring(L"RList=") + kCRLF);
    for (DWORD i = 0; i < Info.cCRLEntry; ++i) {
      const CRL_ENTRY& E = Info.rgCRLEntry[i];
      std::wstring Line;
      ReversedBufferToHexString(E.SerialNumber.pbData, static_cast<int32_t>(E.SerialNumber.cbData), Line);
      if (!IsZero(E.RevocationDate)) Line += L" RDate=" + DateText(E.RevocationDate, false);
      int32_t Reason = 0;
      // RCode is added only when the entry carries a reason code.
      if (GetCRLEntryReasonCode(&E, Reason)) Line += L" RCode=" + std::to_wstring(Reason);
      Out.AddToBufferedString(Line + kCRLF);
    }
    Out.AddToBufferedString(kCRLF);
  }
  {
    std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
    // The signature is checked only when the public-key objects load; otherwise no CheckRes line
    // is written. CheckRes=0 means one issuer key verified the list, and 7 means none did.
    if (InitPublicKeyObjects(PubKeyIdent, false) == 0) {
      const bool Ok = CheckCRLSignatureByIssuerList(pCRL->pbCrlEncoded, pCRL->cbCrlEncoded);
      Out.AddToBufferedString(std::wstring(kCRLF) + L"CheckRes=" + (Ok ? L"0" : L"7") + kCRLF);
    }
  }
  Report = Out.GetBufferedString();
}

int32_t TCryptoAPI20_DLL::GetCRLReportByFile(const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& UserCRLFile,
                                             bool bAddRList, bool bHexNum, std::wstring& Report) {
  PCCRL_CONTEXT Crl = nullptr;
  const int32_t r = LoadCRLFile(UserCRLFile, Crl);
  if (r != 0) return r;
  if (!Crl) return kNotACrl;
  TCapiCrl Owner(Crl, FCertFreeCRLContext);
  BuildCRLReport(PubKeyIdent, Crl, bAddRList, bHexNum, Report);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCRLReportByBuffer(const TPubKeyIdentifiers& PubKeyIdent, const void* CrlBuffer,
                                               int32_t CrlSize, bool bAddRList, bool bHexNum, std::wstring& Report) {
  const DWORD Len = static_cast<DWORD>(CrlSize < 0 ? 0 : CrlSize);
  PCCRL_CONTEXT Crl = FCertCreateCRLContext(kEncoding, static_cast<const BYTE*>(CrlBuffer), Len);
  if (!Crl) {
    // The DER error is kept and returned if the text fallback also fails.
    const int32_t r = LastErrorOrCode(kBufferCreate, CapiDefaultErrorCode);
    if (FCreateCRLContextByBase64Buffer(CrlBuffer, Len, Crl) != 0 || !Crl) return r;
  }
  TCapiCrl Owner(Crl, FCertFreeCRLContext);
  BuildCRLReport(PubKeyIdent, Crl, bAddRList, bHexNum, Report);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCRLsReport(const TPubKeyIdentifiers& PubKeyIdent, bool bAddRList, bool bHexNum,
                                        std::wstring& Report) {
  // CertEnumCRLsInStore is an optional binding. Without it the report is left untouched and
  // kNoEnumCRLs is returned.
  if (!FCertEnumCRLsInStore) return kNoEnumCRLs;
  std::lock_guard<std::recursive_mutex> Lock(CapiUnitLock());
  // A failed load is answered with its code (the report stays as it was).
  const int32_t r = InitPublicKeyObjects(PubKeyIdent, false);
  if (r != 0) return r;
  std::wstring All;
  PCCRL_CONTEXT Crl = nullptr;
  // Passing the previous context back continues the enumeration and releases it. The loop ends on
  // null, so nothing is left to free.
  while ((Crl = FCertEnumCRLsInStore(FIssuerCertificateStore.Get(), Crl)) != nullptr) {
    // The separator is added only between reports.
    if (!All.empty()) All += kSeparator;
    std::wstring One;
    BuildCRLReport(PubKeyIdent, Crl, bAddRList, bHexNum, One);
    All += One;
  }
  Report = All;
  return 0;
}
