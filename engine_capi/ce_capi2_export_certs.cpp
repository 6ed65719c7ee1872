// ExportObject data types on certificates and the provider's key containers:
// the certificate of a signature, UIDs of certificate files, random bytes,
// signature-algorithm compatibility, the token serial number, key-generation
// data of a certificate, container names and their certificates, the
// selection of a certificate from a system store, the import of a PFX file,
// key names, the provider's version, the key password, public-key algorithm
// identifiers, the key reader named in a signature, the installation of the
// user's certificate, issuer and subject names, algorithm support and the
// search for a certificate's container.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "ce_capi2.h"
#include "ce_capi2_keygen.h"

namespace {

// Each Guarded call below receives one of these operation names together with the lambda it runs,
// so every exported method here has its own name.
const wchar_t kOpCertificateFromSign[] = L"ExportCertificateFromSign";
const wchar_t kOpUIDByFile[] = L"ExportUIDByFile";
const wchar_t kOpRandomBuffer[] = L"ExportRandomBuffer";
const wchar_t kOpCheckSignAlgCompatible[] = L"CheckSignAlgCompatible";
const wchar_t kOpGetTokenID[] = L"GetTokenID";
const wchar_t kOpKeyGenParams[] = L"ExportKeyGenParams";
const wchar_t kOpContainerNamesList[] = L"ExportContainerNamesList";
const wchar_t kOpCertificatesFromContainer[] = L"ExportCertificatesFromContainer";
const wchar_t kOpSelectCertificate[] = L"SelectCertificate";
const wchar_t kOpFromPFX[] = L"ExportFromPFX";
const wchar_t kOpKeyName[] = L"ExportKeyName";
const wchar_t kOpProvVersion[] = L"ExportProvVersion";
const wchar_t kOpSetKeyNewPassword[] = L"SetKeyNewPassword";
const wchar_t kOpPKeyAlgOID[] = L"GetPKeyAlgOID";
const wchar_t kOpSignReader[] = L"ExportSignReader";
const wchar_t kOpInstallSelfCertAndKey[] = L"InstallSelfCertAndKey";
const wchar_t kOpCertIssuerName[] = L"ExportCertIssuerName";
const wchar_t kOpCertName[] = L"ExportCertName";
const wchar_t kOpAlgSupport[] = L"ExportAlgSupport";
const wchar_t kOpFindContainer[] = L"FindContainer";

// The three %s placeholders take, in order, the key path, the certificate path and the chain path
// that ExportFromPFX reads from the engine's parameters. The line is logged before any of the
// paths is checked.
const wchar_t kPfxDebug[] =
    L"Export from PFX/PKCS12\r\n\tPath to user key: %s\r\n\tPath to user certificate: %s\r\n\tPath to "
    L"certificates chain: %s";
const wchar_t kPfxPrefix[] = L"TCryptoAPI20Engine.ExportFromPFX: ";
const wchar_t kPfxEmptyPaths[] = L"Empty paths!";
const wchar_t kPfxWrongPath[] = L"Wrong path!";
const wchar_t kPfxEmptyBlob[] = L"Empty blob!";
// ExportFromPFX accepts a key path only when it starts with kDiskPrefix, and it strips exactly
// that prefix's length before expanding the path. SelectCertificate uses kDefaultStore when the
// third bar-separated part of its input is empty.
const wchar_t kDiskPrefix[] = L"DISK:";
const wchar_t kDefaultStore[] = L"MY";
const wchar_t kCrLf[] = L"\r\n";

// These are local result codes, returned alongside the engine's shared codes such as kBadArgument
// and kTooSmall.
constexpr int32_t kBadInput = 2;
constexpr int32_t kNoCertInSign = 73;
// Size query answers.
constexpr int32_t kKeyGenParamsQuery = 2048;
// Each of these sizes answers a host that passed a null output buffer. SelectCertificate
// multiplies kSelectPerCertificate by the number of certificates that match. kFlagSize is the 4
// bytes of the int32 flag that ExportAlgSupport writes.
constexpr int32_t kSelectPerCertificate = 8192;
constexpr int32_t kNameQuery = 1024;
constexpr int32_t kAlgOIDQuery = 128;
constexpr int32_t kReaderQuery = 255;
constexpr int32_t kFlagSize = 4;

// Bits of the selection flags, in the order of the selection switches.
constexpr int32_t kSelOneCert = 1, kSelCheckKey = 2, kSelCheckSubject = 4, kSelActual = 8,
                  kSelIgnoreUntrustedRoot = 16, kSelCheckNotBefore = 32, kSelCheckNotAfter = 64;

// A UTF-16 text that the host passed: at most Size bytes (when Size is
// above 0), up to the first zero.
std::wstring HostWideText(const void* P, int32_t Size) {
  // A null pointer yields an empty text, so SelectCertificate gets a single empty part and
  // ExportCertificatesFromContainer gets an empty name, with nothing read.
  if (P == nullptr) return std::wstring();
  const wchar_t* W = static_cast<const wchar_t*>(P);
  // Size is a byte count, so it is divided by sizeof(wchar_t) to get the character limit: with
  // 2-byte characters, a Size of 7 limits the scan to 3 characters. A Size of 0 or below falls
  // back to wcslen, which needs the text to end in a zero.
  const size_t Len = Size > 0 ? wcsnlen(W, static_cast<size_t>(Size) / sizeof(wchar_t)) : std::wcslen(W);
  return std::wstring(W, Len);
}

// The parts of a text separated by "|", empty parts kept.
std::vector<std::wstring> SplitBars(const std::wstring& S) {
  std::vector<std::wstring> Parts;
  size_t Start = 0;
  // Each bar closes one part, and the text after the last bar forms the final part. So "a||b"
  // yields "a", "" and "b", "a|" yields "a" and "", and an empty text yields one empty part.
  for (;;) {
    const size_t Bar = S.find(L'|', Start);
    Parts.push_back(S.substr(Start, Bar == std::wstring::npos ? std::wstring::npos : Bar - Start));
    if (Bar == std::wstring::npos) break;
    Start = Bar + 1;
  }
  return Parts;
}

}  // namespace

// ---- Certificates of signatures and files ----

int32_t TCryptoAPI20Engine::ExportCertificateFromSign(void* aParamData, int32_t aParamDataSize, int32_t,
                                                      void* aData, int32_t& aDataSize) {
  // A successful GetSignCert that returns no text is reported as kNoCertInSign rather than as an
  // empty export. Otherwise the text goes to the host with kTooSmall as the code for a buffer that
  // is too small.
  return Guarded(kOpCertificateFromSign, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    // A nonzero code from GetCryptoAPI is returned unchanged. Every method in this file stops on
    // its first failing step in the same way.
    if (const int32_t r = GetCryptoAPI(false, CAPI, false)) return r;
    std::string Text;
    if (const int32_t r = CAPI->GetSignCert(aParamData, static_cast<DWORD>(aParamDataSize), Text)) return r;
    if (Text.empty()) return kNoCertInSign;
    return AnsiTextToHost(Text, aData, aDataSize, kTooSmall);
  });
}

// The file name and the result count characters.
int32_t TCryptoAPI20Engine::ExportUIDByFile(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                            int32_t& aDataSize) {
  return Guarded(kOpUIDByFile, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    const wchar_t* P = static_cast<const wchar_t*>(aParamData);
    // Here aParamDataSize serves as a character limit for wcsnlen, not as a byte count. The name
    // ends at the first zero or after that many characters.
    const std::wstring FileName(P, wcsnlen(P, static_cast<size_t>(aParamDataSize)));
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, false)) return r;
    std::wstring UID;
    // The UID is taken from the location that the engine's kParUIDLocation parameter gives,
    // translated by UIDLocationToOID before the call.
    const std::wstring Location = UIDLocationToOID(ParamOf(*this, kParUIDLocation));
    if (const int32_t r = CAPI->GetUIDFromCertFile(FileName, Location.c_str(), UID)) return r;
    // Needed counts UTF-16 characters including the zero, so a 10-character UID needs 11. A null
    // aData only receives this count. A smaller capacity also receives it, returns kBadArgument
    // and copies nothing.
    const int32_t Needed = static_cast<int32_t>(UID.size() + 1);
    if (aData == nullptr) {
      aDataSize = Needed;
      return 0;
    }
    if (Needed > aDataSize) {
      aDataSize = Needed;
      return kBadArgument;
    }
    // The copy includes the terminating zero, so the host gets exactly Needed characters.
    std::wmemcpy(static_cast<wchar_t*>(aData), UID.c_str(), UID.size() + 1);
    aDataSize = Needed;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportRandomBuffer(void* aData, int32_t aDataSize) {
  return Guarded(kOpRandomBuffer, [&]() -> int32_t {
    // There is no size query: the whole host buffer is filled with random bytes, and a null buffer
    // or a size of zero or below is rejected with kBadArgument.
    if (aData == nullptr || aDataSize <= 0) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, false)) return r;
    return CAPI->GetRandomFromMsDRV(aData, static_cast<DWORD>(aDataSize));
  });
}

// ---- The user's key: compatibility, token, password, installation ----

int32_t TCryptoAPI20Engine::CheckSignAlgCompatible(const std::wstring& EngineName, const std::wstring& UID,
                                                   bool& Compatible) {
  // The key identifiers are filled from the engine's parameters, and the provider's answer is
  // returned through the Compatible reference.
  return Guarded(kOpCheckSignAlgCompatible, [&]() -> int32_t {
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    return CAPI->CheckSignAlgCompatible(Ident, EngineName, UID, Compatible);
  });
}

int32_t TCryptoAPI20Engine::GetTokenID(std::string& sID) {
  return Guarded(kOpGetTokenID, [&]() -> int32_t {
    // Unlike ExportKeyNewPassword and ExportCheckedUID, this test reads the UID location without
    // CapiTrim.
    if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    // GetTokenID receives the provider object's own LastReq and LastLoad, plus the engine field
    // FLastTokenError. ExportRequestForNewKey tests that field before it joins a token ID to a
    // request.
    return CAPI->GetTokenID(Ident, CAPI->LastReq, CAPI->LastLoad, FLastTokenError, sID);
  });
}

// Every argument is ignored and aDataSize is left unchanged. The provider's SetKeyNewPassword gets
// only the key identifiers and the provider's LastReq and LastLoad.
int32_t TCryptoAPI20Engine::ExportKeyNewPassword(int32_t, void*, int32_t, int32_t, void*, int32_t&) {
  return Guarded(kOpSetKeyNewPassword, [&]() -> int32_t {
    if (CapiTrim(ParamOf(*this, kParUIDLocation)).empty()) return kNoUIDLocation;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    return CAPI->SetKeyNewPassword(Ident, CAPI->LastReq, CAPI->LastLoad);
  });
}

// The steps match ExportKeyNewPassword, except that the UID location is tested untrimmed. The host
// buffer arguments are not used.
int32_t TCryptoAPI20Engine::InstallSelfCertAndKey(void*, int32_t, int32_t, void*, int32_t&) {
  return Guarded(kOpInstallSelfCertAndKey, [&]() -> int32_t {
    if (ParamOf(*this, kParUIDLocation).empty()) return kNoUIDLocation;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    return CAPI->InstallSelfCertAndKey(Ident, CAPI->LastReq, CAPI->LastLoad);
  });
}

// ---- Data read from a certificate ----

int32_t TCryptoAPI20Engine::ExportKeyGenParams(int32_t, void* aParamData, int32_t aParamDataSize, int32_t,
                                               void* aData, int32_t& aDataSize) {
  // The input is checked first, but the size query is answered only after the provider is opened
  // and the identifiers are filled. So a query for the fixed 2048 bytes can still fail inside
  // GetCryptoAPI.
  return Guarded(kOpKeyGenParams, [&]() -> int32_t {
    if (aParamData == nullptr || aParamDataSize < 1) return kBadInput;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    if (aData == nullptr) {
      aDataSize = kKeyGenParamsQuery;
      return 0;
    }
    std::string Text;
    // The certificate bytes, the engine's FParamNames and the key identifiers go to the provider
    // together. Its narrow text reaches the host with kBadInput as the too-small code.
    if (const int32_t r = CAPI->GetCertKeyGenParams(aParamData, aParamDataSize, FParamNames, Ident, Text)) return r;
    return AnsiTextToHost(Text, aData, aDataSize, kBadInput);
  });
}

int32_t TCryptoAPI20Engine::ExportContainerNamesList(int32_t, void* aParamData, int32_t aParamDataSize,
                                                     int32_t aFlags, void* aData, int32_t& aDataSize) {
  // There is no size-query shortcut: a null aData still runs the full listing. aFlags passes
  // through unchanged as the provider's DWORD flags.
  return Guarded(kOpContainerNamesList, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    TPubKeyIdentifiers Ident;
    InitPubKeyIdentifiers(*this, Ident, true, 0);
    std::vector<std::wstring> Names;
    if (const int32_t r =
            CAPI->GetContainerNamesListByCert(Names, aParamData, aParamDataSize, static_cast<DWORD>(aFlags)))
      return r;
    std::wstring Text;
    // Every name, the last included, is followed by CR LF, so names "A" and "B" give the
    // 6-character text "A\r\nB\r\n". No names give an empty text.
    for (const std::wstring& N : Names) Text += N + kCrLf;
    // WideWithZero adds a zero to the UTF-16 bytes. ExportToHost is told that all of those bytes
    // are needed but that Text.size() × 2 is reported, so the 6-character example needs 14 bytes
    // and reports 12.
    const std::string Bytes = WideWithZero(Text);
    return ExportToHost(Bytes.data(), Bytes.size(), static_cast<int64_t>(Bytes.size()),
                        static_cast<int64_t>(Text.size()) * 2, aData, aDataSize, kBadInput);
  });
}

int32_t TCryptoAPI20Engine::ExportCertificatesFromContainer(int32_t, void* aParamData, int32_t aParamDataSize,
                                                            int32_t, void* aData, int32_t& aDataSize) {
  return Guarded(kOpCertificatesFromContainer, [&]() -> int32_t {
    // Only a null input is rejected. A size of 0 or below makes HostWideText read up to the first
    // zero instead of stopping at a size.
    if (aParamData == nullptr) return kBadInput;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    std::string Text;
    if (const int32_t r = CAPI->ExportCertificates(HostWideText(aParamData, aParamDataSize), Text)) return r;
    return AnsiTextToHost(Text, aData, aDataSize, kBadInput);
  });
}

int32_t TCryptoAPI20Engine::ExportKeyName(int32_t, void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  // A null aData receives kNameQuery (1024) without the provider being opened. Otherwise the key
  // name goes out as wide text, with kBadArgument for a buffer that is too small.
  return Guarded(kOpKeyName, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = kNameQuery;
      return 0;
    }
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    std::wstring Name;
    if (const int32_t r = CAPI->ExportKeyName(aParamData, aParamDataSize, Name)) return r;
    return WideTextToHost(Name, aData, aDataSize, kBadArgument);
  });
}

int32_t TCryptoAPI20Engine::GetPKeyAlgOID(int32_t, void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  // There are two sources. With certificate bytes, the OID is read from that certificate. With a
  // null input it comes from the user's own key, which opens the provider with true as the first
  // GetCryptoAPI argument and fills the key identifiers.
  return Guarded(kOpPKeyAlgOID, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = kAlgOIDQuery;
      return 0;
    }
    TCryptoAPI20_DLL* CAPI = nullptr;
    std::string OID;
    if (aParamData != nullptr) {
      if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
      // A negative size is clamped to 0 before the DWORD cast, so -5 becomes 0 instead of wrapping
      // to a value near 4 billion.
      const DWORD Size = static_cast<DWORD>(aParamDataSize < 0 ? 0 : aParamDataSize);
      if (const int32_t r = CAPI->GetPKeyAlgOIDByCert(aParamData, Size, OID)) return r;
    } else {
      if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
      TPubKeyIdentifiers Ident;
      InitPubKeyIdentifiers(*this, Ident, true, 0);
      if (const int32_t r = CAPI->GetSelfPKeyAlgOID(Ident, OID)) return r;
    }
    return AnsiTextToHost(OID, aData, aDataSize, kBadInput);
  });
}

int32_t TCryptoAPI20Engine::ExportCertIssuerName(int32_t aFlags, void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  // There is no buffer handling here. The provider's GetCertIssuerName writes wide characters
  // straight into aData and updates aDataSize itself, so it also decides on size queries and on
  // buffers that are too small.
  return Guarded(kOpCertIssuerName, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    // As in GetPKeyAlgOID, a negative input size is passed as 0.
    const DWORD Size = static_cast<DWORD>(aParamDataSize < 0 ? 0 : aParamDataSize);
    return CAPI->GetCertIssuerName(static_cast<DWORD>(aFlags), aParamData, Size, static_cast<wchar_t*>(aData),
                                   aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCertName(int32_t aFlags, void* aParamData, int32_t aParamDataSize, void* aData,
                                           int32_t& aDataSize) {
  // The steps match ExportCertIssuerName, with the provider's GetCertName writing the subject name
  // directly into the host buffer.
  return Guarded(kOpCertName, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    const DWORD Size = static_cast<DWORD>(aParamDataSize < 0 ? 0 : aParamDataSize);
    return CAPI->GetCertName(static_cast<DWORD>(aFlags), aParamData, Size, static_cast<wchar_t*>(aData), aDataSize);
  });
}

// ---- Signatures: the key reader ----

int32_t TCryptoAPI20Engine::ExportSignReader(void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                             int32_t& aDataSize) {
  // The 255-byte size query is answered before the input is checked or the provider is opened.
  return Guarded(kOpSignReader, [&]() -> int32_t {
    if (aData == nullptr) {
      aDataSize = kReaderQuery;
      return 0;
    }
    if (aParamData == nullptr || aParamDataSize < 1) return kBadArgument;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    std::string Reader, Rest;
    // SplitNamePrefix splits the device text of the signature, and only Reader goes to the host
    // while Rest is dropped. An empty device text is not an error here, unlike in
    // ExportSignerDeviceName.
    SplitNamePrefix(CAPI->GetSignDeviceFromSign(aParamData, static_cast<DWORD>(aParamDataSize)), Reader, Rest);
    return AnsiTextToHost(Reader, aData, aDataSize, kBadArgument);
  });
}

// ---- Selection from a system store ----

int32_t TCryptoAPI20Engine::SelectCertificate(int32_t, void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                              void* aData, int32_t& aDataSize) {
  return Guarded(kOpSelectCertificate, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    TSelectCertParams Params;
    // Each switch is one bit of aFlags, in the order of the kSel constants. For example, aFlags 5
    // sets bSelectOneCert and bCheckSubject and clears the other five.
    Params.bSelectOneCert = (aFlags & kSelOneCert) != 0;
    Params.bCheckKey = (aFlags & kSelCheckKey) != 0;
    Params.bCheckSubject = (aFlags & kSelCheckSubject) != 0;
    Params.bActual = (aFlags & kSelActual) != 0;
    Params.bIgnoreUntrustedRoot = (aFlags & kSelIgnoreUntrustedRoot) != 0;
    Params.bCheckNotBefore = (aFlags & kSelCheckNotBefore) != 0;
    Params.bCheckNotAfter = (aFlags & kSelCheckNotAfter) != 0;
    // The input reads "Title|Display|Store|SKI". Padding to at least four parts lets a short text
    // such as "Pick" leave Display, Store and the SKI empty instead of indexing past the end.
    std::vector<std::wstring> Parts = SplitBars(HostWideText(aParamData, aParamDataSize));
    Parts.resize(std::max<size_t>(Parts.size(), 4));
    const std::wstring& Title = Parts[0];
    const std::wstring& Display = Parts[1];
    const std::wstring Store = Parts[2].empty() ? std::wstring(kDefaultStore) : Parts[2];

    TKeyGenParameters KG;
    // Only when bCheckSubject is set are the key-generation fields filled from the engine and the
    // fourth part, upper-cased, stored as IssuersSKI. Without it, Criteria stays
    // default-constructed.
    if (Params.bCheckSubject) {
      if (const int32_t r = FillKeyGenFields(*this, KG, true)) return r;
      KG.IssuersSKI = CapiUpper(Parts[3]);
    }
    const TCertSelectCriteria Criteria = Params.bCheckSubject ? SelectCriteriaOf(KG) : TCertSelectCriteria();
    TPubKeyIdentifiers Ident;
    // Unlike every other method in this file, the identifiers are filled with false as the third
    // argument.
    InitPubKeyIdentifiers(*this, Ident, false, 0);
    // For a size query, a single certificate asks for 8192 bytes. Otherwise the matching
    // certificates are counted and multiplied in 64 bits, capped at INT32_MAX: 3 certificates give
    // 24576 bytes.
    if (aData == nullptr) {
      if (Params.bSelectOneCert) {
        aDataSize = kSelectPerCertificate;
        return 0;
      }
      int32_t Count = 0;
      if (const int32_t r = CAPI->CalcCertsInSysStore(Ident, Store, Count, Params, Criteria)) return r;
      const int64_t Size = static_cast<int64_t>(Count) * kSelectPerCertificate;
      aDataSize = Size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(Size);
      return 0;
    }
    // One certificate asked for and only one passes the filters: it is
    // taken without showing the dialog.
    TSelectCertParams Pick = Params;
    if (Params.bSelectOneCert) {
      int32_t Count = 0;
      // A failing count is not returned here; it only leaves Pick equal to Params. Only a
      // successful count of exactly 1 clears the switch in Pick.
      if (CAPI->CalcCertsInSysStore(Ident, Store, Count, Params, Criteria) == 0 && Count == 1)
        Pick.bSelectOneCert = false;
    }
    std::string Text;
    // FhWindow is passed as the window for the selection. The chosen certificate comes back as
    // narrow text for AnsiTextToHost.
    if (const int32_t r = CAPI->SelectCertificate(Ident, FhWindow, Pick, Criteria, Store, Title, Display, Text))
      return r;
    return AnsiTextToHost(Text, aData, aDataSize, kBadInput);
  });
}

// ---- PFX import ----

int32_t TCryptoAPI20Engine::ExportFromPFX(int32_t, void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                          int32_t& aDataSize) {
  return Guarded(kOpFromPFX, [&]() -> int32_t {
    // The kNameQuery size is answered before any parameter is read or any path is checked.
    if (aData == nullptr) {
      aDataSize = kNameQuery;
      return 0;
    }
    // All three paths come from engine parameters; the input carries only the PFX bytes.
    std::wstring KeyPath = ParamOf(*this, kParContainerNameLocation);
    const std::wstring CertPath = ParamOf(*this, kParUserCertFile);
    const std::wstring ChainPath = ParamOf(*this, kParCADir);
    SendDebugFmt(kPfxDebug, KeyPath.c_str(), CertPath.c_str(), ChainPath.c_str());
    // The key path and the certificate path are required, but the chain path may be empty.
    if (KeyPath.empty() || CertPath.empty()) {
      SendDebug(std::wstring(kPfxPrefix) + kPfxEmptyPaths);
      return kBadInput;
    }
    if (!TCryptoAPI20_DLL::TextStartsWith(KeyPath, kDiskPrefix)) {
      SendDebug(std::wstring(kPfxPrefix) + kPfxWrongPath);
      return kBadInput;
    }
    // The prefix is removed before ExpandRootMacroAll runs, so "DISK:keys" is expanded as "keys".
    KeyPath = ExpandRootMacroAll(KeyPath.substr(std::wcslen(kDiskPrefix)));
    if (aParamData == nullptr || aParamDataSize <= 0) {
      SendDebug(std::wstring(kPfxPrefix) + kPfxEmptyBlob);
      return kBadInput;
    }
    // The blob points at the host's buffer with the host's size.
    CRYPT_DATA_BLOB Blob{static_cast<DWORD>(aParamDataSize), static_cast<BYTE*>(aParamData)};
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    std::wstring ProvName;
    // On success, the provider's name comes back and goes to the host as wide text.
    if (const int32_t r = CAPI->ExportFromPFX(Blob, KeyPath, CertPath, ChainPath, ProvName)) return r;
    return WideTextToHost(ProvName, aData, aDataSize, kBadArgument);
  });
}

// ---- The provider ----

int32_t TCryptoAPI20Engine::ExportProvVersion(int32_t, void*, int32_t, int32_t, void* aData, int32_t& aDataSize) {
  // The provider writes the version into aData and sets aDataSize itself, including for a null
  // buffer.
  return Guarded(kOpProvVersion, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, false)) return r;
    return CAPI->GetProvVersion(aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportAlgSupport(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  return Guarded(kOpAlgSupport, [&]() -> int32_t {
    // A null buffer or one smaller than 4 bytes goes to FlagToHost with value 0 and kBadArgument
    // before the input is checked.
    if (aData == nullptr || aDataSize < kFlagSize) return FlagToHost(0, aData, aDataSize, kBadArgument);
    if (aParamData == nullptr || aParamDataSize < 1) return kBadInput;
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (const int32_t r = GetCryptoAPI(false, CAPI, true)) return r;
    // The OID is taken as exactly aParamDataSize bytes, so a trailing zero that the host counts
    // becomes part of the string.
    const std::string OID(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize));
    bool Supported = false;
    // The flag is written whatever CheckAlgSupport returns, so on failure the host receives 0 next
    // to the provider's code. aDataSize becomes 4 either way.
    const int32_t r = CAPI->CheckAlgSupport(OID, Supported);
    const int32_t Value = Supported ? 1 : 0;
    std::memcpy(aData, &Value, sizeof Value);
    aDataSize = kFlagSize;
    return r;
  });
}

// The provider name, CR LF and the container name; counted in characters,
// copied without a zero.
int32_t TCryptoAPI20Engine::FindContainer(int32_t, void* aParamData, int32_t aParamDataSize, void* aData,
                                          int32_t& aDataSize) {
  return Guarded(kOpFindContainer, [&]() -> int32_t {
    TCryptoAPI20_DLL* CAPI = nullptr;
    // Unlike most size queries in this file, the provider is opened before the null-aData check,
    // so a query fails whenever GetCryptoAPI does.
    if (const int32_t r = GetCryptoAPI(true, CAPI, false)) return r;
    if (aData == nullptr) {
      aDataSize = kNameQuery;
      return 0;
    }
    std::wstring Provider, Container;
    DWORD KeySpec = 0;
    if (const int32_t r = CAPI->FindContainer(aParamData, aParamDataSize, Provider, Container, KeySpec)) return r;
    const std::wstring Text = Provider + kCrLf + Container;
    // Length counts characters: provider "P1" and container "C" give 5. A capacity of 4 returns
    // kBadInput with aDataSize set to 5.
    const int32_t Length = static_cast<int32_t>(Text.size());
    if (Length > aDataSize) {
      aDataSize = Length;
      return kBadInput;
    }
    std::wmemcpy(static_cast<wchar_t*>(aData), Text.data(), Text.size());
    aDataSize = Length;
    return 0;
  });
}
