// Signing with the user's key: detached CMS signatures (SignBuffer and its
// CryptSignMessage step SignMessage), bare signature values (PureSignBuffer),
// attached CMS messages written back in place (AddSign), and the report of a
// signature's signing time (GetSignReport): methods of TCryptoAPI20_DLL.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"
#include "capi2_keywords.h"

using namespace CapiKeywords;

namespace {

// Passed to every encode, decode, sign and message call in this file, so certificate structures
// and CMS structures are read and written with both X.509 and PKCS #7 encodings.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Returned by SignBuffer and AddSign when the hash OID text is empty, before any certificate or
// key is looked up, so nothing has to be released.
constexpr int32_t kNoHashAlgorithm = 10;
// FillSignPara puts this into dwFlags only when PubKeyIdent.UseHardwareDigest is non-zero;
// otherwise dwFlags stays 0.
constexpr DWORD kHardwareDigestFlag = 0x800;
// AddSign compares FProviderType with this; only for this one provider type does it add the
// signing-time and signer-name attributes.
constexpr DWORD kTumarProviderType = 25;

// Attribute type under which AddDeviceAttribute stores the device text among the unauthenticated
// attributes.
const char kDeviceAttrOID[] = "2.5.4.5";
// Serves both as the attribute type and as the lpszStructType handed to the encode and decode
// calls, which accept an OID string as the structure type.
const char kSigningTimeOID[] = "1.2.840.113549.1.9.5";
// Attribute type under which AddSign stores the signing certificate's encoded subject name.
const char kSignerNameOID[] = "1.3.6.1.4.1.6801.2.8";
// Wide text that AddSign puts into aContainerNameLocation when no container name can be taken from
// the certificate's directory name.
const wchar_t kCommonNameOID[] = L"2.5.4.3";

// Log and failure texts.
const wchar_t kGetPublicKeyObjects[] = L"GetPublicKeyObjects";
const wchar_t kInitSignParam[] = L"InitSignParam";
const wchar_t kPrepareSign[] = L"PrepareSign";
// Takes two %d values; callers pass Result and aSignSize cast to int.
const wchar_t kSignFinished[] = L"Low Level Sign Finished! Result = %d\n\rSign Size: %d";
const wchar_t kDeviceAttrEncode[] = L"SignBuffer - FCryptEncodeObject (device)";
const wchar_t kTimeAttrEncode[] = L"PrepareSign - FCryptEncodeObject (signing time)";
const wchar_t kSignMessagePrepareParam[] = L"SignMessage - PrepareParam";
const wchar_t kSignMessagePrepareSign[] = L"SignMessage - PrepareSign";
const wchar_t kSignStep[] = L"Sign";
const wchar_t kPureGetObjects[] = L"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects";
const wchar_t kPureGetObjectsResult[] = L"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects = %d";
const wchar_t kPureInitSignParam[] = L"TCryptoAPI20_DLL.PureSignBuffer - InitSignParam";
const wchar_t kPureCreateHash[] = L"PureSignBuffer buffer - FCryptCreateHash";
const wchar_t kPureHashData[] = L"PureSignBuffer buffer - FCryptHashData";
const wchar_t kPureSignHashLen[] = L"PureSignBuffer buffer - FCryptSignHash (len)";
const wchar_t kPureSignHash[] = L"PureSignBuffer buffer - FCryptSignHash";
const wchar_t kPureFinished[] = L"PureSignBuffer - Low Level Sign Finished! Result = %d\n\rSign Size: %d";
const wchar_t kAddSignStart[] = L"AddSign - Start buffer for sign (%d)";
const wchar_t kAddSignLen[] = L"AddSign - CryptSignMessage (len)";
const wchar_t kAddSignSize[] = L"AddSign - signed buffer size (%d)";
// The first number is the caller's capacity and the second the size the signed message needs.
const wchar_t kAddSignTooSmall[] = L"AddSign - buffer for sign too small (%d<%d)";
const wchar_t kAddSignDone[] = L"AddSign - buffer signed (%d)";
const wchar_t kAddSignAttrEncode[] = L"AddSign - FCryptEncodeObject";
const wchar_t kSignTimeLine[] = L"SignTime=";

// Authenticated or unauthenticated attributes of one signing call, each with
// one value; the records point into the list, which outlives the call.
class TSignAttributes {
 public:
  // Each item lives on the heap behind a unique_ptr, so Blob.pbData (into Value) and Attr.rgValue
  // (to Blob) stay valid when FItems grows. FAttrs holds copies of the attribute records, whose
  // rgValue still points at the heap Blob, and so forms the contiguous array CryptoAPI expects.
  // Oid is stored as a pointer, not copied; the callers pass static arrays.
  void Add(const char* Oid, std::vector<BYTE> Value) {
    FItems.push_back(std::make_unique<TItem>());
    TItem& I = *FItems.back();
    I.Value = std::move(Value);
    I.Blob.cbData = static_cast<DWORD>(I.Value.size());
    I.Blob.pbData = I.Value.data();
    I.Attr.pszObjId = const_cast<char*>(Oid);
    I.Attr.cValue = 1;
    I.Attr.rgValue = &I.Blob;
    FAttrs.push_back(I.Attr);
  }
  // Converted to int32_t to match the count parameters of SignMessage, Pkcs7Complete and
  // FillSignPara.
  int32_t Count() const { return static_cast<int32_t>(FAttrs.size()); }
  // Null when there are no attributes, so a call with a zero count never receives a pointer into
  // an empty vector.
  PCRYPT_ATTRIBUTE Data() { return FAttrs.empty() ? nullptr : FAttrs.data(); }

 private:
  // An item is never moved after it is created, and that is what keeps its inner pointers valid.
  struct TItem {
    std::vector<BYTE> Value;
    CRYPT_ATTR_BLOB Blob{};
    CRYPT_ATTRIBUTE Attr{};
  };
  std::vector<std::unique_ptr<TItem>> FItems;
  // Must not be read after the list is destroyed: the records' rgValue pointers lead into FItems.
  std::vector<CRYPT_ATTRIBUTE> FAttrs;
};

// Encodes Info as StructType; false with the last error of the failed call.
bool EncodeObject(TCryptoAPI20_DLL& B, LPCSTR StructType, const void* Info, std::vector<BYTE>& Out) {
  // Two-call pattern: the first call, with a null output, only reports the size needed.
  DWORD Size = 0;
  if (!B.FCryptEncodeObject(kEncoding, StructType, Info, nullptr, &Size)) return false;
  Out.assign(Size, 0);
  if (!B.FCryptEncodeObject(kEncoding, StructType, Info, Out.data(), &Size)) return false;
  // The second call can report fewer bytes than the first; the vector is cut to the size actually
  // written.
  Out.resize(Size);
  return true;
}

// The key-device attribute: the device text as an OCTET STRING whose last
// byte is the text's terminating zero.
int32_t AddDeviceAttribute(TCryptoAPI20_DLL& B, const std::string& DeviceInfo, TSignAttributes& Attrs) {
  std::string Octets = DeviceInfo;
  // Adds a terminating zero unless the text already ends in one. For example, "ABC" becomes the
  // four octets A, B, C, 0; "ABC" followed by a zero stays four octets; an empty text becomes a
  // single zero octet.
  if (Octets.empty() || Octets.back() != '\0') Octets.push_back('\0');
  CRYPT_DATA_BLOB Data{static_cast<DWORD>(Octets.size()), reinterpret_cast<BYTE*>(Octets.data())};
  std::vector<BYTE> Value;
  // On failure, LastErrorOrCode receives this step's text and 81, and its result is returned; no
  // attribute is added.
  if (!EncodeObject(B, X509_OCTET_STRING, &Data, Value)) return B.LastErrorOrCode(kDeviceAttrEncode, 81);
  Attrs.Add(kDeviceAttrOID, std::move(Value));
  return 0;
}

// The signing-time attribute with the current UTC time.
int32_t AddSigningTimeAttribute(TCryptoAPI20_DLL& B, const wchar_t* FailureText, TSignAttributes& Attrs) {
  SYSTEMTIME Now;
  // GetSystemTime gives UTC, and SystemTimeToFileTime turns it into the FILETIME that the
  // signing-time structure type encodes.
  GetSystemTime(&Now);
  FILETIME Time;
  SystemTimeToFileTime(&Now, &Time);
  std::vector<BYTE> Value;
  // FailureText lets each caller log the failure under its own step name.
  if (!EncodeObject(B, kSigningTimeOID, &Time, Value)) return B.LastErrorOrCode(FailureText, 81);
  Attrs.Add(kSigningTimeOID, std::move(Value));
  return 0;
}

// The signing parameters of SignMessage and AddSign.
void FillSignPara(CapiQuirks::TCmsSignMessagePara& P, PCCERT_CONTEXT& Cert, std::string& HashOid,
                  const TPubKeyIdentifiers& PubKeyIdent, bool IncCertInSign, int32_t cAuthAttr,
                  PCRYPT_ATTRIBUTE rgAuthAttr, int32_t cUnauthAttr, PCRYPT_ATTRIBUTE rgUnauthAttr) {
  // Every field is cleared first, so fields not set below are zero.
  P = CapiQuirks::TCmsSignMessagePara{};
  P.Para.dwMsgEncodingType = kEncoding;
  // Cert is taken by reference because rgpMsgCert points at the caller's variable; that variable
  // must stay alive until the sign call returns. This is why SignMessage and AddSign sign with a
  // local copy of the context.
  P.Para.pSigningCert = Cert;
  // pszObjId points into HashOid's buffer, so the caller keeps that string alive and unchanged
  // until signing is done.
  P.Para.HashAlgorithm.pszObjId = HashOid.data();
  if (IncCertInSign) {
    // When IncCertInSign is set, the signer's certificate is the single certificate carried in the
    // message.
    P.Para.cMsgCert = 1;
    P.Para.rgpMsgCert = &Cert;
  }
  P.Para.cAuthAttr = static_cast<DWORD>(cAuthAttr);
  // A zero count gets a null array even if the caller passed a pointer.
  P.Para.rgAuthAttr = cAuthAttr > 0 ? rgAuthAttr : nullptr;
  P.Para.cUnauthAttr = static_cast<DWORD>(cUnauthAttr);
  P.Para.rgUnauthAttr = cUnauthAttr > 0 ? rgUnauthAttr : nullptr;
  P.Para.dwFlags = PubKeyIdent.UseHardwareDigest != 0 ? kHardwareDigestFlag : 0;
  // The size is computed last, after every field is filled, by the helper in CapiQuirks.
  P.Para.cbSize = CapiQuirks::SignMessageParaSize(P);
}

// The user's certificate for signing: from the certificate objects, else
// from the certificate file of the settings; the first error when both fail.
int32_t FindSignerCert(TCryptoAPI20_DLL& B, const TPubKeyIdentifiers& PubKeyIdent, bool bNeedSelfCert,
                       TCapiCert& Cert) {
  PCCERT_CONTEXT Found = nullptr;
  const int32_t Result = B.GetPublicKeyObjects(PubKeyIdent, L"", Found, bNeedSelfCert);
  // Cert takes whatever GetPublicKeyObjects left, even on failure, so that context is freed either
  // way.
  Cert.Reset(Found, B.FCertFreeCertificateContext);
  if (Result == 0) return 0;
  PCCERT_CONTEXT FromFile = nullptr;
  // Fallback: the certificate file named in the settings.
  const int32_t FileResult = B.LoadCertificateFile(PubKeyIdent.aCurrentUserCertificate, FromFile);
  // Reset frees the context from the first attempt before it holds the one from the file.
  Cert.Reset(FromFile, B.FCertFreeCertificateContext);
  // Succeeds only if the file loaded and produced a context; otherwise the first error is
  // returned. For example, an object error E1 and a file error E2 give E1.
  return FileResult == 0 && Cert ? 0 : Result;
}

// The recorded token of the key, and the reader when hardware hashing is
// asked for.
int32_t CheckKeyDevice(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, const TPubKeyIdentifiers& PubKeyIdent,
                       const std::string& TokenID) {
  // A copy, because CheckSecretKeyDeviceID takes the token by non-const reference. Its
  // TokenErrorCode output is not used.
  std::string Token = TokenID;
  int32_t TokenErrorCode = 0;
  int32_t Result = B.CheckSecretKeyDeviceID(hProv, B.FProviderName, B.FSignDeviceName, Token, TokenErrorCode, false);
  // The reader is checked only after the token check passes, and only when hardware hashing is
  // asked for.
  if (Result == 0 && PubKeyIdent.UseHardwareDigest != 0) Result = B.CheckSignerKeyReader(hProv);
  return Result;
}

}  // namespace

// ------------------------------------------------------------ detached

int32_t TCryptoAPI20_DLL::SignBuffer(const void* aBuffer, DWORD aBufSize, bool bIsPkcs7Template, void* aSign,
                                     int32_t& aSignSize, const TPubKeyIdentifiers& PubKeyIdent,
                                     const std::string& aHashAlgorithm, int32_t InLastReq, int32_t InLastLoad,
                                     const std::string& TokenID, bool IncCertInSign, bool bInstallCert) {
  // Returns before anything is acquired, so no ReleaseSignParam is needed.
  if (aHashAlgorithm.empty()) return kNoHashAlgorithm;

  SendDebug(kGetPublicKeyObjects);
  TCapiCert Cert;
  // A self certificate is required only when the certificate is to be verified on signing.
  int32_t Result = FindSignerCert(*this, PubKeyIdent, PubKeyIdent.aVerifyCertOnSign, Cert);
  if (Result != 0) return Result;
  if (PubKeyIdent.aVerifyCertOnSign) {
    Result = CheckCertValidity(Cert.Get(), PubKeyIdent);
    if (Result != 0) return Result;
  }

  SendDebug(kInitSignParam);
  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  // The returns above all come before InitSignParam. From here on, every path reaches
  // ReleaseSignParam below.
  Result = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, SignParam, bNewKey);
  if (Result != 0) return Result;

  // Marks that the sign step was reached, so the finish line is logged only then and not on an
  // earlier failure.
  bool Signed = false;
  {
    Result = CheckKeyDevice(*this, SignParam.aSignProv.hProv, PubKeyIdent, TokenID);
    // Declared inside the block, so both attribute lists are destroyed before ReleaseSignParam
    // runs.
    TSignAttributes Auth, Unauth;
    // The device attribute is added only when InitSignParam produced device info, and it goes
    // among the unauthenticated attributes.
    if (Result == 0 && !SignParam.aDeviceInfo.empty()) Result = AddDeviceAttribute(*this, SignParam.aDeviceInfo, Unauth);
    if (Result == 0) {
      SendDebug(kPrepareSign);
      // The signing-time attribute is added only for provider types 420 to 423, the range that
      // IsAvestProviderType accepts.
      if (IsAvestProviderType(FProviderType)) Result = AddSigningTimeAttribute(*this, kTimeAttrEncode, Auth);
    }
    if (Result == 0) {
      Signed = true;
      // A PKCS #7 template goes to Pkcs7Complete, which receives SignParam but not the hash OID
      // text; any other buffer goes through SignMessage.
      if (bIsPkcs7Template)
        Result = Pkcs7Complete(aBuffer, aBufSize, aSign, aSignSize, IncCertInSign, SignParam, Auth.Count(),
                               Auth.Data(), Unauth.Count(), Unauth.Data());
      else
        Result = SignMessage(aBuffer, aBufSize, aSign, aSignSize, PubKeyIdent, aHashAlgorithm, IncCertInSign,
                             SignParam, Auth.Count(), Auth.Data(), Unauth.Count(), Unauth.Data());
    }
  }
  // The third argument tells ReleaseSignParam whether signing succeeded.
  ReleaseSignParam(SignParam, bNewKey, Result == 0);
  // aSignSize holds whatever the sign call left there: the signature size, or, on
  // CapiBufferTooSmall, the size needed.
  if (Signed) SendDebugFmt(kSignFinished, static_cast<int>(Result), static_cast<int>(aSignSize));
  return Result;
}

int32_t TCryptoAPI20_DLL::SignMessage(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                                      const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm,
                                      bool IncCertInSign, TSignCertParam& SignParam, int32_t cAuthAttr,
                                      PCRYPT_ATTRIBUTE rgAuthAttr, int32_t cUnauthAttr,
                                      PCRYPT_ATTRIBUTE rgUnauthAttr) {
  SendDebug(kSignMessagePrepareParam);
  // Local copies, because FillSignPara stores pointers into both and they must stay alive until
  // the sign call ends.
  std::string HashOid = aHashAlgorithm;
  PCCERT_CONTEXT Cert = SignParam.aSignCert;
  CapiQuirks::TCmsSignMessagePara P;
  FillSignPara(P, Cert, HashOid, PubKeyIdent, IncCertInSign, cAuthAttr, rgAuthAttr, cUnauthAttr, rgUnauthAttr);

  SendDebug(kSignMessagePrepareSign);
  // One block covers the whole buffer. TRUE asks for a detached signature, so the content is not
  // part of the output.
  const BYTE* Blocks[] = {static_cast<const BYTE*>(aBuffer)};
  DWORD Sizes[] = {aBufSize};
  // One call into a block of the caller's capacity: a block too short gets
  // ERROR_MORE_DATA and the size it needs. (A size query first would make the
  // whole signature twice: the data hashed again and one more private-key
  // operation.)
  const DWORD Capacity = aSignSize > 0 ? static_cast<DWORD>(aSignSize) : 0;
  // At least one byte, so data() is never null when the capacity is 0. With aSignSize 0 or
  // negative, Capacity and Size are 0, the call fails with ERROR_MORE_DATA, and aSignSize receives
  // the size needed.
  std::vector<BYTE> Block(Capacity > 0 ? Capacity : 1);
  DWORD Size = Capacity;
  SendDebug(kSignStep);
  int32_t Error = 0;
  // The call runs through CryptSignMessageInThread, which reports its error in Error rather than
  // in the return value.
  if (!CryptSignMessageInThread(&P.Para, TRUE, 1, Blocks, Sizes, Block.data(), &Size, Error)) {
    // Any other error is returned as it stands, and aSignSize keeps the caller's capacity.
    if (Error != ERROR_MORE_DATA) return Error;
    aSignSize = static_cast<int32_t>(Size);
    return CapiBufferTooSmall;
  }
  // Guards a success that reports more bytes than the caller's capacity; nothing is copied in that
  // case.
  if (Size > Capacity) {
    aSignSize = static_cast<int32_t>(Size);
    return CapiBufferTooSmall;
  }
  aSignSize = static_cast<int32_t>(Size);
  // aSign is written only here, so it must hold at least the aSignSize bytes the caller passed.
  std::memcpy(aSign, Block.data(), Size);
  return 0;
}

// ------------------------------------------------------------ bare value

int32_t TCryptoAPI20_DLL::PureSignBuffer(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                                         const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& aHashAlgorithm,
                                         bool bInvertSign, int32_t InLastReq, int32_t InLastLoad,
                                         const std::string& TokenID, bool bInstallCert) {
  SendDebug(kPureGetObjects);
  TCapiCert Cert;
  // This path always asks for the self certificate, whatever aVerifyCertOnSign says.
  int32_t Result = FindSignerCert(*this, PubKeyIdent, true, Cert);
  SendDebugFmt(kPureGetObjectsResult, static_cast<int>(Result));
  if (Result != 0) return Result;
  // Its destructor logs the finish line on every return after this point, including the early
  // ones, because it holds references and reads Result and aSignSize as they are at that moment. A
  // failed certificate lookup returns before it exists and so logs no finish line.
  struct TFinishLine {
    int32_t& Result;
    int32_t& Size;
    ~TFinishLine() { SendDebugFmt(kPureFinished, static_cast<int>(Result), static_cast<int>(Size)); }
  } FinishLine{Result, aSignSize};

  if (PubKeyIdent.aVerifyCertOnSign) {
    Result = CheckCertValidity(Cert.Get(), PubKeyIdent);
    if (Result != 0) return Result;
  }
  SendDebug(kPureInitSignParam);
  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  Result = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, SignParam, bNewKey);
  // As in SignBuffer, returns before InitSignParam need no release; every later path reaches
  // ReleaseSignParam.
  if (Result != 0) return Result;

  {
    const HCRYPTPROV hProv = SignParam.aSignProv.hProv;
    Result = CheckKeyDevice(*this, hProv, PubKeyIdent, TokenID);
    DWORD AlgId = 0;
    if (Result == 0) {
      // The certificate's key algorithm OID is widened character by character to the wide text
      // that GetProvHashAlgID takes; a null OID becomes empty text.
      const char* KeyOid = Cert.Get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
      std::wstring KeyAlgOID = KeyOid ? std::wstring(KeyOid, KeyOid + std::strlen(KeyOid)) : std::wstring();
      // AlgId is chosen from the provider, the key's algorithm and the requested hash name.
      Result = GetProvHashAlgID(AlgId, hProv, KeyAlgOID, aHashAlgorithm);
    }
    TCapiHash Hash;
    // TCapiHash owns the hash and destroys it with FCryptDestroyHash when the block ends. Each
    // later step runs only while Result is still 0.
    if (Result == 0 && !FCryptCreateHash(hProv, AlgId, 0, 0, Hash.Receive(FCryptDestroyHash)))
      Result = LastErrorOrCode(kPureCreateHash, CapiDefaultErrorCode);
    if (Result == 0 && !FCryptHashData(Hash.Get(), static_cast<const BYTE*>(aBuffer), aBufSize, 0))
      Result = LastErrorOrCode(kPureHashData, CapiDefaultErrorCode);
    // Uses the key context's key spec when it is non-zero, and the provider's otherwise.
    const DWORD KeySpec = SignParam.aSignKeyContext.dwKeySpec ? SignParam.aSignKeyContext.dwKeySpec
                                                               : SignParam.aSignProv.dwKeySpec;
    DWORD Len = 0;
    // Length query with a null output.
    if (Result == 0 && !FCryptSignHash(Hash.Get(), KeySpec, nullptr, 0, nullptr, &Len))
      Result = LastErrorOrCode(kPureSignHashLen, CapiDefaultErrorCode);
    if (Result == 0) {
      // A negative or too small capacity is rejected. For example, aSignSize 32 with Len 64 leaves
      // aSignSize 64 and Result CapiBufferTooSmall, and nothing is written to aSign.
      if (aSignSize < 0 || static_cast<DWORD>(aSignSize) < Len) {
        // Nothing written; the caller learns the size it needs.
        aSignSize = static_cast<int32_t>(Len);
        Result = CapiBufferTooSmall;
      } else {
        aSignSize = static_cast<int32_t>(Len);
        // The second sign call uses the same hash, which has already taken in all the data.
        if (!FCryptSignHash(Hash.Get(), KeySpec, nullptr, 0, static_cast<BYTE*>(aSign), &Len)) {
          Result = LastErrorOrCode(kPureSignHash, CapiDefaultErrorCode);
        } else {
          aSignSize = static_cast<int32_t>(Len);
          // Reverses the bytes in place over the final length, only when bInvertSign is set.
          if (bInvertSign) ReverseBytes(aSign, aSignSize);
        }
      }
    }
  }
  ReleaseSignParam(SignParam, bNewKey, Result == 0);
  return Result;
}

// ------------------------------------------------------------ attached

int32_t TCryptoAPI20_DLL::AddSign(void* aBuffer, DWORD& aBufSize, DWORD aBufSizeTotal,
                                  const TPubKeyIdentifiers& PubKeyIdent, const std::string& aHashAlgorithm,
                                  int32_t InLastReq, int32_t InLastLoad, bool IncCertInSign, bool bInstallCert,
                                  bool bShowInfo, int32_t aInfoType) {
  SendDebugFmt(kAddSignStart, static_cast<int>(aBufSize));
  // Checked after the start line is logged, but still before any lookup.
  if (aHashAlgorithm.empty()) return kNoHashAlgorithm;
  TCapiCert Cert;
  PCCERT_CONTEXT Found = nullptr;
  // Unlike SignBuffer, there is no fallback to the certificate file here.
  int32_t Result = GetPublicKeyObjects(PubKeyIdent, L"", Found, PubKeyIdent.aVerifyCertOnSign);
  Cert.Reset(Found, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  // A success that returns no context is still treated as a failure.
  if (!Cert) return CapiDefaultErrorCode;

  // A copy, so the container-name location can be changed for this call alone.
  TPubKeyIdentifiers Ident = PubKeyIdent;
  std::wstring ZuxName;
  // With aZUXKey set and a container name derivable from the certificate's directory name, the
  // location becomes kZuxName.
  if (Ident.aZUXKey && GetContainerNameFromDirName(Cert.Get()->pCertInfo, ZuxName) == 0 && !ZuxName.empty())
    Ident.aContainerNameLocation = kZuxName;
  // Whether the location was set just above or came from the caller, a kZuxName location is kept
  // only if the name can really be derived; otherwise the common-name OID text is used.
  if (TextStartsWith(Ident.aContainerNameLocation, kZuxName)) {
    ZuxName.clear();
    if (GetContainerNameFromDirName(Cert.Get()->pCertInfo, ZuxName) != 0 || ZuxName.empty())
      Ident.aContainerNameLocation = kCommonNameOID;
  }

  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  // Unlike the other callers, this one also passes bShowInfo and aInfoType to InitSignParam.
  Result = InitSignParam(Ident, InLastReq, InLastLoad, bInstallCert, SignParam, bNewKey, bShowInfo, aInfoType);
  if (Result != 0) return Result;

  {
    // Only the reader is checked here; there is no token check as in SignBuffer.
    if (Ident.UseHardwareDigest != 0) Result = CheckSignerKeyReader(SignParam.aSignProv.hProv);
    TSignAttributes Auth;
    if (Result == 0 && FProviderType == kTumarProviderType) {
      Result = AddSigningTimeAttribute(*this, kAddSignAttrEncode, Auth);
      if (Result == 0) {
        const CERT_NAME_BLOB& Subject = Cert.Get()->pCertInfo->Subject;
        // The attribute value is a byte copy of the certificate's encoded subject name.
        Auth.Add(kSignerNameOID, std::vector<BYTE>(Subject.pbData, Subject.pbData + Subject.cbData));
      }
    }
    // Local copies, because FillSignPara keeps pointers into them.
    std::string HashOid = aHashAlgorithm;
    PCCERT_CONTEXT SignCert = Cert.Get();
    CapiQuirks::TCmsSignMessagePara P;
    // No unauthenticated attributes. The FALSE below makes an attached message, which carries the
    // content itself.
    FillSignPara(P, SignCert, HashOid, Ident, IncCertInSign, Auth.Count(), Auth.Data(), 0, nullptr);
    const BYTE* Blocks[] = {static_cast<const BYTE*>(aBuffer)};
    DWORD Sizes[] = {aBufSize};
    DWORD Size = 0;
    // The first call, with a null output, only reports the size needed.
    if (Result == 0 && !FCryptSignMessage(&P.Para, FALSE, 1, Blocks, Sizes, nullptr, &Size))
      Result = LastErrorOrCode(kAddSignLen, CapiDefaultErrorCode);
    std::vector<BYTE> Block;
    if (Result == 0) {
      SendDebugFmt(kAddSignSize, static_cast<int>(Size));
      Block.resize(Size);
      int32_t Error = 0;
      // The second call goes through CryptSignMessageInThread and updates Size to the bytes
      // actually written.
      if (!CryptSignMessageInThread(&P.Para, FALSE, 1, Blocks, Sizes, Block.data(), &Size, Error)) Result = Error;
    }
    if (Result == 0) {
      // aBufSizeTotal is the capacity of aBuffer. For example, aBufSize 100, total 4096 and a
      // result of 1500 bytes copies the message and sets aBufSize to 1500. With a total of 1000,
      // aBufSize becomes 1500, CapiBufferTooSmall is returned, and the buffer is left unchanged.
      if (aBufSizeTotal < Size) {
        SendDebugFmt(kAddSignTooSmall, static_cast<int>(aBufSizeTotal), static_cast<int>(Size));
        aBufSize = Size;
        Result = CapiBufferTooSmall;
      } else {
        SendDebugFmt(kAddSignDone, static_cast<int>(Size));
        // The signed message overwrites the input in place. This works because signing has already
        // read the content, and the result sits in Block.
        std::memcpy(aBuffer, Block.data(), Size);
        aBufSize = Size;
      }
    }
  }
  ReleaseSignParam(SignParam, bNewKey, Result == 0);
  return Result;
}

// ------------------------------------------------------------ signing time

std::wstring TCryptoAPI20_DLL::GetSignReport(const void* aSign, DWORD aSignSize) {
  // Any failure returns the text gathered so far, which is empty before the loop.
  std::wstring Report;
  TCapiMsg Msg;
  // Decoded as a detached message. TCapiMsg closes it with FCryptMsgClose.
  Msg.Reset(FCryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, FProviderHandle.Get(), nullptr, nullptr),
            FCryptMsgClose);
  if (!Msg) return Report;
  // The whole signature goes in as a single, final update.
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aSign), aSignSize, TRUE)) return Report;
  DWORD Size = 0;
  // Reads only signer 0. A size of zero is treated as having no attributes.
  if (!FCryptMsgGetParam(Msg.Get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &Size) || Size == 0) return Report;
  // Stored in uint64_t elements so the attribute structure, with its inner pointers, is 8-byte
  // aligned. The extra element rounds up: Size 100 gives 13 elements, which is 104 bytes.
  std::vector<uint64_t> Block(Size / sizeof(uint64_t) + 1, 0);
  if (!FCryptMsgGetParam(Msg.Get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 0, Block.data(), &Size)) return Report;
  const CRYPT_ATTRIBUTES* Attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(Block.data());
  // Each signing-time attribute adds one line; all other attributes are skipped.
  for (DWORD i = 0; i < Attrs->cAttr; ++i) {
    const CRYPT_ATTRIBUTE& A = Attrs->rgAttr[i];
    // Only the first value of a matching attribute is read.
    if (A.pszObjId == nullptr || std::strcmp(A.pszObjId, kSigningTimeOID) != 0 || A.cValue == 0) continue;
    DWORD TimeSize = 0;
    // A decode failure stops the loop, but the lines already added are still returned.
    if (!FCryptDecodeObject(kEncoding, kSigningTimeOID, A.rgValue[0].pbData, A.rgValue[0].cbData, 0, nullptr,
                            &TimeSize))
      break;
    std::vector<uint64_t> Time(TimeSize / sizeof(uint64_t) + 1, 0);
    if (!FCryptDecodeObject(kEncoding, kSigningTimeOID, A.rgValue[0].pbData, A.rgValue[0].cbData, 0, Time.data(),
                            &TimeSize))
      break;
    // A line is added only when the decoded size is exactly one FILETIME.
    if (TimeSize == sizeof(FILETIME))
      Report += kSignTimeLine + ReportDateTime(*reinterpret_cast<const FILETIME*>(Time.data()), false) + L"\r\n";
  }
  return Report;
}
