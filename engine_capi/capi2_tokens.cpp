// Token serials of keys on USB tokens and smart cards (so that a key is bound
// to the token it was made on), eToken reader slots, and the SafeTouch
// readers that hash a request on their own.
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "U_PKCS11.h"
#include "capi2_h.h"

namespace {

// Device-name prefixes: TextStartsWith picks the branch in IGetTokenID, and
// GetTokenSerialFromDeviceName is given the same prefix to take the serial from the rest of the
// name.
const char kETokenPrefix[] = "SCARD\\ETOKEN";
const char kRuTokenPrefix[] = "SCARD\\RUTOKEN";
// These are compared with the provider name cut at its first NUL. kETokenProvider makes
// IGetTokenID take the serial from the device name alone, and kTumarProvider makes
// CheckSignerKeyReader accept the key without any query.
const wchar_t kETokenProvider[] = L"GOST R 34.10-2001 eToken CSP";
const wchar_t kTumarProvider[] = L"Tumar CSP";
// CheckSignerKeyReader accepts a key only when its full container name begins with this text.
const char kSafeTouchPrefix[] = "\\\\.\\SAFETECH SafeTouch ";
// The providers whose keys sit on devices that can be checked.
const wchar_t* const kDeviceProviders[] = {
    L"GOST R 34.10-2001 eToken CSP",
    L"GOST R 34.10-2001 Rutoken CSP",
    L"GOST R 34.10-2001 AirKey CSP",
    L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
    L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
};

// This is the provider parameter that both GetSignerSecretKeyReaderSlot and CheckSignerKeyReader
// read as the full container name.
constexpr DWORD kProvParamFullContainerName = 111;
constexpr DWORD kHashParamReaderHashing = 20;
// Result codes: IGetTokenID returns kNoTokenSerial, CheckSignerKeyReader returns kNotReaderKey,
// and CheckSecretKeyDeviceID returns kOtherToken when the serials differ.
constexpr int32_t kNoTokenSerial = 84;
constexpr int32_t kNotReaderKey = 75;
constexpr int32_t kOtherToken = 101;

const wchar_t kTokenBySlot[] = L"TCryptoAPI20_DLL.IGetTokenID - GetTokenSerialBySlot Code=%d, ID=%hs";
const wchar_t kSlotLen[] = L"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot (len)";
const wchar_t kSlotRead[] = L"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot";
const wchar_t kSlotName[] = L"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot KeyDeviceName=%hs";
const wchar_t kSlotResult[] = L"TCryptoAPI20_DLL.GetSignerSecretKeyReaderSlot Result=%d";
const wchar_t kDeviceCheck[] = L"CheckSecretKeyDeviceID - ProvName=%ls, DeviceName=%hs, TokenID=%hs";
const wchar_t kDeviceRead[] = L"CheckSecretKeyDeviceID - Read TokenID=%hs";
const wchar_t kDeviceOther[] = L"CheckSecretKeyDeviceID - Read TokenID=%hs is not equals to %hs";
const wchar_t kReaderLen[] = L"CheckSignerKeyReader - FCryptGetProvParam len";
const wchar_t kReaderRead[] = L"CheckSignerKeyReader - FCryptGetProvParam";
const wchar_t kReaderName[] = L"CheckSignerKeyReader - ReaderName=%hs";
const wchar_t kSafeCreateHash[] = L"CalculateHash for SafeTouch - FCryptCreateHash";
const wchar_t kSafeSetParam[] = L"CalculateHash for SafeTouch - FCryptSetHashParam";
const wchar_t kSafeEncode[] = L"CalculateHash for SafeTouch - CryptEncodeObject";
const wchar_t kSafeHashData[] = L"CalculateHash for SafeTouch - HashData";
const wchar_t kSafeGetParam[] = L"CalculateHash for SafeTouch - FCryptGetHashParam";

// The name up to its first NUL character.
std::wstring UpToNul(const std::wstring& Name) { return Name.substr(0, Name.find(L'\0')); }

}  // namespace

// Each entry of kDeviceProviders is compared exactly, with case and length. A name that still
// carries trailing NULs never matches, so callers pass it through UpToNul first.
bool TCryptoAPI20_DLL::IsCheckDeviceProvider(const std::wstring& ProviderName) {
  for (const wchar_t* Name : kDeviceProviders)
    if (ProviderName == Name) return true;
  return false;
}

// The slot is the single digit just before the first backslash after the leading "\\.\". For
// example, "\\.\Reader 3\Box" gives Rest "Reader 3\Box", P=8 and Rest[7]='3', so the slot is 3.
// "Reader 12\" gives 2. The result is -1 when the prefix is missing, when no backslash follows it,
// or when the character before the backslash is not a digit.
int32_t TCryptoAPI20_DLL::ReaderSlotFromFullName(const std::string& FullName) {
  if (FullName.rfind("\\\\.\\", 0) != 0) return -1;
  const std::string Rest = FullName.substr(4);
  const size_t P = Rest.find('\\');
  // The P < 1 test keeps Rest[P - 1] from reading before the start when the backslash comes first.
  if (P == std::string::npos || P < 1) return -1;
  const char C = Rest[P - 1];
  return C >= '0' && C <= '9' ? C - '0' : -1;
}

// The parameter is read in two calls, the first for the size and the second for the data. On
// either failure the error is logged and the result is -1, the same value ReaderSlotFromFullName
// gives for an unreadable name.
int32_t TCryptoAPI20_DLL::GetSignerSecretKeyReaderSlot(HCRYPTPROV hProv) {
  DWORD Size = 0;
  if (!FCryptGetProvParam(hProv, kProvParamFullContainerName, nullptr, &Size, 0)) {
    LogLastError(kSlotLen);
    return -1;
  }
  // The buffer is one byte longer than needed and zero-filled, so the string built below always
  // finds a terminator.
  std::vector<BYTE> Buf(Size + 1, 0);
  if (!FCryptGetProvParam(hProv, kProvParamFullContainerName, Buf.data(), &Size, 0)) {
    LogLastError(kSlotRead);
    return -1;
  }
  const std::string Name(reinterpret_cast<const char*>(Buf.data()));
  SendDebugFmt(kSlotName, Name.c_str());
  const int32_t Slot = ReaderSlotFromFullName(Name);
  if (Slot >= 0) SendDebugFmt(kSlotResult, Slot);
  return Slot;
}

// The serial source is chosen in order. The kETokenProvider provider reads the device name only. A
// kETokenPrefix device first asks for the slot's serial and falls back to the device name. A
// kRuTokenPrefix device reads the device name. In any other case sID stays empty and the result is
// 0.
int32_t TCryptoAPI20_DLL::IGetTokenID(HCRYPTPROV hProv, const std::wstring& ProvName, const std::string& DeviceName,
                                      int32_t& TokenErrorCode, std::string& sID) {
  sID.clear();
  TokenErrorCode = 0;
  if (UpToNul(ProvName) == kETokenProvider) {
    GetTokenSerialFromDeviceName(kETokenPrefix, DeviceName, sID);
    return 0;
  }
  if (TextStartsWith(DeviceName, kETokenPrefix)) {
    const int32_t Slot = GetSignerSecretKeyReaderSlot(hProv);
    TokenErrorCode = GetTokenSerialBySlot(static_cast<uint32_t>(Slot), sID);
    SendDebugFmt(kTokenBySlot, TokenErrorCode, sID.c_str());
    // TokenErrorCode keeps the slot lookup's error even when the fallback below finds a serial and
    // 0 is returned.
    if (TokenErrorCode != 0) {
      // Without PKCS#11 the device name still tells the serial.
      GetTokenSerialFromDeviceName(kETokenPrefix, DeviceName, sID);
      if (sID.empty()) return kNoTokenSerial;
    }
    return 0;
  }
  if (TextStartsWith(DeviceName, kRuTokenPrefix)) GetTokenSerialFromDeviceName(kRuTokenPrefix, DeviceName, sID);
  return 0;
}

// The certificate comes from GetPublicKeyObjects and SignParam from InitSignParam. TCapiCert frees
// the certificate on every return. ReleaseSignParam is told whether the lookup succeeded.
int32_t TCryptoAPI20_DLL::GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                     int32_t& TokenErrorCode, std::string& sID) {
  sID.clear();
  TokenErrorCode = 0;
  PCCERT_CONTEXT Found = nullptr;
  if (int32_t r = GetPublicKeyObjects(PubKeyIdent, std::wstring(), Found, true)) return r;
  TCapiCert Cert(Found, FCertFreeCertificateContext);
  TSignCertParam SignParam;
  SignParam.aSignCert = Cert.Get();
  bool bNewKey = false;
  if (int32_t r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, SignParam, bNewKey, false, 0)) return r;
  std::string DeviceName;
  {
    // FSignDeviceName is copied while CryptoApiKeyOperation is held, so the token lookup below
    // runs without the lock.
    std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
    DeviceName = FSignDeviceName;
  }
  const int32_t Result = IGetTokenID(SignParam.aSignProv.hProv, FProviderName, DeviceName, TokenErrorCode, sID);
  ReleaseSignParam(SignParam, bNewKey, Result == 0);
  return Result;
}

// TokenID is both input and output. With bReadAlways false and an empty TokenID the check is
// skipped. With an empty TokenID otherwise, the serial read from the token is stored in it and 0
// is returned. In all other cases both serials are normalized and compared.
int32_t TCryptoAPI20_DLL::CheckSecretKeyDeviceID(HCRYPTPROV hProv, const std::wstring& ProvName,
                                                 const std::string& DeviceName, std::string& TokenID,
                                                 int32_t& TokenErrorCode, bool bReadAlways) {
  TokenErrorCode = 0;
  if (!bReadAlways && TokenID.empty()) return 0;
  std::string Device = DeviceName;
  // When the caller gives no device name, the one from GetUniqueContainerName is used.
  if (Device.empty()) GetUniqueContainerName(hProv, Device);
  SendDebugFmt(kDeviceCheck, ProvName.c_str(), Device.c_str(), TokenID.c_str());
  std::string ReadID;
  if (int32_t r = IGetTokenID(hProv, ProvName, Device, TokenErrorCode, ReadID)) return r;
  SendDebugFmt(kDeviceRead, ReadID.c_str());
  if (TokenID.empty()) {
    TokenID = ReadID;
    return 0;
  }
  std::string A, B;
  NormalizeSerialNumber(ReadID, A);
  NormalizeSerialNumber(TokenID, B);
  if (A == B) return 0;
  SendDebugFmt(kDeviceOther, ReadID.c_str(), TokenID.c_str());
  return kOtherToken;
}

// A failed query is mapped through LastErrorOrCode only to record the error; the result is still
// kNotReaderKey, the same code as for a provider outside kDeviceProviders.
int32_t TCryptoAPI20_DLL::CheckSignerKeyReader(HCRYPTPROV hProv) {
  const std::wstring Provider = UpToNul(FProviderName);
  if (Provider == kTumarProvider) return 0;
  if (!IsCheckDeviceProvider(Provider)) return kNotReaderKey;
  DWORD Size = 0;
  if (!FCryptGetProvParam(hProv, kProvParamFullContainerName, nullptr, &Size, 0)) {
    LastErrorOrCode(kReaderLen, CapiDefaultErrorCode);
    return kNotReaderKey;
  }
  std::vector<BYTE> Buf(Size + 1, 0);
  if (!FCryptGetProvParam(hProv, kProvParamFullContainerName, Buf.data(), &Size, 0)) {
    LastErrorOrCode(kReaderRead, CapiDefaultErrorCode);
    return kNotReaderKey;
  }
  const std::string Name(reinterpret_cast<const char*>(Buf.data()));
  SendDebugFmt(kReaderName, Name.c_str());
  return TextStartsWith(Name, kSafeTouchPrefix) ? 0 : kNotReaderKey;
}

// The hash algorithm comes from GetProvHashAlgID, and the reader-hashing parameter is set to 1
// before any data goes in. The request's to-be-signed part is then DER-encoded, hashed and
// finished. Each failed step returns its mapped error. TCapiHash destroys the hash on every return
// path. HashRequestOnGenerateKeyForSafeTouchInThread runs this method on a worker thread for
// threaded token providers.
int32_t TCryptoAPI20_DLL::CalculateHashForSafeTouch(HCRYPTPROV hProv, const CERT_REQUEST_INFO* CertReqInfo) {
  DWORD AlgId = 0;
  if (int32_t r = GetProvHashAlgID(AlgId, hProv, L"", L"")) return r;
  TCapiHash Hash;
  if (!FCryptCreateHash(hProv, AlgId, 0, 0, Hash.Receive(FCryptDestroyHash)))
    return LastErrorOrCode(kSafeCreateHash, CapiDefaultErrorCode);
  // This parameter makes the reader take part in the hashing.
  const BYTE One = 1;
  if (!FCryptSetHashParam(Hash.Get(), kHashParamReaderHashing, &One, 0))
    return LastErrorOrCode(kSafeSetParam, CapiDefaultErrorCode);
  const DWORD Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  DWORD Size = 0;
  if (!FCryptEncodeObject(Encoding, X509_CERT_REQUEST_TO_BE_SIGNED, CertReqInfo, nullptr, &Size))
    return LastErrorOrCode(kSafeEncode, CapiDefaultErrorCode);
  // The second encode may report a smaller Size, and only that many bytes are hashed.
  std::vector<BYTE> Encoded(Size);
  if (!FCryptEncodeObject(Encoding, X509_CERT_REQUEST_TO_BE_SIGNED, CertReqInfo, Encoded.data(), &Size))
    return LastErrorOrCode(kSafeEncode, CapiDefaultErrorCode);
  if (!FCryptHashData(Hash.Get(), Encoded.data(), Size, 0)) return LastErrorOrCode(kSafeHashData, CapiDefaultErrorCode);
  // A hash value longer than 32 bytes makes FCryptGetHashParam fail, and that error is returned.
  BYTE Value[32];
  DWORD ValueSize = sizeof Value;
  if (!FCryptGetHashParam(Hash.Get(), HP_HASHVAL, Value, &ValueSize, 0))
    return LastErrorOrCode(kSafeGetParam, CapiDefaultErrorCode);
  return 0;
}
