/*
 * Gives the crypto engines their base: default results for a large set of operations (most just
 * return -1), the routing of numeric Import and ExportObject codes to those operations, a store of
 * named parameters, and helpers for paths, buffers and texts. Import picks a handler by data type,
 * and ExportObject does the same, but each handler takes its arguments in its own order. The
 * buffer-filling methods share one protocol: a null data pointer is a size query that stores the
 * needed size and returns 0, and a buffer that is too small gets the needed size back with a
 * failure code. Paths are expanded against FRootPath, so SetRootPath should run before anything
 * that expands a path. One switch is shared by the whole process, and the engine-name table maps a
 * 1-based index to a display name.
 */
#include "cryptobj.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "RGenUtil.h"
#include "SysUtils.h"

namespace {

// ---- Texts of the unit ----
const wchar_t kErrorStringPrefix[] = L"CRYPTO ENGINE ERROR : ";
// Only the text is signed, without the terminator: ExportCheckedUID takes sizeof minus one as its
// length.
const char kKeyCheckData[] = "Data for sign to check secret key ready";  // 39 bytes, no terminator
// Sent to the debug output each time a show-info callback is installed.
const wchar_t kShowInfoLine[] = L"SetShowInfoCallBackFunction";
// Format line for the debug output when GetTokenID fails; %d receives its result code.
const wchar_t kTokenIdErrorLine[] = L"ExportTokenID - Error %d";
const wchar_t kTokenIdLine[] = L"ExportTokenID - ID=%ls";
// Message of the Exception thrown when Import code 19 arrives with a null data pointer.
const char kNoWindowHandle[] = "TCryptoEngine.ImportWindowHandle: no window handle passed";

// Engine names by index from 1; index 21 repeats index 1.
const wchar_t* const kEngineNames[] = {
    L"Emulation/1.0",
    L"Emulation/2.0",
    L"Ardency/4.0",
    L"LAN Crypto/2.35",
    L"Verba-OW/4",
    L"Message-PRO 1.1",
    L"Crypto COM/2.2",
    L"CryptoPro CSP/1.1",
    L"Ms Crypto API 2.0",
    L"Message-PRO",
    L"M-Pro v1.34 (GOST PSE)",
    L"Marl Shield",
    L"OpenSSL",
    L"Domain-K (c) Infotecs JSC.",
    L"Validata Crypto Engine",
    L"Crypto-C",
    L"Tumar CSP",
    L"CryptoCom 32x",
    L"Agava-C",
    L"LirSSL",
    L"Emulation/1.0",
    L"SMS",
    L"Password",
    L"eToken Pass",
    L"CryptoCom 33x",
    L"ARD Token GOST",
    L"PayControl",
    L"myDSS",
};

// Import data types.
enum : int32_t {
  // Codes 1 and 3 reach the same handler. Code 14 has no entry, so Import sends it, like any other
  // unknown code, to its default of -1.
  kImportPKBuffer = 1,
  kImportPublicKeyFile = 2,
  kImportPKBufferToo = 3,
  kImportPublicEncodeKeyFile = 4,
  kImportCABuffer = 5,
  kImportCAFile = 6,
  kImportPublicKeyTransfer = 7,
  kImportCACertificateTransfer = 8,
  kImportCRLBuffer = 9,
  kImportCRLFile = 10,
  kImportPKBufferCashOnly = 11,
  kImportCAKeyBufferCashOnly = 12,
  kImportSelfPKBufferCashOnly = 13,
  kImportPasswordRequestFunc = 15,
  kImportNeedThreadFlag = 16,
  kImportDeleteSelfKey = 17,
  kImportDelKeyRequestFunc = 18,
  kImportWindowHandle = 19,
  kImportShowInfoCallBack = 20,
  kImportPSEChangePassword = 21,
  kImportInstallCert = 22,
  kImportCRLCacheOnly = 23,
  kImportINNLESwitch = 24,
  kImportCertPkcs7Start = 25,
  kImportCACertPkcs7Start = 26,
};

// Shared by every engine in the process. ImportINNLESwitch writes it and GetINNLESwitch reads it.
// The atomic lets other threads read it without a lock.
std::atomic<bool> gINNLESwitch{false};

// Copies Text and a terminator into Dest (which must hold them).
void CopyWithTerminator(const std::wstring& Text, wchar_t* Dest) {
  // The length is not checked. Dest must hold Text.size() + 1 wide characters, or memory past it
  // is overwritten.
  std::memcpy(Dest, Text.c_str(), (Text.size() + 1) * sizeof(wchar_t));
}

}  // namespace

// Call this only inside a catch handler: the bare throw rethrows the exception being handled, and
// with none active the language calls std::terminate. bad_alloc is caught before std::exception
// because it derives from it. An out-of-memory error gives "EOutOfMemory: Out of memory", and a
// plain std::exception keeps the class name "Exception".
std::wstring CurrentExceptionText() {
  std::wstring ClassName = L"Exception", Message;
  try {
    throw;
  } catch (const Exception& E) {
    ClassName = AnsiToWide(E.ClassName());
    Message = AnsiToWide(E.Message());
  } catch (const std::bad_alloc&) {
    ClassName = L"EOutOfMemory";
    Message = L"Out of memory";
  } catch (const std::exception& E) {
    Message = AnsiToWide(E.what());
  } catch (...) {
    Message = L"unknown exception";
  }
  return ClassName + L": " + Message;
}

// Copies Hint into aParamInfo in wide characters, with a terminator. aInfoLength carries the
// capacity in and the needed count out, and the count is updated even on success. Example: for
// Hint "abc", Needed is 4. A null aParamInfo returns 0 with aInfoLength 4. A capacity of 3 returns
// TooSmallCode with aInfoLength 4, and nothing is copied.
int32_t CopyParamHint(const std::wstring& Hint, void* aParamInfo, int32_t& aInfoLength,
                      int32_t TooSmallCode) {
  const int64_t Needed = static_cast<int64_t>(Hint.size()) + 1;
  // The needed count must fit the 32-bit out parameter, so a longer hint throws instead of being
  // truncated.
  if (Needed > INT32_MAX) throw EArgumentOutOfRangeException("hint too long");
  const int32_t Capacity = aInfoLength;
  aInfoLength = static_cast<int32_t>(Needed);
  if (aParamInfo == nullptr) return 0;
  if (Needed > Capacity) return TooSmallCode;
  std::wmemcpy(static_cast<wchar_t*>(aParamInfo), Hint.c_str(), Hint.size() + 1);
  return 0;
}

bool GetINNLESwitch() { return gINNLESwitch.load(); }

// The index is 1-based. Zero, negative values and values past the table give an empty string. The
// count comes from the array itself, so a new name extends the valid range without further
// changes. Example: Index 1 reads kEngineNames[0], and Index 29 is out of range.
std::wstring EngineNameByIndex(int32_t Index) {
  const int32_t Count = static_cast<int32_t>(sizeof(kEngineNames) / sizeof(kEngineNames[0]));
  if (Index < 1 || Index > Count) return std::wstring();
  return kEngineNames[Index - 1];
}

// ---- TSyncExceptStr ----

std::wstring TSyncExceptStr::GetLastExceptionInfo() {
  // Readers share the lock and the writer takes it alone. The string is returned by value, so the
  // caller keeps a snapshot that a later SetLastExceptionInfo cannot change.
  TReadLock Guard(InfoSyncronizer);
  return ExceptionInfo;
}

void TSyncExceptStr::SetLastExceptionInfo(const std::wstring& Value) {
  TWriteLock Guard(InfoSyncronizer);
  ExceptionInfo = Value;
}

// ---- TCryptoEngine ----

TCryptoEngine::TCryptoEngine() = default;
TCryptoEngine::~TCryptoEngine() = default;

// Operations reached through Import and ExportObject: -1 unless stated.

int32_t TCryptoEngine::IncludeCRLBuffer(int32_t, void*, int32_t) { return -1; }
// Reached only through Import code 23.
int32_t TCryptoEngine::IncludeCRLCaсheOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludePKBuffer(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeCABuffer(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeCAFile(int32_t, void*) { return -1; }
int32_t TCryptoEngine::IncludePKBufferCashOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeSelfPKBufferCashOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeCAKeyBufferCashOnly(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::ImportPasswordRequestFunc(int32_t, void*) { return -1; }
// Accepts the flag and ignores it, returning 0 so that Import code 16 succeeds.
int32_t TCryptoEngine::ImportNeedThreadFlag(bool) { return 0; }
int32_t TCryptoEngine::DeleteSelfKey(int32_t, void*, int32_t) { return -1; }

int32_t TCryptoEngine::ImportDelKeyRequestFunc(int32_t, void* aData) {
  // The pointer is stored unchecked, so a null aData clears the callback. Reached through Import
  // code 18.
  FDelKeyRequestFunc = reinterpret_cast<TDelKeyRequestFunc>(aData);
  return 0;
}

int32_t TCryptoEngine::ImportWindowHandle(int32_t, void* aData) {
  // aData points to the handle; without one there is nothing to read.
  if (aData == nullptr) throw Exception(kNoWindowHandle);
  // aData is the address of an HWND, not the handle itself: the handle is read through the
  // pointer.
  FhWindow = *static_cast<HWND*>(aData);
  return 0;
}

// Reached through Import code 20. A null aData clears FShowInfoFunc in the same way.
int32_t TCryptoEngine::SetShowInfoCallBackFunction(int32_t, void* aData) {
  SendDebug(kShowInfoLine);
  FShowInfoFunc = reinterpret_cast<TShowInfoFunc>(aData);
  return 0;
}

int32_t TCryptoEngine::ImportINNLESwitch(int32_t aFlags) {
  // Only bit 0 counts: aFlags 3 turns the switch on and aFlags 2 turns it off. The change applies
  // to every engine in the process.
  gINNLESwitch.store((aFlags & 1) != 0);
  return 0;
}

int32_t TCryptoEngine::PSEChangePassword(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::ExportCrlsReport(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCrlReportByFile(int32_t, void*, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCrlReportByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSelfOpenKeyPresenFlag(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCashOpenKeySupport(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportOpenKey(int32_t, void*, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportTransferContent(int32_t, void*, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportCertSNBySign(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportRG_WO_dir_support(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportSignReportByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSignerDeviceName(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportRequestForNewKey(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportKeyReportByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyTextByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportTransferByBuffer(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportParamCheckRes(int32_t, void*, int32_t&) { return -1; }

// Key readiness: sign a fixed text with the key named in aData, verify it,
// and hand back the signer's UID that the verification gives.
int32_t TCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  // On Windows a wchar_t is 2 bytes, so sizes here are in bytes: with the base limit of 255 the
  // host must offer at least 510 bytes. A null aData only reports that size.
  const int32_t MaxUID = GetMaxUIDLength();
  const int32_t MinSize = 2 * MaxUID;
  if (aData == nullptr) {
    aDataSize = MinSize;
    return 0;
  }
  if (aDataSize < MinSize) {
    aDataSize = MinSize;
    return -1;
  }
  const int32_t SignCapacity = GetMaxSignatureLength();
  // At least one byte is allocated, so get() is never null even when GetMaxSignatureLength returns
  // 0 or less.
  std::unique_ptr<unsigned char[]> Sign(new unsigned char[SignCapacity > 0 ? SignCapacity : 1]);
  // In/out for SignData: the capacity goes in and the signature length comes out, and that length
  // is then handed to VerifyData.
  int32_t SignSize = SignCapacity;
  const int32_t DataLen = static_cast<int32_t>(sizeof(kKeyCheckData) - 1);
  std::string Data(kKeyCheckData, DataLen);
  // The same host buffer is first the key name given to SignData and later receives the signer's
  // UID.
  wchar_t* HostUID = static_cast<wchar_t*>(aData);
  int32_t Result = SignData(Data.data(), DataLen, Sign.get(), SignSize, HostUID);
  if (Result != 0) return Result;

  // The signer's UID may take GetMaxUIDLength characters and a terminator,
  // two bytes more than the host's smallest buffer: it is received here and
  // copied back only when it fits.
  std::vector<wchar_t> Signer(static_cast<size_t>(MaxUID) + 1, L'\0');
  // The host buffer is emptied before verifying, so a failed verification leaves the host with an
  // empty UID rather than the key name.
  HostUID[0] = L'\0';
  Result = VerifyData(Data.data(), DataLen, Sign.get(), SignSize, Signer.data());
  // The last slot is forced to a terminator, so wcslen stops inside the vector even if VerifyData
  // fills every character.
  Signer.back() = L'\0';
  if (Result != 0) return Result;
  const int32_t Chars = static_cast<int32_t>(wcslen(Signer.data()));
  // Bytes for the UID plus its terminator. Example: a 10-character UID needs 22 bytes, and after a
  // successful copy aDataSize reports 20, which leaves the terminator out.
  const int32_t Needed = 2 * Chars + 2;
  if (Needed > aDataSize) {
    aDataSize = Needed;
    return -1;
  }
  std::memcpy(HostUID, Signer.data(), static_cast<size_t>(Needed));
  aDataSize = 2 * Chars;
  return 0;
}

int32_t TCryptoEngine::ExportCheckDeviceList(int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportUIDByFile(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportRandomBuffer(void*, int32_t) { return -1; }
int32_t TCryptoEngine::ExportCertificateFromSign(void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportDecryptedData(void*, int32_t, int32_t, void*, int32_t&) { return -1; }

int32_t TCryptoEngine::CheckSignAlgCompatible(const std::wstring&, const std::wstring&,
                                              bool& Compatible) {
  // With this default, ExportSignAlgCompatible returns -1 and leaves the host buffer untouched.
  Compatible = false;
  return -1;
}

int32_t TCryptoEngine::ExportTokensInfo(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyDeviceInfo(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSecKeyPath(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyGenParams(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::PureSignData(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportContainerNamesList(int32_t, void*, int32_t, int32_t, void*,
                                                int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertificatesFromContainer(int32_t, void*, int32_t, int32_t, void*,
                                                       int32_t&) {
  return -1;
}
int32_t TCryptoEngine::SelectCertificate(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportFromPFX(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyName(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportProvVersion(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportKeyNewPassword(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::GetPKeyAlgOID(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportSignReader(void*, int32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::InstallSelfCertAndKey(void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertIssuerName(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportCertName(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportPKCS7Content(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportAlgSupport(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportPKCS10ToCMS(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportIntProExist(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::InstallCert(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::ExportSignData(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::FindContainer(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportVerifySign(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportVerifyPureSign(int32_t, void*, int32_t, void*, int32_t&) {
  return -1;
}
int32_t TCryptoEngine::ExportPkcs7Start(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ExportPkcs7Finish(int32_t, void*, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::IncludeCertPkcs7Start(int32_t, void*, int32_t) { return -1; }
int32_t TCryptoEngine::IncludeCACertPkcs7Start(int32_t, void*, int32_t) { return -1; }

// ---- Public operations ----

void TCryptoEngine::SetPasswordRequest(TPassRequestFunc Value) { FPassReqFunc = Value; }
void TCryptoEngine::SetPasswordRequestEx(TPassRequestExFunc Value) { FPassReqExFunc = Value; }

// The macro is expanded against FRootPath, so SetRootPath has to be called first. A trailing
// backslash is added to any non-empty result, and an empty path stays empty.
void TCryptoEngine::SetKeyTemplatePath(const std::wstring& Value) {
  FKeyTemplatePath = ExpandRootMacro(Value);
  if (!FKeyTemplatePath.empty() && FKeyTemplatePath.back() != L'\\') FKeyTemplatePath += L'\\';
}

// Per-recipient size addition in the base. GetMaxMultiEncodeAddition and GetMaxAdditionEx multiply
// it.
int32_t TCryptoEngine::GetMaxEncodeAddition() { return 255; }
int32_t TCryptoEngine::GetMaxSignatureLength() { return 255; }
// Sets the UID buffer sizes in ExportCheckedUID (2 × 255 bytes in the base).
int32_t TCryptoEngine::GetMaxUIDLength() { return 255; }
int32_t TCryptoEngine::GetMaxCryptoParamNameLength() { return 255; }
// GetCryptoParamValue copies at most this many characters minus one, plus a terminator, so the
// caller's buffer needs this many wide characters.
int32_t TCryptoEngine::GetMaxCryptoParamValueLength() { return 1024; }
int32_t TCryptoEngine::GetMaxErrorStringLength() { return 255; }
int32_t TCryptoEngine::GetMaxPasswordLength() { return 255; }

// The count comes from FParamNames. The value accessors check FParamValues on their own, so each
// accessor stays within its own vector.
int32_t TCryptoEngine::GetCryptoParamNumber() { return static_cast<int32_t>(FParamNames.size()); }

// The index is 1-based. An index out of range, or an empty name, writes an empty string. Names are
// copied without a length limit, so Name must hold the whole name and its terminator.
void TCryptoEngine::GetCryptoParamName(int32_t i, wchar_t* Name) {
  if (Name == nullptr) return;
  if (i >= 1 && i <= static_cast<int32_t>(FParamNames.size()) && !FParamNames[i - 1].empty()) {
    CopyWithTerminator(FParamNames[i - 1], Name);
  } else {
    Name[0] = L'\0';
  }
}

void TCryptoEngine::GetCryptoParamValue(int32_t i, wchar_t* Value) {
  if (Value == nullptr) return;
  if (i >= 1 && i <= static_cast<int32_t>(FParamValues.size()) && !FParamValues[i - 1].empty()) {
    // With the base limit of 1024, at most 1023 characters are copied and longer values are cut
    // short; the terminator makes 1024.
    const int32_t Max = GetMaxCryptoParamValueLength() - 1;
    // MoveSafe fails only on a null pointer or a limit of 0 or less. A limit of 0 would come from
    // an override of GetMaxCryptoParamValueLength returning 1. In that case the output is emptied.
    if (!MoveSafe(FParamValues[i - 1].c_str(), Value, Max)) Value[0] = L'\0';
  } else {
    Value[0] = L'\0';
  }
}

// The index is 1-based over FParamValues. A null Value is stored as an empty string.
// FParamsChanged is set on every successful call, even when the new value equals the old one.
int32_t TCryptoEngine::SetCryptoParamValue(int32_t i, const wchar_t* Value) {
  std::wstring Text = Value ? Value : L"";
  if (i < 1 || i > static_cast<int32_t>(FParamValues.size())) return -1;
  FParamValues[i - 1] = Text;
  FParamsChanged = true;
  return 0;
}

// Example: ErrorCode -5 gives the prefix followed by "-5". If building the string throws, the
// exception is swallowed and ErrorStr keeps its former contents.
void TCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, wchar_t* ErrorStr) {
  if (ErrorStr == nullptr) return;
  try {
    CopyWithTerminator(kErrorStringPrefix + std::to_wstring(ErrorCode), ErrorStr);
  } catch (...) {
  }
}

int32_t TCryptoEngine::IncludePublicKey(const wchar_t*) { return -1; }
void TCryptoEngine::ResetAllKeys() {}
int32_t TCryptoEngine::UpdateCertificateCash(const wchar_t*) { return -1; }
int32_t TCryptoEngine::RemoveCertificate(wchar_t*) { return -1; }
int32_t TCryptoEngine::IncludeCRL(const wchar_t*) { return -1; }

void TCryptoEngine::GetLastErrorMessage(wchar_t* ErrorStr) {
  // The base has no last error to report, so it writes an empty string when a buffer is given.
  if (ErrorStr != nullptr) ErrorStr[0] = L'\0';
}

int32_t TCryptoEngine::GenerateNewSSK() { return -1; }
int32_t TCryptoEngine::GenerateNewSEK() { return -1; }
bool TCryptoEngine::IsDifferentKeys() { return false; }
int32_t TCryptoEngine::IncludePublicEncodeKey(const wchar_t*) { return -1; }
int32_t TCryptoEngine::SignFile(const wchar_t*) { return -1; }
int32_t TCryptoEngine::VerifyFile(const wchar_t*, const wchar_t*) { return -1; }
int32_t TCryptoEngine::RemoveSignaturesFromFile(const wchar_t*) { return -1; }
int32_t TCryptoEngine::TransPrivateKeyFromFileToTM() { return -1; }
int32_t TCryptoEngine::TransSignatureFromFileToTM() { return -1; }
int32_t TCryptoEngine::GetMaxPublicKeyTransferSize() { return 4096; }
int32_t TCryptoEngine::RemoteGenerateStart(char*) { return -1; }
int32_t TCryptoEngine::RemoteGenerateFinish(char*) { return -1; }
int32_t TCryptoEngine::ExcludeSelfPublicKeyTransfer(char*) { return -1; }
int32_t TCryptoEngine::IncludePublicKeyTransfer(char*) { return -1; }
int32_t TCryptoEngine::GetPublicKeyTransfer(const wchar_t*, char*) { return -1; }
int32_t TCryptoEngine::SavePublicKeyFromTransfer(const wchar_t*, char*) { return -1; }
int32_t TCryptoEngine::RemoteGenerateStartEx(wchar_t*, char*, int32_t&) { return -1; }
int32_t TCryptoEngine::RemoteGenerateFinishEx(char*, int32_t&) { return -1; }
int32_t TCryptoEngine::GetPublicKeyTransferByFile(char*, const wchar_t*) { return -1; }
int32_t TCryptoEngine::IncludeCACertificateFromTransfer(char*) { return -1; }
int32_t TCryptoEngine::AddSign(void*, int32_t&, wchar_t*) { return -1; }
int32_t TCryptoEngine::RemoveSignature(void*, int32_t&, wchar_t*) { return -1; }
// Calls GetMaxSignatureLength, so the result follows that value: 255 + 255 = 510 in the base.
int32_t TCryptoEngine::GetMaxSignAddition() { return GetMaxSignatureLength() + 255; }

int32_t TCryptoEngine::GetMaxMultiEncodeAddition(int32_t aUserCount) {
  // Example: 3 recipients with the base addition of 255 give 765.
  return GetMaxEncodeAddition() * aUserCount;
}

// Writes the data immediately followed by the signature, with nothing else.
int32_t TCryptoEngine::SaveSignedDataToFile(void* DataPtr, int32_t DataSize, void* SignPtr,
                                            int32_t SignSize, const wchar_t* FileName) {
  // Missing data or file name, or a negative signature size, returns 0 without writing any file.
  if (FileName == nullptr || FileName[0] == L'\0' || DataPtr == nullptr || DataSize < 1 ||
      SignSize < 0) {
    return 0;
  }
  // The sum is taken in 64 bits so that two large sizes cannot wrap. A total above INT32_MAX is
  // reported as -102, the same code as a failed allocation.
  const int64_t Total = static_cast<int64_t>(DataSize) + SignSize;
  if (Total > INT32_MAX) return -102;
  std::unique_ptr<unsigned char[]> Block(new (std::nothrow) unsigned char[Total]);
  if (!Block) return -102;
  // ExpandRootMacro and the string work may throw. Any exception becomes -102, and a failed write
  // gives -106.
  try {
    std::memcpy(Block.get(), DataPtr, static_cast<size_t>(DataSize));
    if (SignSize > 0 && SignPtr != nullptr) {
      std::memcpy(Block.get() + DataSize, SignPtr, static_cast<size_t>(SignSize));
    } else {
      // A missing signature leaves the data alone in the file.
      SignSize = 0;
    }
    const std::wstring Path = ExpandRootMacro(FileName);
    // Example: 100 data bytes and a 64-byte signature write 164 bytes. With a null SignPtr only
    // the 100 data bytes are written.
    if (!WriteBufferToFile(Path, Block.get(), DataSize + SignSize)) return -106;
    return 0;
  } catch (...) {
    return -102;
  }
}

int32_t TCryptoEngine::GetRemoteGenType() { return 1; }
int32_t TCryptoEngine::GetMaxReportSize() { return -1; }
int32_t TCryptoEngine::GetReport(wchar_t*, wchar_t*) { return -1; }

// A null or empty list counts as one recipient. Otherwise the per-recipient addition is multiplied
// by the value DecodeUIDsList returns, so three UIDs give 765 in the base.
int32_t TCryptoEngine::GetMaxAdditionEx(const wchar_t* aUIDs) {
  if (aUIDs == nullptr || aUIDs[0] == L'\0') return GetMaxEncodeAddition();
  std::vector<std::wstring> UIDs;
  return GetMaxEncodeAddition() * DecodeUIDsList(aUIDs, UIDs);
}

int32_t TCryptoEngine::GetUIDByPublicKeyTransfer(char*, wchar_t*) { return -1; }
int32_t TCryptoEngine::GetReportByTransfer(char*, wchar_t*) { return -1; }
int32_t TCryptoEngine::GetReportByFile(const wchar_t*, wchar_t*) { return -1; }
int32_t TCryptoEngine::CreateDirStructure(const wchar_t*, const wchar_t*) { return -1; }

int32_t TCryptoEngine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                                 int32_t mSignSize, wchar_t* UID) {
  // The base does no separate validity check: it passes straight to VerifyData, so any override of
  // VerifyData applies here as well.
  return VerifyData(mData, mSize, mSignData, mSignSize, UID);
}

int32_t TCryptoEngine::CertAndRequestTransferMatch(char*, char*, LongBool& aMatchResult) {
  // The base reports every pair as matching and returns 0.
  aMatchResult = -1;  // true, all 32 bits set
  return 0;
}

int32_t TCryptoEngine::ConvertTransferToSignedRequest(char*) { return -1; }
int32_t TCryptoEngine::HashData(void*, uint32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ShowCertificate(const wchar_t*) { return -1; }

// The base does not parse the signature: it gives the whole of it as hex text.
int32_t TCryptoEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t, void* aPureSign,
                                   int32_t& aPureSignLen) {
  // A null or empty signature, or one too large for the 32-bit length BufferToHexText takes, is
  // rejected before any output.
  if (aSign == nullptr || aSignSize == 0 || aSignSize > INT32_MAX) return -1;
  const std::string Text = BufferToHexText(aSign, static_cast<int32_t>(aSignSize), 255, 255);
  const int32_t Capacity = aPureSignLen;
  // aPureSignLen is in/out in bytes and counts the 8-bit terminator. A null aPureSign is a size
  // query that returns 0.
  aPureSignLen = static_cast<int32_t>(Text.size()) + 1;
  if (aPureSign == nullptr) return 0;
  if (Capacity < aPureSignLen) return -1;
  std::memcpy(aPureSign, Text.c_str(), Text.size() + 1);
  return 0;
}

int32_t TCryptoEngine::GetUIDByCertIdent(const wchar_t*, wchar_t*) { return -1; }
int32_t TCryptoEngine::InstallCertsInMyStore(const wchar_t*) { return -1; }
int32_t TCryptoEngine::RegisterOIDInfo(const std::wstring&, const std::wstring&) { return -1; }
int32_t TCryptoEngine::GetParamInfo(int32_t, int32_t&, void*, int32_t&) { return -1; }

// Routes an Import data type to its handler. Types 1 and 3 share IncludePKBuffer. File types pass
// aData as a wide string path and transfer types as an 8-bit string, with aDataSize dropped. Type
// 14 and any unknown type return -1.
int32_t TCryptoEngine::Import(int32_t aDataType, int32_t aFlags, void* aData, int32_t aDataSize) {
  switch (aDataType) {
    case kImportPKBuffer:
    case kImportPKBufferToo:
      return IncludePKBuffer(aFlags, aData, aDataSize);
    case kImportPublicKeyFile:
      return IncludePublicKey(static_cast<const wchar_t*>(aData));
    case kImportPublicEncodeKeyFile:
      return IncludePublicEncodeKey(static_cast<const wchar_t*>(aData));
    case kImportCABuffer:
      return IncludeCABuffer(aFlags, aData, aDataSize);
    case kImportCAFile:
      return IncludeCAFile(aFlags, aData);
    case kImportPublicKeyTransfer:
      return IncludePublicKeyTransfer(static_cast<char*>(aData));
    case kImportCACertificateTransfer:
      return IncludeCACertificateFromTransfer(static_cast<char*>(aData));
    case kImportCRLBuffer:
      return IncludeCRLBuffer(aFlags, aData, aDataSize);
    case kImportCRLFile:
      return IncludeCRL(static_cast<const wchar_t*>(aData));
    case kImportPKBufferCashOnly:
      return IncludePKBufferCashOnly(aFlags, aData, aDataSize);
    case kImportCAKeyBufferCashOnly:
      return IncludeCAKeyBufferCashOnly(aFlags, aData, aDataSize);
    case kImportSelfPKBufferCashOnly:
      return IncludeSelfPKBufferCashOnly(aFlags, aData, aDataSize);
    case kImportPasswordRequestFunc:
      return ImportPasswordRequestFunc(aFlags, aData);
    case kImportNeedThreadFlag:
      // Only aFlags exactly 1 counts as true: 3 gives false, unlike the bit-0 test of
      // ImportINNLESwitch.
      return ImportNeedThreadFlag(aFlags == 1);
    case kImportDeleteSelfKey:
      return DeleteSelfKey(aFlags, aData, aDataSize);
    case kImportDelKeyRequestFunc:
      return ImportDelKeyRequestFunc(aFlags, aData);
    case kImportWindowHandle:
      return ImportWindowHandle(aFlags, aData);
    case kImportShowInfoCallBack:
      return SetShowInfoCallBackFunction(aFlags, aData);
    case kImportPSEChangePassword:
      return PSEChangePassword(aFlags, aData, aDataSize);
    case kImportInstallCert:
      return InstallCert(aFlags, aData, aDataSize);
    case kImportCRLCacheOnly:
      return IncludeCRLCaсheOnly(aFlags, aData, aDataSize);
    case kImportINNLESwitch:
      return ImportINNLESwitch(aFlags);
    case kImportCertPkcs7Start:
      return IncludeCertPkcs7Start(aFlags, aData, aDataSize);
    case kImportCACertPkcs7Start:
      return IncludeCACertPkcs7Start(aFlags, aData, aDataSize);
    default:
      return -1;
  }
}

// Routes an ExportObject code to its handler. Argument order differs per handler: some take aFlags
// first, some take the parameter block first, and codes 36 to 50 (apart from 41 and 42) receive
// aDataType itself. A new case must follow the handler's own signature.
int32_t TCryptoEngine::ExportObject(int32_t aDataType, void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize) {
  void* P = aParamData;
  const int32_t PS = aParamDataSize;
  switch (aDataType) {
    case 1: return ExportOpenKey(aFlags, P, aData, aDataSize);
    case 4: return ExportCrlsReport(aFlags, aData, aDataSize);
    case 5: return ExportCrlReportByFile(aFlags, P, aData, aDataSize);
    case 6: return ExportTransferContent(aFlags, P, aData, aDataSize);
    case 7: return ExportCertSNBySign(aFlags, P, PS, aData, aDataSize);
    case 8: return ExportRG_WO_dir_support(aFlags, aData, aDataSize);
    case 10: return ExportSignerDeviceName(aFlags, P, PS, aData, aDataSize);
    case 11: return ExportRequestForNewKey(aFlags, aData, aDataSize);
    case 12: return ExportSelfOpenKeyPresenFlag(aFlags, aData, aDataSize);
    case 13: return ExportCashOpenKeySupport(aFlags, aData, aDataSize);
    case 14: return ExportKeyReportByBuffer(aFlags, P, PS, aData, aDataSize);
    case 15: return ExportSignReportByBuffer(aFlags, P, PS, aData, aDataSize);
    case 16: return ExportTransferByBuffer(aFlags, P, PS, aData, aDataSize);
    case 17: return ExportParamCheckRes(aFlags, aData, aDataSize);
    case 19: return ExportCertificateFromSign(P, PS, aFlags, aData, aDataSize);
    case 20: return ExportCheckedUID(aFlags, aData, aDataSize);
    case 21: return ExportCheckDeviceList(aFlags, aData, aDataSize);
    case 22: return ExportDecryptedData(P, PS, aFlags, aData, aDataSize);
    case 25: return ExportUIDByFile(P, PS, aFlags, aData, aDataSize);
    case 26: return ExportRandomBuffer(aData, aDataSize);
    case 27: return ExportSignAlgCompatible(aFlags, P, aData, aDataSize);
    case 33: return ExportTokenID(aData, aDataSize);
    // aDataType is passed on here, so a handler shared by several codes can tell which code it was
    // called for.
    case 36: return ExportTokensInfo(aDataType, P, PS, aFlags, aData, aDataSize);
    case 37: return ExportSecKeyPath(aDataType, P, PS, aFlags, aData, aDataSize);
    case 38: return ExportKeyDeviceInfo(aDataType, P, PS, aFlags, aData, aDataSize);
    case 39: return ExportKeyGenParams(aDataType, P, PS, aFlags, aData, aDataSize);
    case 41: return ExportKeyTextByBuffer(aFlags, P, PS, aData, aDataSize);
    case 42: return PureSignData(P, PS, aFlags, aData, aDataSize);
    case 43: return ExportContainerNamesList(aDataType, P, PS, aFlags, aData, aDataSize);
    case 44: return ExportCertificatesFromContainer(aDataType, P, PS, aFlags, aData, aDataSize);
    case 45: return SelectCertificate(aDataType, P, PS, aFlags, aData, aDataSize);
    case 46: return ExportFromPFX(aDataType, P, PS, aFlags, aData, aDataSize);
    case 47: return ExportKeyName(aDataType, P, PS, aFlags, aData, aDataSize);
    case 48: return ExportProvVersion(aDataType, P, PS, aFlags, aData, aDataSize);
    case 49: return ExportKeyNewPassword(aDataType, P, PS, aFlags, aData, aDataSize);
    case 50: return GetPKeyAlgOID(aDataType, P, PS, aFlags, aData, aDataSize);
    case 52: return ExportSignReader(P, PS, aFlags, aData, aDataSize);
    case 53: return InstallSelfCertAndKey(P, PS, aFlags, aData, aDataSize);
    case 54: return ExportCertIssuerName(aFlags, P, PS, aData, aDataSize);
    case 55: return ExportCertName(aFlags, P, PS, aData, aDataSize);
    case 56: return ExportCrlReportByBuffer(aFlags, P, PS, aData, aDataSize);
    case 57: return ExportPKCS7Content(aFlags, P, PS, aData, aDataSize);
    case 58: return ExportAlgSupport(aFlags, P, PS, aData, aDataSize);
    case 59: return ExportPKCS10ToCMS(aFlags, P, PS, aData, aDataSize);
    case 60: return ExportIntProExist(aFlags, P, PS, aData, aDataSize);
    case 61: return ExportSignData(aFlags, P, PS, aData, aDataSize);
    case 62: return FindContainer(aFlags, P, PS, aData, aDataSize);
    case 63: return ExportVerifySign(aFlags, P, PS, aData, aDataSize);
    case 64: return ExportVerifyPureSign(aFlags, P, PS, aData, aDataSize);
    case 65: return ExportPkcs7Start(aFlags, P, PS, aData, aDataSize);
    case 66: return ExportPkcs7Finish(aFlags, P, PS, aData, aDataSize);
    // Reserved codes (18, 28, 29, 30, 35, 40, 51, 101, 102, 103, 201) and
    // every other code: not supported.
    default: return -1;
  }
}

// With this default, ExportTokenID sends its error line to the debug output and returns -1.
int32_t TCryptoEngine::GetTokenID(std::string& sID) {
  sID.clear();
  return -1;
}

// ---- Not virtual ----

void TCryptoEngine::SetRootPath(const std::wstring& Value) {
  // No macro expansion here: the value is stored as given, with a backslash added. Example:
  // "D:\Keys" becomes "D:\Keys\", and an empty value stays empty.
  FRootPath = Value;
  if (!FRootPath.empty() && FRootPath.back() != L'\\') FRootPath += L'\\';
}

// Copies up to aMaxLen characters and then a terminator, so aDest must hold aMaxLen + 1. Example:
// "abcdef" with aMaxLen 3 writes "abc" and a terminator. The result is true even when the text is
// cut short.
bool TCryptoEngine::MoveSafe(const wchar_t* aSrc, wchar_t* aDest, int32_t aMaxLen) {
  if (aSrc == nullptr || aDest == nullptr || aMaxLen <= 0) return false;
  int32_t n = 0;
  while (n < aMaxLen && aSrc[n] != L'\0') {
    aDest[n] = aSrc[n];
    ++n;
  }
  aDest[n] = L'\0';
  return true;
}

// Uses the current FRootPath, so a later SetRootPath changes the result of the same call.
std::wstring TCryptoEngine::ExpandRootMacro(const std::wstring& Path) const {
  return ::ExpandRootMacro(Path, FRootPath);
}

std::wstring TCryptoEngine::ExpandRootMacroAll(const std::wstring& Path) const {
  return ::ExpandRootMacroAll(Path, FRootPath);
}

std::wstring TCryptoEngine::ExpandRootMacroWithSlash(const std::wstring& Path) const {
  return ::ExpandRootMacroWithSlash(Path, FRootPath);
}

// ExportObject 27: is the engine of index aFlags + 1 compatible with the
// signature algorithm of the UID's key? Answer in a 32-bit integer.
int32_t TCryptoEngine::ExportSignAlgCompatible(int32_t aFlags, void* aParamData, void* aData,
                                               int32_t& aDataSize) {
  // The answer is a 32-bit integer, so 4 bytes are needed. A null aData is a size query that
  // returns 0.
  if (aData == nullptr) {
    aDataSize = 4;
    return 0;
  }
  if (aDataSize < 4) {
    aDataSize = 4;
    return -1;
  }
  // aFlags + 1 without overflow for the largest flag value.
  const std::wstring Name =
      aFlags == INT32_MAX ? std::wstring() : EngineNameByIndex(aFlags + 1);
  const wchar_t* UIDText = static_cast<const wchar_t*>(aParamData);
  // A null parameter block is passed on as an empty UID.
  const std::wstring UID = UIDText ? UIDText : L"";
  bool Compatible = false;
  const int32_t Result = CheckSignAlgCompatible(Name, UID, Compatible);
  // The answer is written only when the check succeeds. memcpy is used because aData need not be
  // aligned for an int32_t.
  if (Result == 0) {
    const int32_t Answer = Compatible ? 1 : 0;
    std::memcpy(aData, &Answer, sizeof(Answer));
  }
  return Result;
}

// ExportObject 33: the token identifier as 8-bit bytes without a terminator.
int32_t TCryptoEngine::ExportTokenID(void* aData, int32_t& aDataSize) {
  // The ID is copied without a terminator, so aDataSize is its exact byte count both for a size
  // query and after a copy.
  std::string ID;
  const int32_t Result = GetTokenID(ID);
  if (Result != 0) {
    SendDebugFmt(kTokenIdErrorLine, Result);
    return Result;
  }
  // The ID is converted and formatted only when a debug callback is set, so no string work is done
  // otherwise.
  if (IsDebugCallBackSet()) SendDebug(L"ExportTokenID - ID=" + AnsiToWide(ID));
  const int32_t n = static_cast<int32_t>(ID.size());
  if (aData == nullptr) {
    aDataSize = n;
    return 0;
  }
  // A buffer that is too short gets the needed byte count back with -1, and nothing is copied.
  if (n > aDataSize) {
    aDataSize = n;
    return -1;
  }
  aDataSize = n;
  std::memcpy(aData, ID.data(), ID.size());
  return 0;
}
