// Certificates and requests from host buffers and files, certificate UIDs,
// the search by serial number, and the key-container names that certificates
// carry: methods of TCryptoAPI20_DLL.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "DerCodec.h"
#include "MIMECODE.h"
#include "NvStreams.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Both encodings are passed to every encode and decode call in this unit.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Result codes of this unit.
constexpr int32_t kReqFileUnreadable = 6;   // request file unreadable or larger than kReqFileMax
constexpr int32_t kNotBase64 = 15;          // text that is not base64 of anything
constexpr int32_t kNoAttribute = 31;        // no attribute with the OID in the name
constexpr int32_t kNoAltName = 32;          // certificate without a subject alternative name
constexpr int32_t kCmcWithoutRequest = 85;  // CMC message without a request

// Both the size of the read buffer and the largest request file accepted.
constexpr int32_t kReqFileMax = 4096;
// Room for a decoded request with all the data it points to; a larger one gets CapiBufferTooSmall
// from the request decoders.
constexpr DWORD kReqInfoBufferSize = 6200;
// Characters per line in the output of EncodeBase64Lines.
constexpr int kBase64LineLen = 76;
// Longest UID kept for a wide value; longer text is cut to this many characters.
constexpr size_t kMaxUIDChars = 1023;

// Requests carry no serial number, so a serial UID location yields this fixed text instead.
const wchar_t kRequestUidPlaceholder[] = L"Certificate Serial Number";
// Looked up among the raw certificate extensions by GetContainerNameFromExtension.
const char kContainerExtensionOID[] = "1.3.6.1.4.1.10244.4.3";
// Other-name type in the subject alternative name whose value GetKeyContainerNameStr returns.
const char kContainerOtherNameOID[] = "2.5.4.12";
// The DER-encoded attribute type 1.2.643.4.14.3.1.2 inside a directory name.
const BYTE kContainerDirNameType[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x04, 0x0E, 0x03, 0x01, 0x02};
// 36 symbols, indexed by RandomBytesToContainerName.
const wchar_t kRandomSymbols[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Log and failure texts.
const wchar_t kCtxError[] = L"FCreateCertContextByBuffer - Error %d. %ls";
const wchar_t kCtxResult[] = L"FCreateCertContextByBuffer - Result=";
const wchar_t kB64DecodeError[] = L"FCreateCertContextByBase64Buffer - Error decode buffer";
const wchar_t kB64CtxNil[] = L"FCreateCertContextByBase64Buffer - CertCreateCertificateContext = Nil";
const wchar_t kReqDecode[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject";
const wchar_t kReqDecode1[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject1";
const wchar_t kReqDecode2[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject2";
const wchar_t kReqDecode3[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject3";
const wchar_t kCmcOpen[] = L"FGetCertificateRequestFromCMC - CryptMsgOpenToDecode";
const wchar_t kCmcUpdate[] = L"FGetCertificateRequestFromCMC - CryptMsgUpdate";
const wchar_t kCmcParamLen[] = L"FGetCertificateRequestFromCMC - CryptMsgGetParam len";
const wchar_t kCmcParam[] = L"FGetCertificateRequestFromCMC - CryptMsgGetParam";
const wchar_t kCmcDecodeLen[] = L"FGetCertificateRequestFromCMC - CryptDecodeObject len";
const wchar_t kCmcDecode[] = L"FGetCertificateRequestFromCMC - CryptDecodeObject";
const wchar_t kInsertDecode[] = L"InsertNewUIDInEncodedSubject - FCryptDecodeObject";
const wchar_t kEncodeSubject[] = L"InternalEncodeSubject - FCryptEncodeObject";
const wchar_t kFindByRef[] = L"FIND CERT SN=%ls BY CCERT_CONTEXT - Start!";
const wchar_t kFindNull[] = L"FIND CERT BY SN=%ls - Finish Result - NULL.";
const wchar_t kFindNotNull[] = L"FIND CERT BY SN=%ls - Finish Result - NOT NULL.";
const wchar_t kFindStart[] = L"FIND CERT BY SN=%ls - Start!";
const wchar_t kFindSnSize[] = L"FIND CERT BY SN - Get SN Size Ok: ";
const wchar_t kFindSnBlob[] = L"FIND CERT BY SN - Get SN Blob Ok!";
const wchar_t kFindUserStart[] =
    L"FIND CERT BY SN - CertFindCertificateInStore Start (issuer = current user cert issuer)!";
const wchar_t kFindUserFound[] = L"FIND CERT BY SN - Cert found for (issuer = current user cert issuer)!";
const wchar_t kFindIssuerCount[] = L"FIND CERT BY SN - Issuer Count: ";
const wchar_t kFindAssignIssuer[] = L"FIND CERT BY SN - Assign Issuer %d (SN=%ls)!";
const wchar_t kFindSearchStart[] = L"FIND CERT BY SN - CertFindCertificateInStore Start !";
const wchar_t kFindSearchDone[] = L"FIND CERT BY SN - CertFindCertificateInStore Done(%d)!";
const wchar_t kRandomFailed[] = L"GetRandom16ContainerName - FCryptGenRandom";
const wchar_t kNameValueLen[] = L"GetKeyContainerNameStr - CryptDecodeObject1";
const wchar_t kNameValue[] = L"GetKeyContainerNameStr - CryptDecodeObject2";

// An OID text given as UTF-16 (digits and dots) in 8-bit form.
std::string OidText(const wchar_t* OID) { return OID ? WideToAnsi(OID) : std::string(); }

// Either of the two serial location names picks the serial number instead of a subject attribute;
// null picks neither.
bool IsSerialLocation(const wchar_t* Location) {
  return Location != nullptr && (wcscmp(Location, L"SN") == 0 || wcscmp(Location, L"QOR_SN") == 0);
}

// CryptDecodeObject through the binding, size first, into Out (heap memory,
// aligned for the structure). False with the system's last error set.
bool DecodeInto(TCryptoAPI20_DLL& B, LPCSTR Type, const BYTE* pb, DWORD cb, std::vector<BYTE>& Out) {
  // The first call asks only for the size, and the second decodes into a buffer of exactly that
  // size; a missing binding also gives false.
  DWORD n = 0;
  if (!B.FCryptDecodeObject || !B.FCryptDecodeObject(kEncoding, Type, pb, cb, 0, nullptr, &n)) return false;
  Out.assign(n, 0);
  return B.FCryptDecodeObject(kEncoding, Type, pb, cb, 0, Out.data(), &n) != FALSE;
}

// A decoded Unicode string value (the text ends at the first zero).
std::wstring WideValue(const CRYPT_DATA_BLOB& V) { return TCryptoAPI20_DLL::NameValueText(V); }

// The value (UTF-16) of the last attribute of an encoded name whose OID is
// OID; empty when there is none or the name does not decode.
std::wstring NameAttributeByOID(TCryptoAPI20_DLL& B, const CERT_NAME_BLOB& Name, const std::string& OID) {
  // The lookup's own result is not passed on; Value stays empty when nothing is found.
  std::wstring Value;
  B.GetNameAttributeByOID(Name.pbData, Name.cbData, OID.c_str(), Value);
  return Value;
}

// Hex text of the serial built by ReversedBufferToHexString; FindCertBySN turns such text back
// into bytes with HexStringToReversedBuffer.
std::wstring SerialNumberText(const CERT_INFO& Info) {
  std::wstring Text;
  ReversedBufferToHexString(Info.SerialNumber.pbData, static_cast<int32_t>(Info.SerialNumber.cbData), Text);
  return Text;
}

}  // namespace

// ------------------------------------------------------------ certificates

int32_t TCryptoAPI20_DLL::FCreateCertContextByBuffer(const void* CertBuffer, DWORD CertBufferSize,
                                                     PCCERT_CONTEXT& pCert) {
  // DER is tried first; base64 text is tried only when that fails.
  int32_t Result = 0;
  pCert = FCertCreateCertificateContext(kEncoding, static_cast<const BYTE*>(CertBuffer), CertBufferSize);
  if (!pCert) {
    // The DER failure code is saved because the base64 attempt overwrites the last error; it is
    // logged only when both attempts fail.
    const DWORD Kept = GetLastError();
    Result = FCreateCertContextByBase64Buffer(CertBuffer, CertBufferSize, pCert);
    if (Result != 0) SendDebugFmt(kCtxError, static_cast<int>(Kept), AnsiToWide(SysErrorMessageA(Kept)).c_str());
  }
  SendDebug(kCtxResult + std::to_wstring(Result));
  return Result;
}

int32_t TCryptoAPI20_DLL::FCreateCertContextByBase64Buffer(const void* CertBuffer, DWORD CertBufferSize,
                                                           PCCERT_CONTEXT& pCert) {
  // pCert is null on every failure path, including undecodable text.
  pCert = nullptr;
  void* Der = nullptr;
  int32_t DerLen = 0;
  if (!CertBuffer || CertBufferSize == 0 ||
      !PemToDer(static_cast<const char*>(CertBuffer), static_cast<int32_t>(CertBufferSize), Der, DerLen)) {
    SendDebug(kB64DecodeError);
    return kNotBase64;
  }
  pCert = FCertCreateCertificateContext(kEncoding, static_cast<const BYTE*>(Der), static_cast<DWORD>(DerLen));
  // The decoded bytes are freed on success and failure alike.
  int32_t Result = pCert ? 0 : LastErrorOrCode(kB64CtxNil, CapiDefaultErrorCode);
  std::free(Der);
  return Result;
}

// ------------------------------------------------------------ requests

int32_t TCryptoAPI20_DLL::FGetCertificateRequestByBuffer(const void* pbReq, DWORD cbReq, void* pReqInfo,
                                                         DWORD& cbReqInfo) {
  // Two layers: the outer signed structure is decoded first, then its to-be-signed part as a
  // request.
  const BYTE* pb = static_cast<const BYTE*>(pbReq);
  DWORD n = 0;
  if (!FCryptDecodeObject(kEncoding, X509_CERT, pb, cbReq, 0, nullptr, &n))
    return LastErrorOrCode(kReqDecode, CapiDefaultErrorCode);
  std::vector<BYTE> Signed(n);
  if (!FCryptDecodeObject(kEncoding, X509_CERT, pb, cbReq, 0, Signed.data(), &n))
    return LastErrorOrCode(kReqDecode1, CapiDefaultErrorCode);
  // Info points into Signed, which stays alive until the last decode of its ToBeSigned bytes.
  const auto* Info = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(Signed.data());
  DWORD Need = 0;
  if (!FCryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, Info->ToBeSigned.pbData,
                          Info->ToBeSigned.cbData, 0, nullptr, &Need))
    return LastErrorOrCode(kReqDecode2, CapiDefaultErrorCode);
  // Size protocol: a null buffer only reports the size with 0, a short one reports the size with
  // CapiBufferTooSmall, and otherwise the request is decoded into the buffer.
  if (!pReqInfo) {
    cbReqInfo = Need;
    return 0;
  }
  if (cbReqInfo < Need) {
    cbReqInfo = Need;
    return CapiBufferTooSmall;
  }
  if (!FCryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, Info->ToBeSigned.pbData,
                          Info->ToBeSigned.cbData, 0, pReqInfo, &cbReqInfo))
    return LastErrorOrCode(kReqDecode3, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::FGetCertificateRequestFromCMC(const void* pbMsg, DWORD cbMsg, void* pReqInfo,
                                                        DWORD& cbReqInfo) {
  // The message handle lives only inside this block; the content is copied out before it ends.
  std::vector<BYTE> Content;
  {
    // Type 0 lets the message type be taken from the data; the whole message goes in as one final
    // update.
    HCRYPTMSG h = FCryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (!h) return LastErrorOrCode(kCmcOpen, CapiDefaultErrorCode);
    TCapiMsg Msg(h, FCryptMsgClose);
    // A failed update is only logged; the content query below then decides.
    if (!FCryptMsgUpdate(h, static_cast<const BYTE*>(pbMsg), cbMsg, TRUE)) LogLastError(kCmcUpdate);
    DWORD n = 0;
    if (!FCryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &n))
      return LastErrorOrCode(kCmcParamLen, CapiDefaultErrorCode);
    Content.resize(n);
    if (!FCryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, Content.data(), &n))
      return LastErrorOrCode(kCmcParam, CapiDefaultErrorCode);
    // The second query may report fewer bytes than the first, so the content is cut to that count.
    Content.resize(n);
  }
  CapiQuirks::UnwrapSequenceContent(Content);
  DWORD n = 0;
  if (!FCryptDecodeObject(kEncoding, CMC_DATA, Content.data(), static_cast<DWORD>(Content.size()), 0, nullptr, &n))
    return LastErrorOrCode(kCmcDecodeLen, CapiDefaultErrorCode);
  std::vector<BYTE> Decoded(n);
  if (!FCryptDecodeObject(kEncoding, CMC_DATA, Content.data(), static_cast<DWORD>(Content.size()), 0,
                          Decoded.data(), &n))
    return LastErrorOrCode(kCmcDecode, CapiDefaultErrorCode);
  const auto* Data = reinterpret_cast<const CMC_DATA_INFO*>(Decoded.data());
  // Only the first tagged request is used, and it must be a certificate request; anything else
  // gives kCmcWithoutRequest.
  if (Data->cTaggedRequest == 0 || !Data->rgTaggedRequest) return kCmcWithoutRequest;
  const CMC_TAGGED_REQUEST& First = Data->rgTaggedRequest[0];
  if (First.dwTaggedRequestChoice != CMC_TAGGED_CERT_REQUEST_CHOICE || !First.pTaggedCertRequest)
    return kCmcWithoutRequest;
  const CRYPT_DER_BLOB& Req = First.pTaggedCertRequest->SignedCertRequest;
  // The embedded signed request goes through the same two-layer decode and size protocol as a
  // plain request.
  return FGetCertificateRequestByBuffer(Req.pbData, Req.cbData, pReqInfo, cbReqInfo);
}

int32_t TCryptoAPI20_DLL::DecodeCertRequest(const void* pb, DWORD cb, void* pReqInfo, DWORD& cbReqInfo) {
  int32_t Result = FGetCertificateRequestByBuffer(pb, cb, pReqInfo, cbReqInfo);
  // A request that decoded but did not fit answers 5 with its size: trying
  // the bytes as a CMC message would replace that answer with a failure.
  if (Result != 0 && Result != CapiBufferTooSmall) Result = FGetCertificateRequestFromCMC(pb, cb, pReqInfo, cbReqInfo);
  return Result;
}

int32_t TCryptoAPI20_DLL::DecodeCertRequestText(const void* pb, DWORD cb, void* pReqInfo, DWORD& cbReqInfo) {
  void* Der = nullptr;
  int32_t DerLen = 0;
  // PemToDer turns the text into DER; null, empty or undecodable input gives kNotBase64.
  if (!pb || cb == 0 || !PemToDer(static_cast<const char*>(pb), static_cast<int32_t>(cb), Der, DerLen))
    return kNotBase64;
  int32_t Result = DecodeCertRequest(Der, static_cast<DWORD>(DerLen), pReqInfo, cbReqInfo);
  // The DER copy is freed whatever the decode returned.
  std::free(Der);
  return Result;
}

int32_t TCryptoAPI20_DLL::DecodeCertRequestFile(const std::wstring& FileName, void* pReqInfo, DWORD& cbReqInfo) {
  std::vector<BYTE> Buffer(kReqFileMax);
  // Size goes in as the room in the buffer; anything reported above that is refused.
  int32_t Size = kReqFileMax;
  try {
    // Any exception thrown while reading is also turned into kReqFileUnreadable.
    if (!ReadFileToBuffer(FileName, Buffer.data(), Size) || Size > kReqFileMax) return kReqFileUnreadable;
  } catch (...) {
    return kReqFileUnreadable;
  }
  // Binary forms are tried first, then the same bytes as text; a too-small answer from the binary
  // try is final and carries its size.
  int32_t Result = DecodeCertRequest(Buffer.data(), static_cast<DWORD>(Size), pReqInfo, cbReqInfo);
  if (Result != 0 && Result != CapiBufferTooSmall)
    Result = DecodeCertRequestText(Buffer.data(), static_cast<DWORD>(Size), pReqInfo, cbReqInfo);
  return Result;
}

namespace {

// The UID of a decoded request at a UID location.
std::wstring RequestUID(TCryptoAPI20_DLL& B, const void* ReqInfo, const wchar_t* Location) {
  if (IsSerialLocation(Location)) return kRequestUidPlaceholder;
  const auto* Info = static_cast<const CERT_REQUEST_INFO*>(ReqInfo);
  return NameAttributeByOID(B, Info->Subject, OidText(Location));
}

// Room for a decoded request, aligned for its structure.
struct TReqInfoBuffer {
  // Allocated with make_unique, so these 6200 bytes sit on the heap; the 16-byte alignment lets
  // the decoded structures start at its first byte.
  alignas(16) BYTE Data[kReqInfoBufferSize];
};

}  // namespace

int32_t TCryptoAPI20_DLL::GetUIDFromReqFile(const std::wstring& aReqFile, const wchar_t* aUIDLocation,
                                            std::wstring& UID) {
  auto Buf = std::make_unique<TReqInfoBuffer>();
  // Size is the room in the buffer; a request needing more returns CapiBufferTooSmall and no UID.
  DWORD Size = kReqInfoBufferSize;
  int32_t Result = DecodeCertRequestFile(aReqFile, Buf->Data, Size);
  if (Result != 0) return Result;
  UID = RequestUID(*this, Buf->Data, aUIDLocation);
  return 0;
}

int32_t TCryptoAPI20_DLL::GetUIDFromReqBuffer(const void* aReqBuf, int32_t aReqSize, const wchar_t* aUIDLocation,
                                              std::wstring& UID) {
  auto Buf = std::make_unique<TReqInfoBuffer>();
  DWORD Size = kReqInfoBufferSize;
  // A negative size is passed as 0.
  int32_t Result = DecodeCertRequest(aReqBuf, static_cast<DWORD>(std::max(aReqSize, 0)), Buf->Data, Size);
  if (Result != 0) return Result;
  UID = RequestUID(*this, Buf->Data, aUIDLocation);
  return 0;
}

// ------------------------------------------------------------ subject names

int32_t TCryptoAPI20_DLL::InsertNewUIDInEncodedSubject(const std::wstring& NewUID, const wchar_t* OID,
                                                       const void* pbName, DWORD cbName, void* pbOut, DWORD& cbOut) {
  std::vector<BYTE> Decoded;
  if (!DecodeInto(*this, X509_NAME, static_cast<const BYTE*>(pbName), cbName, Decoded))
    return LastErrorOrCode(kInsertDecode, CapiDefaultErrorCode);
  auto* Info = reinterpret_cast<CERT_NAME_INFO*>(Decoded.data());
  const std::string Oid = OidText(OID);
  // Wide values carry their terminating zero character in the encoding.
  std::wstring Wide = NewUID.substr(0, kMaxUIDChars);
  // The 8-bit form is taken from the full UID, not from the capped copy.
  std::string Ansi = WideToAnsi(NewUID);
  bool Replaced = false;
  // The break leaves only the attribute loop, so in each RDN the first attribute with the OID is
  // replaced, and every RDN that holds one is changed.
  for (DWORD i = 0; i < Info->cRDN; ++i) {
    CERT_RDN& Rdn = Info->rgRDN[i];
    for (DWORD j = 0; j < Rdn.cRDNAttr; ++j) {
      CERT_RDN_ATTR& A = Rdn.rgRDNAttr[j];
      if (!A.pszObjId || Oid != A.pszObjId) continue;
      // Both Unicode types are written as BMP with the terminating zero counted: "ABC" gives 3*2+2
      // = 8 bytes.
      if (A.dwValueType == CERT_RDN_BMP_STRING || A.dwValueType == CERT_RDN_UTF8_STRING) {
        A.dwValueType = CERT_RDN_BMP_STRING;
        // The attributes now point into Wide and Ansi, which live until the encoding below has
        // run.
        A.Value.pbData = reinterpret_cast<BYTE*>(Wide.data());
        A.Value.cbData = static_cast<DWORD>(Wide.size() * 2 + 2);
      } else {
        A.Value.pbData = reinterpret_cast<BYTE*>(Ansi.data());
        A.Value.cbData = static_cast<DWORD>(Ansi.size());
      }
      Replaced = true;
      break;
    }
  }
  // No match anywhere, which includes an empty or null OID, gives kNoAttribute and writes no
  // output.
  if (!Replaced) return kNoAttribute;
  return InternalEncodeSubject(*Info, pbOut, cbOut);
}

// Same size protocol as the request decoders: a null buffer reports the size, and a short one gets
// CapiBufferTooSmall with the size.
int32_t TCryptoAPI20_DLL::InternalEncodeSubject(const CERT_NAME_INFO& NameInfo, void* pbOut, DWORD& cbOut) {
  DWORD Need = 0;
  if (!FCryptEncodeObject(kEncoding, X509_NAME, &NameInfo, nullptr, &Need))
    return LastErrorOrCode(kEncodeSubject, CapiDefaultErrorCode);
  if (!pbOut) {
    cbOut = Need;
    return 0;
  }
  if (cbOut < Need) {
    cbOut = Need;
    return CapiBufferTooSmall;
  }
  if (!FCryptEncodeObject(kEncoding, X509_NAME, &NameInfo, static_cast<BYTE*>(pbOut), &cbOut))
    return LastErrorOrCode(kEncodeSubject, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::EncodeBase64Lines(const void* pData, DWORD cbData, void* pOut, DWORD& cbOut) {
  void* Encoded = nullptr;
  int32_t EncodedLen = 0;
  // A null result from the encoder leaves Lines empty.
  MimeEncodeBufferQuiet(pData, static_cast<int32_t>(cbData), Encoded, EncodedLen);
  std::string Lines;
  if (Encoded) {
    const char* Text = static_cast<const char*>(Encoded);
    // CRLF goes only between lines: 100 encoded characters give 76 + 2 + 24 = 102 bytes.
    for (int32_t Pos = 0; Pos < EncodedLen; Pos += kBase64LineLen) {
      if (Pos) Lines += "\r\n";
      Lines.append(Text + Pos, static_cast<size_t>(std::min(kBase64LineLen, EncodedLen - Pos)));
    }
    std::free(Encoded);
  }
  int32_t Size = static_cast<int32_t>(cbOut);
  // CopyResultToBuffer is given CapiBufferTooSmall as its code for a short buffer; cbOut is set
  // from Size after the call.
  const int32_t r = CopyResultToBuffer(CapiBufferTooSmall, Lines.data(), static_cast<int32_t>(Lines.size()), Size, pOut);
  cbOut = static_cast<DWORD>(Size);
  return r;
}

// ------------------------------------------------------------ UIDs

void TCryptoAPI20_DLL::GetUIDFromCertInfo(const CERT_INFO* pCertInfo, const wchar_t* aUIDLocation,
                                          std::wstring& UID) {
  if (!pCertInfo) {
    UID.clear();
    return;
  }
  // Serial locations give the serial's hex text; any other location is read as an OID text and
  // looked up in the subject, empty when absent.
  UID = IsSerialLocation(aUIDLocation) ? SerialNumberText(*pCertInfo)
                                       : NameAttributeByOID(*this, pCertInfo->Subject, OidText(aUIDLocation));
}

void TCryptoAPI20_DLL::GetUIDFromCertContext(PCCERT_CONTEXT pCert, const wchar_t* aUIDLocation, std::wstring& UID) {
  GetUIDFromCertInfo(pCert ? pCert->pCertInfo : nullptr, aUIDLocation, UID);
}

PCCERT_CONTEXT TCryptoAPI20_DLL::FindCertBySN(const std::wstring& SN, HCERTSTORE hStore, PCCERT_CONTEXT pRefCert) {
  // CERT_FIND_SUBJECT_CERT matches a certificate by its issuer name and serial number, the two
  // fields set here.
  auto Search = [&](const CRYPT_INTEGER_BLOB& Serial, const CERT_NAME_BLOB& Issuer) -> PCCERT_CONTEXT {
    CERT_INFO Info{};
    Info.SerialNumber = Serial;
    Info.Issuer = Issuer;
    return FCertFindCertificateInStore(hStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &Info, nullptr);
  };
  auto Finish = [&](PCCERT_CONTEXT Found) {
    SendDebugFmt(Found ? kFindNotNull : kFindNull, SN.c_str());
    return Found;
  };

  // With a reference certificate SN is only logged; the search uses that certificate's own serial
  // and issuer.
  if (pRefCert) {
    SendDebugFmt(kFindByRef, SN.c_str());
    return Finish(Search(pRefCert->pCertInfo->SerialNumber, pRefCert->pCertInfo->Issuer));
  }
  SendDebugFmt(kFindStart, SN.c_str());
  int32_t Size = 0;
  // The hex text must have an even, nonzero length; "1A2" returns null at once, without the
  // closing log.
  if (SN.empty() || SN.size() % 2 != 0) return nullptr;
  // The first call only asks for the byte count.
  HexStringToReversedBuffer(SN, nullptr, Size);
  SendDebug(kFindSnSize + std::to_wstring(Size));
  std::vector<BYTE> SerialBytes(static_cast<size_t>(Size));
  if (!HexStringToReversedBuffer(SN, SerialBytes.data(), Size)) return nullptr;
  SendDebug(kFindSnBlob);
  CRYPT_INTEGER_BLOB Serial{static_cast<DWORD>(Size), SerialBytes.data()};

  // The issuer of the user's own certificate is tried first; a hit there returns without the
  // closing log.
  if (FFileUserCert) {
    SendDebug(kFindUserStart);
    if (PCCERT_CONTEXT Found = Search(Serial, FFileUserCert.Get()->pCertInfo->Issuer)) {
      SendDebug(kFindUserFound);
      return Found;
    }
  }
  SendDebug(kFindIssuerCount + std::to_wstring(FIssuerCertificateList.size()));
  if (FIssuerCertificateList.empty()) return nullptr;
  PCCERT_CONTEXT Found = nullptr;
  // Otherwise the subject of each issuer certificate serves as the issuer name, in list order,
  // until one search finds a match.
  for (size_t i = 0; i < FIssuerCertificateList.size() && !Found; ++i) {
    PCCERT_CONTEXT Issuer = FIssuerCertificateList[i].Cert.Get();
    if (!Issuer) continue;
    // The issuer serial is formatted only when a debug callback is set.
    if (IsDebugCallBackSet())
      SendDebugFmt(kFindAssignIssuer, static_cast<int>(i), SerialNumberText(*Issuer->pCertInfo).c_str());
    SendDebug(kFindSearchStart);
    Found = Search(Serial, Issuer->pCertInfo->Subject);
    SendDebugFmt(kFindSearchDone, static_cast<int>(i));
  }
  return Finish(Found);
}

// ------------------------------------------------------------ container names

std::wstring RandomBytesToContainerName(const BYTE* Bytes, size_t Count) {
  std::wstring Name;
  // Each byte b picks symbol (b*36)/256, one character per byte: 0 gives '0', 128 gives 4608/256 =
  // 18, 'I', and 255 gives 9180/256 = 35, 'Z'.
  for (size_t i = 0; i < Count; ++i) Name += kRandomSymbols[(Bytes[i] * 36) / 256];
  return Name;
}

int32_t TCryptoAPI20_DLL::GetRandom16ContainerName(std::wstring& Name) {
  Name.clear();
  BYTE Random[16] = {};
  // The random bytes come from the provider handle; on failure Name stays empty.
  if (!FCryptGenRandom || !FCryptGenRandom(FProviderHandle.Get(), sizeof Random, Random))
    return LastErrorOrCode(kRandomFailed, CapiDefaultErrorCode);
  Name = RandomBytesToContainerName(Random, sizeof Random);
  return 0;
}

void TCryptoAPI20_DLL::GetContainerNameFromSKI(PCCERT_CONTEXT pCert, std::wstring& Name) {
  Name.clear();
  std::vector<BYTE> Decoded;
  // Any decode failure or an empty identifier leaves Name empty.
  if (!pCert || CapiDecodeCertExtension(*this, pCert->pCertInfo, szOID_SUBJECT_KEY_IDENTIFIER, Decoded) != 0 ||
      Decoded.empty())
    return;
  const auto* Id = reinterpret_cast<const CRYPT_DATA_BLOB*>(Decoded.data());
  std::wstring Text;
  // The identifier's bytes are read as little-endian UTF-16 pairs up to a zero character; an odd
  // last byte is ignored.
  for (DWORD i = 0; i + 1 < Id->cbData; i += 2) {
    const wchar_t c = static_cast<wchar_t>(Id->pbData[i] | (Id->pbData[i + 1] << 8));
    if (c == 0) break;
    Text += c;
  }
  // Text from the first "-K" on is cut, so "ABC-K1" gives "ABC"; without the mark the whole text
  // is the name.
  const size_t Mark = Text.find(L"-K");
  Name = Mark == std::wstring::npos ? Text : Text.substr(0, Mark);
}

void TCryptoAPI20_DLL::GetContainerNameFromExtension(const CERT_INFO* pCertInfo, std::string& Name) {
  Name.clear();
  if (!pCertInfo) return;
  // Each matching extension overwrites Name, so the last one wins; one shorter than 16 bytes ends
  // the search and keeps any name already taken.
  for (DWORD i = 0; i < pCertInfo->cExtension; ++i) {
    const CERT_EXTENSION& Ext = pCertInfo->rgExtension[i];
    if (!Ext.pszObjId || strcmp(Ext.pszObjId, kContainerExtensionOID) != 0) continue;
    if (Ext.Value.cbData < 16) return;
    // The last 16 bytes of the raw encoded value are the name, taken as 8-bit characters.
    Name.assign(reinterpret_cast<const char*>(Ext.Value.pbData + Ext.Value.cbData - 16), 16);
  }
}

int32_t TCryptoAPI20_DLL::GetKeyContainerNameStr(const CERT_INFO* pCertInfo, std::wstring& Name) {
  std::vector<BYTE> Decoded;
  if (int32_t r = CapiDecodeCertExtension(*this, pCertInfo, szOID_SUBJECT_ALT_NAME2, Decoded)) return r;
  // An empty decode result gives 0 with Name unchanged.
  if (Decoded.empty()) return 0;
  const auto* Alt = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Decoded.data());
  // Only the first other-name entry with the container OID counts; its value is decoded as a name
  // value.
  for (DWORD i = 0; i < Alt->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = Alt->rgAltEntry[i];
    if (E.dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !E.pOtherName || !E.pOtherName->pszObjId ||
        strcmp(E.pOtherName->pszObjId, kContainerOtherNameOID) != 0)
      continue;
    const CRYPT_OBJID_BLOB& V = E.pOtherName->Value;
    DWORD n = 0;
    if (!FCryptDecodeObject(kEncoding, X509_NAME_VALUE, V.pbData, V.cbData, 0, nullptr, &n))
      return LastErrorOrCode(kNameValueLen, CapiDefaultErrorCode);
    std::vector<BYTE> Value(n);
    if (!FCryptDecodeObject(kEncoding, X509_NAME_VALUE, V.pbData, V.cbData, 0, Value.data(), &n))
      return LastErrorOrCode(kNameValue, CapiDefaultErrorCode);
    // Non-Unicode values are widened from their full byte count, not up to a zero.
    const auto* NV = reinterpret_cast<const CERT_NAME_VALUE*>(Value.data());
    // A UTF8String arrives as UTF-16 text too (the decoder converts it).
    if (NV->dwValueType == CERT_RDN_BMP_STRING || NV->dwValueType == CERT_RDN_UTF8_STRING)
      Name = WideValue(NV->Value);
    else
      Name = AnsiToWide(std::string(reinterpret_cast<const char*>(NV->Value.pbData), NV->Value.cbData));
    return 0;
  }
  // No matching entry also gives 0 with Name unchanged.
  return 0;
}

int32_t TCryptoAPI20_DLL::GetContainerNameFromDirName(const CERT_INFO* pCertInfo, std::wstring& Name) {
  std::vector<BYTE> Decoded;
  if (int32_t r = CapiDecodeCertExtension(*this, pCertInfo, szOID_SUBJECT_ALT_NAME2, Decoded)) return r;
  // Unlike GetKeyContainerNameStr, an empty result here is the error kNoAltName.
  if (Decoded.empty()) return kNoAltName;
  const auto* Alt = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Decoded.data());
  for (DWORD i = 0; i < Alt->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = Alt->rgAltEntry[i];
    // Only the first directory-name entry is examined, since every path below it returns.
    if (E.dwAltNameChoice != CERT_ALT_NAME_DIRECTORY_NAME) continue;
    const BYTE* Begin = E.DirectoryName.pbData;
    const BYTE* End = Begin + E.DirectoryName.cbData;
    // The type is found by a plain byte search over the encoded directory name.
    const BYTE* At = std::search(Begin, End, std::begin(kContainerDirNameType), std::end(kContainerDirNameType));
    if (At == End) return 0;
    const BYTE* Value = At + sizeof kContainerDirNameType;
    // At least a tag byte and a length byte must follow the type.
    if (End - Value < 2) return 0;
    // Name is cleared only here, once the type is found; the earlier returns leave it unchanged.
    Name.clear();
    // The string element that follows the type; what comes after it belongs
    // to the rest of the name.
    try {
      Der::Reader R(Der::ByteSpan(Value, static_cast<size_t>(End - Value)));
      const Der::Element S = R.Read();
      std::vector<BYTE> Text;
      // The whole element, tag and length included, is decoded as any string type; a failed decode
      // leaves Name empty.
      if (DecodeInto(*this, X509_UNICODE_ANY_STRING, S.Whole.data(), static_cast<DWORD>(S.Whole.size()), Text)) {
        const auto* NV = reinterpret_cast<const CERT_NAME_VALUE*>(Text.data());
        Name = WideValue(NV->Value);
      }
    } catch (const Der::EDerError&) {
      // not a string element: no name
    }
    return 0;
  }
  return 0;
}
