// Signing, verification, encryption and decryption of TMPro2xCryptoEngine,
// the signature value of a signed message, and the own UID. Each operation
// checks the host's arguments, takes the binding object for the current
// parameters and hands the work to it with the key-material deadline.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExtLibs.h"
#include "RGenUtil.h"
#include "ce_mpro.h"

namespace {

// Operation names handed to Guarded with each call.
const wchar_t kOpSignData[] = L"SignData";
const wchar_t kOpAddSign[] = L"AddSign";
const wchar_t kOpEncodeData[] = L"EncodeData";
const wchar_t kOpDecodeData[] = L"DecodeData";
const wchar_t kOpGetPureSign[] = L"GetPureSign";
const wchar_t kOpGetCurrentUID[] = L"GetCurrentUID";
// Prefix stored with the caught exception by RemoveSignature, the one operation here that catches
// for itself instead of going through Guarded.
const wchar_t kRemoveSignaturePrefix[] = L"TMProCryptoEngine.RemoveSignature: ";

// A UID into a host buffer of Capacity characters and the terminator.
void CopyUIDToHost(const wchar_t* Source, wchar_t* Target, int32_t Capacity) {
  if (Target == nullptr) return;
  // When MoveSafe refuses the copy, the first character is set to the terminator so the host sees
  // an empty UID.
  if (!TCryptoEngine::MoveSafe(Source, Target, Capacity)) Target[0] = L'\0';
}

}  // namespace

// A nonzero result after the binding object was reached sends the binding's
// detailed errors to the detail error file.
#define MPRO_DETAIL_ON_FAILURE(Binding, Result)                    \
  do {                                                              \
    if ((Result) != 0 && (Binding) != nullptr) PrintEngineDetailErrors(*(Binding)); \
  } while (0)

int32_t TMPro2xCryptoEngine::SignData(void* mData, int32_t mSize, void* mSignData,
                                      int32_t& mSignSize, wchar_t*) {
  // mSignSize is not checked here; it goes to the binding as the in/out signature size, and the
  // trailing UID argument is ignored.
  if (mSize < 1 || mData == nullptr || mSignData == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpSignData, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    // The binding writes at most one detached signature of
    // GetMaxSignatureLength bytes, what the host's buffer holds.
    return B->SignData(KeyDeadline(), mData, mSize, mSignData, mSignSize, false);
  });
  // This runs only when B was set, so a failure before the binding was reached prints no details.
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::VerifyData(void* mData, int32_t mSize, void* mSignData,
                                        int32_t mSignSize, wchar_t* UID) {
  // Both verify entry points share VerifyWith and differ only in the operation name and the
  // binding member called.
  return VerifyWith(L"VerifyData", &TMProDLL::VerifyData, mData, mSize, mSignData, mSignSize, UID);
}

int32_t TMPro2xCryptoEngine::VerifySignWOCheckValidity(void* mData, int32_t mSize, void* mSignData,
                                                       int32_t mSignSize, wchar_t* UID) {
  return VerifyWith(L"VerifySignWOCheckValidity", &TMProDLL::VerifyDataWOCheckValidity, mData, mSize,
                    mSignData, mSignSize, UID);
}

int32_t TMPro2xCryptoEngine::VerifyWith(const wchar_t* Method, TVerifyCall Call, void* mData,
                                        int32_t mSize, void* mSignData, int32_t mSignSize,
                                        wchar_t* UID) {
  if (mSize < 1 || mSignSize < 1 || mData == nullptr || mSignData == nullptr || UID == nullptr)
    return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(Method, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    std::vector<wchar_t> Signer(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    // A local copy of the data size, so the host's mSize is never changed by verification.
    int32_t Size = mSize;
    const int32_t R = (B->*Call)(KeyDeadline(), mData, Size, mSignData, mSignSize, Signer.data());
    // The signer's UID reaches the host only on success; on failure the host's buffer is left as
    // it was.
    if (R == 0) CopyUIDToHost(Signer.data(), UID, GetMaxUIDLength());
    return R;
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::AddSign(void* mData, int32_t& mSize, wchar_t*) {
  if (mSize < 1 || mData == nullptr) return kBadArgument;
  // The host's buffer holds the data and GetMaxSignatureLength bytes more; a
  // size where that sum leaves the 32-bit range describes no buffer.
  const int64_t Capacity = static_cast<int64_t>(GetMaxSignatureLength()) + mSize;
  // With a maximum signature length of 4096 and mSize 2147480000, the sum 2147484096 passes
  // 2147483647 and the call is refused before any work.
  if (Capacity > INT32_MAX) return kBadArgument;
  return Guarded(kOpAddSign, [&]() -> int32_t {
    TMProDLL* B = nullptr;
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    int32_t Size = static_cast<int32_t>(Capacity);
    // The null signature pointer and Size set to the whole capacity go to the binding; mSize then
    // takes whatever Size the binding left, also when it failed.
    const int32_t R = B->SignData(KeyDeadline(), mData, mSize, nullptr, Size, false);
    mSize = Size;
    return R;
  });
}

int32_t TMPro2xCryptoEngine::RemoveSignature(void* mData, int32_t& mSize, wchar_t* UID) {
  if (mSize < 1 || mData == nullptr || UID == nullptr) return kBadArgument;
  try {
    TMProDLL* B = nullptr;
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    std::vector<wchar_t> Signer(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    // The same buffer serves as data and signature, with no separate signature, and mSize is
    // passed as both sizes.
    const int32_t R = B->VerifyData(KeyDeadline(), mData, mSize, nullptr, mSize, Signer.data());
    if (R == 0) CopyUIDToHost(Signer.data(), UID, GetMaxUIDLength());
    return R;
  } catch (...) {
    // The stored text is what GetCryptoErrorString appends to the kExceptionCode text.
    StoreCurrentException(kRemoveSignaturePrefix);
    return kExceptionCode;
  }
}

int32_t TMPro2xCryptoEngine::EncodeData(void* mData, int32_t& mSize, wchar_t* UID) {
  if (mSize < 1 || mData == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpEncodeData, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    // An empty or null UID falls back to the encrypt-for parameter with its blanks trimmed; a
    // non-empty UID is used as given.
    const std::wstring Recipients = (UID != nullptr && UID[0] != L'\0')
                                        ? std::wstring(UID)
                                        : TrimBlanks(Param(kMpEncryptForUID));
    return B->EncodeData(KeyDeadline(), mData, mSize, Recipients.c_str());
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::DecodeData(void* mData, int32_t& mSize, wchar_t* UID) {
  if (mSize < 1 || mData == nullptr || UID == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpDecodeData, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    std::vector<wchar_t> Scratch(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    // The binding writes its UID into Scratch, which is dropped on return; the host's UID is only
    // checked for null.
    return B->DecodeData(KeyDeadline(), mData, mSize, Scratch.data());
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType,
                                         void* aPureSign, int32_t& aPureSignLen) {
  // The upper bound keeps the size exact when cast to int32_t for the binding, so 2147483648 is
  // refused.
  if (aSign == nullptr || aSignSize == 0 || aSignSize > INT32_MAX) return kBadArgument;
  return Guarded(kOpGetPureSign, [&]() -> int32_t {
    TMProDLL* B = nullptr;
    int32_t R = GetBinding(B, false);
    if (R != 0) return R;
    const int32_t CmsLen = static_cast<int32_t>(aSignSize);
    int32_t Len = 0;
    // The first pass with no buffer asks only for the value's length; the second fills a buffer of
    // that size.
    R = B->GetSignatureValue(aSign, CmsLen, nullptr, Len);
    if (R != 0) return R;
    // The buffer gets at least one byte, so data() points at storage even when the length is zero.
    std::vector<uint8_t> Value(static_cast<size_t>(Len > 0 ? Len : 1));
    R = B->GetSignatureValue(aSign, CmsLen, Value.data(), Len);
    if (R != 0) return R;
    return CopyResultToBufferByOutType(kBadArgument, Value.data(), Len, aPureSignLen, aPureSign,
                                       aOutType);
  });
}

int32_t TMPro2xCryptoEngine::GetCurrentUID(wchar_t* CurrentUID) {
  return Guarded(kOpGetCurrentUID, [&]() -> int32_t {
    TMProDLL* B = nullptr;
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    // A null target is checked only after the binding is reached, so a binding failure code wins
    // over kMProNoData.
    if (CurrentUID == nullptr) return kMProNoData;
    std::wstring UID;
    const int32_t R = B->GetCurrentUID(UID);
    if (R != 0) return R;
    // The UID is cut or emptied to GetMaxUIDLength characters by CopyUIDToHost.
    CopyUIDToHost(UID.c_str(), CurrentUID, GetMaxUIDLength());
    return 0;
  });
}

int32_t TMPro2xCryptoEngine::GetEncodeUIDBySignUID(wchar_t* SignUID, wchar_t* EncodeUID) {
  if (SignUID == nullptr || EncodeUID == nullptr) return kBadArgument;
  // The encode UID is the sign UID copied as it is; when MoveSafe refuses the copy, kStringLength
  // is returned.
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? 0 : kStringLength;
}
