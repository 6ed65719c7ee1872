// Key renewal for the user who holds a certificate: the driver with its
// container iterator and retries, the subject it starts from, and the
// request contents of the general and the Tumar providers (alternative
// names, key identifier and extensions carried over from the current
// certificate): methods of TCryptoAPI20_DLL.
#include <cstring>
#include <list>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "cryptobj.h"
#include "capi2_h.h"
#include "capi2_requtil.h"
#include "capi2_keywords.h"


using CapiReq::EncodeTwoPass;

using namespace CapiKeywords;

namespace {

// Returned by MakeNewSubjectForRegenKey when aNewUID is empty. This check runs before any buffer
// is touched or any length is reported.
constexpr int32_t kNoNewUID = 31;
// Returned when a container location resolves to an empty name, for example a ZUX location of nine
// characters or fewer.
constexpr int32_t kEmptyLocationName = 32;
// Returned by TRenewalRequest when its fixed extension or attribute table has no free slot left.
constexpr int32_t kTableFull = 5;
// The highest int32_t value. The retry loop stops here so that ++Iterator can never overflow.
constexpr int32_t kLastIterator = 2147483647;
// Counts the alternative-name slot 0, so at most 11 other extensions fit before AddOneExtension
// returns kTableFull.
constexpr int32_t kExtensionSlots = 12;
// Number of random bytes in a CCERT subject key identifier. AddKeyIdentifier prefixes them with a
// 2-byte DER header, giving 22 bytes in all.
constexpr DWORD kRandomKeyIdBytes = 20;

const wchar_t kProfilePrefix[] = L"profile://";

const char kKeyAttributesOID[] = "2.5.29.2";
const char kContainerNameExtOID[] = "1.3.6.1.4.1.10244.4.3";
const char kPreviousCertOID[] = "1.3.6.1.4.1.10244.4.6";
const char kCarriedOverOID[] = "1.3.6.1.4.1.3670.4.15";
const char kEnrollCertTypeOID[] = "1.3.6.1.4.1.311.20.2";

// GenerateNewKeysForCurrentUser
const wchar_t kInnToInnle[] = L"GenerateNewKeysForCurrentUser - Change request INN=%ls to INNLE";
const wchar_t kIteratorLocation[] = L"GenerateNewKeysForCurrentUser - IteratorLocation=%d";
const wchar_t kAttempt[] = L"GenerateNewKeysForCurrentUser - CurrentDeviceSN=%d MakeNewSubject=%ls IteratorSTR=%ls";
const wchar_t kNewSubjectDone[] = L"GenerateNewKeysForCurrentUser - MakeNewSubjectForRegenKey done";
const wchar_t kTumarDone[] = L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForTumarUser done";
const wchar_t kAvestDone[] = L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForAvestUser done";
const wchar_t kGeneralDone[] = L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForCurrentUser done";
// MakeNewSubjectForRegenKey
const wchar_t kRegenStart[] = L"MakeNewSubjectForRegenKey - aNewUID=%ls, aUIDLocation=%ls, aCurrentUID=%ls";
// InternalGenerateNewKeysForCurrentUser
const wchar_t kFillAltNames[] = L"InternalGenerateNewKeysForCurrentUser - fill CERT_ALT_NAME_INFO";
const wchar_t kSetAltLength[] = L"InternalGenerateNewKeysForCurrentUser - Set AltNames length=%d";
const wchar_t kAddAltEntry[] = L"InternalGenerateNewKeysForCurrentUser - Add CERT_ALT_NAME_INFO dwAltNameChoice=%d";
const wchar_t kNameLine[] = L"InternalGenerateNewKeysForCurrentUser - aNewUID=%ls";
const wchar_t kFillSKI[] = L"InternalGenerateNewKeysForCurrentUser - fill OID_SUBJECT_KEY_IDENTIFIER";
const wchar_t kFillKeyAttr[] = L"InternalGenerateNewKeysForCurrentUser - fill OID_KEY_ATTRIBUTES";
const wchar_t kNoKeyAttr[] = L"InternalGenerateNewKeysForCurrentUser - NO OID_KEY_ATTRIBUTES";
const wchar_t kFillContainerReq[] = L"InternalGenerateNewKeysForCurrentUser - fill CCERT_CONTAINER_NAME_REQ_OID";
const wchar_t kFillCarried[] = L"InternalGenerateNewKeysForCurrentUser - fill 1.3.6.1.4.1.3670.4.15";
const wchar_t kNoCarried[] = L"InternalGenerateNewKeysForCurrentUser - NO 1.3.6.1.4.1.3670.4.15";
const wchar_t kFillPrevious[] = L"InternalGenerateNewKeysForCurrentUser - fill CCERT_PREVIOUS_CERT_OID";
const wchar_t kNoContainerReq[] = L"InternalGenerateNewKeysForCurrentUser - NO CCERT_CONTAINER_NAME_REQ_OID";
const wchar_t kNoPrevious[] = L"InternalGenerateNewKeysForCurrentUser - NO CCERT_PREVIOUS_CERT_OID";
const wchar_t kFillKeyUsage[] = L"InternalGenerateNewKeysForCurrentUser - fill OID_KEY_USAGE";
const wchar_t kNoKeyUsage[] = L"InternalGenerateNewKeysForCurrentUser - NO OID_KEY_USAGE";
const wchar_t kFillSmime[] = L"InternalGenerateNewKeysForCurrentUser - fill szOID_RSA_SMIMECapabilities";
const wchar_t kNoSmime[] = L"InternalGenerateNewKeysForCurrentUser - NO szOID_RSA_SMIMECapabilities";
const wchar_t kFillTemplate[] = L"InternalGenerateNewKeysForCurrentUser - fill szOID_CERTIFICATE_TEMPLATE";
const wchar_t kNoTemplate[] = L"InternalGenerateNewKeysForCurrentUser - NO szOID_CERTIFICATE_TEMPLATE";
const wchar_t kWriteTitle[] = L"InternalGenerateNewKeysForCurrentUser - write container aNewUID=%ls to CertOtherName";
const wchar_t kWriteSerial[] = L"InternalGenerateNewKeysForCurrentUser - write container DeviceSN=%d to CertOtherName";
const wchar_t kWriteEku[] = L"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs=%ls OID_CRYPTO_PRO_EXTENSION";
const wchar_t kWriteEkuExt[] = L"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs=%ls OID_ENHANCED_KEY_USAGE";
const wchar_t kWriteEkuDone[] = L"InternalGenerateNewKeysForCurrentUser - write KeyUsageOIDs done";
const wchar_t kOneAltLength[] = L"InternalGenerateNewKeysForCurrentUser - (1) set  AltNames length=%d";
const wchar_t kEncodeAlt[] = L"InternalGenerateNewKeysForCurrentUser - encode  AltNames cAltEntry=%d";
const wchar_t kEncodeSet[] = L"InternalGenerateNewKeysForCurrentUser - encode  Extensions cExtension=%d";
const wchar_t kRsaEkuLen[] = L"InternalGenerateNewKeysForCurrentUser - RSAKeyUsageAttribLen %d";
const wchar_t kKeyGenStart[] = L"InternalGenerateNewKeysForCurrentUser - InternalKeyGenMem start";
const wchar_t kAddOneExtension[] = L"InternalGenerateNewKeysForCurrentUser - AddOneExtension: pszObjId=%hs, ExtCount=%d";
const wchar_t kAddOneAttr[] = L"InternalGenerateNewKeysForCurrentUser - AddOneAttr: pszObjId=%hs, AttribCount=%d";
const wchar_t kGenRandom[] = L"InternalGenerateNewKeysForCurrentUser - CryptGenRandom";

// The subject rows that the renewal reads back from a certificate, in the
// order they are read.
struct TSubjectField {
  // A pointer to member, so a single loop can write each OID's value into the matching
  // TKeyGenParameters string.
  std::wstring TKeyGenParameters::*Field;
  const char* OID;
};
// GetKeyGenSubjectByCert walks these rows top to bottom, one GetNameAttributeByOID call per row.
const TSubjectField kSubjectFields[] = {
    {&TKeyGenParameters::CN, "2.5.4.3"},
    {&TKeyGenParameters::E, "1.2.840.113549.1.9.1"},
    {&TKeyGenParameters::C, "2.5.4.6"},
    {&TKeyGenParameters::L, "2.5.4.7"},
    {&TKeyGenParameters::S, "2.5.4.8"},
    {&TKeyGenParameters::O, "2.5.4.10"},
    {&TKeyGenParameters::OU, "2.5.4.11"},
    {&TKeyGenParameters::T, "2.5.4.12"},
    {&TKeyGenParameters::OGRN, "1.2.643.100.1"},
    {&TKeyGenParameters::SNILS, "1.2.643.100.3"},
    {&TKeyGenParameters::INN, "1.2.643.3.131.1.1"},
    {&TKeyGenParameters::INNLE, "1.2.643.100.4"},
    {&TKeyGenParameters::OGRNIP, "1.2.643.100.5"},
    {&TKeyGenParameters::ST, "2.5.4.9"},
    {&TKeyGenParameters::FIO, "2.5.4.41"},
    {&TKeyGenParameters::SurName, "2.5.4.4"},
    {&TKeyGenParameters::GivenName, "2.5.4.42"},
};

// The whole location is upper-cased and then compared for equality, so only the exact keyword
// matches, ignoring ASCII case. The general routine's container-name choice uses a prefix test
// instead.
bool IsCcert(const std::wstring& Location) { return AsciiUpperCase(Location) == kCcert; }

// The extensions and attributes of one renewal request. Entry 0 of the
// extension table is kept for the alternative name, which is filled last;
// the values live as long as the builder.
class TRenewalRequest {
 public:
  // Slot 0 gets its OID here but no value until SetAltNames. FExtCount starts at 1, so
  // AddOneExtension never writes over slot 0.
  explicit TRenewalRequest(bool Logging) : FLogging(Logging) {
    FExt[0].pszObjId = const_cast<char*>(szOID_SUBJECT_ALT_NAME2);
  }
  // The log shows the slot index before the insert. Each value is copied through Keep, so the
  // caller's vector may be a temporary or may be reused right after the call.
  int32_t AddOneExtension(const char* pszObjId, BOOL fCritical, const std::vector<BYTE>& Value) {
    if (FLogging) SendDebugFmt(kAddOneExtension, pszObjId, static_cast<int>(FExtCount));
    // With 12 slots and slot 0 reserved, the twelfth extra extension is refused. The table is left
    // unchanged and kTableFull is returned.
    if (FExtCount >= kExtensionSlots) return kTableFull;
    FExt[FExtCount++] = {const_cast<char*>(pszObjId), fCritical, Keep(Value)};
    return 0;
  }
  // Points slot 0 at a new copy. Any earlier copy stays in FValues until the builder is destroyed.
  void SetAltNames(const std::vector<BYTE>& Value) { FExt[0].Value = Keep(Value); }
  // Only two attributes fit. Each value is kept in FValues, and the blob vector lives in a
  // std::list node and is never resized after filling, so Blobs.data() stays valid for the
  // builder's lifetime.
  int32_t AddOneAttr(const char* pszObjId, std::vector<std::vector<BYTE>> Values) {
    if (FLogging) SendDebugFmt(kAddOneAttr, pszObjId, static_cast<int>(FAttrCount));
    if (FAttrCount >= 2) return kTableFull;
    std::vector<CRYPT_ATTR_BLOB>& Blobs = FAttrValues.emplace_back();
    for (const std::vector<BYTE>& V : Values) Blobs.push_back(Keep(V));
    FAttr[FAttrCount++] = {const_cast<char*>(pszObjId), static_cast<DWORD>(Blobs.size()), Blobs.data()};
    return 0;
  }
  // The extension set from entry First on.
  CERT_EXTENSIONS Set(DWORD First) {
    // First 0 includes the alternative name and First 1 skips it. For example, with FExtCount 5
    // and First 1 the set holds 4 extensions starting at FExt[1]. The result points into this
    // object, so it must not outlive it.
    return {static_cast<DWORD>(FExtCount - First), FExt + First};
  }
  // AttrCount and Attrs are handed together to InternalKeyGen. The array stays owned by the
  // builder.
  DWORD AttrCount() const { return FAttrCount; }
  CRYPT_ATTRIBUTE* Attrs() { return FAttr; }
  bool Logging() const { return FLogging; }

 private:
  // The copies are kept in std::list, whose elements never move. Pointers handed out in
  // CERT_EXTENSION and CRYPT_ATTR_BLOB therefore remain valid while further values are added.
  CRYPT_DATA_BLOB Keep(const std::vector<BYTE>& Value) {
    std::vector<BYTE>& Kept = FValues.emplace_back(Value);
    return {static_cast<DWORD>(Kept.size()), Kept.data()};
  }
  bool FLogging;
  CERT_EXTENSION FExt[kExtensionSlots]{};
  // Starts at 1 because slot 0 is the alternative name, which is always filled last.
  DWORD FExtCount = 1;
  CRYPT_ATTRIBUTE FAttr[2]{};
  DWORD FAttrCount = 0;
  std::list<std::vector<BYTE>> FValues;
  std::list<std::vector<CRYPT_ATTR_BLOB>> FAttrValues;
};

}  // namespace

// ------------------------------------------------------------ subjects

void TCryptoAPI20_DLL::GetKeyGenSubjectByCert(TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert) {
  // A missing certificate or certificate info leaves Param exactly as the caller passed it.
  if (!aSignCert || !aSignCert->pCertInfo) return;
  const CERT_NAME_BLOB& Subject = aSignCert->pCertInfo->Subject;
  // Reads straight from the certificate's encoded subject, field by field in kSubjectFields order.
  for (const TSubjectField& F : kSubjectFields) GetNameAttributeByOID(Subject.pbData, Subject.cbData, F.OID, Param.*F.Field);
}

// Produces the subject for the new key. When the UID does not change, or the UID sits in a
// serial-number keyword, the encoded subject is copied unchanged. Otherwise
// InsertNewUIDInEncodedSubject rewrites it. Both paths use the same length protocol: a null buffer
// reports the needed length, and a short buffer gets CapiBufferTooSmall together with the needed
// length.
int32_t TCryptoAPI20_DLL::MakeNewSubjectForRegenKey(const std::wstring& aNewUID, const wchar_t* aUIDLocation,
                                                    const std::wstring& aCurrentUID, const void* pSubject,
                                                    DWORD SubjectLen, void* pNewSubject, DWORD& NewSubjectLen) {
  // A null location is treated as an empty string, which matches neither "SN" nor "QOR_SN".
  const std::wstring Location = aUIDLocation ? aUIDLocation : L"";
  SendDebugFmt(kRegenStart, aNewUID.c_str(), Location.c_str(), aCurrentUID.c_str());
  if (aNewUID.empty()) return kNoNewUID;
  // The serial-number keywords are compared as the UID reader compares them.
  if (aCurrentUID == aNewUID || Location == L"SN" || Location == L"QOR_SN") {
    if (!pNewSubject) {
      NewSubjectLen = SubjectLen;
      return 0;
    }
    if (NewSubjectLen < SubjectLen) {
      NewSubjectLen = SubjectLen;
      return CapiBufferTooSmall;
    }
    // The copy is skipped for a zero length, so pSubject is only read when there are bytes to
    // copy.
    if (SubjectLen) std::memcpy(pNewSubject, pSubject, SubjectLen);
    NewSubjectLen = SubjectLen;
    return 0;
  }
  // A pure length query is passed straight through, and the inserter writes the length into the
  // caller's NewSubjectLen.
  if (!pNewSubject) return InsertNewUIDInEncodedSubject(aNewUID, Location.c_str(), pSubject, SubjectLen, nullptr,
                                                        NewSubjectLen);
  DWORD Need = 0;
  // Measures into a local variable so the caller's stated capacity in NewSubjectLen is not lost
  // before the size check.
  int32_t r = InsertNewUIDInEncodedSubject(aNewUID, Location.c_str(), pSubject, SubjectLen, nullptr, Need);
  if (r != 0) return r;
  if (NewSubjectLen < Need) {
    NewSubjectLen = Need;
    return CapiBufferTooSmall;
  }
  // The buffer is known to be large enough at this point, so this second call performs the actual
  // rewrite.
  return InsertNewUIDInEncodedSubject(aNewUID, Location.c_str(), pSubject, SubjectLen, pNewSubject, NewSubjectLen);
}

// ------------------------------------------------------------ the driver

int32_t TCryptoAPI20_DLL::GenerateNewKeysForCurrentUser(const std::wstring& aNewUID, TKeyGenParameters& aKGParam,
                                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                                        int32_t InLastLoad, bool MakeNewSubject,
                                                        std::string& RequestStr, std::wstring& NextKeyReportStr) {
  // Takes local copies of the identifiers and the UID; NewUID may be replaced below for the
  // profile provider.
  const TPubKeyIdentifiers Ident = PubKeyIdent;
  std::wstring NewUID = aNewUID;
  FILETIME Now{};
  GetSystemTimeAsFileTime(&Now);
  // The validity window of the request runs from now to now plus aKGParam.Period days. The same
  // pair is passed to every attempt.
  const FILETIME End = CapiReq::AddDays(Now, aKGParam.Period);

  PCCERT_CONTEXT Found = nullptr;
  // Looks up the current certificate. Any lookup error ends renewal before key material or sign
  // parameters are touched.
  int32_t Result = GetPublicKeyObjects(Ident, L"", Found, true);
  if (Result != 0) return Result;
  // Current holds the found context together with the routine used to free it.
  TCapiCert Current(Found, FCertFreeCertificateContext);

  // When MakeNewSubject is false, the subject fields come from the current certificate instead of
  // the caller's parameters.
  if (!MakeNewSubject) GetKeyGenSubjectByCert(aKGParam, Current.Get());
  // Under the INNLE switch, an empty INNLE is filled from the last 10 characters of INN, and INN
  // is cleared. For example, a 12-character INN "007712345678" yields INNLE "7712345678". An INN
  // of 10 or fewer characters moves over whole. The subject then must be re-encoded, so
  // MakeNewSubject is forced to true.
  if (GetINNLESwitch() && aKGParam.INNLE.empty()) {
    MakeNewSubject = true;
    const std::wstring& INN = aKGParam.INN;
    aKGParam.INNLE = INN.size() > 10 ? INN.substr(INN.size() - 10) : INN;
    aKGParam.INN.clear();
    SendDebugFmt(kInnToInnle, aKGParam.INNLE.c_str());
  }

  std::wstring CurrentUID;
  GetUIDFromCertContext(Current.Get(), Ident.aUIDLocation.c_str(), CurrentUID);
  // The profile provider reuses the current UID when none was given, so its subject insert step
  // sees equal UIDs and copies the subject.
  if (NewUID.empty() && FProviderType == kProfileProviderType) NewUID = CurrentUID;

  const std::wstring& Location = Ident.aContainerNameLocation;
  int32_t Iterator = 0;
  // The iterator stays 0 for title and ZUX locations and for the profile provider. It also stays 0
  // when the UID changes and the container name is read from the UID's own location, since the new
  // UID already gives a new name. Otherwise a free iterator is requested for the location.
  if (!(TextStartsWith(Location, kTitle) || TextStartsWith(Location, kZuxName) ||
        FProviderType == kProfileProviderType || (CurrentUID != NewUID && Location == Ident.aUIDLocation)))
    Iterator = GetFreeContainerNameIteratorInThread(aKGParam, Location.c_str());

  // Only when the caller gave no secret-key usages: the current certificate's key-usage text is
  // cut before its first '(' and used instead. For example, "text (x)" becomes "text ". A text
  // with no '(' is taken whole.
  if (CapiReq::TrimText(aKGParam.aSecretKeyUsages).empty()) {
    std::wstring Usage;
    if (GetCertKeyUsageText(Current.Get()->pCertInfo, Usage) == 0 && !Usage.empty())
      aKGParam.aSecretKeyUsages = Usage.substr(0, Usage.find(L'('));
  }

  // The current key proves the new one for CCERT locations; the location is
  // compared as the request routines compare it.
  const bool Ccert = IsCcert(Location);
  // The sign parameters always carry the current certificate. Only CCERT locations also go through
  // InitSignParam, and that call's bNewKey is later passed to ReleaseSignParam.
  TSignCertParam SignParam;
  SignParam.aSignCert = Current.Get();
  bool bNewKey = false;
  if (Ccert) {
    Result = InitSignParam(Ident, InLastReq, InLastLoad, false, SignParam, bNewKey);
    if (Result != 0) return Result;
  }

  SendDebugFmt(kIteratorLocation, static_cast<int>(Ident.aIteratorLocation));
  const CERT_NAME_BLOB& CertSubject = Current.Get()->pCertInfo->Subject;
  // Each pass rebuilds the subject with the current iterator. Passes repeat only while the
  // provider reports that the container already exists.
  for (int32_t Tries = 1;; ++Tries) {
    // The iterator goes into the subject text only when aIteratorLocation is 1; any other location
    // encodes "0".
    const std::wstring IteratorSTR = Ident.aIteratorLocation == 1 ? std::to_wstring(Iterator) : L"0";
    SendDebugFmt(kAttempt, static_cast<int>(Iterator), MakeNewSubject ? L"True" : L"False", IteratorSTR.c_str());
    std::vector<BYTE> Subject, NewSubject;
    // Without a new subject and with no iterator to place, the certificate's encoded subject is
    // reused byte for byte. Otherwise it is re-encoded from aKGParam.
    if (!MakeNewSubject && Ident.aIteratorLocation == 0) {
      Subject.assign(CertSubject.pbData, CertSubject.pbData + CertSubject.cbData);
    } else {
      Result = EncodeTwoPass(Subject, [&](void* pb, DWORD& cb) {
        return FCreateEncodedSubject(aKGParam, IteratorSTR.c_str(), pb, cb);
      });
      if (Result != 0) break;
    }
    // Non-CCERT subjects get the new UID inserted through MakeNewSubjectForRegenKey's length
    // protocol. CCERT subjects are used as encoded.
    if (!Ccert) {
      Result = EncodeTwoPass(NewSubject, [&](void* pb, DWORD& cb) {
        return MakeNewSubjectForRegenKey(NewUID, Ident.aUIDLocation.c_str(), CurrentUID, Subject.data(),
                                         static_cast<DWORD>(Subject.size()), pb, cb);
      });
      if (Result != 0) break;
    } else {
      NewSubject = Subject;
    }
    SendDebug(kNewSubjectDone);

    const DWORD NewLen = static_cast<DWORD>(NewSubject.size());
    // The profile provider makes a single attempt and leaves the loop whatever the result.
    if (FProviderType == kProfileProviderType) {
      Result = InternalGenerateNewKeysForTumarUser(NewUID, SignParam, Iterator, aKGParam, Location.c_str(),
                                                   Ident.aCurrentUserCertificate.c_str(), &Now, &End,
                                                   NewSubject.data(), NewLen, RequestStr, NextKeyReportStr);
      SendDebug(kTumarDone);
      break;
    }
    if (IsAvestProviderType(FProviderType)) {
      Result = InternalGenerateNewKeysForAvestUser(NewUID, SignParam, Iterator, aKGParam,
                                                   Ident.aCurrentUserCertificate.c_str(), Location.c_str(), &Now,
                                                   &End, NewSubject.data(), NewLen, RequestStr, NextKeyReportStr);
      SendDebug(kAvestDone);
    } else {
      Result = InternalGenerateNewKeysForCurrentUser(NewUID, SignParam, Iterator, aKGParam, Ident, &Now, &End,
                                                     NewSubject.data(), NewLen, RequestStr, NextKeyReportStr);
      SendDebug(kGeneralDone);
    }
    // Only NTE_EXISTS leads to another attempt. ZUX locations are never retried, and the loop also
    // stops at the largest iterator or after CapiMaxContainerExistsTries generate calls.
    if (Result != static_cast<int32_t>(NTE_EXISTS) || TextStartsWith(Location, kZuxName) ||
        Iterator >= kLastIterator || Tries >= CapiMaxContainerExistsTries)
      break;
    ++Iterator;
  }

  // Releases what InitSignParam set up, telling it whether the request was produced.
  ReleaseSignParam(SignParam, bNewKey, Result == 0);
  return Result;
}

// ------------------------------------------------------------ request contents

namespace {

// What the two request routines share: the alternative-name entries carried
// over, the subject key identifier and the encoded values.
struct TCarriedAltNames {
  // Holds the decoded CERT_ALT_NAME_INFO, whose entry pointers point back into this buffer. It
  // must outlive any encoding of Entries.
  std::vector<BYTE> Decoded;                // the current certificate's alternative name
  // The entries are copied as structs, so their pointers still refer to Decoded.
  std::vector<CERT_ALT_NAME_ENTRY> Entries;  // the entries kept, then the container record
};

// The alternative names of the current certificate, without the old
// container record (and without directory names when DropDirectoryNames).
int32_t ReadCarriedAltNames(TCryptoAPI20_DLL& B, const TRenewalRequest& Req, const CERT_INFO* Info,
                            bool DropDirectoryNames, TCarriedAltNames& Alt) {
  if (Req.Logging()) SendDebug(kFillAltNames);
  // The callback reads the current certificate's alternative name into Alt.Decoded, using the same
  // pointer-and-length pair as the other encoders.
  const int32_t r = EncodeTwoPass(Alt.Decoded, [&](void* pb, DWORD& cb) {
    return B.GetAttribFromExtension(Info, szOID_SUBJECT_ALT_NAME2, pb, cb);
  });
  // A certificate without an alternative name leaves Entries empty and is not an error. The caller
  // then encodes only the new record.
  if (r != 0 || Alt.Decoded.empty()) return r;
  const auto* Names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Alt.Decoded.data());
  // One extra place is reserved for the container record appended by the caller.
  Alt.Entries.reserve(Names->cAltEntry + 1);
  if (Req.Logging()) SendDebugFmt(kSetAltLength, static_cast<int>(Names->cAltEntry + 1));
  for (DWORD i = 0; i < Names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& E = Names->rgAltEntry[i];
    // Drops the old container record, an other-name entry carrying kTitleOID, so the new one does
    // not appear next to it.
    if (E.dwAltNameChoice == CERT_ALT_NAME_OTHER_NAME && E.pOtherName && E.pOtherName->pszObjId &&
        std::strcmp(E.pOtherName->pszObjId, kTitleOID) == 0)
      continue;
    // Directory names are dropped when asked, because for ZUX the new record is itself a
    // directory-name entry.
    if (E.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME && DropDirectoryNames) continue;
    if (Req.Logging()) SendDebugFmt(kAddAltEntry, static_cast<int>(E.dwAltNameChoice));
    Alt.Entries.push_back(E);
  }
  return 0;
}

// The subject key identifier of the current certificate, a fresh random one
// for CCERT keys.
int32_t AddKeyIdentifier(TCryptoAPI20_DLL& B, TRenewalRequest& Req, const CERT_INFO* Info, bool Ccert) {
  // Only the first subject-key-identifier extension is used, and the function returns inside the
  // loop. With none present, nothing is added and 0 is returned.
  if (Req.Logging()) SendDebug(kFillSKI);
  for (DWORD i = 0; i < Info->cExtension; ++i) {
    const CERT_EXTENSION& E = Info->rgExtension[i];
    if (!E.pszObjId || std::strcmp(E.pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) != 0) continue;
    std::vector<BYTE> Value(E.Value.pbData, E.Value.pbData + E.Value.cbData);
    // For CCERT the old identifier is replaced by a DER OCTET STRING: tag 0x04, length 20, then 20
    // random bytes, 22 bytes in all. The original extension's criticality is kept.
    if (Ccert) {
      Value.assign(2 + kRandomKeyIdBytes, 0);
      Value[0] = 0x04;
      Value[1] = static_cast<BYTE>(kRandomKeyIdBytes);
      // A failing random source ends the request with the last error, or CapiDefaultErrorCode.
      if (!B.FCryptGenRandom(B.FProviderHandle.Get(), kRandomKeyIdBytes, Value.data() + 2))
        return B.LastErrorOrCode(kGenRandom, CapiDefaultErrorCode);
    }
    return Req.AddOneExtension(szOID_SUBJECT_KEY_IDENTIFIER, E.fCritical, Value);
  }
  return 0;
}

// The key attributes of the new container (left out when they encode to
// nothing).
int32_t AddKeyAttributes(TCryptoAPI20_DLL& B, TRenewalRequest& Req, const std::wstring& ContainerName,
                         const std::wstring& IteratorText, const FILETIME& Now, const FILETIME& End,
                         const TKeyGenParameters& P) {
  if (Req.Logging()) SendDebug(kFillKeyAttr);
  std::vector<BYTE> Value;
  const int32_t r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
    return B.CreateKeyUsageExtension(ContainerName, IteratorText, Now, End, P.Period, P.aSecretKeyUsages, pb, cb);
  });
  if (r != 0) return r;
  // Added as non-critical. An empty encoding means no key-attributes extension and is not an
  // error.
  if (!Value.empty()) return Req.AddOneExtension(kKeyAttributesOID, FALSE, Value);
  if (Req.Logging()) SendDebug(kNoKeyAttr);
  return 0;
}

// The key usage (critical) when the parameters name secret-key usages.
int32_t AddKeyUsage(TCryptoAPI20_DLL& B, TRenewalRequest& Req, const std::wstring& SecretKeyUsages) {
  // Without secret-key usages the key-usage extension is left out. With them it is added as
  // critical.
  if (SecretKeyUsages.empty()) {
    if (Req.Logging()) SendDebug(kNoKeyUsage);
    return 0;
  }
  if (Req.Logging()) SendDebug(kFillKeyUsage);
  std::vector<BYTE> Value;
  const int32_t r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
    return B.CreateSecretKUExtension(SecretKeyUsages, pb, cb);
  });
  if (r != 0) return r;
  return Req.AddOneExtension(szOID_KEY_USAGE, TRUE, Value);
}

}  // namespace

// Builds the request for the general provider. In order it adds the carried-over alternative
// names, the container name, the key identifier, key attributes, CCERT extensions, key usage,
// S/MIME capabilities, template, container record and extended key usages. It then wraps the set
// in an attribute and calls InternalKeyGen. Every step returns its first nonzero code at once.
int32_t TCryptoAPI20_DLL::InternalGenerateNewKeysForCurrentUser(
    const std::wstring& aNewUID, const TSignCertParam& SignCertParam, int32_t Iterator, TKeyGenParameters& aKGParam,
    const TPubKeyIdentifiers& PubKeyIdent, const FILETIME* pNow, const FILETIME* pEnd, const void* pSubject,
    DWORD SubjectLen, std::string& RequestStr, std::wstring& NextKeyReportStr) {
  // A missing certificate or time is refused before anything is read.
  if (!SignCertParam.aSignCert || !pNow || !pEnd) return CapiDefaultErrorCode;
  const CERT_INFO* Info = SignCertParam.aSignCert->pCertInfo;
  const std::wstring& Location = PubKeyIdent.aContainerNameLocation;
  const bool Zux = TextStartsWith(Location, kZuxName);
  const bool Title = TextStartsWith(Location, kTitle);
  const bool Ccert = IsCcert(Location);
  TRenewalRequest Req(true);
  int32_t r = 0;

  // 1. The alternative names of the current certificate, without the old
  // container record (and without directory names for ZUX containers).
  TCarriedAltNames Alt;
  // Directory names are dropped for ZUX locations and also for ZUX keys named by aZUXKey.
  r = ReadCarriedAltNames(*this, Req, Info, Zux || PubKeyIdent.aZUXKey, Alt);
  if (r != 0) return r;

  // 2. The new container's name.
  std::wstring ContainerName = aNewUID, KeyDir;
  bool KeysOnDisk = false;
  // Title locations take the name from the current certificate's common name and reset the
  // iterator, so key generation gets "0". The empty-name check below is not applied on this
  // branch.
  if (Title) {
    std::wstring CN;
    GetNameAttributeByOID(Info->Subject.pbData, Info->Subject.cbData, szOID_COMMON_NAME, CN);
    MakeContainerBaseName(CN, ContainerName);
    Iterator = 0;
  } else {
    // A prefix test, while Ccert above needs the exact keyword. A longer location that merely
    // starts with it gets a random name here, but no CCERT extensions.
    if (TextStartsWith(Location, kCcert)) {
      r = GetRandom16ContainerName(ContainerName);
      if (r != 0) return r;
    } else if (TextStartsWith(Location, kFixedName)) {
      // Everything after the first 11 characters of the location becomes the container name, fixed
      // across renewals.
      ContainerName = Location.substr(11);
    } else if (Zux) {
      ContainerName = Location.size() > 9 ? Location.substr(9) : std::wstring();
    } else if (TextStartsWith(Location, kDisk)) {
      // The rest of the location is a key directory, given a trailing backslash. For example, a
      // rest of "C:\Keys" gives "C:\Keys\", which is also used as the container name. An empty
      // rest leaves the name empty.
      KeyDir = Location.substr(5);
      if (!KeyDir.empty() && KeyDir.back() != L'\\') KeyDir += L'\\';
      ContainerName = KeyDir;
      KeysOnDisk = true;
    } else {
      ContainerNameFromSubjectAttr(pSubject, SubjectLen, Location.c_str(), ContainerName);
    }
    // Any branch that produced an empty name fails here with kEmptyLocationName.
    if (ContainerName.empty()) return kEmptyLocationName;
  }
  SendDebugFmt(kNameLine, ContainerName.c_str());

  // 3. The subject key identifier, a fresh one for CCERT keys.
  r = AddKeyIdentifier(*this, Req, Info, Ccert);
  if (r != 0) return r;

  // 4. Key attributes.
  r = AddKeyAttributes(*this, Req, ContainerName, std::to_wstring(Iterator), *pNow, *pEnd, aKGParam);
  if (r != 0) return r;
  std::vector<BYTE> Value;

  // 5. CCERT: the container name, the carried-over value and the reference
  // to the previous certificate.
  if (Ccert) {
    SendDebug(kFillContainerReq);
    // Resetting here leaves the key attributes of step 4 with the iterator passed in, while the
    // record and key generation get "0".
    Iterator = 0;
    r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return MakeRandomNameAttribute(ContainerName, pb, cb); });
    if (r != 0) return r;
    r = Req.AddOneExtension(kContainerNameExtOID, FALSE, Value);
    if (r != 0) return r;
    DWORD Size = 0;
    // A failed size query is ignored. A size of 0 means the certificate lacks the carried-over
    // extension.
    GetCertExtensionValue(Info, kCarriedOverOID, Size, nullptr);
    if (Size > 0) {
      SendDebug(kFillCarried);
      Value.assign(Size, 0);
      r = GetCertExtensionValue(Info, kCarriedOverOID, Size, Value.data());
      if (r != 0) return r;
      r = Req.AddOneExtension(kCarriedOverOID, FALSE, Value);
      if (r != 0) return r;
    } else {
      SendDebug(kNoCarried);
    }
    Size = 0;
    // The reference to the previous certificate is added only when the size query succeeds with a
    // nonzero size.
    if (CreateAuthorityKeyIdExtension(Info, nullptr, Size) == 0 && Size > 0) {
      SendDebug(kFillPrevious);
      Value.assign(Size, 0);
      r = CreateAuthorityKeyIdExtension(Info, Value.data(), Size);
      if (r != 0) return r;
      // Trims Value to the length the filling call reports, in case it is less than the queried
      // size.
      Value.resize(Size);
      r = Req.AddOneExtension(kPreviousCertOID, FALSE, Value);
      if (r != 0) return r;
    } else {
      SendDebug(kNoPrevious);
    }
  } else {
    SendDebug(kNoContainerReq);
    SendDebug(kNoPrevious);
  }

  // 6-8. Key usage, S/MIME capabilities, template.
  r = AddKeyUsage(*this, Req, aKGParam.aSecretKeyUsages);
  if (r != 0) return r;
  // Cleared so the emptiness test below reflects this step alone and not the previous encoding.
  Value.clear();
  if (!aKGParam.aSMIMECapabilities.empty()) {
    SendDebug(kFillSmime);
    r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
      return CreateSMIMECapabilitiesExtension(aKGParam.aSMIMECapabilities, pb, cb);
    });
    if (r != 0) return r;
  }
  if (!Value.empty()) {
    r = Req.AddOneExtension(szOID_RSA_SMIMECapabilities, FALSE, Value);
    if (r != 0) return r;
  } else {
    SendDebug(kNoSmime);
  }
  Value.clear();
  // The extension is added with whatever value TemplateCritical holds after the template encoder
  // has run.
  BOOL TemplateCritical = FALSE;
  if (!aKGParam.aCertificateTemplate.empty()) {
    SendDebug(kFillTemplate);
    r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
      return CreateCertTemplateExtension(aKGParam.aCertificateTemplate, TemplateCritical, pb, cb);
    });
    if (r != 0) return r;
  }
  if (!Value.empty()) {
    r = Req.AddOneExtension(szOID_CERTIFICATE_TEMPLATE, TemplateCritical, Value);
    if (r != 0) return r;
  } else {
    SendDebug(kNoTemplate);
  }

  // 9. The container record's value.
  std::vector<BYTE> RecordValue;
  // The record value is a ZUX name for ZUX locations, the container name for titles, and otherwise
  // the decimal iterator, so iterator 3 is written as "3".
  if (Zux) {
    r = EncodeTwoPass(RecordValue, [&](void* pb, DWORD& cb) { return MakeZUXContainerNameValue(ContainerName, pb, cb); });
  } else {
    std::wstring Text;
    if (Title) {
      SendDebugFmt(kWriteTitle, ContainerName.c_str());
      Text = ContainerName;
    } else {
      SendDebugFmt(kWriteSerial, static_cast<int>(Iterator));
      Text = std::to_wstring(Iterator);
    }
    r = EncodeTwoPass(RecordValue, [&](void* pb, DWORD& cb) { return CreateEncodeContainerNameValue(Text, pb, cb); });
  }
  if (r != 0) return r;

  // 10. Extended key usages: an attribute of their own, or for CCERT an
  // extension of the set.
  if (!aKGParam.aKeyUsageOIDs.empty()) {
    SendDebugFmt(kWriteEku, aKGParam.aKeyUsageOIDs.c_str());
    // Outside CCERT the extended key usages take one of the two attribute slots. Inside CCERT they
    // become an extension of the set.
    if (!Ccert) {
      r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
        return EncodeEnhKeyUsageExtensions(aKGParam.aKeyUsageOIDs, pb, cb);
      });
      if (r != 0) return r;
      r = Req.AddOneAttr(kEnrollExtensionsOID, {Value});
    } else {
      SendDebugFmt(kWriteEkuExt, aKGParam.aKeyUsageOIDs.c_str());
      r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
        return CreateEnhKeyUsageExtension(aKGParam.aKeyUsageOIDs, pb, cb);
      });
      if (r != 0) return r;
      r = Req.AddOneExtension(szOID_ENHANCED_KEY_USAGE, FALSE, Value);
    }
    if (r != 0) return r;
    SendDebug(kWriteEkuDone);
  }

  // 11. The alternative name with the new container record.
  if (Alt.Entries.empty()) SendDebugFmt(kOneAltLength, 1);
  // Entry points at this local Record and at RecordValue, so both must stay alive until the
  // encoding below.
  CERT_OTHER_NAME Record{const_cast<char*>(kTitleOID), {static_cast<DWORD>(RecordValue.size()), RecordValue.data()}};
  CERT_ALT_NAME_ENTRY Entry{};
  if (Zux) {
    Entry.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    Entry.DirectoryName = {static_cast<DWORD>(RecordValue.size()), RecordValue.data()};
  } else {
    Entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
    Entry.pOtherName = &Record;
  }
  // Appended after the carried-over entries, so the new record is always the last alternative
  // name.
  Alt.Entries.push_back(Entry);
  SendDebugFmt(kEncodeAlt, static_cast<int>(Alt.Entries.size()));
  CERT_ALT_NAME_INFO AltInfo{static_cast<DWORD>(Alt.Entries.size()), Alt.Entries.data()};
  r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return EncodeExtension(pb, cb, szOID_SUBJECT_ALT_NAME2, &AltInfo); });
  if (r != 0) return r;
  Req.SetAltNames(Value);

  // 12-13. The extension set (without the alternative name when the
  // iterator sits in the subject) as the last attribute.
  CERT_EXTENSIONS Set = Req.Set(PubKeyIdent.aIteratorLocation == 0 ? 0 : 1);
  SendDebugFmt(kEncodeSet, static_cast<int>(Set.cExtension));
  std::vector<BYTE> SetValue;
  r = EncodeTwoPass(SetValue, [&](void* pb, DWORD& cb) { return EncodeExtension(pb, cb, X509_EXTENSIONS, &Set); });
  if (r != 0) return r;
  // The encoded set is always the first value of the attribute. The RSA extended key usages follow
  // only when they encode to something.
  std::vector<std::vector<BYTE>> Values{SetValue};
  if (!aKGParam.aRSAKeyUsageOIDs.empty()) {
    r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) {
      return EncodeEnhKeyUsageExtensions(aKGParam.aRSAKeyUsageOIDs, pb, cb);
    });
    if (r != 0) return r;
    SendDebugFmt(kRsaEkuLen, static_cast<int>(Value.size()));
    if (!Value.empty()) Values.push_back(Value);
  }
  // This is the second attribute at most, since step 10 adds at most one, so two slots suffice.
  r = Req.AddOneAttr(kExtensionRequestOID, Values);
  if (r != 0) return r;

  // 14. The key and the request.
  SendDebug(kKeyGenStart);
  const char* AlgOID = Info->SubjectPublicKeyInfo.Algorithm.pszObjId;
  // The key spec follows the current certificate's public-key algorithm, and a missing OID is
  // passed as an empty string.
  const DWORD KeySpec = GetKeySpecByKeyAlgOID(AlgOID ? AlgOID : "");
  // Key generation receives the original subject, the attributes and the extension set, all still
  // owned by Req and the locals here.
  return InternalKeyGen(SignCertParam.aSignProv.hProv, KeySpec, KeysOnDisk, KeyDir, ContainerName.c_str(),
                        std::to_wstring(Iterator), pSubject, SubjectLen, Req.AttrCount(), Req.Attrs(), &Set,
                        aKGParam, pNow, pEnd, RequestStr, NextKeyReportStr);
}

// Picks the Tumar container name. Title is an exact comparison here, and the fixed-name keyword is
// matched on the upper-cased first 11 characters. A location shorter than 11 characters falls
// through to the subject attribute. Only the title branch resets Iterator, and it returns 0
// without checking for an empty name.
int32_t TCryptoAPI20_DLL::RenewalContainerName(const CERT_INFO* Info, const std::wstring& Location,
                                               const void* pSubject, DWORD SubjectLen, int32_t& Iterator,
                                               std::wstring& ContainerName) {
  if (Location == kTitle) {
    std::wstring CN;
    GetNameAttributeByOID(Info->Subject.pbData, Info->Subject.cbData, szOID_COMMON_NAME, CN);
    MakeContainerBaseName(CN, ContainerName);
    Iterator = 0;
    return 0;
  }
  if (IsCcert(Location)) {
    const int32_t r = GetRandom16ContainerName(ContainerName);
    if (r != 0) return r;
  } else if (Location.size() >= 11 && AsciiUpperCase(Location.substr(0, 11)) == kFixedName) {
    ContainerName = Location.substr(11);
  } else {
    ContainerNameFromSubjectAttr(pSubject, SubjectLen, Location.c_str(), ContainerName);
  }
  return ContainerName.empty() ? kEmptyLocationName : 0;
}

int32_t TCryptoAPI20_DLL::InternalGenerateNewKeysForTumarUser(
    const std::wstring& /*aNewUID*/, const TSignCertParam& SignCertParam, int32_t Iterator, TKeyGenParameters& aKGParam,
    const wchar_t* aContainerNameLocation, const wchar_t* /*aCurrentUserCertificate*/, const FILETIME* pNow,
    const FILETIME* pEnd, const void* pSubject, DWORD SubjectLen, std::string& RequestStr,
    std::wstring& NextKeyReportStr) {
  // The new UID and current-certificate arguments are not read. Requests here are built without
  // the ZUX, disk and CCERT-extension steps of the general routine.
  if (!SignCertParam.aSignCert || !pNow || !pEnd) return CapiDefaultErrorCode;
  const CERT_INFO* Info = SignCertParam.aSignCert->pCertInfo;
  const std::wstring Location = aContainerNameLocation ? aContainerNameLocation : L"";
  const bool Title = Location == kTitle;
  const bool Ccert = IsCcert(Location);
  // Logging is off, so the helpers' debug lines are skipped for this provider.
  TRenewalRequest Req(false);
  int32_t r = 0;

  TCarriedAltNames Alt;
  // Directory names are always carried over here, since Tumar records are never directory names.
  r = ReadCarriedAltNames(*this, Req, Info, false, Alt);
  if (r != 0) return r;

  std::wstring ContainerName;
  r = RenewalContainerName(Info, Location, pSubject, SubjectLen, Iterator, ContainerName);
  if (r != 0) return r;

  if ((r = AddKeyIdentifier(*this, Req, Info, Ccert)) != 0) return r;

  // Computed after RenewalContainerName, so a title location yields "0".
  const std::wstring IteratorText = std::to_wstring(Iterator);
  if ((r = AddKeyAttributes(*this, Req, ContainerName, IteratorText, *pNow, *pEnd, aKGParam)) != 0) return r;
  if ((r = AddKeyUsage(*this, Req, aKGParam.aSecretKeyUsages)) != 0) return r;
  std::vector<BYTE> Value;
  // A non-empty enrolment certificate type is added as a critical extension holding a BMP string.
  if (!aKGParam.aEnrollCertType.empty()) {
    r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return EncodeBmpStringValue(aKGParam.aEnrollCertType, pb, cb); });
    if (r != 0) return r;
    if ((r = Req.AddOneExtension(kEnrollCertTypeOID, TRUE, Value)) != 0) return r;
  }

  // Title records hold the container name and all others hold the iterator, for example "0" or
  // "4".
  const std::wstring RecordText = Title ? ContainerName : IteratorText;
  std::vector<BYTE> RecordValue;
  r = EncodeTwoPass(RecordValue, [&](void* pb, DWORD& cb) { return CreateEncodeContainerNameValue(RecordText, pb, cb); });
  if (r != 0) return r;
  CERT_OTHER_NAME Record{const_cast<char*>(kTitleOID), {static_cast<DWORD>(RecordValue.size()), RecordValue.data()}};
  CERT_ALT_NAME_ENTRY Entry{};
  Entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  Entry.pOtherName = &Record;
  Alt.Entries.push_back(Entry);
  CERT_ALT_NAME_INFO AltInfo{static_cast<DWORD>(Alt.Entries.size()), Alt.Entries.data()};
  r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return EncodeExtension(pb, cb, szOID_SUBJECT_ALT_NAME2, &AltInfo); });
  if (r != 0) return r;
  Req.SetAltNames(Value);

  // The alternative name is always part of the set here, whatever the iterator location.
  CERT_EXTENSIONS Set = Req.Set(0);
  std::vector<BYTE> SetValue;
  r = EncodeTwoPass(SetValue, [&](void* pb, DWORD& cb) { return EncodeExtension(pb, cb, X509_EXTENSIONS, &Set); });
  if (r != 0) return r;
  // The extension request takes the first attribute slot, and the extended key usages, if any,
  // take the second.
  if ((r = Req.AddOneAttr(kExtensionRequestOID, {SetValue})) != 0) return r;
  if (!aKGParam.aKeyUsageOIDs.empty()) {
    r = EncodeTwoPass(Value, [&](void* pb, DWORD& cb) { return EncodeEnhKeyUsageExtensions(aKGParam.aKeyUsageOIDs, pb, cb); });
    if (r != 0) return r;
    if ((r = Req.AddOneAttr(kEnrollExtensionsOID, {Value})) != 0) return r;
  }

  const char* AlgOID = Info->SubjectPublicKeyInfo.Algorithm.pszObjId;
  const DWORD KeySpec = GetKeySpecByKeyAlgOID(AlgOID ? AlgOID : "");
  // The profile prefix is applied only at key generation. The record and key attributes above use
  // the bare name.
  const std::wstring Profile = kProfilePrefix + ContainerName;
  // Keys are never placed on disk for this provider, so the key directory is empty.
  return InternalKeyGen(SignCertParam.aSignProv.hProv, KeySpec, false, L"", Profile.c_str(), IteratorText, pSubject,
                        SubjectLen, Req.AttrCount(), Req.Attrs(), &Set, aKGParam, pNow, pEnd, RequestStr,
                        NextKeyReportStr);
}
