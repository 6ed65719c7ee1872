// New key pairs in key containers (on tokens or on disk) with their
// certificate requests, the SafeTouch reader set-up around a generation, and
// the search for the first free numbered container name: methods of
// TCryptoAPI20_DLL.
#include <cstring>

#include "DbugIntf.h"
#include "NvStreams.h"
#include "NvStrings.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "WinSCard.h"
#include "capi2_h.h"
#include "capi2_requtil.h"
#include "capi2_threads.h"
#include "capi2_keywords.h"

using CapiReq::kEncoding;

using namespace CapiKeywords;

namespace {

// Result codes of this unit.
constexpr int32_t kKeyLengthNotAllowed = 13;
constexpr int32_t kContainerNameFailed = 11;
constexpr int32_t kEmptyLocationName = 32;
constexpr int32_t kEmptyContainerName = 60;
constexpr int32_t kProfileProvider = 86;      // provider type 25 makes no keys here
constexpr int32_t kTokenSerialUnreadable = 84;
constexpr int32_t kNoReaderList = 93;
constexpr int32_t kNoSafeTouchReader = 94;
constexpr int32_t kTooManyExtensions = 5;

// Key parameter set on a new key when FProviderType is kProfileProviderType; it is passed with no
// data and no flags.
constexpr DWORD kKeyParamProfile = 67;
constexpr DWORD kProvParamCarrierTypes = 217;
// Capacity given to each TCertExtensionsList that GenerateNewKeys builds, both the request list
// and the enroll list.
constexpr int32_t kExtensionListCapacity = 20;
// Cap on the caller's extensions in a renewal, checked before the key proof is appended, so the
// encoded set holds at most this many plus one.
constexpr DWORD kMaxRenewalExtensions = 10;

const char kCcertKeySignatureOID[] = "1.3.6.1.4.1.10244.4.12";
const char kSafeTouchName[] = "SAFETECH SAFETOUCH";
// Put before a reader name when the provider does not support kProvParamCarrierTypes: reader X and
// container C give the container name \\.\X\C.
const wchar_t kReaderPrefix[] = L"\\\\.\\";

// GenerateNewKeys
const wchar_t kAttribLen[] = L"GenerateNewKeys - AttribLen %d";
const wchar_t kAddOneAttr[] = L"GenerateNewKeys - AddOneAttr: pszObjId=%hs, AttribCount=%d";
const wchar_t kInternalKeyGenResult[] = L"InternalKeyGen ";
// InternalKeyGen
const wchar_t kIkgContainer[] = L"InternalKeyGen -ContainerName=";
const wchar_t kIkgAcquire[] = L"InternalKeyGen - CryptAcquireContext";
const wchar_t kIkgAcquireOk[] = L"InternalKeyGen - CryptAcquireContext OK";
const wchar_t kIkgReaderStart[] = L"InternalKeyGen - CheckSignerKeyReader start";
const wchar_t kIkgReaderRes[] = L"InternalKeyGen - CheckSignerKeyReader Res=%d";
const wchar_t kIkgTryWrite[] = L"InternalKeyGen - try GenerateKeyAndWriteItInContext dwKeySpec=%d";
const wchar_t kIkgWriteOk[] = L"InternalKeyGen - GenerateKeyAndWriteItInContext Ok!";
const wchar_t kIkgTryGen[] = L"InternalKeyGen - try FCryptGenKey dwKeySpec=%d";
const wchar_t kIkgGen[] = L"InternalKeyGen - CryptGenKey";
const wchar_t kIkgGenOk[] = L"InternalKeyGen - FCryptGenKey Ok!";
const wchar_t kIkgSetParam[] = L"InternalKeyGen - FCryptSetKeyParam";
const wchar_t kIkgSetParamOk[] = L"InternalKeyGen - FCryptSetKeyParam Ok!";
const wchar_t kIkgRequest[] = L"FCreateCertRequest ";
const wchar_t kIkgPubSize[] = L"InternalKeyGen - GetPublicKeyFromPrivateKey calc size";
const wchar_t kIkgPubTry[] = L"InternalKeyGen - try GetPublicKeyFromPrivateKey";
const wchar_t kIkgPubResult[] = L"InternalKeyGen - GetPublicKeyFromPrivateKey Result=";
const wchar_t kIkgDestroy[] = L"InternalKeyGen - CryptDestroyKey";
const wchar_t kIkgFinish[] = L"InternalKeyGen - finish OK";
const wchar_t kIkgDelete[] = L"InternalKeyGen - Delete keys";
// Reader set-up
const wchar_t kStartProvider[] = L"StartSetupReadersOnKeyGen - ProviderName=%ls";
const wchar_t kStartAcquire[] = L"StartSetupReadersOnKeyGen - FCryptAcquireContext";
const wchar_t kStartNoCarrier[] = L"StartSetupReadersOnKeyGen - FCryptGetProvParam not support PP_CARRIER_TYPES";
const wchar_t kStartSet[] = L"StartSetupReadersOnKeyGen - FCryptSetProvParam";
const wchar_t kFinishAcquire[] = L"FinishSetupReadersOnKeyGen - FCryptAcquireContext";
const wchar_t kFinishSet[] = L"FinishSetupReadersOnKeyGen - FCryptSetProvParam";
const wchar_t kFindReader[] = L"FindSafeTouchReader - Reader ";
// Free name iterator
const wchar_t kFreeSubjectLen[] = L"GetFreeContainerNameIterator.FCreateEncodedSubject (len) - System Last Error message: ";
const wchar_t kFreeSubject[] = L"GetFreeContainerNameIterator.FCreateEncodedSubject - System Last Error message: ";

// RSA providers take any length (the provider itself refuses what it cannot
// make); the 512/1024 rule is that of the GOST providers.
bool KeyLengthAllowed(DWORD ProvType, uint32_t KeyLength) {
  if (ProvType == PROV_RSA_FULL || ProvType == PROV_RSA_SCHANNEL || ProvType == PROV_RSA_AES) return true;
  // Provider type 72 accepts only these three lengths, so a KeyLength of 2048 there makes
  // InternalKeyGen return kKeyLengthNotAllowed before any reader or container work.
  if (ProvType == 72) return KeyLength == 3072 || KeyLength == 3584 || KeyLength == 4096;
  return KeyLength == 512 || KeyLength == 1024;
}

// Passes the explicit lengths, so the terminators are not compared; the comparison uses the user's
// default locale with case ignored, so "Key 1" and "KEY 1" are equal.
bool SameNameIgnoringCase(const std::wstring& A, const std::wstring& B) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B.c_str(),
                        static_cast<int>(B.size())) == CSTR_EQUAL;
}

// Linear scan with case ignored; it serves both the taken-name check of GenerateNewKeysAvest and
// each step of the free-name search.
bool ListHolds(const std::vector<std::wstring>& List, const std::wstring& Name) {
  for (const std::wstring& N : List)
    if (SameNameIgnoringCase(N, Name)) return true;
  return false;
}

// The value of attribute OID (as UTF-16 text) in an encoded subject.
std::wstring SubjectAttr(TCryptoAPI20_DLL& B, const std::vector<BYTE>& Subject, const std::wstring& OID) {
  std::wstring Value;
  // The attribute OID is converted to ANSI text for the lookup. Callers treat an empty Value as
  // "no name": GenerateNewKeys then returns kEmptyLocationName.
  B.GetNameAttributeByOID(Subject.data(), static_cast<DWORD>(Subject.size()), WideToAnsi(OID).c_str(), Value);
  return Value;
}

// Turns a result code into readable text for debug lines; the codes of FCreateEncodedSubject are
// passed in as if they were system error codes.
std::wstring SysMessage(int32_t Code) { return AnsiToWide(SysErrorMessageA(static_cast<uint32_t>(Code))); }

// The request attributes of a generation: at most two, each with one value.
class TAttributeTable {
 public:
  // The debug line is written before the capacity test, so a third Add still logs its count and
  // then throws. Only the pointer rgValue is stored, so the blob it points to must live as long as
  // the table is used.
  void Add(const char* pszObjId, DWORD cValue, CRYPT_ATTR_BLOB* rgValue) {
    SendDebugFmt(kAddOneAttr, pszObjId, static_cast<int>(FCount));
    if (FCount >= 2) throw Exception("GenerateNewKeys - AddOneAttr: table full");
    FAttr[FCount++] = {const_cast<char*>(pszObjId), cValue, rgValue};
  }
  // Count and Table are passed together to InternalKeyGen as cAttribute and rgAttribute.
  DWORD Count() const { return FCount; }
  CRYPT_ATTRIBUTE* Table() { return FAttr; }

 private:
  // Zero-filled, so unused entries hold no stale pointers. InternalKeyGen may overwrite entry 0 in
  // a renewal.
  CRYPT_ATTRIBUTE FAttr[2]{};
  DWORD FCount = 0;
};

// The encoded extension set of List (empty when List holds none).
int32_t EncodeList(TCertExtensionsList& List, std::vector<BYTE>& Value) {
  return CapiReq::EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return List.Encode(pb, cb); });
}

// The free-name search of GetFreeContainerNameIteratorInThread on a worker.
class TGetFreeIteratorThread : public TCapiWorkerThread {
 public:
  // Stays 0, the "no suffix needed" answer, unless Execute runs.
  int32_t FreeIterartor = 0;
  // Held as a copy, so the worker does not depend on the caller's objects while it runs.
  TKeyGenParameters aKGParam;
  std::wstring aContainerNameLocation;

 protected:
  void Execute() override {
    // Runs on the worker thread; CryptoAPI20_DLL must be set before Start, as
    // GetFreeContainerNameIteratorInThread does.
    FreeIterartor = CryptoAPI20_DLL->GetFreeContainerNameIterator(aKGParam, aContainerNameLocation.c_str());
  }
};

}  // namespace

// ------------------------------------------------------------ GenerateNewKeys

int32_t TCryptoAPI20_DLL::GenerateNewKeys(TKeyGenParameters& aKGParam, int32_t DeviceSerialNumber,
                                          std::string& Request, const wchar_t* aContainerNameLocation,
                                          int32_t IteratorLocation) {
  // The profile provider type is refused before any subject or container work.
  if (FProviderType == kProfileProviderType) return kProfileProvider;
  // A null location is handled as an empty string.
  const std::wstring Location = aContainerNameLocation ? aContainerNameLocation : L"";
  const std::wstring Serial = std::to_wstring(DeviceSerialNumber);
  // IteratorLocation 1 puts the device serial into the subject and "0" into the second name. Any
  // other value swaps them: with serial 5, the subject gets "0" and AltIterator is "5".
  const std::wstring SubjectIterator = IteratorLocation == 1 ? Serial : L"0";
  const std::wstring AltIterator = IteratorLocation == 1 ? L"0" : Serial;

  // Two-pass encoding: a size query with a null buffer, then the fill, then a shrink to the size
  // actually written.
  DWORD SubjectSize = 0;
  int32_t Result = FCreateEncodedSubject(aKGParam, SubjectIterator.c_str(), nullptr, SubjectSize);
  if (Result != 0) return Result;
  std::vector<BYTE> Subject(SubjectSize);
  Result = FCreateEncodedSubject(aKGParam, SubjectIterator.c_str(), Subject.data(), SubjectSize);
  if (Result != 0) return Result;
  Subject.resize(SubjectSize);

  std::wstring ContainerName, BaseName, KeyDir;
  bool KeysOnDisk = false;
  // Exact matches on these two locations take the base name from CN. ContainerName stays empty
  // here and skips the kEmptyLocationName test below.
  if (Location == kTitle || Location == kQorSn) {
    MakeContainerBaseName(aKGParam.CN, BaseName);
  } else {
    // Upper-cased so that a location of kCcert in any case gets a random container name.
    if (AsciiUpperCase(Location) == kCcert) {
      Result = GetRandom16ContainerName(ContainerName);
      if (Result != 0) return Result;
    } else if (TextStartsWith(Location, kFixedName)) {
      // The name is whatever follows the first 11 characters of the location.
      ContainerName = Location.substr(11);
    } else if (TextStartsWith(Location, kZuxName)) {
      // A location of 9 characters or fewer yields an empty name, which returns
      // kEmptyLocationName.
      ContainerName = Location.size() > 9 ? Location.substr(9) : std::wstring();
    } else if (TextStartsWith(Location, kDisk)) {
      // Disk keys: after 5 characters comes a directory, ended with a backslash so that file names
      // can be joined to it. C:\Keys becomes C:\Keys\, and this also serves as the container name.
      KeysOnDisk = true;
      KeyDir = Location.substr(5);
      if (!KeyDir.empty() && KeyDir.back() != L'\\') KeyDir += L'\\';
      ContainerName = KeyDir;
    } else {
      // Any other location is read as an attribute OID, and that attribute's value in the subject
      // names the container.
      ContainerName = SubjectAttr(*this, Subject, Location);
    }
    if (ContainerName.empty()) return kEmptyLocationName;
    BaseName = ContainerName;
  }

  FILETIME ValidFrom{};
  GetSystemTimeAsFileTime(&ValidFrom);
  // The validity window runs from now to now plus aKGParam.Period days, and both ends go into the
  // extensions and the key report.
  const FILETIME ValidTo = CapiReq::AddDays(ValidFrom, aKGParam.Period);

  // Provider types accepted by IsAvestProviderType take their own path with AT_KEYEXCHANGE, and
  // none of the extension building below.
  if (IsAvestProviderType(FProviderType))
    return GenerateNewKeysAvest(aKGParam, AT_KEYEXCHANGE, DeviceSerialNumber, Location.c_str(), Subject.data(),
                                SubjectSize, ContainerName, ValidFrom, ValidTo, Request);

  TCertExtensionsList Extensions(this, kExtensionListCapacity);
  const TKeyGenParameters& P = aKGParam;
  // Unlike the exact test above, this is a prefix test. Otherwise Name2 defaults to AltIterator
  // and is replaced by BaseName for title locations, or by ContainerName, with the Zux flag, for
  // zux locations.
  if (TextStartsWith(Location, kCcert)) {
    Result = AddCCertExtensions(Extensions, BaseName, P.aSecretKeyUsages, P.AltNames);
  } else {
    bool Zux = false;
    std::wstring Name1 = ContainerName, Name2 = AltIterator;
    if (TextStartsWith(Location, kTitle)) {
      Name2 = BaseName;
    } else if (TextStartsWith(Location, kZuxName)) {
      Zux = true;
      Name2 = ContainerName;
    }
    Result = CreateContainerNameAndExpirePeriodAttrib(Extensions, Zux, Name1, Name2, ValidFrom, ValidTo, P.Period,
                                                      P.aSecretKeyUsages, P.aSMIMECapabilities,
                                                      P.aCertificateTemplate, P.AltNames);
  }
  if (Result != 0) return Result;
  // Enhanced key usages from aRSAKeyUsageOIDs join the same list as the request extensions.
  Result = AddEnhKeyUsageExtension(Extensions, P.aRSAKeyUsageOIDs);
  if (Result != 0) return Result;

  TAttributeTable Attributes;
  std::vector<BYTE> RequestExtensions, EnrollExtensions;
  CRYPT_ATTR_BLOB RequestValue{}, EnrollValue{};
  // An empty encoding adds no attribute, so Attributes may end with zero, one or two entries.
  Result = EncodeList(Extensions, RequestExtensions);
  if (Result != 0) return Result;
  if (!RequestExtensions.empty()) {
    SendDebugFmt(kAttribLen, static_cast<int>(RequestExtensions.size()));
    // The blobs point into RequestExtensions and EnrollExtensions, which stay alive until
    // InternalKeyGen has returned.
    RequestValue = {static_cast<DWORD>(RequestExtensions.size()), RequestExtensions.data()};
    Attributes.Add(kExtensionRequestOID, 1, &RequestValue);
  }

  // A second list, holding only aKeyUsageOIDs, becomes the enroll-extensions attribute.
  TCertExtensionsList Enroll(this, kExtensionListCapacity);
  Result = AddEnhKeyUsageExtension(Enroll, P.aKeyUsageOIDs);
  if (Result != 0) return Result;
  Result = EncodeList(Enroll, EnrollExtensions);
  if (Result != 0) return Result;
  if (!EnrollExtensions.empty()) {
    SendDebugFmt(kAttribLen, static_cast<int>(EnrollExtensions.size()));
    EnrollValue = {static_cast<DWORD>(EnrollExtensions.size()), EnrollExtensions.data()};
    Attributes.Add(kEnrollExtensionsOID, 1, &EnrollValue);
  }

  std::wstring KeyReport;
  // OldKeyProv 0 means a fresh generation, not a renewal, and pExtensions is null. BaseName, not
  // ContainerName, is passed as the container name, and Serial is joined to it by MakeKeyIdText.
  Result = InternalKeyGen(0, AT_KEYEXCHANGE, KeysOnDisk, KeyDir, BaseName.c_str(), Serial, Subject.data(),
                          SubjectSize, Attributes.Count(), Attributes.Table(), nullptr, aKGParam, &ValidFrom,
                          &ValidTo, Request, KeyReport);
  SendDebug(kInternalKeyGenResult + std::to_wstring(Result));
  return Result;
}

// ------------------------------------------------------------ Avest

int32_t TCryptoAPI20_DLL::GenerateNewKeysAvest(TKeyGenParameters& aKGParam, DWORD dwKeySpec,
                                               int32_t DeviceSerialNumber, const wchar_t* /*aContainerNameLocation*/,
                                               const void* pbNameEncoded, DWORD cbNameEncoded,
                                               const std::wstring& aUserUID, const FILETIME& /*ValidFrom*/,
                                               const FILETIME& /*ValidTo*/, std::string& RequestStr) {
  // The container id is built from aUserUID and the serial as a token id. If the name list cannot
  // be read, the taken-name check is skipped and CRYPT_NEWKEYSET alone refuses a duplicate.
  const std::wstring Serial = std::to_wstring(DeviceSerialNumber);
  std::wstring Container;
  try {
    MakeKeyIdText(aUserUID, Serial, false, Container);
  } catch (...) {
    return kContainerNameFailed;
  }
  std::vector<std::wstring> Existing;
  if (GetContainerNamesList(Existing, nullptr, 0) == 0 && ListHolds(Existing, Container))
    return static_cast<int32_t>(NTE_EXISTS);

  DWORD Size = 0;
  // The size query runs with provider 0 so the buffer exists before the container does; the fill
  // below uses the new context and updates Size.
  int32_t Result = CreateAvestExtensions(0, dwKeySpec, Serial, aKGParam, nullptr, Size);
  if (Result != 0) return Result;
  std::vector<BYTE> Extensions(Size);

  TCapiProv Prov;
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), Container.c_str(), GetProviderNamePtr(),
                            FProviderType, CRYPT_NEWKEYSET))
    return LastErrorOrCode(kIkgAcquire, CapiDefaultErrorCode);
  // TokenID is cleared because this path never reads a token serial.
  aKGParam.TokenID.clear();
  // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 gives 0x04000000.
  DWORD Flags = aKGParam.KeyLength << 16;
  if (aKGParam.MakeExportableKey) Flags |= CRYPT_EXPORTABLE;
  HCRYPTKEY Key = 0;
  if (!FCryptGenKey(Prov.Get(), dwKeySpec, Flags, &Key)) {
    Result = LastErrorOrCode(kIkgGen, CapiDefaultErrorCode);
  } else {
    Result = CreateAvestExtensions(Prov.Get(), dwKeySpec, Serial, aKGParam, Extensions.data(), Size);
    if (Result == 0) {
      CRYPT_ATTR_BLOB Value{Size, Extensions.data()};
      CRYPT_ATTRIBUTE Attr{const_cast<char*>(kExtensionRequestOID), 1, &Value};
      HCRYPTPROV H = Prov.Get();
      Result = CreateCertRequest(H, dwKeySpec, pbNameEncoded, cbNameEncoded, 1, &Attr, aKGParam.RequestType,
                                 aKGParam.UseHardwareDigest, RequestStr);
    }
    // The key handle goes whether or not the request succeeded; only the context stays open until
    // after this block.
    if (!FCryptDestroyKey(Key)) LogLastError(kIkgDestroy);
  }
  // A failed generation takes its new container with it.
  Prov.Reset();
  // The context is released first; then, on any failure, the container made by CRYPT_NEWKEYSET is
  // removed. With CRYPT_DELETEKEYSET the returned handle is not a usable context, so Gone is not
  // released.
  if (Result != 0) {
    HCRYPTPROV Gone = 0;
    if (!FCryptAcquireContext(&Gone, Container.c_str(), GetProviderNamePtr(), FProviderType, CRYPT_DELETEKEYSET))
      LogLastError(kIkgDelete);
  }
  return Result;
}

// ------------------------------------------------------------ InternalKeyGen

int32_t TCryptoAPI20_DLL::InternalKeyGen(HCRYPTPROV OldKeyProv, DWORD dwKeySpec, bool KeysOnDisk,
                                         const std::wstring& KeyDir, const wchar_t* ContainerName,
                                         const std::wstring& DeviceSerial, const void* pbSubject, DWORD cbSubject,
                                         DWORD cAttribute, PCRYPT_ATTRIBUTE rgAttribute, PCERT_EXTENSIONS pExtensions,
                                         TKeyGenParameters& aKGParam, const FILETIME* pNow, const FILETIME* pEnd,
                                         std::string& Request, std::wstring& KeyReport) {
  // A null or empty name is refused before any provider call.
  if (!ContainerName || !*ContainerName) return kEmptyContainerName;
  if (!KeyLengthAllowed(FProviderType, aKGParam.KeyLength)) return kKeyLengthNotAllowed;
  std::wstring Container;
  try {
    // KeysOnDisk changes the id text that MakeKeyIdText builds from the name and serial.
    MakeKeyIdText(ContainerName, DeviceSerial, KeysOnDisk, Container);
  } catch (...) {
    return kContainerNameFailed;
  }
  // Start may extend Container with a reader path or set CarrierSet. The guard holds a reference
  // to CarrierSet and calls Finish on every return after this point, errors included.
  bool CarrierSet = false;
  int32_t Result = StartSetupReadersOnKeyGen(aKGParam, CarrierSet, Container);
  if (Result != 0) return Result;
  struct TFinishReaders {
    TCryptoAPI20_DLL& B;
    const bool& Set;
    ~TFinishReaders() { B.FinishSetupReadersOnKeyGen(Set); }
  } FinishReaders{*this, CarrierSet};

  SendDebug(kIkgContainer + Container);
  CERT_NAME_BLOB SubjectBlob{cbSubject, static_cast<BYTE*>(const_cast<void*>(pbSubject))};
  // The subject's X.500 text goes to CapiCheckShowInfo; a nonzero answer stops here, before any
  // container exists.
  Result = CapiCheckShowInfo(1, GetCertNameBySubject(CERT_X500_NAME_STR, &SubjectBlob));
  if (Result != 0) return Result;

  TCapiProv Prov;
  // CRYPT_NEWKEYSET creates the container and fails if one of that name already exists.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), Container.c_str(), GetProviderNamePtr(),
                            FProviderType, CRYPT_NEWKEYSET))
    return LastErrorOrCode(kIkgAcquire, CapiDefaultErrorCode);
  SendDebug(kIkgAcquireOk);

  // From here on the new container goes again when the generation fails (and
  // after a disk key has been written), so that no failure leaves an empty or
  // half-made container behind.
  TCapiKey Key;
  bool RequestMade = false;
  auto Body = [&]() -> int32_t {
    // Reads the token serial into aKGParam.TokenID. kTokenSerialUnreadable is tolerated, so
    // generation proceeds on carriers whose serial cannot be read.
    int32_t r = CheckSecretKeyDeviceID(Prov.Get(), FProviderName, std::string(), aKGParam.TokenID,
                                       aKGParam.TokenErrorCode, true);
    if (r != 0 && r != kTokenSerialUnreadable) return r;
    // A hardware digest needs the signer key reader check to pass before a key is made.
    if (aKGParam.UseHardwareDigest != 0) {
      SendDebug(kIkgReaderStart);
      r = CheckSignerKeyReader(Prov.Get());
      SendDebugFmt(kIkgReaderRes, r);
      if (r != 0) return r;
    }
    DWORD Flags = aKGParam.KeyLength << 16;
    // Disk keys are always exportable, because ExportKeysInDir writes them out below.
    if (aKGParam.MakeExportableKey || KeysOnDisk) Flags |= CRYPT_EXPORTABLE;
    // Threaded token providers generate through GenerateKeyAndWriteItInContext; the others call
    // FCryptGenKey directly. In both cases Key owns the handle.
    if (IsThreadedTokenProvider()) {
      SendDebugFmt(kIkgTryWrite, static_cast<int>(dwKeySpec));
      r = GenerateKeyAndWriteItInContext(Prov.Get(), dwKeySpec, Flags, Key.Receive(FCryptDestroyKey));
      if (r != 0) return r;
      SendDebug(kIkgWriteOk);
    } else {
      SendDebugFmt(kIkgTryGen, static_cast<int>(dwKeySpec));
      if (!FCryptGenKey(Prov.Get(), dwKeySpec, Flags, Key.Receive(FCryptDestroyKey)))
        return LastErrorOrCode(kIkgGen, CapiDefaultErrorCode);
      SendDebug(kIkgGenOk);
    }
    if (FProviderType == kProfileProviderType) {
      if (!FCryptSetKeyParam(Key.Get(), kKeyParamProfile, nullptr, 0))
        return LastErrorOrCode(kIkgSetParam, CapiDefaultErrorCode);
      SendDebug(kIkgSetParamOk);
    }

    // A renewal proves the new key with the current one: the key signature
    // joins the extensions of the first request attribute.
    std::vector<BYTE> Proof, ProofSet;
    std::vector<CERT_EXTENSION> WithProof;
    CRYPT_ATTR_BLOB ProofValue{};
    // Renewal only. The proof is a signature made with OldKeyProv over the new public key,
    // produced in two passes: size, then data.
    if (OldKeyProv != 0) {
      DWORD Size = 0;
      r = SignDerPublicKeyForCCERT(OldKeyProv, Prov.Get(), dwKeySpec, nullptr, Size);
      if (r != 0) return r;
      Proof.resize(Size);
      r = SignDerPublicKeyForCCERT(OldKeyProv, Prov.Get(), dwKeySpec, Proof.data(), Size);
      if (r != 0) return r;
      Proof.resize(Size);
      if (pExtensions && pExtensions->cExtension > kMaxRenewalExtensions) return kTooManyExtensions;
      if (pExtensions)
        WithProof.assign(pExtensions->rgExtension, pExtensions->rgExtension + pExtensions->cExtension);
      // The proof goes last, as a non-critical extension after the caller's extensions.
      WithProof.push_back({const_cast<char*>(kCcertKeySignatureOID), FALSE, {Size, Proof.data()}});
      CERT_EXTENSIONS Set{static_cast<DWORD>(WithProof.size()), WithProof.data()};
      DWORD SetSize = 0;
      r = EncodeExtension(nullptr, SetSize, X509_EXTENSIONS, &Set);
      if (r != 0) return r;
      ProofSet.resize(SetSize);
      r = EncodeExtension(ProofSet.data(), SetSize, X509_EXTENSIONS, &Set);
      if (r != 0) return r;
      // The encoded set replaces rgAttribute[0], so a caller's first attribute is lost in a
      // renewal. cAttribute rises from 0 to 1 so that the replaced entry is sent.
      if (!rgAttribute) return kTooManyExtensions;
      ProofValue = {SetSize, ProofSet.data()};
      rgAttribute[0] = {const_cast<char*>(kExtensionRequestOID), 1, &ProofValue};
      if (cAttribute == 0) cAttribute = 1;
    }

    HCRYPTPROV H = Prov.Get();
    // The request is made with the new key's context.
    r = CreateCertRequest(H, dwKeySpec, pbSubject, cbSubject, cAttribute, rgAttribute, aKGParam.RequestType,
                          aKGParam.UseHardwareDigest, Request);
    SendDebug(kIkgRequest + std::to_wstring(r));
    if (r != 0) return r;
    RequestMade = true;

    // The key report: the subject lines, then the key's own lines.
    static const struct {
      const wchar_t* Label;
      const char* OID;
    } kReportRows[] = {{L"CN=", szOID_COMMON_NAME},         {L"C=", szOID_COUNTRY_NAME},
                       {L"S=", szOID_STATE_OR_PROVINCE_NAME}, {L"L=", szOID_LOCALITY_NAME},
                       {L"O=", szOID_ORGANIZATION_NAME},      {L"OU=", szOID_ORGANIZATIONAL_UNIT_NAME},
                       {L"E=", szOID_RSA_emailAddr}};
    KeyReport.clear();
    std::wstring SubjectLines;
    for (const auto& Row : kReportRows) {
      std::wstring Value;
      GetNameAttributeByOID(static_cast<const BYTE*>(pbSubject), cbSubject, Row.OID, Value);
      SubjectLines += Row.Label + Value + L"\r\n";
    }
    SendDebug(kIkgPubSize);
    DWORD PubSize = 0, PubSpec = dwKeySpec;
    std::wstring AlgOID, AlgParams;
    // Two-pass again: the size, then the key; PubSpec and the algorithm strings are filled by the
    // call.
    r = GetPublicKeyFromPrivateKey(Prov.Get(), nullptr, PubSize, AlgOID, AlgParams, PubSpec, std::string());
    if (r != 0) return r;
    SendDebug(kIkgPubTry);
    std::vector<BYTE> PubKey(PubSize);
    r = GetPublicKeyFromPrivateKey(Prov.Get(), PubKey.data(), PubSize, AlgOID, AlgParams, PubSpec, std::string());
    SendDebug(kIkgPubResult + std::to_wstring(r));
    if (r != 0) return r;
    PubKey.resize(PubSize);
    if (KeysOnDisk) {
      std::string KeyName;
      r = HashKeyName(PubKey.data(), PubSize, KeyName);
      if (r == 0)
        r = ExportKeysInDir(Prov.Get(), Key.Get(), KeyDir, AnsiToWide(KeyName),
                            SubjectAttr(*this, std::vector<BYTE>(static_cast<const BYTE*>(pbSubject),
                                                                 static_cast<const BYTE*>(pbSubject) + cbSubject),
                                        L"2.5.4.3"),
                            false, true);
    }
    // The new key's own lines, its usage period bounded by the generation's
    // times, follow the subject unless its disk files could not be written.
    std::wstring KeyLines;
    // With a null pNow or pEnd a zero FILETIME is used for that bound.
    if (r == 0)
      FormatPublicKeyInfoLines(PubKey.data(), PubSize, AlgOID, AlgParams, pNow ? *pNow : FILETIME{},
                               pEnd ? *pEnd : FILETIME{}, KeyLines);
    // The subject lines are kept even when the disk export failed and its code is returned.
    KeyReport = SubjectLines + KeyLines;
    return r;
  };
  Result = Body();

  // The key is destroyed here so that a failure can be logged; Release stops TCapiKey from
  // destroying it a second time.
  if (Key) {
    const HCRYPTKEY H = Key.Release();
    if (!FCryptDestroyKey(H)) LogLastError(kIkgDestroy);
  }
  if (RequestMade) SendDebug(kIkgFinish);
  Prov.Reset();
  // The container is removed after any failure, and also after a disk generation that succeeded,
  // since those keys now live in KeyDir. Profile-type containers are never removed here.
  if (FProviderType != kProfileProviderType && (Result != 0 || KeysOnDisk)) {
    HCRYPTPROV Gone = 0;
    if (!FCryptAcquireContext(&Gone, Container.c_str(), GetProviderNamePtr(), FProviderType, CRYPT_DELETEKEYSET))
      LogLastError(kIkgDelete);
  }
  return Result;
}

// ------------------------------------------------------------ SafeTouch readers

int32_t TCryptoAPI20_DLL::StartSetupReadersOnKeyGen(const TKeyGenParameters& aKGParam, bool& CarrierSet,
                                                    std::wstring& ContainerName) {
  CarrierSet = false;
  // Without a hardware digest, or for the profile type, nothing changes and CarrierSet stays
  // false, so Finish does nothing.
  if (aKGParam.UseHardwareDigest == 0 || FProviderType == kProfileProviderType) return 0;
  SendDebugFmt(kStartProvider, FProviderName.c_str());
  std::string Reader;
  // Without a matching reader, its code (kNoReaderList or kNoSafeTouchReader) ends the generation.
  int32_t Result = FindSafeTouchReader(Reader);
  if (Result != 0) return Result;
  TCapiProv Prov;
  // A verify context needs no container, so the carrier setting is made provider-wide.
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, GetProviderNamePtr(), FProviderType,
                            CRYPT_VERIFYCONTEXT))
    return LastErrorOrCode(kStartAcquire, CapiDefaultErrorCode);
  DWORD Carrier[2] = {};
  DWORD Len = sizeof Carrier;
  // If the parameter cannot be read, the provider is taken not to support it: the reader path goes
  // into ContainerName instead, the error is only logged, and the result is 0 with CarrierSet
  // false.
  if (!FCryptGetProvParam(Prov.Get(), kProvParamCarrierTypes, reinterpret_cast<BYTE*>(Carrier), &Len, 0)) {
    const DWORD Err = GetLastError();
    ContainerName = kReaderPrefix + AnsiToWide(Reader) + L"\\" + ContainerName;
    SendDebug(kStartNoCarrier + std::wstring(L" ") + SysMessage(static_cast<int32_t>(Err)));
    return 0;
  }
  // Set before the write; the values read into Carrier are discarded and replaced by this pair.
  CarrierSet = true;
  Carrier[0] = 2;
  Carrier[1] = 1;
  if (!FCryptSetProvParam(Prov.Get(), kProvParamCarrierTypes, reinterpret_cast<BYTE*>(Carrier), 0))
    return LastErrorOrCode(kStartSet, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::FinishSetupReadersOnKeyGen(bool CarrierSet) {
  if (!CarrierSet) return 0;
  TCapiProv Prov;
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, GetProviderNamePtr(), FProviderType,
                            CRYPT_VERIFYCONTEXT))
    return LastErrorOrCode(kFinishAcquire, CapiDefaultErrorCode);
  // The pair written back after a generation in place of the pair Start wrote.
  DWORD Carrier[2] = {7, 3};
  if (!FCryptSetProvParam(Prov.Get(), kProvParamCarrierTypes, reinterpret_cast<BYTE*>(Carrier), 0))
    return LastErrorOrCode(kFinishSet, CapiDefaultErrorCode);
  return 0;
}

int32_t TCryptoAPI20_DLL::FindSafeTouchReader(std::string& Reader) {
  TNvANSIStringList Readers;
  // A failure to list the smart card readers gives kNoReaderList.
  if (!SCardFillReaders(Readers)) return kNoReaderList;
  for (int32_t i = 0; i < Readers.GetCount(); ++i) {
    // Reader keeps the name last examined, so on kNoSafeTouchReader it holds the last reader in
    // the list.
    Reader = Readers.Get(i);
    SendDebug(kFindReader + AnsiToWide(Reader));
    std::string Upper = Reader;
    // ASCII upper-casing makes the match case-insensitive; kSafeTouchName may appear anywhere in
    // the reader name.
    for (char& c : Upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (Upper.find(kSafeTouchName) != std::string::npos) return 0;
  }
  return kNoSafeTouchReader;
}

// ------------------------------------------------------------ free container names

int32_t TCryptoAPI20_DLL::GetFreeContainerNameIterator(const TKeyGenParameters& aKGParam,
                                                       const wchar_t* aContainerNameLocation) {
  // Only provider types 75, 80 and 81 search; any other type answers 0.
  if (FProviderType != 75 && FProviderType != 80 && FProviderType != 81) return 0;
  const TKeyGenParameters P = aKGParam;
  DWORD Size = 0;
  // The subject is built with iterator "0". Every failure below is logged or ignored and answers
  // 0, so callers see 0 both for "no suffix needed" and for "could not tell".
  int32_t r = FCreateEncodedSubject(P, L"0", nullptr, Size);
  if (r != 0) {
    SendDebug(kFreeSubjectLen + SysMessage(r));
    return 0;
  }
  std::vector<BYTE> Subject(Size);
  r = FCreateEncodedSubject(P, L"0", Subject.data(), Size);
  if (r != 0) {
    SendDebug(kFreeSubject + SysMessage(r));
    return 0;
  }
  Subject.resize(Size);

  const std::wstring Location = aContainerNameLocation ? aContainerNameLocation : L"";
  std::wstring Base;
  // Base-name rules as in GenerateNewKeys, but with no disk or zux branches; the fixed-name prefix
  // is compared on its first 11 characters, upper-cased.
  if (Location == kTitle || Location == kQorSn) {
    MakeContainerBaseName(P.CN, Base);
  } else if (AsciiUpperCase(Location) == kCcert) {
    if (GetRandom16ContainerName(Base) != 0) return 0;
  } else if (Location.size() >= 11 && AsciiUpperCase(Location.substr(0, 11)) == kFixedName) {
    Base = Location.substr(11);
  } else {
    Base = SubjectAttr(*this, Subject, Location);
  }

  std::vector<std::wstring> Names;
  // If the list cannot be read, or Base is not taken, the answer is 0. Otherwise it is the
  // smallest n of 1 or more whose "Base n" is free: with names Key, key 1 and Key 3, the answer is
  // 2.
  if (GetContainerNamesList(Names, nullptr, 0) != 0) return 0;
  if (!ListHolds(Names, Base)) return 0;
  // Each taken candidate is one name of the list, so the search ends after at
  // most one step more than the list has names.
  for (int32_t n = 1; n < 0x7FFFFFFF; ++n)
    if (!ListHolds(Names, Base + L" " + std::to_wstring(n))) return n;
  return 0x7FFFFFFF;
}

int32_t TCryptoAPI20_DLL::GetFreeContainerNameIteratorInThread(const TKeyGenParameters& aKGParam,
                                                               const wchar_t* aContainerNameLocation) {
  // Non-threaded providers search on the calling thread.
  if (!IsThreadedTokenProvider()) return GetFreeContainerNameIterator(aKGParam, aContainerNameLocation);
  TGetFreeIteratorThread Thread;
  Thread.CryptoAPI20_DLL = this;
  Thread.aKGParam = aKGParam;
  Thread.aContainerNameLocation = aContainerNameLocation ? aContainerNameLocation : L"";
  // If the worker cannot start, the search runs on the calling thread instead.
  if (!Thread.Start()) return GetFreeContainerNameIterator(aKGParam, aContainerNameLocation);
  // Waits while pumping messages, then returns the value Execute stored.
  Thread.WaitProcessingMessages();
  return Thread.FreeIterartor;
}
