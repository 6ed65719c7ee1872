// Exported interface shared by both engine libraries.
//
// Every function but GetCryptObj, CheckCompatibles and
// SetCryptDebugCallBackProc takes the engine object first and calls one
// operation of it inside a guard: an exception, a null engine object or a
// missing size variable gives the guard's value (the library's operation
// value, -1 for size, count and yes/no queries, null for GetCryptObj), and a
// procedure then simply returns.
#include "EngineExports.h"

#include <cwchar>
#include <string>

#include "Co_types.h"
#include "DbugIntf.h"
#include "ExtLibs.h"

namespace {

using TEngine = TCryptoEngine*;

// The failure value of an operation is read from the library's EngineExportTraits on each call.
// That lets the same export code give each engine library its own guard value, while queries and
// procedures below keep fixed answers.
int32_t OpGuard() { return EngineExportTraits.OperationGuard; }

// An operation: the library's guard value on failure.
template <class Fn>
int32_t GuardOperation(TEngine E, Fn Body) {
  // A null engine object is answered before the try block, so no engine method is called and the
  // caller gets the same value as for a thrown exception.
  if (E == nullptr) return OpGuard();
  // The body's own return value passes through unchanged. An engine that itself returns the guard
  // value therefore looks the same to the host as one that threw or was missing.
  try {
    return Body(*E);
  } catch (...) {
    // catch (...) takes every exception type, including those not derived from the library's
    // Exception class, so nothing thrown by the engine crosses the stdcall boundary into the host.
    return OpGuard();
  }
}

// An operation with a size variable that it may read or write: the variable
// must be there.
template <class Fn>
int32_t GuardOperation(TEngine E, const void* Var, Fn Body) {
  // The variable is checked first because the lambdas dereference it when they pass it by
  // reference to the engine. A null size pointer and a null engine give the same guard value, and
  // in neither case is the engine touched.
  if (Var == nullptr) return OpGuard();
  return GuardOperation(E, Body);
}

// A size, count or yes/no query: -1 on failure.
template <class Fn>
int32_t GuardQuery(TEngine E, Fn Body) {
  // Unlike operations, the failure value of a query is fixed at -1 and does not come from the
  // library traits. A real size or count is never negative, so -1 can mark failure.
  if (E == nullptr) return -1;
  try {
    return Body(*E);
  } catch (...) {
    return -1;
  }
}

// A procedure: nothing on failure.
template <class Fn>
void GuardProcedure(TEngine E, Fn Body) {
  // Procedures report nothing. A null engine or a thrown exception leaves any output buffer the
  // host passed as it was, so the host cannot tell that the call failed.
  if (E == nullptr) return;
  try {
    // Any exception is dropped here; the empty handler is what keeps a procedure export from
    // letting an exception escape.
    Body(*E);
  } catch (...) {
  }
}

// A null wide pointer becomes an empty string, because building a std::wstring from a null pointer
// is undefined. The engine methods that take std::wstring therefore never see null.
std::wstring TextOf(const wchar_t* P) { return P ? std::wstring(P) : std::wstring(); }

}  // namespace

// Names is an array of wide strings ended by a null entry, and Names itself must not be null
// because it is read before the first test. Matching is exact and case-sensitive through wcscmp.
// For example, a name equal to the second entry returns true on the second pass, and a name
// matching no entry returns false at the terminator.
bool IsEngineNameIn(const wchar_t* Name, const wchar_t* const* Names) {
  if (Name == nullptr) return false;
  for (; *Names != nullptr; ++Names) {
    if (std::wcscmp(*Names, Name) == 0) return true;
  }
  return false;
}

extern "C" {

// Ordinals 2 and 3. No guard: nothing in it fails.
void CO_STDCALL SetCryptDebugCallBackProc(TCryptDebugCallBackProc CallBack) {
  // The callback is process-wide and tied to no engine object, so the call takes none and a null
  // callback is simply stored.
  SetCryptDebugCallBack(CallBack);
}

// 4
int32_t CO_STDCALL ExportObject(TEngine E, int32_t aDataType, void* aParamData,
                                int32_t aParamDataSize, int32_t aFlags, void* aData,
                                int32_t* aDataSize) {
  // aDataSize goes to the engine by reference, so the engine both reads the caller's buffer size
  // and writes back the size it used or needs.
  return GuardOperation(E, aDataSize, [&](TCryptoEngine& X) {
    return X.ExportObject(aDataType, aParamData, aParamDataSize, aFlags, aData, *aDataSize);
  });
}

// 5. No guard.
int32_t CO_STDCALL CheckCompatibles(const wchar_t* aEngineName) {
  // The answer is 1 or 0, not the -1-as-true form of IsDifferentKeys. The name pointer, null
  // included, goes to the traits unchanged.
  return EngineExportTraits.IsCompatibleEngine(aEngineName) ? 1 : 0;
}

// 6
int32_t CO_STDCALL Import(TEngine E, int32_t aDataType, int32_t aFlags, void* aData,
                          int32_t aDataSize) {
  // Import takes no size variable, so the overload without the variable check is used, and
  // aDataSize is passed by value.
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.Import(aDataType, aFlags, aData, aDataSize); });
}

// 7
int32_t CO_STDCALL GetParamInfo(TEngine E, int32_t aParamNum, int32_t* aParamType,
                                void* aParamInfo, int32_t* aInfoLength) {
  // GetParamInfo writes two outputs, but the guard overload checks only one variable. aParamType
  // is therefore checked by hand before the engine check, giving the same operation guard value
  // when it is null.
  if (aParamType == nullptr) return OpGuard();
  return GuardOperation(E, aInfoLength, [&](TCryptoEngine& X) {
    return X.GetParamInfo(aParamNum, *aParamType, aParamInfo, *aInfoLength);
  });
}

// 8
int32_t CO_STDCALL RegisterOIDInfo(TEngine E, const wchar_t* aOID, const wchar_t* aOIDName) {
  // Both texts pass through TextOf, so a null OID or name reaches the engine as an empty string
  // rather than a null pointer.
  return GuardOperation(E, [&](TCryptoEngine& X) {
    return X.RegisterOIDInfo(TextOf(aOID), TextOf(aOIDName));
  });
}

// 9
int32_t CO_STDCALL InstallCertsInMyStore(TEngine E, const wchar_t* aEKUoids) {
  // This export is written out rather than through GuardOperation because its failure value is
  // InstallCertsGuard, a separate trait from the operation guard.
  const int32_t Guard = EngineExportTraits.InstallCertsGuard;
  if (E == nullptr) return Guard;
  try {
    return E->InstallCertsInMyStore(aEKUoids);
  } catch (...) {
    return Guard;
  }
}

// 10
int32_t CO_STDCALL GetUIDByCertIdent(TEngine E, const wchar_t* CertIdent, wchar_t* UID) {
  // CertIdent and UID go to the engine as raw pointers, null included; only the engine pointer is
  // checked here.
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GetUIDByCertIdent(CertIdent, UID); });
}

// 11
int32_t CO_STDCALL GetPureSign(TEngine E, void* aSign, uint32_t aSignSize, int32_t aOutType,
                               void* aPureSign, int32_t* aPureSignLen) {
  // aPureSignLen is passed by reference for the engine to read and set, so it must be non-null.
  // aSignSize travels by value.
  return GuardOperation(E, aPureSignLen, [&](TCryptoEngine& X) {
    return X.GetPureSign(aSign, aSignSize, aOutType, aPureSign, *aPureSignLen);
  });
}

// 12
int32_t CO_STDCALL ShowCertificate(TEngine E, const wchar_t* aUID) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.ShowCertificate(aUID); });
}

// 13
int32_t CO_STDCALL HashData(TEngine E, void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                            void* aHashBuffer, int32_t* aHashSize) {
  // aHashSize is required and passed by reference; aOutType selects the output form inside the
  // engine and is not checked here.
  return GuardOperation(E, aHashSize, [&](TCryptoEngine& X) {
    return X.HashData(aBuffer, aBufSize, aOutType, aHashBuffer, *aHashSize);
  });
}

// 14
int32_t CO_STDCALL ConvertTransferToSignedRequest(TEngine E, char* aRequestTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.ConvertTransferToSignedRequest(aRequestTransfer); });
}

// 15
int32_t CO_STDCALL IncludeCRL(TEngine E, const wchar_t* aCRLFileName) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.IncludeCRL(aCRLFileName); });
}

// 16
int32_t CO_STDCALL CertAndRequestTransferMatch(TEngine E, char* aCertificateTransfer,
                                               char* aRequestTransfer, LongBool* aMatchResult) {
  // aMatchResult is a result rather than a size, but it is checked with the size variable overload
  // because the engine writes it by reference.
  return GuardOperation(E, aMatchResult, [&](TCryptoEngine& X) {
    return X.CertAndRequestTransferMatch(aCertificateTransfer, aRequestTransfer, *aMatchResult);
  });
}

// 17
int32_t CO_STDCALL VerifySignWOCheckValidity(TEngine E, void* mData, int32_t mSize,
                                             void* mSignData, int32_t mSignSize, wchar_t* UID) {
  return GuardOperation(E, [&](TCryptoEngine& X) {
    return X.VerifySignWOCheckValidity(mData, mSize, mSignData, mSignSize, UID);
  });
}

// 18
int32_t CO_STDCALL RemoveCertificate(TEngine E, wchar_t* UID) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.RemoveCertificate(UID); });
}

// 19
int32_t CO_STDCALL CreateDirStructure(TEngine E, const wchar_t* selfcert,
                                      const wchar_t* CaCertificates) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.CreateDirStructure(selfcert, CaCertificates); });
}

// 20
int32_t CO_STDCALL IncludeCACertificateFromTransfer(TEngine E, char* aPublicKeyTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.IncludeCACertificateFromTransfer(aPublicKeyTransfer); });
}

// 21
int32_t CO_STDCALL GetPublicKeyPropertiesByFile(TEngine E, const wchar_t* aFilename,
                                                wchar_t* Report) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GetReportByFile(aFilename, Report); });
}

// 22
int32_t CO_STDCALL GetPublicKeyPropertiesByTransfer(TEngine E, char* aPublicKeyTransfer,
                                                    wchar_t* Report) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.GetReportByTransfer(aPublicKeyTransfer, Report); });
}

// 23
int32_t CO_STDCALL RemoteGenerateFinishEx(TEngine E, char* aPublicKeyTransfer, int32_t* aStep) {
  // aStep is passed by reference, so the engine can read the current step and set the next one.
  return GuardOperation(E, aStep, [&](TCryptoEngine& X) {
    return X.RemoteGenerateFinishEx(aPublicKeyTransfer, *aStep);
  });
}

// 24
int32_t CO_STDCALL RemoteGenerateStartEx(TEngine E, wchar_t* aNewUID, char* aPublicKeyTransfer,
                                         int32_t* aStep) {
  // As in RemoteGenerateFinishEx, aStep must be non-null because it is dereferenced for the
  // engine.
  return GuardOperation(E, aStep, [&](TCryptoEngine& X) {
    return X.RemoteGenerateStartEx(aNewUID, aPublicKeyTransfer, *aStep);
  });
}

// 25
int32_t CO_STDCALL GetPublicKeyProperties(TEngine E, wchar_t* UID, wchar_t* Report) {
  // This export and GetReport (30) call the same engine method with the same arguments, so they
  // always give the same result.
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GetReport(UID, Report); });
}

// 26
int32_t CO_STDCALL GetMaxPublicKeyPropertiesLength(TEngine E) {
  // This answers with GetMaxReportSize, the same value as export 31.
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxReportSize(); });
}

// 47, used by 27
void CO_STDCALL ClearCash(TEngine E) {
  // The cache is emptied through ResetAllKeys. A null engine or an exception does nothing visible.
  GuardProcedure(E, [&](TCryptoEngine& X) { X.ResetAllKeys(); });
}

// 27: an engine that cannot update its certificate cache empties its caches.
int32_t CO_STDCALL UpdateCertificateCash(TEngine E, const wchar_t* aUID) {
  return GuardOperation(E, [&](TCryptoEngine& X) {
    // A result of -1 from the engine marks an engine that cannot update its cache; any other
    // value, the guard value included, is returned as it stands.
    const int32_t Result = X.UpdateCertificateCash(aUID);
    if (Result != -1) return Result;
    // ClearCash gets a non-null pointer here, so its own guard only swallows exceptions. An
    // exception from ResetAllKeys is lost there, and the export still reports 0.
    ClearCash(&X);
    // After the caches are emptied, 0 is returned in place of the engine's -1.
    return 0;
  });
}

// 28
int32_t CO_STDCALL GetUIDByPublicKeyTransfer(TEngine E, char* aPublicKeyTransfer, wchar_t* UID) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.GetUIDByPublicKeyTransfer(aPublicKeyTransfer, UID); });
}

// 29
int32_t CO_STDCALL GetMaxAdditionEx(TEngine E, const wchar_t* aUIDs) {
  // aUIDs goes to the engine as given; a null list is not turned into an empty one here.
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxAdditionEx(aUIDs); });
}

// 30
int32_t CO_STDCALL GetReport(TEngine E, wchar_t* UID, wchar_t* Report) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GetReport(UID, Report); });
}

// 31
int32_t CO_STDCALL GetMaxReportSize(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxReportSize(); });
}

// 32
int32_t CO_STDCALL GetPublicKeyTransferByFile(TEngine E, char* aPublicKeyTransfer,
                                              const wchar_t* aFilenames) {
  return GuardOperation(E, [&](TCryptoEngine& X) {
    return X.GetPublicKeyTransferByFile(aPublicKeyTransfer, aFilenames);
  });
}

// 33
int32_t CO_STDCALL SaveSignedDataToFile(TEngine E, void* DataPtr, int32_t DataSize, void* SignPtr,
                                        int32_t SignSize, const wchar_t* FileName) {
  return GuardOperation(E, [&](TCryptoEngine& X) {
    return X.SaveSignedDataToFile(DataPtr, DataSize, SignPtr, SignSize, FileName);
  });
}

// 34
int32_t CO_STDCALL GetRemoteGenType(TEngine E) {
  // A failure gives -1 like every other query, so the host must not treat -1 as a generation type.
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetRemoteGenType(); });
}

// 35: the same for every engine, without an engine object too.
int32_t CO_STDCALL GetMaxFilePathLength(TEngine) { return 255; }

// 36
int32_t CO_STDCALL ExcludeSelfPublicKeyTransfer(TEngine E, char* aPublicKeyTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.ExcludeSelfPublicKeyTransfer(aPublicKeyTransfer); });
}

// 37
int32_t CO_STDCALL IncludePublicKeyTransfer(TEngine E, char* aPublicKeyTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.IncludePublicKeyTransfer(aPublicKeyTransfer); });
}

// 38
int32_t CO_STDCALL GetMaxPublicKeyTransferSize(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxPublicKeyTransferSize(); });
}

// 39
int32_t CO_STDCALL SavePublicKeyFromTransfer(TEngine E, const wchar_t* aDestPath,
                                             char* aPublicKeyTransfer) {
  return GuardOperation(E, [&](TCryptoEngine& X) {
    return X.SavePublicKeyFromTransfer(aDestPath, aPublicKeyTransfer);
  });
}

// 40
int32_t CO_STDCALL RemoteGenerateFinish(TEngine E, char* aPublicKeyTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.RemoteGenerateFinish(aPublicKeyTransfer); });
}

// 41
int32_t CO_STDCALL GetPublicKeyTransfer(TEngine E, const wchar_t* aUID, char* aPublicKeyTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.GetPublicKeyTransfer(aUID, aPublicKeyTransfer); });
}

// 42
int32_t CO_STDCALL GetMaxSignAddition(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxSignAddition(); });
}

// 43
int32_t CO_STDCALL RemoveSign(TEngine E, void* mData, int32_t* mSize, wchar_t* UID) {
  // The export named RemoveSign calls the engine's RemoveSignature. mSize is passed by reference
  // so the engine can read the signed size and write the size without the signature.
  return GuardOperation(
      E, mSize, [&](TCryptoEngine& X) { return X.RemoveSignature(mData, *mSize, UID); });
}

// 44
int32_t CO_STDCALL AddSign(TEngine E, void* mData, int32_t* mSize, wchar_t* UID) {
  // mSize is passed by reference in the same way, so the engine can write the size with the
  // signature added.
  return GuardOperation(E, mSize, [&](TCryptoEngine& X) { return X.AddSign(mData, *mSize, UID); });
}

// 45: the root macro in the path is expanded now, with the root folder of now.
void CO_STDCALL SetRemoteGeneratePath(TEngine E, const wchar_t* aPath) {
  GuardProcedure(E, [&](TCryptoEngine& X) { X.SetKeyTemplatePath(TextOf(aPath)); });
}

// 46
int32_t CO_STDCALL RemoteGenerateStart(TEngine E, char* aPublicKeyTransfer) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.RemoteGenerateStart(aPublicKeyTransfer); });
}

// 48: stored only; nothing calls it.
void CO_STDCALL SetTMRequestFunc(TEngine E, TTMRequestFunc aFunc) {
  GuardProcedure(E, [&](TCryptoEngine& X) { X.SetTMRequest(aFunc); });
}

// 49
int32_t CO_STDCALL TransPrivateKeyFromFileToTM(TEngine E) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.TransPrivateKeyFromFileToTM(); });
}

// 50
int32_t CO_STDCALL TransSignatureFromFileToTM(TEngine E) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.TransSignatureFromFileToTM(); });
}

// 51: the process root folder first; the object's own only when the process
// root agrees with it.
void CO_STDCALL SetRootPath(TEngine E, const wchar_t* aPath) {
  GuardProcedure(E, [&](TCryptoEngine& X) {
    // The path is converted once, so the process root and the object's root get the same text, and
    // a null path gives an empty one for both.
    const std::wstring Path = TextOf(aPath);
    // This call comes first. If it throws, the guard swallows the exception and the object's root
    // path is left unchanged.
    SetNorvikRoot(Path);
    X.SetRootPath(Path);
  });
}

// 52
void CO_STDCALL GetLastErrorMessage(TEngine E, wchar_t* ErrorStr) {
  // ErrorStr goes to the engine as it is; with a null engine it is left untouched, so the host
  // should not rely on its content after a failure.
  GuardProcedure(E, [&](TCryptoEngine& X) { X.GetLastErrorMessage(ErrorStr); });
}

// 53
int32_t CO_STDCALL RemoveSignaturesFromFile(TEngine E, const wchar_t* aFileName) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.RemoveSignaturesFromFile(aFileName); });
}

// 54
int32_t CO_STDCALL VerifyFile(TEngine E, const wchar_t* aFileName, const wchar_t* aUID) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.VerifyFile(aFileName, aUID); });
}

// 55
int32_t CO_STDCALL SignFile(TEngine E, const wchar_t* aFileName) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.SignFile(aFileName); });
}

// 56
int32_t CO_STDCALL IncludePublicEncodeKey(TEngine E, const wchar_t* aFileName) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.IncludePublicEncodeKey(aFileName); });
}

// 57
int32_t CO_STDCALL IncludePublicKey(TEngine E, const wchar_t* aFileName) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.IncludePublicKey(aFileName); });
}

// 58
int32_t CO_STDCALL GetMaxPasswordLength(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxPasswordLength(); });
}

// 59
void CO_STDCALL SetPasswordRequestFunc(TEngine E, TPassRequestFunc Value) {
  GuardProcedure(E, [&](TCryptoEngine& X) { X.SetPasswordRequest(Value); });
}

// 60: true is -1, as a widened Boolean.
int32_t CO_STDCALL IsDifferentKeys(TEngine E) {
  // A null engine or an exception also gives -1, the same value as true.
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.IsDifferentKeys() ? -1 : 0; });
}

// 61
int32_t CO_STDCALL GenerateNewSEK(TEngine E) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GenerateNewSEK(); });
}

// 62
int32_t CO_STDCALL GenerateNewSSK(TEngine E) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GenerateNewSSK(); });
}

// 63
int32_t CO_STDCALL GetCurrentUserUID(TEngine E, wchar_t* CurrentUID) {
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.GetCurrentUID(CurrentUID); });
}

// 64
int32_t CO_STDCALL VerifyData(TEngine E, void* mData, int32_t mSize, void* mSignData,
                              int32_t mSignSize, wchar_t* UID) {
  return GuardOperation(E, [&](TCryptoEngine& X) {
    return X.VerifyData(mData, mSize, mSignData, mSignSize, UID);
  });
}

// 65
int32_t CO_STDCALL SignData(TEngine E, void* mData, int32_t mSize, void* mSignData,
                            int32_t* mSignSize, wchar_t* UID) {
  return GuardOperation(E, mSignSize, [&](TCryptoEngine& X) {
    return X.SignData(mData, mSize, mSignData, *mSignSize, UID);
  });
}

// 66
int32_t CO_STDCALL DecodeData(TEngine E, void* mData, int32_t* mSize, wchar_t* UID) {
  // mSize is passed by reference, so the engine reads the input size and writes the size of the
  // decoded result.
  return GuardOperation(E, mSize,
                        [&](TCryptoEngine& X) { return X.DecodeData(mData, *mSize, UID); });
}

// 67
int32_t CO_STDCALL EncodeData(TEngine E, void* mData, int32_t* mSize, wchar_t* UID) {
  // As with DecodeData, mSize must be non-null because the engine reads and writes it by
  // reference.
  return GuardOperation(E, mSize,
                        [&](TCryptoEngine& X) { return X.EncodeData(mData, *mSize, UID); });
}

// 68
void CO_STDCALL GetCryptoErrorString(TEngine E, int32_t ErrorCode, wchar_t* ErrorStr) {
  GuardProcedure(E, [&](TCryptoEngine& X) { X.GetCryptoErrorString(ErrorCode, ErrorStr); });
}

// 69
int32_t CO_STDCALL GetEncodeUIDBySignUID(TEngine E, wchar_t* SignUID, wchar_t* EncodeUID) {
  return GuardOperation(
      E, [&](TCryptoEngine& X) { return X.GetEncodeUIDBySignUID(SignUID, EncodeUID); });
}

// 70
int32_t CO_STDCALL SetCryptoParamValue(TEngine E, int32_t i, const wchar_t* Value) {
  // The parameter index i and Value pass unchanged; Value is not run through TextOf, so a null
  // pointer reaches the engine.
  return GuardOperation(E, [&](TCryptoEngine& X) { return X.SetCryptoParamValue(i, Value); });
}

// 71
void CO_STDCALL GetCryptoParamValue(TEngine E, int32_t i, wchar_t* Value) {
  GuardProcedure(E, [&](TCryptoEngine& X) { X.GetCryptoParamValue(i, Value); });
}

// 72
void CO_STDCALL GetCryptoParamName(TEngine E, int32_t i, wchar_t* Name) {
  GuardProcedure(E, [&](TCryptoEngine& X) { X.GetCryptoParamName(i, Name); });
}

// 73
int32_t CO_STDCALL GetCryptoParamNumber(TEngine E) {
  // The parameter count bounds the indices the host passes to exports 70 to 72. A failure gives
  // -1, which the host should not treat as a count.
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetCryptoParamNumber(); });
}

// 74
int32_t CO_STDCALL GetMaxErrorStringLength(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxErrorStringLength(); });
}

// 75
int32_t CO_STDCALL GetMaxCryptoParamValueLength(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxCryptoParamValueLength(); });
}

// 76
int32_t CO_STDCALL GetMaxCryptoParamNameLength(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxCryptoParamNameLength(); });
}

// 77
int32_t CO_STDCALL GetMaxUIDLength(TEngine E) {
  // Like the other maximum-length queries, this returns -1 for a null engine or an exception, so
  // the host must check for a negative value before it sizes a buffer.
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxUIDLength(); });
}

// 78
int32_t CO_STDCALL GetMaxSignatureLength(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxSignatureLength(); });
}

// 79
int32_t CO_STDCALL GetMaxEncodeAddition(TEngine E) {
  return GuardQuery(E, [&](TCryptoEngine& X) { return X.GetMaxEncodeAddition(); });
}

// 80
void CO_STDCALL DoneEngine(TEngine E) { delete E; }

// 81: a new object on every call; the host owns it until DoneEngine.
TEngine CO_STDCALL GetCryptObj(const wchar_t* aEngineName) {
  // The traits choose and build the engine from the name. An unknown name is answered by
  // CreateEngine itself; only an exception is mapped to null here.
  try {
    return EngineExportTraits.CreateEngine(aEngineName);
  } catch (...) {
    // Null is the only failure answer of GetCryptObj; no library guard value is used, since the
    // result is a pointer.
    return nullptr;
  }
}

}  // extern "C"
