#pragma once
// Binding of the Message-PRO toolkit "mespro3.dll": the library is loaded and
// its entry points bound once per process; every call site of the binding
// uses the helpers below (result check, text conversions). The binding object
// TMProDLL (MProDLL.h) and the password cache (PasswordCache.h) belong to the
// same unit.
//
// Toolkit conventions: stdcall; 32-bit integers, pointers and zero-terminated
// 8-bit texts (paths and OIDs in the ANSI code page, subject values and
// passwords in UTF-8). Integer results are 0 for success and a toolkit code
// otherwise; a function that returns a context, buffer or text returns null
// on failure and the code then comes from GetMessageProLastError. Returned
// buffers and texts are released with FreeBuffer.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#define MPRO_API __stdcall

// Password request of the toolkit: the answer is the password's length, 0 or
// less for none; Size counts the terminating zero; Mode 1 asks for a new one.
typedef int(__cdecl* TMProPasswordCallback)(char* Buffer, int32_t Size, int32_t Mode, const char* Path);
// Key error report of the toolkit.
typedef int(__cdecl* TMProErrorCallback)(int32_t Code, const char* Path);

// X(kind, result, name, arguments): the toolkit's entry points, bound by name.
// Kind R: the binding is unusable without it; O: callers test it first.
#define MPRO_ENTRY_POINTS(X)                                                                       \
  /* start-up, errors, memory */                                                                   \
  X(R, int32_t, ClearLastTokenError, ())                                                           \
  X(R, int32_t, SetInputCodePage, (int32_t))                                                       \
  X(R, int32_t, SetOutputCodePage, (int32_t))                                                      \
  X(R, int32_t, ClearBuffer, (const char*))                                                        \
  X(R, int32_t, PKCS7Init, (int32_t, int32_t))                                                     \
  X(R, int32_t, PKCS7Final, ())                                                                    \
  X(R, int32_t, GetMessageProLastError, ())                                                        \
  X(R, int32_t, FreeBuffer, (void*))                                                               \
  X(R, int32_t, FileExists, (const char*))                                                         \
  X(R, int32_t, EraseAndRemoveFile, (const char*))                                                 \
  X(O, int32_t, GetLastTokenError, ())                                                             \
  X(O, int32_t, PrintDetailErrors, (const char*))                                                  \
  /* algorithms and flags */                                                                       \
  X(R, int32_t, SetCipherAlgorithm, (const char*))                                                 \
  X(R, int32_t, SetDigestAlgorithm, (const char*))                                                 \
  X(R, uint32_t, GetPKCS7Flags, ())                                                                \
  X(R, int32_t, SetPKCS7Flags, (uint32_t))                                                         \
  X(R, int32_t, SetCertificateVerifyFlags, (uint32_t))                                             \
  X(R, uint32_t, GetCertificateVerifyFlags, ())                                                    \
  X(R, int32_t, SetCertificateRequestFlags, (uint32_t))                                            \
  X(R, int32_t, SetNewKeysAlgorithm, (const char*))                                                \
  /* key containers, generation, requests */                                                       \
  X(R, int32_t, PSE31_Generation, (const char*, int32_t, int32_t, int32_t))                        \
  X(R, int32_t, PSE_Generation, (const char*, int32_t, int32_t, int32_t))                          \
  X(R, int32_t, NewKeysGenerationEx, (const char*, const char*, const char*, const char*, int32_t)) \
  X(R, int32_t, MakePSECertificateRequestEx,                                                       \
    (const char*, const char*, const char*, const char*, const char*, int32_t, const void*,        \
     const void*))                                                                                 \
  X(R, int32_t, PSE_ChangePassword, (const char*, const char*, const char*))                       \
  X(R, int32_t, ResetDistinguishedName, ())                                                        \
  X(R, int32_t, SetCountry, (const char*))                                                         \
  X(R, int32_t, SetStateOrProvince, (const char*))                                                 \
  X(R, int32_t, SetLocality, (const char*))                                                        \
  X(R, int32_t, SetOrganization, (const char*))                                                    \
  X(R, int32_t, SetOrganizationalUnit, (const char*))                                              \
  X(R, int32_t, SetCommonName, (const char*))                                                      \
  X(R, int32_t, SetEmailAddress, (const char*))                                                    \
  X(R, int32_t, SetTitle, (const char*))                                                           \
  X(R, int32_t, SetDistinguishedNameAttribute, (const char*, const char*))                         \
  X(O, int32_t, SetSubjectSignTool, ())                                                            \
  X(O, int32_t, ResetExtensions, ())                                                               \
  X(O, int32_t, SetKeyUsage, (uint32_t, int32_t))                                                  \
  X(O, int32_t, AddExtendedKeyUsage, (const char*, int32_t))                                       \
  X(O, int32_t, AddCertificatePolicy, (const char*, int32_t))                                      \
  /* certificates, requests, revocation lists */                                                   \
  X(R, void*, MP_GetCertificateContext, (int32_t, const void*, int32_t))                           \
  X(R, int32_t, MP_GetCertificateContextParam, (void*, int32_t, int32_t, void**, int32_t*))        \
  X(R, int32_t, MP_FreeCertificateContext, (void*))                                                \
  X(R, void*, MP_GetRequestContext, (int32_t, const void*, int32_t))                               \
  X(R, int32_t, MP_GetRequestContextParam, (void*, int32_t, int32_t, void**, int32_t*))            \
  X(R, int32_t, MP_FreeRequestContext, (void*))                                                    \
  X(R, int32_t, GetX509NameAttributeNumber, (const void*, int32_t))                                \
  X(R, char*, GetX509NameAttribute, (const void*, int32_t, const char*))                           \
  X(R, char*, GetX509NameAttributeOID, (const void*, int32_t, int32_t))                            \
  X(R, char*, GetX509NameAttributeValue, (const void*, int32_t, int32_t))                          \
  X(R, int32_t, GetCertificateInfoEx, (const char*, void*))                                        \
  X(R, int32_t, GetCertificateInfoBufferEx, (const void*, int32_t, void*))                         \
  X(R, int32_t, FreeCertificateInfo, (void*))                                                      \
  X(R, int32_t, GetRequestInfoBuffer, (const void*, int32_t, void**))                              \
  X(R, int32_t, FreeRequestInfo, (void*))                                                          \
  X(R, int32_t, CertAndRequestMatchBuffer, (const void*, int32_t, const void*, int32_t))           \
  X(R, char*, GetCRLIssuer, (const char*))                                                         \
  X(R, void*, GetCertificateBySerial, (const char*, int32_t*))                                     \
  X(R, char*, GetCertificateSerialBuffer, (const void*, int32_t))                                  \
  X(R, char*, GetCertificateSerial, (const char*))                                                 \
  X(R, char*, GetCertificateSubjectBuffer, (const void*, int32_t))                                 \
  X(R, char*, GetCertPublicKeyAlgorithmBuffer, (const void*, int32_t))                             \
  X(O, int32_t, VerifyCertificate, (const char*))                                                  \
  X(O, int32_t, VerifyCertificateBuffer, (const void*, int32_t))                                   \
  /* key material and stores */                                                                    \
  X(R, int32_t, AddCertificateFromBuffer, (const void*, int32_t))                                  \
  X(R, int32_t, AddCAFromBuffer, (const void*, int32_t))                                           \
  X(R, int32_t, CertAndPSEPrivateKeysMatch, (const char*, const char*, char*))                     \
  X(R, int32_t, CertAndPSEPrivateKeysMatchBuffer, (const void*, int32_t, const char*, char*))      \
  X(R, int32_t, AddPSEPrivateKeys, (const char*, int32_t))                                         \
  X(R, int32_t, AddPSEPrivateKeyEx, (const char*, int32_t, const char*, int32_t))                  \
  X(R, int32_t, AddCAs, (const char*))                                                             \
  X(R, int32_t, ClearCAs, ())                                                                      \
  X(R, int32_t, AddCertificate, (const char*))                                                     \
  X(R, int32_t, AddCRLs, (const char*))                                                            \
  /* signing and verification */                                                                   \
  X(R, void*, GetSignCTX, ())                                                                      \
  X(R, int32_t, FreeSignCTX, (void*))                                                              \
  X(R, int32_t, AddSigner, (void*, int32_t, const void*, const int32_t*))                          \
  X(R, int32_t, SignBufferEx, (void*, const void*, int32_t, void**, int32_t*, int32_t))            \
  X(R, int32_t, InsertCertificateToSign, (int32_t))                                                \
  X(R, int32_t, GetPKCS7TypeBufferEx, (const void*, int32_t, int32_t*, void**))                    \
  X(R, int32_t, GetPKCS7SignatureNumber, (void*))                                                  \
  X(R, char*, GetPKCS7SignatureSerial, (void*, int32_t))                                           \
  X(R, int32_t, CheckBufferSignEx,                                                                 \
    (void*, const void*, int32_t, void**, int32_t*, int32_t, const void*, int32_t))                \
  X(R, int32_t, GetSignatureCount, (void*))                                                        \
  X(R, int32_t, GetSignatureCertInBuffer, (void*, int32_t, void**, int32_t*))                      \
  X(R, int32_t, GetSignatureStatus, (void*, int32_t))                                              \
  X(R, int32_t, GetPKCS7Param, (void*, int32_t, int32_t, int32_t, void**, int32_t*))               \
  X(R, int32_t, FreePKCS7CTX, (void*))                                                             \
  /* encryption */                                                                                 \
  X(R, void*, GetCipherCTX, ())                                                                    \
  X(R, int32_t, AddRecipient, (void*, int32_t, const void*, const int32_t*))                       \
  X(R, int32_t, EncryptBuffer, (void*, const void*, int32_t, void**, int32_t*))                    \
  X(R, int32_t, DecryptBuffer, (const void*, int32_t, void**, int32_t*))                           \
  X(R, int32_t, FreeCipherCTX, (void*))                                                            \
  /* tokens and passwords */                                                                       \
  X(R, int32_t, GetTokenInfo, (const char*, int32_t, char*, int32_t*))                             \
  X(R, int32_t, TokenPinRequired, (const char*))                                                   \
  X(R, const char*, GetKeyFileNameForPassword, ())                                                 \
  X(R, int32_t, SetKeysPasswordCallbackFun, (TMProPasswordCallback))                               \
  X(R, int32_t, SetPrivateKeyErrorCallbackFun, (TMProErrorCallback))                               \
  X(R, int32_t, SetKeysNewPasswordCallbackFun, (TMProPasswordCallback))                            \
  X(R, int32_t, SetPSEPasswordCallbackFun, (TMProPasswordCallback))                                \
  X(R, int32_t, SetPSEErrorCallbackFun, (TMProErrorCallback))                                      \
  X(R, int32_t, Set_eTokenPasswordCallbackFun, (TMProPasswordCallback))                            \
  X(R, int32_t, Set_ruTokenPasswordCallbackFun, (TMProPasswordCallback))                           \
  X(R, int32_t, Set_PKCS11TokenPasswordCallbackFun, (TMProPasswordCallback))                       \
  X(R, int32_t, Set_iKeyPasswordCallbackFun, (TMProPasswordCallback))                              \
  X(O, int32_t, LogoutToken, (const char*))

// The process-wide entry points, "F" + the export name; null while the
// toolkit is not loaded or when it lacks the name.
struct TMProEntryPoints {
#define MPRO_DECLARE_SLOT(Kind, Result, Name, Args) Result(MPRO_API* F##Name) Args = nullptr;
  MPRO_ENTRY_POINTS(MPRO_DECLARE_SLOT)
#undef MPRO_DECLARE_SLOT
};
extern TMProEntryPoints MPro;

// The toolkit's library file.
extern const wchar_t kMProDLLName[];

// Loaded (also when binding stayed incomplete) and usable.
extern std::atomic<bool> MProDLLLoaded;
extern std::atomic<bool> MProAllFunctionInited;
HMODULE MProDLLHandle();

// Loads and binds the toolkit unless it is loaded already; the outcome stands
// in MProDLLLoaded and MProAllFunctionInited. A missing library is tried again
// by the next call; a library lacking a required name stays loaded and
// unusable for the process.
void LoadMProDLL();
// Frees the toolkit and clears the flags (library unload).
void UnloadMProDLL();

// The 8-character text passed to ClearBuffer right after binding; a setting
// with its default from the build (SB_MPRO_CLEAR_BUFFER_TEXT). Change it
// before the first binding object is created.
std::string GetMProClearBufferText();
void SetMProClearBufferText(const std::string& Text);

// Status := Code; "Error %d on: %s" to the debug sink when Code is not 0 and
// Context is not empty; true for 0.
bool CheckMProResult(int32_t& Status, int32_t Code, const std::wstring& Context);
// Whole-text conversion to a 32-bit integer.
bool TryParseInt(const std::wstring& Text, int32_t& Value);
// Conversions for the toolkit; true when the result is not empty.
bool TextToAnsi(const std::wstring& Text, std::string& Ansi);
bool TextToUtf8(const std::wstring& Text, std::string& Utf8);
std::wstring Utf8ToText(const char* Utf8);
// Equal texts, letter case ignored (identifiers, UIDs, serial numbers).
bool SameTextIgnoreCase(const std::wstring& A, const std::wstring& B);

// Toolkit algorithm with one retry under the twin name ("RUS-GAMMAR" and
// "GOST-28147-89-ParamSetISO"; "R3410-R3411" and "GOST3411-12-256").
int32_t ISetCipherAlgorithm(const std::string& Name);
int32_t ISetDigestAlgorithm(const std::string& Name);

// The toolkit keeps its algorithms and flags for the whole process: a binding
// object holds this lock from setting them until its operation ends, so that
// two configurations never use each other's settings. Re-entrant.
class TMProSettingsLock {
 public:
  TMProSettingsLock();
  ~TMProSettingsLock();
  TMProSettingsLock(const TMProSettingsLock&) = delete;
  TMProSettingsLock& operator=(const TMProSettingsLock&) = delete;
};

#include "PasswordCache.h"

// The process-wide password and key-name cache.
TPasswordCache& MProPasswordCache();
