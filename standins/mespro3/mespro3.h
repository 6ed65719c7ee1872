// mespro3.dll stand-in: the Message-PRO toolkit's exported call forms.
//
// A test fixture, never shipped. Real cryptography over CryptoAPI: RSA keys,
// SHA-1/SHA-2 digests, 3DES envelopes; signatures and envelopes are plain CMS
// that other CMS implementations read.
//
// Conventions of every export: stdcall; 32-bit integers, pointers and
// zero-terminated 8-bit texts (paths and OIDs in the ANSI code page, subject
// values and passwords in UTF-8). Functions with an integer result answer 0 for
// success and a toolkit code otherwise; functions that return a context, a
// buffer or a text return null on failure. Either way the code is kept as the
// calling thread's last error (GetMessageProLastError).
//
// In-place outputs ("void** out, int32_t* outLen"): *out names the caller's
// buffer and *outLen its capacity in bytes; the result lands in that buffer and
// *outLen becomes its length. A capacity below the length answers 160 with the
// needed length in *outLen. A null *out gets a buffer of the toolkit, released
// with FreeBuffer.
//
// Records:
// - Certificate information (GetCertificateInfoEx/BufferEx, released with
//   FreeCertificateInfo): 24 pointer-sized slots (96 bytes in the 32-bit build),
//   each null or a toolkit text (UTF-8):
//     0 version, 1 serial number (upper-case hex), 2 start and 3 end of validity
//     ("dd.mm.yyyy hh:mm:ss", UTC), 4 issuer, 5 subject (as one line each),
//     18 subject common name, 20 public-key description, 22 signature
//     description, 23 the whole certificate as text; the other slots stay null.
// - Request information (GetRequestInfoBuffer writes a pointer to it, released
//   with FreeRequestInfo): 12 pointer-sized slots: 0 subject, 9 public-key
//   description, 11 the whole request as text.
// - Context parameters (MP_GetCertificateContextParam, MP_GetRequestContextParam;
//   the value is a toolkit buffer released with FreeBuffer): certificate 6
//   extended key usage (one OID per index, 205 past the last), 7 subject name
//   (DER), 8 issuer name (DER), 9 subject signing tool, 10 issuer signing tool;
//   request 7 subject name, 8 subject signing tool, 10 the whole request (DER).
//
// Signer and recipient kinds (AddSigner, AddRecipient): 0 a certificate file
// path, 2 a certificate serial number among the certificates added to the
// toolkit, 4 a certificate buffer with a pointer to its length.
//
// Key containers ("PSE"): folders holding key files "<name>.key"; a key file
// holds the public key in the clear and the private key, 3DES-encrypted under
// its password when it has one. Tokens: a path "ETOKEN<n>:\rest",
// "RUTOKEN<n>:\rest", "IKEY<n>:\rest" or "PKCS11<n>:\<reader>\rest" names the
// folder <tokens>\<WORD><n>\rest, where <tokens> is the folder named by the
// environment variable MESPRO3_TOKENS; a token folder holds "token.ini" with the
// keys name, serial and slot (the slot name of the reader). With bit 4 of the
// PKCS #7 flags (hardware digest) a key opened from a token confirms each
// signature: SignBufferEx asks the token's password again, on its own thread.
//
// Callbacks (cdecl, called on the thread that made the toolkit call):
//   password: int(char* buffer, int32_t size, int32_t mode, const char* path);
//             mode 1 asks for a new password; the answer is the password's
//             length, 0 or less for none; size counts the terminating zero.
//   error:    int(int32_t code, const char* path); code 107 for a wrong key
//             password.
#pragma once
#include <cstdint>

#define MP3API extern "C" __stdcall

typedef int(__cdecl* MP3PasswordCallback)(char* buffer, int32_t size, int32_t mode, const char* path);
typedef int(__cdecl* MP3ErrorCallback)(int32_t code, const char* path);

// Start-up, errors, memory
MP3API int32_t ClearLastTokenError();
MP3API int32_t SetInputCodePage(int32_t codePage);
MP3API int32_t SetOutputCodePage(int32_t codePage);
MP3API int32_t ClearBuffer(const char* text);
MP3API int32_t PKCS7Init(int32_t reserved1, int32_t reserved2);
MP3API int32_t PKCS7Final();
MP3API int32_t GetMessageProLastError();
MP3API int32_t FreeBuffer(void* buffer);
MP3API int32_t FileExists(const char* path);  // nonzero: the file or folder exists
MP3API int32_t EraseAndRemoveFile(const char* path);
MP3API int32_t GetLastTokenError();
MP3API int32_t PrintDetailErrors(const char* path);

// Algorithms and flags (process-wide)
MP3API int32_t SetCipherAlgorithm(const char* name);
MP3API int32_t SetDigestAlgorithm(const char* name);
MP3API uint32_t GetPKCS7Flags();  // the flags themselves
MP3API int32_t SetPKCS7Flags(uint32_t flags);
MP3API int32_t SetCertificateVerifyFlags(uint32_t flags);
MP3API uint32_t GetCertificateVerifyFlags();  // the flags themselves
MP3API int32_t SetCertificateRequestFlags(uint32_t flags);
MP3API int32_t SetNewKeysAlgorithm(const char* name);

// Key containers, generation, requests
MP3API int32_t PSE31_Generation(const char* pseDir, int32_t a, int32_t b, int32_t c);
MP3API int32_t PSE_Generation(const char* pseDir, int32_t a, int32_t b, int32_t c);  // 180: exists
MP3API int32_t NewKeysGenerationEx(const char* pseDir, const char* psePassword, const char* keyFile,
                                   const char* keyPassword, int32_t flags);
MP3API int32_t MakePSECertificateRequestEx(const char* reqFile, const char* reqPseDir, const char* reqKeyFile,
                                           const char* sgnPseDir, const char* sgnKeyFile, int32_t certKind,
                                           const void* certParam1, const void* certParam2);
MP3API int32_t PSE_ChangePassword(const char* pseDir, const char* oldPassword, const char* newPassword);
MP3API int32_t ResetDistinguishedName();
MP3API int32_t SetCountry(const char* value);
MP3API int32_t SetStateOrProvince(const char* value);
MP3API int32_t SetLocality(const char* value);
MP3API int32_t SetOrganization(const char* value);
MP3API int32_t SetOrganizationalUnit(const char* value);
MP3API int32_t SetCommonName(const char* value);
MP3API int32_t SetEmailAddress(const char* value);
MP3API int32_t SetTitle(const char* value);
MP3API int32_t SetDistinguishedNameAttribute(const char* oid, const char* value);
MP3API int32_t SetSubjectSignTool();
MP3API int32_t ResetExtensions();
MP3API int32_t SetKeyUsage(uint32_t mask, int32_t critical);
MP3API int32_t AddExtendedKeyUsage(const char* oid, int32_t critical);
MP3API int32_t AddCertificatePolicy(const char* oid, int32_t critical);

// Certificates, requests, revocation lists
MP3API void* MP_GetCertificateContext(int32_t kind, const void* source, int32_t length);
MP3API int32_t MP_GetCertificateContextParam(void* ctx, int32_t id, int32_t index, void** value, int32_t* length);
MP3API int32_t MP_FreeCertificateContext(void* ctx);
MP3API void* MP_GetRequestContext(int32_t kind, const void* source, int32_t length);
MP3API int32_t MP_GetRequestContextParam(void* ctx, int32_t id, int32_t index, void** value, int32_t* length);
MP3API int32_t MP_FreeRequestContext(void* ctx);
MP3API int32_t GetX509NameAttributeNumber(const void* name, int32_t length);
MP3API char* GetX509NameAttribute(const void* name, int32_t length, const char* oid);  // 207: absent
MP3API char* GetX509NameAttributeOID(const void* name, int32_t length, int32_t index);
MP3API char* GetX509NameAttributeValue(const void* name, int32_t length, int32_t index);
MP3API int32_t GetCertificateInfoEx(const char* file, void* info);
MP3API int32_t GetCertificateInfoBufferEx(const void* cert, int32_t length, void* info);
MP3API int32_t FreeCertificateInfo(void* info);
MP3API int32_t GetRequestInfoBuffer(const void* request, int32_t length, void** info);
MP3API int32_t FreeRequestInfo(void* info);
MP3API int32_t CertAndRequestMatchBuffer(const void* cert, int32_t certLength, const void* request,
                                         int32_t requestLength);  // nonzero: match
MP3API char* GetCRLIssuer(const char* file);
MP3API void* GetCertificateBySerial(const char* serial, int32_t* length);
MP3API char* GetCertificateSerialBuffer(const void* cert, int32_t length);
MP3API char* GetCertificateSerial(const char* file);
MP3API char* GetCertificateSubjectBuffer(const void* cert, int32_t length);
MP3API char* GetCertPublicKeyAlgorithmBuffer(const void* cert, int32_t length);
MP3API int32_t VerifyCertificate(const char* file);
MP3API int32_t VerifyCertificateBuffer(const void* cert, int32_t length);

// Key material and stores
MP3API int32_t AddCertificateFromBuffer(const void* cert, int32_t length);
MP3API int32_t AddCAFromBuffer(const void* cert, int32_t length);
MP3API int32_t CertAndPSEPrivateKeysMatch(const char* certFile, const char* pseDir, char* keyFile);
MP3API int32_t CertAndPSEPrivateKeysMatchBuffer(const void* cert, int32_t length, const char* pseDir, char* keyFile);
MP3API int32_t AddPSEPrivateKeys(const char* pseDir, int32_t reserved);
MP3API int32_t AddPSEPrivateKeyEx(const char* pseDir, int32_t reserved1, const char* keyFile, int32_t reserved2);
MP3API int32_t AddCAs(const char* dir);  // 196: no certificate in the folder
MP3API int32_t ClearCAs();
MP3API int32_t AddCertificate(const char* file);
MP3API int32_t AddCRLs(const char* dir);

// Signing and verification
MP3API void* GetSignCTX();
MP3API int32_t FreeSignCTX(void* ctx);
MP3API int32_t AddSigner(void* ctx, int32_t kind, const void* data, const int32_t* length);
MP3API int32_t SignBufferEx(void* ctx, const void* in, int32_t inLength, void** out, int32_t* outLength,
                            int32_t detach);
MP3API int32_t InsertCertificateToSign(int32_t on);
MP3API int32_t GetPKCS7TypeBufferEx(const void* in, int32_t length, int32_t* type, void** p7ctx);  // type 1 signed, 3 enveloped, 0 other
MP3API int32_t GetPKCS7SignatureNumber(void* p7ctx);
MP3API char* GetPKCS7SignatureSerial(void* p7ctx, int32_t index);
MP3API int32_t CheckBufferSignEx(void* ctx, const void* in, int32_t inLength, void** content, int32_t* contentLength,
                                 int32_t attached, const void* data, int32_t dataLength);
MP3API int32_t GetSignatureCount(void* ctx);
MP3API int32_t GetSignatureCertInBuffer(void* ctx, int32_t index, void** cert, int32_t* length);
MP3API int32_t GetSignatureStatus(void* ctx, int32_t index);
MP3API int32_t GetPKCS7Param(void* p7ctx, int32_t id, int32_t index, int32_t reserved, void** value, int32_t* length);  // id 2: signature value
MP3API int32_t FreePKCS7CTX(void* p7ctx);

// Encryption
MP3API void* GetCipherCTX();
MP3API int32_t AddRecipient(void* ctx, int32_t kind, const void* data, const int32_t* length);
MP3API int32_t EncryptBuffer(void* ctx, const void* in, int32_t inLength, void** out, int32_t* outLength);
MP3API int32_t DecryptBuffer(const void* in, int32_t inLength, void** out, int32_t* outLength);
MP3API int32_t FreeCipherCTX(void* ctx);

// Tokens and passwords
MP3API int32_t GetTokenInfo(const char* path, int32_t kind, char* buffer, int32_t* length);  // 1 name, 2 serial, 3 slot name
MP3API int32_t TokenPinRequired(const char* path);
MP3API const char* GetKeyFileNameForPassword();
MP3API int32_t SetKeysPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t SetPrivateKeyErrorCallbackFun(MP3ErrorCallback fn);
MP3API int32_t SetKeysNewPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t SetPSEPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t SetPSEErrorCallbackFun(MP3ErrorCallback fn);
MP3API int32_t Set_eTokenPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t Set_ruTokenPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t Set_PKCS11TokenPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t Set_iKeyPasswordCallbackFun(MP3PasswordCallback fn);
MP3API int32_t LogoutToken(const char* path);  // nonzero: logged out
MP3API int32_t eTokenInserted(int32_t slot);
MP3API int32_t ruTokenInserted(int32_t slot);
MP3API int32_t PKCS11TokenInserted(int32_t slot);
MP3API int32_t iKeyInserted(int32_t slot);

// TEST CONTROLS of the stand-in only (the real toolkit has none of these):
// MP3Test_FailCall(name, code): every later call of export `name` fails with
//   `code` (0 removes the fault; a null name removes all faults).
// MP3Test_CallCount(name): how often export `name` was called since the reset.
// MP3Test_Settings(buffer, size): the process-wide settings as "key=value" lines
//   (the size query and the 160 rule as for in-place outputs, size in bytes).
// MP3Test_DelayCall(name, ms): every later call of export `name` waits `ms`
//   milliseconds before it works (0 removes the delay).
// MP3Test_CallLog(buffer, size): one line per call of SignBufferEx,
//   EncryptBuffer, DecryptBuffer and CheckBufferSignEx since the reset:
//   "name thread=<id> cipher=<c> digest=<d> verifyflags=<hex> pkcs7flags=<hex>"
//   with the settings the call worked with (size rules as MP3Test_Settings).
// MP3Test_Reset(): clears faults, delays, counters, the call log, loaded key
//   material and settings.
MP3API int32_t MP3Test_FailCall(const char* name, int32_t code);
MP3API int32_t MP3Test_CallCount(const char* name);
MP3API int32_t MP3Test_Settings(char* buffer, int32_t* size);
MP3API int32_t MP3Test_DelayCall(const char* name, int32_t milliseconds);
MP3API int32_t MP3Test_CallLog(char* buffer, int32_t* size);
MP3API int32_t MP3Test_Reset();
