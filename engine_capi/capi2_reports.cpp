// Text reports of certificates and of their public keys: the full report of a
// certificate found by UID, the reports of a certificate buffer, their parts
// (name lines, key lines, algorithm and signature lines, the thumbprint, the
// check result) and the extension reader that every extension report uses.
// Methods of TCryptoAPI20_DLL.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

// Both encoding types are passed to every FCryptDecodeObject call in this file, so certificate and
// message encodings are both accepted.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// GetPublicKeyReport returns this only after the store lookup and the fallback to the current
// user's certificate file both yield no context.
constexpr int32_t kCertNotFound = 11;  // no certificate with the UID, nor as the user's file

const wchar_t kCRLF[] = L"\r\n";
// The hash algorithm identifier that GetCertThumbprint passes to HashData.
const char kSha1OID[] = "1.3.14.3.2.26";
// The output-type argument to HashData in GetCertThumbprint, whose result is taken as characters
// into a std::string.
constexpr int32_t kHexOutType = 2;
// Algorithm parameters that are empty or longer than this many bytes are left out of the report
// instead of being printed as hex.
constexpr DWORD kMaxParamBytes = 200;

// The keys of the name lines, in the order in which they are written.
const struct {
  // The text written before "=", after the caller's prefix. The subject uses an empty prefix and
  // the issuer uses "I", so the issuer's CN is written as "ICN=".
  const wchar_t* Key;
  // Compared with strcmp against the pszObjId of each RDN attribute. Attributes whose OID is not
  // in this table never appear in the name lines.
  const char* OID;
} kNameKeys[] = {
    {L"CN", "2.5.4.3"},
    {L"C", "2.5.4.6"},
    {L"S", "2.5.4.8"},
    {L"L", "2.5.4.7"},
    {L"O", "2.5.4.10"},
    {L"OU", "2.5.4.11"},
    {L"E", "1.2.840.113549.1.9.1"},
    {L"T", "2.5.4.12"},
    {L"OGRN", "1.2.643.100.1"},
    {L"OGRNIP", "1.2.643.100.5"},
    {L"SNILS", "1.2.643.100.3"},
    {L"INN", "1.2.643.3.131.1.1"},
    {L"INNLE", "1.2.643.100.4"},
    {L"DC", "0.9.2342.19200300.100.1.25"},
    {L"ST", "2.5.4.9"},
    {L"FIO", "2.5.4.41"},
    {L"SNAME", "2.5.4.4"},
    {L"GN", "2.5.4.42"},
};

// The texts of the verification codes.
const struct {
  // Matched exactly against the Code argument of CheckMsgText. Codes not in this table fall
  // through to the system message text.
  int32_t Code;
  // Code 7 is returned as it stands. Every other code gets kCheckMsgPrefix in front.
  const wchar_t* Text;
} kCheckMsgs[] = {
    {7, L"\u041E\u0448\u0438\u0431\u043A\u0430 \u043F\u0440\u043E\u0432\u0435\u0440\u043A\u0438 "
        L"\u0441\u0435\u0440\u0442\u0438\u0444\u0438\u043A\u0430\u0442\u0430."},
    {49, L"This certificate or one of the certificates in the certificate chain is not time valid."},
    {50, L"Certificates in the chain are not properly time nested."},
    {51, L"Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {52, L"The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {53, L"The certificate or certificate chain is not valid for its proposed usage."},
    {54, L"The certificate or certificate chain is based on an untrusted root."},
    {55, L"The revocation status of the certificate or one of the certificates in the certificate chain is "
         L"unknown."},
    {56, L"One of the certificates in the chain was issued by a certification authority that the original "
         L"certificate had certified."},
    {65, L"The certificate chain is not complete."},
};
// "Ошибка проверки сертификата: " before the texts of the chain codes.
const wchar_t kCheckMsgPrefix[] =
    L"\u041E\u0448\u0438\u0431\u043A\u0430 \u043F\u0440\u043E\u0432\u0435\u0440\u043A\u0438 "
    L"\u0441\u0435\u0440\u0442\u0438\u0444\u0438\u043A\u0430\u0442\u0430: ";

// Log and failure texts.
const wchar_t kExtDecodeLen[] = L"GetAttribFromExtension - CryptDecodeObject";
// The text without "2" names the size query and this one names the filling decode, so the log
// shows which of the two calls failed.
const wchar_t kExtDecode[] = L"GetAttribFromExtension - CryptDecodeObject2";
// Suffixes that GetSignatureLines passes to LastErrorOrCode for its size query and its filling
// decode.
const wchar_t kSignDecodeLen[] = L" - CryptDecodeObject";
const wchar_t kSignDecode[] = L" - CryptDecodeObject1";
// These three prefixes get a decimal result code appended before they go to SendDebug.
const wchar_t kByBufferCreate[] = L"GetPublicKeyReportByCertBuffer - FCreateCertContextByBuffer Result=";
const wchar_t kByBufferReport[] = L"GetPublicKeyReportByCertBuffer - GetPublicKeyReportByContext Result=";
const wchar_t kByContextVerify[] = L"GetPublicKeyReportByContext - VerifyNoStoreCert Result=";

// True when S holds nothing but blanks and control characters.
bool IsBlankText(const std::wstring& S) {
  // Every character at or below L' ' counts as blank, so "\t \r\n" and the empty string both
  // return true.
  for (wchar_t c : S)
    if (c > L' ') return false;
  return true;
}

// An all-zero FILETIME means no time is set. FormatPublicKeyInfoLines leaves out both date lines
// when either one is zero.
bool IsZeroTime(const FILETIME& T) { return T.dwLowDateTime == 0 && T.dwHighDateTime == 0; }

// Returns 0 when the conversion fails, so the year thresholds in FormatPublicKeyInfoLines then
// pick the two-digit year form.
WORD YearOf(const FILETIME& T) {
  SYSTEMTIME S{};
  return FileTimeToSystemTime(&T, &S) ? S.wYear : 0;
}

// Lets the namespace helpers reach DecodeObjectTo. A true result means Out holds the decoded
// structure and owns its memory.
bool DecodeTo(TCryptoAPI20_DLL& B, LPCSTR Type, const void* pb, DWORD cb, DWORD Flags, std::vector<BYTE>& Out) {
  return B.DecodeObjectTo(Type, pb, cb, Flags, Out);
}

}  // namespace

// ------------------------------------------------------------ value forms

std::wstring TCryptoAPI20_DLL::ReportDateTime(const FILETIME& Time, bool FourDigitYear) {
  // FileTimeToSystemTime gives UTC without a time-zone shift, which is why callers add " (GMT)". A
  // failed conversion returns an empty string.
  SYSTEMTIME T{};
  if (!FileTimeToSystemTime(&Time, &T)) return std::wstring();
  // The longest output, "dd-mm-yyyy hh:nn:ss", is 19 characters, which fits in 40 with its
  // terminator. For 2031-05-07 14:03:09 the two forms are "07-05-31 14:03:09" and "07-05-2031
  // 14:03:09".
  wchar_t Buf[40];
  if (FourDigitYear)
    swprintf(Buf, 40, L"%02u-%02u-%04u %02u:%02u:%02u", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute, T.wSecond);
  else
    swprintf(Buf, 40, L"%02u-%02u-%02u %02u:%02u:%02u", T.wDay, T.wMonth, T.wYear % 100, T.wHour, T.wMinute,
             T.wSecond);
  return Buf;
}

// Looks in the table first. For example, code 54 gives kCheckMsgPrefix followed by the
// untrusted-root sentence. Any other code is looked up as a system message.
std::wstring TCryptoAPI20_DLL::CheckMsgText(int32_t Code) {
  for (const auto& M : kCheckMsgs)
    if (M.Code == Code) return Code == 7 ? std::wstring(M.Text) : kCheckMsgPrefix + std::wstring(M.Text);
  wchar_t* Buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, so the address of Buf is
  // passed cast to wchar_t*, and the buffer must be released with LocalFree.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(Code), 0, reinterpret_cast<wchar_t*>(&Buf), 0, nullptr);
  std::wstring Text;
  // n counts the characters without the terminator, so exactly n characters are copied.
  if (n && Buf) Text.assign(Buf, n);
  if (Buf) LocalFree(Buf);
  while (!Text.empty() && (Text.back() == L'\r' || Text.back() == L'\n' || Text.back() == L' ')) Text.pop_back();
  // Trailing CR, LF and blanks have been stripped so the text fits on one report line. A code with
  // no system message gives an empty text.
  return Text;
}

// A null pszObjId gives an empty OID. Params stays empty unless the parameter blob is 1 to
// kMaxParamBytes bytes long.
void TCryptoAPI20_DLL::GetAlgorithmIdStrings(const CRYPT_ALGORITHM_IDENTIFIER& AlgId, std::wstring& OID,
                                             std::wstring& Params) {
  OID = AlgId.pszObjId ? AnsiToWide(AlgId.pszObjId) : std::wstring();
  Params.clear();
  if (AlgId.Parameters.pbData && AlgId.Parameters.cbData >= 1 && AlgId.Parameters.cbData <= kMaxParamBytes)
    Params = BufferToHexString(AlgId.Parameters.pbData, static_cast<int32_t>(AlgId.Parameters.cbData), 2, 200);
}

// Produces Prefix + OID. When CryptFindOIDInfo knows a non-empty name N, it produces Prefix + N +
// "(" + OID + ")" instead. Parameters are appended after either form.
void TCryptoAPI20_DLL::FormatAlgorithmLine(const std::wstring& Prefix, const std::wstring& OID,
                                           const std::wstring& Params, std::wstring& Line) {
  Line = Prefix + OID;
  // When the function pointer is not loaded or the OID is empty, the bare OID is kept.
  if (!OID.empty() && FCryptFindOIDInfo) {
    const std::string Ansi = WideToAnsi(OID);
    PCCRYPT_OID_INFO Info =
        FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(Ansi.c_str()), 0);
    if (Info && Info->pwszName && Info->pwszName[0]) Line = Prefix + Info->pwszName + L"(" + OID + L")";
  }
  if (!Params.empty()) Line += L", Parameters: " + Params;
}

// Assigns Text rather than appending, so anything it held before is lost. The date lines are
// written only when both times are set.
void TCryptoAPI20_DLL::FormatPublicKeyInfoLines(const void* pKeyBits, DWORD cbKeyBits, const std::wstring& AlgOID,
                                                const std::wstring& AlgParams, const FILETIME& NotBefore,
                                                const FILETIME& NotAfter, std::wstring& Text) {
  std::wstring Line;
  FormatAlgorithmLine(L"PKeyAlg=", AlgOID, AlgParams, Line);
  Text = Line + kCRLF;
  if (!IsZeroTime(NotBefore) && !IsZeroTime(NotAfter)) {
    // NotAfter switches to four digits from 2080 and NotBefore from 2100. For example, a NotAfter
    // in 2085 prints "…-2085 …", while one in 2049 prints "…-49 …".
    Text += L"NotAfter=" + ReportDateTime(NotAfter, YearOf(NotAfter) >= 2080) + L" (GMT)" + kCRLF;
    Text += L"NotBefore=" + ReportDateTime(NotBefore, YearOf(NotBefore) >= 2100) + L" (GMT)" + kCRLF;
  }
  // A null pKeyBits is printed as zero bytes. The section ends in two CRLFs, which leaves a blank
  // line before the thumbprint.
  Text += std::wstring(L"PKey=") + kCRLF +
          BufferToHexString(pKeyBits, static_cast<int32_t>(pKeyBits ? cbKeyBits : 0), 2, 18) + kCRLF + kCRLF;
}

// ------------------------------------------------------------ name lines

namespace {

// The decoded name (X509_UNICODE_NAME); null when it does not decode.
const CERT_NAME_INFO* DecodeName(TCryptoAPI20_DLL& B, const void* pbName, DWORD cbName, std::vector<BYTE>& Buf) {
  // X509_UNICODE_NAME makes the attribute values wide strings. The returned pointer points into
  // Buf and is valid only while Buf lives.
  if (!DecodeTo(B, X509_UNICODE_NAME, pbName, cbName, 0, Buf)) return nullptr;
  return reinterpret_cast<const CERT_NAME_INFO*>(Buf.data());
}

// Walks every RDN and every attribute, so a repeated key such as two OU attributes gives one line
// each, in certificate order.
void AppendLinesOfKey(const CERT_NAME_INFO& Info, const char* OID, const std::wstring& FullKey, std::wstring& Lines) {
  for (DWORD i = 0; i < Info.cRDN; ++i)
    for (DWORD j = 0; j < Info.rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& A = Info.rgRDN[i].rgRDNAttr[j];
      // Attributes with a null pszObjId are skipped instead of being compared.
      if (A.pszObjId && strcmp(A.pszObjId, OID) == 0)
        Lines += FullKey + L"=" + TCryptoAPI20_DLL::NameValueText(A.Value) + kCRLF;
    }
}

}  // namespace

// Lines is cleared first, so a name that does not decode leaves it empty. The lines follow the
// order of kNameKeys, not the order in the certificate.
void TCryptoAPI20_DLL::GetNameReportLines(const void* pbName, DWORD cbName, const std::wstring& Prefix,
                                          std::wstring& Lines) {
  Lines.clear();
  std::vector<BYTE> Buf;
  const CERT_NAME_INFO* Info = DecodeName(*this, pbName, cbName, Buf);
  if (!Info) return;
  for (const auto& K : kNameKeys) AppendLinesOfKey(*Info, K.OID, Prefix + K.Key, Lines);
}

// Appends and never clears. Nothing is added when the name does not decode or OID is null.
void TCryptoAPI20_DLL::AppendNameAttributeLines(const void* pbName, DWORD cbName, const char* OID,
                                                const std::wstring& FullKey, std::wstring& Lines) {
  std::vector<BYTE> Buf;
  const CERT_NAME_INFO* Info = DecodeName(*this, pbName, cbName, Buf);
  if (Info && OID) AppendLinesOfKey(*Info, OID, FullKey, Lines);
}

// ------------------------------------------------------------ extensions

int32_t TCryptoAPI20_DLL::GetAttribFromExtension(const CERT_INFO* pCertInfo, const char* OID, void* pbOut,
                                                 DWORD& cbOut) {
  // Takes the first extension whose OID matches. The loop stops as soon as Ext is set.
  const CERT_EXTENSION* Ext = nullptr;
  if (pCertInfo && OID)
    for (DWORD i = 0; i < pCertInfo->cExtension && !Ext; ++i)
      if (pCertInfo->rgExtension[i].pszObjId && strcmp(pCertInfo->rgExtension[i].pszObjId, OID) == 0)
        Ext = &pCertInfo->rgExtension[i];
  // An absent extension is not an error: the result is 0 with cbOut 0, so callers must treat a
  // zero size as "not present".
  if (!Ext) {
    cbOut = 0;
    return 0;
  }
  if (!FCryptDecodeObject) return CapiDefaultErrorCode;
  DWORD Need = 0;
  // The OID string doubles as the structure type for the decoder. This call only asks for the
  // needed size.
  if (!FCryptDecodeObject(kEncoding, OID, Ext->Value.pbData, Ext->Value.cbData, 0, nullptr, &Need))
    return LastErrorOrCode(kExtDecodeLen, CapiDefaultErrorCode);
  // A null pbOut is a size-only request: cbOut receives the size and the result is 0.
  if (!pbOut) {
    cbOut = Need;
    return 0;
  }
  // Follows the usual two-call pattern. For example, with cbOut 64 and Need 120, cbOut becomes 120
  // and CapiBufferTooSmall is returned without decoding.
  if (cbOut < Need) {
    cbOut = Need;
    return CapiBufferTooSmall;
  }
  // On success cbOut holds the number of bytes actually written.
  if (!FCryptDecodeObject(kEncoding, OID, Ext->Value.pbData, Ext->Value.cbData, 0, pbOut, &cbOut))
    return LastErrorOrCode(kExtDecode, CapiDefaultErrorCode);
  return 0;
}

// ------------------------------------------------------------ signature and thumbprint

int32_t TCryptoAPI20_DLL::GetSignatureLines(const void* pbEncoded, DWORD cbEncoded, std::wstring& Lines) {
  // The signature bytes as they stand in the encoding: no byte reversal.
  const DWORD Flags = CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG;
  DWORD n = 0;
  // Sets the last error to end-of-data for empty input before the shared failure return just
  // below.
  if (!pbEncoded || cbEncoded == 0) SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
  // X509_CERT decodes the outer signed envelope as CERT_SIGNED_CONTENT_INFO, which holds the
  // signature algorithm and the signature bytes, not the inner CERT_INFO.
  if (!pbEncoded || cbEncoded == 0 ||
      !FCryptDecodeObject(kEncoding, X509_CERT, static_cast<const BYTE*>(pbEncoded), cbEncoded, Flags, nullptr, &n))
    return LastErrorOrCode(kSignDecodeLen, CapiDefaultErrorCode);
  std::vector<BYTE> Buf(n + sizeof(void*));
  if (!FCryptDecodeObject(kEncoding, X509_CERT, static_cast<const BYTE*>(pbEncoded), cbEncoded, Flags, Buf.data(),
                          &n))
    return LastErrorOrCode(kSignDecode, CapiDefaultErrorCode);
  // Every pointer in Signed points into Buf, so Buf must outlive their use.
  const auto* Signed = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(Buf.data());
  std::wstring OID, Params, Line;
  GetAlgorithmIdStrings(Signed->SignatureAlgorithm, OID, Params);
  FormatAlgorithmLine(L"CertSignAlg=", OID, Params, Line);
  // Lines is appended to, not cleared. Every failure returns before this point, so a retry with
  // the same Lines adds nothing twice.
  Lines += Line + kCRLF;
  const std::wstring Hex =
      BufferToHexString(Signed->Signature.pbData, static_cast<int32_t>(Signed->Signature.cbData), 2, 16);
  // The CertSign section is written only when the signature has bytes to print.
  if (!Hex.empty()) Lines += std::wstring(L"CertSign=") + kCRLF + Hex + kCRLF;
  return 0;
}

// Tries the buffer as binary first. On failure it treats the buffer as PEM text, converts it with
// PemToDer and retries. If the conversion fails, the first failure code is returned.
int32_t TCryptoAPI20_DLL::GetSignatureLinesByBuffer(const void* Buffer, DWORD Size, std::wstring& Lines) {
  int32_t Result = GetSignatureLines(Buffer, Size, Lines);
  if (Result == 0 || !Buffer || Size == 0) return Result;
  void* Der = nullptr;
  int32_t DerLen = 0;
  if (PemToDer(static_cast<const char*>(Buffer), static_cast<int32_t>(Size), Der, DerLen)) {
    Result = GetSignatureLines(Der, static_cast<DWORD>(DerLen), Lines);
    // The converted bytes are released with std::free once the retry is done.
    std::free(Der);
  }
  return Result;
}

int32_t TCryptoAPI20_DLL::GetCertThumbprint(PCCERT_CONTEXT pCert, std::string& Thumb) {
  Thumb.clear();
  // A 20-byte SHA-1 digest written as hex is 40 characters, so Hex has no room for a terminator.
  // Size goes in as the capacity and comes back as the length.
  char Hex[40];
  int32_t Size = sizeof Hex;
  const int32_t r = HashData(pCert->pbCertEncoded, pCert->cbCertEncoded, kSha1OID, kHexOutType, Hex, Size);
  // Thumb is filled only on success; otherwise it stays empty.
  if (r == 0) Thumb.assign(Hex, static_cast<size_t>(Size));
  return r;
}

// ------------------------------------------------------------ reports

int32_t TCryptoAPI20_DLL::GetPublicKeyReportByContext(PCCERT_CONTEXT pCert, std::wstring& Report) {
  DWORD Size = 0;
  // Two calls: the first gets the size of the key bits and the second fills Bits.
  int32_t r = GetCertPublicKeyBits(pCert, nullptr, Size);
  if (r != 0) return r;
  std::vector<BYTE> Bits(Size);
  r = GetCertPublicKeyBits(pCert, Bits.data(), Size);
  if (r != 0) return r;
  std::wstring OID, Params;
  GetAlgorithmIdStrings(pCert->pCertInfo->SubjectPublicKeyInfo.Algorithm, OID, Params);
  // Report is replaced here, so the public key lines always start it.
  FormatPublicKeyInfoLines(Bits.data(), Size, OID, Params, pCert->pCertInfo->NotBefore, pCert->pCertInfo->NotAfter,
                           Report);
  std::string Thumb;
  // No CRLF follows the thumbprint; the CRLF before CheckRes ends that line. A failed thumbprint
  // leaves out the Thmb line only.
  if (GetCertThumbprint(pCert, Thumb) == 0) Report += L"Thmb=" + AnsiToWide(Thumb);
  // The check result does not change the return value. A nonzero code such as 54 adds
  // "CheckRes=54" and a CheckMsg line.
  const int32_t Code = VerifySingleCertInLocalStore(pCert, false);
  SendDebug(kByContextVerify + std::to_wstring(Code));
  Report += kCRLF + (L"CheckRes=" + std::to_wstring(Code));
  if (Code != 0) Report += kCRLF + (L"CheckMsg=" + CheckMsgText(Code));
  return 0;
}

int32_t TCryptoAPI20_DLL::GetCertificateReportLines(const TPubKeyIdentifiers& PubKeyIdent, PCCERT_CONTEXT pCert,
                                                    std::wstring& aReport) {
  // Every step below reads from the same CERT_INFO. Text is reused by each step, and each line is
  // guarded by its getter's result.
  const CERT_INFO* Info = pCert->pCertInfo;
  std::wstring Lines, Text;
  // 1, 2: subject, serial number, issuer.
  GetNameReportLines(Info->Subject.pbData, Info->Subject.cbData, L"", aReport);
  // CryptoAPI keeps the serial number little-endian, so it is reversed to print the most
  // significant byte first.
  ReversedBufferToHexString(Info->SerialNumber.pbData, static_cast<int32_t>(Info->SerialNumber.cbData), Text);
  aReport += L"SN=" + Text + kCRLF;
  GetNameReportLines(Info->Issuer.pbData, Info->Issuer.cbData, L"I", Lines);
  aReport += Lines;
  // 3 to 6: key usage, extended key usage, key identifier, key number.
  if (GetCertKeyUsageText(Info, Text) == 0) aReport += L"SKU=" + Text + kCRLF;
  if (GetCertEnhKeyUsageText(Info, Text) == 0) aReport += L"PKU=" + Text + kCRLF;
  if (GetKeySPKId(Info, Text) == 0) aReport += L"SPKId=" + Text + kCRLF;
  if (GetRGKeyNum(Info, Text) == 0) aReport += L"RGKeyNum=" + Text + kCRLF;
  // 7: the key container's name.
  std::wstring Dir, ContainerName;
  if (GetContainerNameFromCert(pCert, PubKeyIdent, Dir, ContainerName, false) == 0)
    aReport += L"SKName=" + ContainerName + kCRLF;
  // 8 to 11: authority key identifier, sign tool, identification kind,
  // distribution points.
  if (GetCertAuthorityKeyIdLines(Info, Text) == 0) aReport += Text;
  GetSignToolText(Info, Text);
  aReport += L"STOOL=" + Text + kCRLF;
  // -1 marks "not set". The line appears only when GetIdentKind stores a value of zero or more.
  int32_t Kind = -1;
  GetIdentKind(Info, Kind);
  if (Kind >= 0) aReport += L"IdentKind=" + std::to_wstring(Kind) + kCRLF;
  if (GetCRLDistPointsText(Info, Text) == 0) aReport += std::wstring(L"CRLDp=") + kCRLF + Text + kCRLF;
  // 12 to 15: signature algorithm (when the signature does not decode), key
  // attributes, signature, policies.
  std::wstring SignLines;
  // When the signed envelope decodes, its CertSignAlg and CertSign lines are added further down.
  // Otherwise CertSignAlg comes from CERT_INFO here, so that line appears exactly once either way.
  const int32_t SignResult = GetSignatureLines(pCert->pbCertEncoded, pCert->cbCertEncoded, SignLines);
  if (SignResult != 0) {
    std::wstring OID, Params, Line;
    GetAlgorithmIdStrings(Info->SignatureAlgorithm, OID, Params);
    FormatAlgorithmLine(L"CertSignAlg=", OID, Params, Line);
    aReport += Line + kCRLF;
  }
  GetCertKeyAttributesLines(Info, Text);
  if (!Text.empty()) aReport += Text + kCRLF;
  // The signature lines come after the key attribute lines.
  if (SignResult == 0 && !SignLines.empty()) aReport += SignLines + kCRLF;
  if (GetCertPoliciesText(Info, Text) == 0) aReport += std::wstring(L"CPolicies=") + kCRLF + Text + kCRLF;
  // 16, 17: Avest providers only.
  if (IsAvestProviderType(FProviderType)) {
    GetBKartFromCert(Info, Text);
    if (!Text.empty()) aReport += L"BKarty=" + Text + kCRLF;
    GetAvestPKeyParamLine(&Info->SubjectPublicKeyInfo, Text);
    if (!Text.empty()) aReport = Text + kCRLF + aReport;
    GetPeriodLinesFromCert("1.3.6.1.4.1.12656.5.4", L"C", Info, Text);
    if (!Text.empty()) aReport = Text + kCRLF + aReport;
  }
  // Always returns 0: missing parts only drop their lines.
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReport(const std::wstring& aUID, const TPubKeyIdentifiers& PubKeyIdent,
                                             std::wstring& aReport) {
  PCCERT_CONTEXT Found = nullptr;
  // The result code is not checked; only whether Found was set matters.
  GetPublicKeyObjects(PubKeyIdent, aUID, Found, false);
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  // The fallback loads the current user's certificate file, but only when that file is set and its
  // name equals aUID. TCapiCert frees whichever context it holds.
  if (!Cert && !IsBlankText(PubKeyIdent.aCurrentUserCertificate)) {
    std::wstring UserUID;
    if (GetCurrentCertName(PubKeyIdent, UserUID, 0, 0, false) == 0 && UserUID == aUID) {
      PCCERT_CONTEXT Loaded = nullptr;
      if (LoadCertificateFile(PubKeyIdent.aCurrentUserCertificate, Loaded) == 0 && Loaded)
        Cert.Reset(Loaded, FCertFreeCertificateContext);
    }
  }
  if (!Cert) return kCertNotFound;
  std::wstring ContextText;
  // The key part is built first, so a failure returns before aReport is touched.
  const int32_t r = GetPublicKeyReportByContext(Cert.Get(), ContextText);
  if (r != 0) return r;
  // The certificate lines replace aReport and the key part is appended after them: names,
  // extensions, key, thumbprint, check result.
  GetCertificateReportLines(PubKeyIdent, Cert.Get(), aReport);
  aReport += ContextText;
  return 0;
}

int32_t TCryptoAPI20_DLL::GetPublicKeyReportByCertBuffer(const void* CertBuffer, DWORD CertBufferSize, bool& bCert,
                                                         std::wstring& aReport) {
  // bCert becomes true only once a context exists, which lets the caller tell a buffer that does
  // not parse from a failed report.
  bCert = false;
  PCCERT_CONTEXT Created = nullptr;
  int32_t r = FCreateCertContextByBuffer(CertBuffer, CertBufferSize, Created);
  SendDebug(kByBufferCreate + std::to_wstring(r));
  // A zero result with no context becomes CapiDefaultErrorCode, so success always means a usable
  // context.
  if (r != 0 || !Created) return r != 0 ? r : CapiDefaultErrorCode;
  TCapiCert Cert(Created, FCertFreeCertificateContext);
  bCert = true;
  // This report holds only the key part, with no name or extension lines.
  r = GetPublicKeyReportByContext(Cert.Get(), aReport);
  SendDebug(kByBufferReport + std::to_wstring(r));
  return r;
}

// Gives the full certificate lines without the key and check part, then adds the version,
// alternative names, key usage period and reference lines.
int32_t TCryptoAPI20_DLL::GetPublicKeyReportHeaderByCertBuffer(const TPubKeyIdentifiers& PubKeyIdent,
                                                               const void* CertBuffer, DWORD CertBufferSize,
                                                               std::wstring& aReport) {
  PCCERT_CONTEXT Created = nullptr;
  const int32_t r = FCreateCertContextByBuffer(CertBuffer, CertBufferSize, Created);
  if (r != 0 || !Created) return r != 0 ? r : CapiDefaultErrorCode;
  TCapiCert Cert(Created, FCertFreeCertificateContext);
  const CERT_INFO* Info = Cert.Get()->pCertInfo;
  GetCertificateReportLines(PubKeyIdent, Cert.Get(), aReport);
  // dwVersion counts from zero, so CERT_V1 (0) prints "CertVer=1" and a v3 certificate (2) prints
  // "CertVer=3".
  aReport += L"CertVer=" + std::to_wstring(Info->dwVersion + 1) + kCRLF;
  std::wstring Text;
  GetCertAltNamesText(Info, Text);
  aReport += Text;
  GetPrivateKeyUsagePeriodLines(Info, Text);
  aReport += Text;
  GetCertReferenceLines(Info, Text);
  aReport += Text;
  return 0;
}
