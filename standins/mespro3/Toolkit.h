// Inner state of the mespro3 stand-in shared by its units.
#pragma once
#include <windows.h>
#include <wincrypt.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "mespro3.h"

namespace mp3 {

using Bytes = std::vector<BYTE>;

// Toolkit codes the stand-in answers with.
enum Code : int32_t {
  kOk = 0,
  kNoIssuer = 20,            // issuer certificate not found locally
  kCertRevoked = 23,
  kNotYetValid = 9,
  kExpired = 10,
  kBadCertSignature = 7,
  kSelfSigned = 18,
  kReadPrivateKey = 107,     // wrong password or unreadable key file
  kDigestAlg = 108,
  kCipherAlg = 109,
  kReadInput = 112,
  kSignerInfo = 115,
  kRecipientInfo = 117,
  kInitSignOrCipher = 118,
  kFinishSignOrCipher = 119,
  kAsn1Encode = 122,
  kAsn1Decode = 123,
  kUnknownPkcs7 = 124,
  kDecrypt = 125,
  kNoSignatures = 127,
  kSignerNotFound = 129,
  kRecipientNotFound = 134,
  kNotEncrypted = 138,
  kWriteKey = 143,
  kKeyGeneration = 144,
  kBadName = 145,
  kRequestFile = 149,
  kNullPointer = 159,
  kBufferTooSmall = 160,
  kNotSigned = 162,
  kBadSignature = 163,
  kReadCertificate = 166,
  kKeyAlgorithm = 167,
  kPseExists = 180,
  kCreateRequest = 182,
  kDecodeRequest = 185,
  kDecodeCertificate = 186,
  kDecodeCrl = 187,
  kRemoveFile = 193,
  kNoCaFile = 196,
  kNoLongerSupported = 202,
  kExtensionNotFound = 205,
  kIndexOutOfRange = 206,
  kParamNotFound = 207,
  kInternal = 212,
  kKeyNotLoaded = 215,
};

// Per-thread last error; every failing export sets it.
void SetLastErr(int32_t code);
int32_t LastErr();
void SetTokenErr(int32_t code);
int32_t TokenErr();

// Entry of every export: counts the call and applies an injected fault.
// Returns 0, or the injected code (already set as last error).
int32_t Enter(const char* name);

// Process-wide settings (guarded by SettingsLock()).
struct Settings {
  std::string cipher = "DES-EDE3-CBC";
  std::string digest = "SHA256";
  std::string newKeysAlg;
  std::string clearBuffer;
  uint32_t pkcs7Flags = 0;
  uint32_t verifyFlags = 0;
  uint32_t requestFlags = 0;
  int32_t inputCodePage = 0, outputCodePage = 0;
  bool insertCert = false;
  int32_t pkcs7Inits = 0;
  MP3PasswordCallback keyPassword = nullptr, newKeyPassword = nullptr, psePassword = nullptr;
  MP3PasswordCallback tokenPassword[4] = {};  // eToken, ruToken, PKCS#11, iKey
  MP3ErrorCallback keyError = nullptr, pseError = nullptr;
};
Settings& TheSettings();
std::recursive_mutex& SettingsLock();
Settings SettingsSnapshot();

// Digest OID and CryptoAPI algorithm of the current digest setting.
const char* DigestOid();

// Toolkit memory: buffers and texts handed to the caller, released by FreeBuffer.
void* NewBuffer(const void* data, size_t size);  // one extra zero byte at the end
char* NewText(const std::string& text);
void DeleteBuffer(void* p);

// In-place output of the toolkit (see mespro3.h).
int32_t PutOutput(const Bytes& result, void** out, int32_t* outLength);

// Files and texts.
bool ReadWholeFile(const std::string& path, Bytes& data);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);
std::wstring Wide(const std::string& text, UINT codePage = CP_ACP);
std::string Narrow(const std::wstring& text, UINT codePage = CP_ACP);
std::string ToUtf8(const std::wstring& text);
std::string Hex(const BYTE* p, size_t n, bool upper = true);

// A certificate known to the toolkit, parsed once.
struct Cert {
  Bytes der;
  PCCERT_CONTEXT ctx = nullptr;
  std::string serial;  // upper-case hex, big-endian, no leading zero byte
  Cert() = default;
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  ~Cert();
};
using CertPtr = std::shared_ptr<Cert>;
// Parses DER or PEM ("-----BEGIN CERTIFICATE-----") bytes; null on failure.
CertPtr ParseCert(const BYTE* p, size_t n);
CertPtr LoadCertFile(const std::string& path);
// Certificate from a signer/recipient argument (kinds 0, 2 and 4).
int32_t CertFromKind(int32_t kind, const void* data, const int32_t* length, CertPtr& cert);
// PEM or DER with the given label to DER.
bool PemOrDer(const BYTE* p, size_t n, const char* label, Bytes& der);

// Key material loaded into the toolkit (guarded by MaterialLock()).
struct LoadedKey {
  HCRYPTPROV prov = 0;  // ephemeral provider holding the key in both key slots
  Bytes publicBlob;     // PUBLICKEYBLOB
  std::string file;
  std::string token;  // the token path it was opened from; empty for a disk key
  LoadedKey() = default;
  LoadedKey(const LoadedKey&) = delete;
  LoadedKey& operator=(const LoadedKey&) = delete;
  ~LoadedKey();
};
using KeyPtr = std::shared_ptr<LoadedKey>;
struct Material {
  std::vector<KeyPtr> keys;
  std::vector<CertPtr> certs;  // own and other certificates added
  std::vector<CertPtr> cas;
  std::vector<Bytes> crls;
};
Material& TheMaterial();
std::recursive_mutex& MaterialLock();
void ResetMaterial();

// Keys.
HCRYPTPROV AesProvider();  // process-wide verification context (hashing, public keys)
bool SamePublicKey(const Bytes& publicBlob, PCCERT_CONTEXT cert);
KeyPtr FindKeyForCert(PCCERT_CONTEXT cert);
CertPtr FindCertBySerial(const std::string& serial);
void ResetKeys();

// Certificate checks under the verification flags: 0 or a code.
int32_t CheckCertificate(PCCERT_CONTEXT cert, uint32_t verifyFlags);

// Text of a DER name, one line, "CN=..., O=..." (UTF-8).
std::string NameText(const CERT_NAME_BLOB& name);
std::string SerialText(const CRYPT_INTEGER_BLOB& serial);

}  // namespace mp3
