// The key container of a certificate, named from the certificate itself by
// the engine's container-name location: methods of TCryptoAPI20_DLL.
#include <cstdlib>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "capi2_h.h"
#include "capi2_keywords.h"

using namespace CapiKeywords;

namespace {

// Result codes of this unit.
constexpr int32_t kNoTitleName = 15;   // the "TITLE" name is not in the certificate
constexpr int32_t kEmptyName = 32;     // the location gave an empty name
constexpr int32_t kNoKeyProvInfo = 58; // no readable key-provider information

// Provider type whose container names are "profile://" paths.

// Location keywords, tested in this order.
const wchar_t kSysRef[] = L"SYS_REF";
// The UID location whose containers are named by the subject key identifier.
const wchar_t kCommonNameOID[] = L"2.5.4.3";
// This subject attribute is one of the sources of the iterator in GetIteratorFromCert.
const char kUnstructuredNameOID[] = "1.2.840.113549.1.9.2";

// The %d value is the code of the first attempt, before the retry with the common name.
const wchar_t kTryCommonName[] = L"GetContainerNameFromCert - error %d. Try to Read from COMMON NAME";
const wchar_t kTitleError[] = L"IGetContainerNameFromCert - error 15";

// Only ASCII letters are folded, so other letters are still compared case-sensitively.
wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// A decimal integer, else 0.
int32_t DecimalOrZero(const std::wstring& Text) {
  if (Text.empty()) return 0;
  size_t i = (Text[0] == L'-' || Text[0] == L'+') ? 1 : 0;
  if (i == Text.size()) return 0;
  long long v = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < L'0' || Text[i] > L'9') return 0;
    v = v * 10 + (Text[i] - L'0');
    // The bound is checked after each digit, so v cannot overflow. "+42" gives 42 and "-7" gives
    // -7, while "4a", a lone sign and "2147483648" give 0. So does "-2147483648".
    if (v > 0x7FFFFFFF) return 0;
  }
  return static_cast<int32_t>(Text[0] == L'-' ? -v : v);
}

}  // namespace

// The prefix test is case-insensitive for ASCII only, and an empty prefix always matches.
bool TCryptoAPI20_DLL::TextStartsWith(const std::wstring& S, const std::wstring& Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (AsciiUpper(S[i]) != AsciiUpper(Prefix[i])) return false;
  return true;
}

bool TCryptoAPI20_DLL::TextStartsWith(const std::string& S, const std::string& Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (AsciiUpper(static_cast<unsigned char>(S[i])) != AsciiUpper(static_cast<unsigned char>(Prefix[i]))) return false;
  return true;
}

// The plain form is Name, followed by a space and Suffix unless Suffix is empty or starts with
// '0'. ("K","3") gives "K 3" and ("K","0") gives "K". The base64 form calls back here with false,
// so the two methods cannot loop.
void TCryptoAPI20_DLL::MakeKeyIdText(const std::wstring& Name, const std::wstring& Suffix, bool bBase64,
                                     std::wstring& Text) {
  if (bBase64) {
    EncodeKeyIdText(Name, Suffix, Text);
    return;
  }
  Text = Name;
  if (!Suffix.empty() && Suffix[0] != L'0') Text += L" " + Suffix;
}

void TCryptoAPI20_DLL::EncodeKeyIdText(const std::wstring& Name, const std::wstring& Suffix, std::wstring& Text) {
  std::wstring Plain;
  MakeKeyIdText(Name, Suffix, false, Plain);
  Text = MimeEncodeStringAnsi(Plain);
}

int32_t TCryptoAPI20_DLL::GetIteratorFromCert(const CERT_INFO* pCertInfo, int32_t IteratorLocation,
                                              int32_t& Iterator) {
  Iterator = 0;
  if (!pCertInfo) return 0;
  // The unstructured-name attribute of the subject is read as a decimal number, and anything else
  // gives 0.
  auto FromUnstructuredName = [&] {
    std::wstring Value;
    GetNameAttributeByOID(pCertInfo->Subject.pbData, pCertInfo->Subject.cbData, kUnstructuredNameOID, Value);
    Iterator = DecimalOrZero(Value);
  };
  // Location 1 tries that attribute first. The TITLE name follows, then the attribute again, each
  // only while Iterator is still 0, so the first nonzero value wins. Only the code of the TITLE
  // lookup is returned.
  if (IteratorLocation == 1) FromUnstructuredName();
  int32_t Result = 0;
  if (Iterator == 0) {
    std::wstring Title;
    Result = GetKeyContainerNameStr(pCertInfo, Title);
    Iterator = DecimalOrZero(Title);
  }
  if (Iterator == 0) FromUnstructuredName();
  return Result;
}

int32_t TCryptoAPI20_DLL::ProfileContainerName(const std::wstring& Name, PCCERT_CONTEXT pCert, std::wstring& Result) {
  std::wstring Serial;
  // The serial is held least significant byte first, so it is reversed into hex for the path.
  ReversedBufferToHexString(pCert->pCertInfo->SerialNumber.pbData,
                            static_cast<int32_t>(pCert->pCertInfo->SerialNumber.cbData), Serial);
  Result = L"profile://" + Name + L"/?sn=" + Serial;
  return 0;
}

int32_t TCryptoAPI20_DLL::SysRefContainerName(PCCERT_CONTEXT pCert, std::wstring& ContainerName) {
  // The key link of the certificate in "MY": the key cache's reader.
  std::wstring ProvName;
  DWORD ProvType = 0, KeySpec = 0;
  // Only the container name is kept; the provider name, type and key spec are dropped.
  return GetCertKeyProvInfoEx(pCert, ContainerName, ProvName, ProvType, KeySpec, false);
}

int32_t TCryptoAPI20_DLL::IGetContainerNameFromCert(PCCERT_CONTEXT pCert, const std::wstring& aUIDLocation,
                                                    const std::wstring& aContainerNameLocation,
                                                    int32_t aIteratorLocation, std::wstring& aDir,
                                                    std::wstring& ContainerName) {
  ContainerName.clear();
  aDir.clear();
  const std::wstring& Location = aContainerNameLocation;
  // The location keywords are tested as prefixes in a fixed order, and the first match wins. DISK
  // uses the text after the first five characters both as aDir and, base64-encoded, as the name.
  if (TextStartsWith(Location, kDisk)) {
    aDir = Location.substr(5);
    EncodeKeyIdText(aDir, L"", ContainerName);
    return 0;
  }
  const CERT_INFO* Info = pCert ? pCert->pCertInfo : nullptr;
  // The ZUX name, SYS_REF and DISK branches return directly, without the profile wrapping at the
  // end.
  if (TextStartsWith(Location, kZuxName)) return GetContainerNameFromDirName(Info, ContainerName);
  if (TextStartsWith(Location, kSysRef)) return SysRefContainerName(pCert, ContainerName);

  int32_t Iterator = 0;
  // The iterator is worked out for every remaining location, and its result code is ignored.
  GetIteratorFromCert(Info, aIteratorLocation, Iterator);
  std::wstring Name;
  if (TextStartsWith(Location, kFixedName)) {
    Name = Location.substr(11);
    // The fixed name "Keys" with Iterator 2 gives "Keys 2", while an iterator of 0 leaves it bare.
    if (!Name.empty() && Iterator >= 1) Name += L" " + std::to_wstring(Iterator);
  } else if (aUIDLocation == kQorSn) {
    GetContainerNameFromSKI(pCert, Name);
  } else if (TextStartsWith(Location, kTitle)) {
    if (GetKeyContainerNameStr(Info, Name) != 0 || Name.empty()) {
      SendDebug(kTitleError);
      return kNoTitleName;
    }
  } else if (TextStartsWith(Location, kCcert)) {
    std::string Ansi;
    GetContainerNameFromExtension(Info, Ansi);
    Name = AnsiToWide(Ansi);
  } else {
    std::wstring UID;
    GetUIDFromCertInfo(Info, Location.c_str(), UID);
    // The location is read as the attribute OID of the UID. An iterator of 0 becomes "0", which
    // adds no suffix. UID "U1" with iterator 3 gives "U1 3".
    MakeKeyIdText(UID, std::to_wstring(Iterator), false, Name);
  }
  // Several branches ignore their lookup codes, so an empty name from any of them becomes
  // kEmptyName here.
  if (Name.empty()) return kEmptyName;
  if (FProviderType == kProfileProviderType) return ProfileContainerName(Name, pCert, ContainerName);
  ContainerName = Name;
  return 0;
}

int32_t TCryptoAPI20_DLL::GetContainerNameFromCert(PCCERT_CONTEXT pCert, const TPubKeyIdentifiers& PubKeyIdent,
                                                   std::wstring& aDir, std::wstring& ContainerName,
                                                   bool bTryCommonName) {
  // The retry with the common-name OID as location happens only when the first attempt left the
  // name empty and bTryCommonName is set. The retry's code then replaces the first.
  int32_t Result = IGetContainerNameFromCert(pCert, PubKeyIdent.aUIDLocation, PubKeyIdent.aContainerNameLocation,
                                             PubKeyIdent.aIteratorLocation, aDir, ContainerName);
  if (ContainerName.empty() && bTryCommonName) {
    SendDebugFmt(kTryCommonName, static_cast<int>(Result));
    Result = IGetContainerNameFromCert(pCert, PubKeyIdent.aUIDLocation, kCommonNameOID, PubKeyIdent.aIteratorLocation,
                                       aDir, ContainerName);
  }
  return Result;
}
