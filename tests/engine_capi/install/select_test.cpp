// Certificates of a system store listed by switches and criteria (a store of
// this process with certificates that openssl makes), their exact text and
// count; the compatibility of signature algorithms by engine name; random
// data; DER certificates from DER, PEM and base64 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BindingTestUtil.h"
#include "InstallFixtures.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "TestPki.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Three certificates: "Sel A" with INN 770000000001, policies 1.2.3 and
// 1.2.4, a sign tool, issuer key identifier CD 02 and a key link, valid 30
// days; "Sel B" with INN 770000000002, policy 1.2.3 and issuer key
// identifier AB 01 CD, no key link, 60 days; "Sel C" with none of these and
// a key link, 90 days.
struct TSelectStore {
  // Set only at the very end, once all three certificates were made and added to the store.
  bool Ok = false;
  // The openssl output of a failed command, or a short reason; SetUp prints it when Ok is false.
  std::string Error;
  // Holds the process id, so that each process gets a store of its own.
  std::wstring Name;
  // A std::map, so loops over it go in name order: Sel A, Sel B, Sel C.
  std::map<std::wstring, TBytes> Der;  // by common name
};

// Sections a, b and c are passed as -extensions, one per certificate; the [req] and [dn] sections
// only satisfy openssl req, whose subject then comes from -subj. Section c sets nothing the
// criteria look at.
const char kConfig[] =
    "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = x\n"
    "[a]\ncertificatePolicies = 1.2.3, 1.2.4\n1.2.643.100.111 = ASN1:UTF8String:CRYPTO TOOL PRO 2.0\n"
    "2.5.29.35 = DER:30:04:80:02:CD:02\n"
    "[b]\ncertificatePolicies = 1.2.3\n2.5.29.35 = DER:30:05:80:03:AB:01:CD\n"
    "[c]\nbasicConstraints = CA:FALSE\n";

// The property is set on the context the store handed back, which writes it to the store's copy of
// the certificate. CertText must give the same container and provider strings.
void SetKeyLink(PCCERT_CONTEXT C, const wchar_t* Container, const wchar_t* Provider) {
  CRYPT_KEY_PROV_INFO Info{};
  Info.pwszContainerName = const_cast<wchar_t*>(Container);
  Info.pwszProvName = const_cast<wchar_t*>(Provider);
  Info.dwProvType = PROV_RSA_FULL;
  Info.dwKeySpec = AT_KEYEXCHANGE;
  CertSetCertificateContextProperty(C, CERT_KEY_PROV_INFO_PROP_ID, 0, &Info);
}

// Built once, on first call, by the lambda below; every test and the teardown share it. Any
// failing step returns early with Ok false and Error set, and that result stays for the rest of
// the run, since a static is never built again.
TSelectStore& SelectStore() {
  static TSelectStore S = [] {
    TSelectStore S;
    S.Name = L"capi_sel_" + std::to_wstring(GetCurrentProcessId());
    OpensslPeer Peer;
    // The minus one leaves the array's terminating NUL out of the file.
    Peer.Write("s.cnf", TBytes(kConfig, kConfig + sizeof kConfig - 1));
    struct {
      const char* Section;
      const char* Subject;
      int Days;
      const wchar_t* CN;
    } Made[] = {{"a", "/CN=Sel A/1.2.643.3.131.1.1=770000000001", 30, L"Sel A"},
                {"b", "/CN=Sel B/1.2.643.3.131.1.1=770000000002", 60, L"Sel B"},
                {"c", "/CN=Sel C", 90, L"Sel C"}};
    // Each pass makes a new key in the same k.pem and a self-signed certificate whose validity in
    // days differs, so A expires first.
    for (auto& M : Made) {
      std::string Out;
      const std::string File = std::string(M.Section) + ".der";
      if (Peer.Run(std::string("req -x509 -newkey rsa:1024 -nodes -keyout ") + Peer.UnixPath("k.pem") + " -subj '" +
                       M.Subject + "' -config " + Peer.UnixPath("s.cnf") + " -extensions " + M.Section + " -days " +
                       std::to_string(M.Days) + " -outform DER -out " + Peer.UnixPath(File),
                   &Out) != 0) {
        S.Error = Out;
        return S;
      }
      // Read only after the command succeeded; Der then holds the three certificates by common
      // name.
      S.Der[M.CN] = Peer.Read(File);
    }
    HCERTSTORE Store = CertOpenSystemStoreW(0, S.Name.c_str());
    if (!Store) {
      S.Error = "store not opened";
      return S;
    }
    // The name comes from the map key, not from the certificate, so the key links go to the right
    // entries.
    for (auto& [CN, Der] : S.Der) {
      PCCERT_CONTEXT Added = nullptr;
      if (!CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, &Added)) {
        S.Error = "certificate not added";
        CertCloseStore(Store, 0);
        return S;
      }
      // Only A and C get a key link; B has none, which the key-container cases count on.
      if (CN == L"Sel A") SetKeyLink(Added, L"container A", L"Provider A");
      if (CN == L"Sel C") SetKeyLink(Added, L"container C", L"Provider C");
      // Freeing our context leaves the certificate and its property in the store.
      CertFreeCertificateContext(Added);
    }
    CertCloseStore(Store, 0);
    S.Ok = true;
    return S;
  }();
  return S;
}

// Calling SelectStore builds the store first if no test has done so yet.
void RemoveSelectStore() {
  TSelectStore& S = SelectStore();
  HCERTSTORE Store = CertOpenSystemStoreW(0, S.Name.c_str());
  if (!Store) return;
  while (PCCERT_CONTEXT C = CertEnumCertificatesInStore(Store, nullptr)) CertDeleteCertificateFromStore(C);
  // The deletions are committed before the store is unregistered.
  CertControlStore(Store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(Store, 0);
  CertUnregisterSystemStore(S.Name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER);
}

// Zero bytes give an empty string without calling the API. Otherwise the first call returns a size
// that counts the terminating NUL; the second sets Size to the length without it, and resize drops
// the NUL. Three bytes, for example, give Size 5 and then 4.
std::string Base64(const BYTE* p, DWORD n) {
  if (n == 0) return {};
  DWORD Size = 0;
  CryptBinaryToStringA(p, n, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &Size);
  std::string S(Size, '\0');
  CryptBinaryToStringA(p, n, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, S.data(), &Size);
  S.resize(Size);
  return S;
}

std::string Utf16Base64(const std::wstring& Text) {
  // The UTF-16 code units are encoded as raw bytes, two each, with no terminator; an empty string
  // gives "".
  return Base64(reinterpret_cast<const BYTE*>(Text.data()), static_cast<DWORD>(Text.size() * 2));
}

// The PEM form of the listing: base64 in lines of 76 characters, CR LF.
std::string Pem(const TBytes& Der) {
  const std::string B = Base64(Der.data(), static_cast<DWORD>(Der.size()));
  std::string Lines;
  // A 700-character encoding, for example, gives ten lines, the last of 16 characters, with CR LF
  // only between lines.
  for (size_t i = 0; i < B.size(); i += 76) {
    if (i) Lines += "\r\n";
    Lines += B.substr(i, 76);
  }
  // No line break follows the END line.
  return "-----BEGIN CERTIFICATE-----\r\n" + Lines + "\r\n-----END CERTIFICATE-----";
}

std::string CertText(const std::wstring& CN) {
  // Sel B has no key link, so its first two parts are empty: its text starts with "\r\n\r\n".
  const std::wstring Container = CN == L"Sel A" ? L"container A" : CN == L"Sel C" ? L"container C" : L"";
  const std::wstring Provider = CN == L"Sel A" ? L"Provider A" : CN == L"Sel C" ? L"Provider C" : L"";
  return Utf16Base64(Container) + "\r\n" + Utf16Base64(Provider) + "\r\n" + Pem(SelectStore().Der[CN]);
}

// The common names in the order the system store gives its certificates.
std::vector<std::wstring> StoreOrder() {
  std::vector<std::wstring> Names;
  HCERTSTORE Store = CertOpenSystemStoreW(0, SelectStore().Name.c_str());
  PCCERT_CONTEXT C = nullptr;
  // Passing the previous context frees it, so the loop holds only one context at a time and ends
  // on nullptr.
  while ((C = CertEnumCertificatesInStore(Store, C)) != nullptr) {
    wchar_t Name[128];
    CertGetNameStringW(C, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), Name, 128);
    Names.push_back(Name);
  }
  CertCloseStore(Store, 0);
  return Names;
}

// Read by TestClock. Tests set it before each listing, so whatever calls TestClock sees that
// moment as now.
FILETIME GClockTime{};
void TestClock(SYSTEMTIME* Now) { FileTimeToSystemTime(&GClockTime, Now); }
// FILETIME counts 100 ns units, hence ten million per second; a day is 864,000,000,000 units. A
// negative count moves back, since the unsigned sum wraps.
FILETIME Shift(FILETIME T, long long Seconds) {
  ULARGE_INTEGER U{};
  U.LowPart = T.dwLowDateTime;
  U.HighPart = T.dwHighDateTime;
  U.QuadPart += Seconds * 10000000LL;
  return FILETIME{U.LowPart, U.HighPart};
}

class CapiSelect : public ::testing::Test {
 protected:
  // Runs once, after all tests of the suite, so the store exists for the whole suite.
  static void TearDownTestSuite() { RemoveSelectStore(); }
  void SetUp() override { ASSERT_TRUE(SelectStore().Ok) << SelectStore().Error; }
  // The listing's text and the count for the switches and criteria.
  void List(const TSelectCertParams& P, const TCertSelectCriteria& K, std::vector<std::wstring>& Names,
            int32_t& Count) {
    // An ASSERT failure below returns from List only, leaving Names empty; the caller's checks
    // then fail as well.
    std::string Text;
    Names.clear();
    ASSERT_EQ(B.SelectCertificate(TPubKeyIdentifiers{}, nullptr, P, K, SelectStore().Name, L"", L"", Text), 0);
    // The count for the same switches and criteria is checked against the number of names the
    // listing holds.
    ASSERT_EQ(B.CalcCertsInSysStore(TPubKeyIdentifiers{}, SelectStore().Name, Count, P, K), 0);
    // The names whose texts the listing holds, in the order it gives them:
    // joined by an empty line, nothing before, after or between them.
    std::vector<std::pair<size_t, std::wstring>> Found;
    // Each name is looked for by its full text: container, provider and PEM.
    for (const std::wstring& N : StoreOrder()) {
      const size_t At = Text.find(CertText(N));
      if (At != std::string::npos) Found.push_back({At, N});
    }
    // Sorting by the position found restores the order in which the listing gave the certificates.
    std::sort(Found.begin(), Found.end());
    std::string Expected;
    for (auto& [At, N] : Found) {
      Names.push_back(N);
      // Rebuilding the text from the found names makes the check below fail on any other
      // separator, or on text before, after or between them.
      Expected += (Expected.empty() ? "" : "\r\n\r\n") + CertText(N);
    }
    EXPECT_EQ(Text, Expected);
    // Names are sorted so that the cases can list the expected names alphabetically, whatever
    // order the listing used.
    std::sort(Names.begin(), Names.end());
  }
  TCryptoAPI20_DLL B{kRsaProvider, 0, 0};
};

TEST_F(CapiSelect, SwitchesAndCriteriaTable) {
  using N = std::vector<std::wstring>;
  const N All{L"Sel A", L"Sel B", L"Sel C"};
  // Sets only the subject switch, so that each case tests its criteria alone.
  auto Subject = [](TCertSelectCriteria K) {
    TSelectCertParams P;
    P.bCheckSubject = true;
    return std::make_pair(P, K);
  };
  TSelectCertParams KeyOnly;
  KeyOnly.bCheckKey = true;
  // Per the table, criteria combine: INN 770000000002 with CN "Sel A" matches nothing. All listed
  // policies must be present. Sign tool pieces match case-insensitively as parts of the text.
  // Issuer key identifiers must match whole and in upper case: "AB01" does not match B's AB01CD.
  struct {
    const char* Name;
    std::pair<TSelectCertParams, TCertSelectCriteria> Args;
    N Expected;
  } Cases[] = {
      {"no switch", {TSelectCertParams{}, TCertSelectCriteria{}}, All},
      {"key container", {KeyOnly, TCertSelectCriteria{}}, {L"Sel A", L"Sel C"}},
      {"subject switch, no criteria", Subject({}), All},
      {"INN only", Subject({.INN = L"770000000001"}), {L"Sel A"}},
      {"common name without case", Subject({.CN = L"sEL b"}), {L"Sel B"}},
      {"INN and wrong common name", Subject({.CN = L"Sel A", .INN = L"770000000002"}), {}},
      {"both policies", Subject({.aCertPolicies = L"1.2.3;1.2.4"}), {L"Sel A"}},
      {"one policy", Subject({.aCertPolicies = L"1.2.3"}), {L"Sel A", L"Sel B"}},
      {"unknown policy", Subject({.aCertPolicies = L"1.2.3;1.2.5"}), {}},
      {"sign tool in lower case", Subject({.aSignTool = L"tool pro"}), {L"Sel A"}},
      {"one of the sign tool pieces", Subject({.aSignTool = L"nothing;CRYPTO"}), {L"Sel A"}},
      {"empty sign tool pieces", Subject({.aSignTool = L";"}), {}},
      {"issuer key identifiers", Subject({.IssuersSKI = L"AB01;CD02"}), {L"Sel A"}},
      {"three-byte identifier", Subject({.IssuersSKI = L"AB01CD"}), {L"Sel B"}},
      {"lower-case identifier", Subject({.IssuersSKI = L"cd02"}), {}},
      {"key container and policy",
       {TSelectCertParams{.bCheckKey = true, .bCheckSubject = true}, TCertSelectCriteria{.aCertPolicies = L"1.2.3"}},
       {L"Sel A"}},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    N Names;
    int32_t Count = -1;
    List(C.Args.first, C.Args.second, Names, Count);
    EXPECT_EQ(Names, C.Expected);
    // Count must equal the number of names for every case, the empty ones too.
    EXPECT_EQ(Count, static_cast<int32_t>(C.Expected.size()));
  }
}

TEST_F(CapiSelect, DatesAgainstTheClockAndChainVerification) {
  PCCERT_CONTEXT A = CertOf(SelectStore().Der[L"Sel A"]);
  ASSERT_NE(A, nullptr);
  // All three certificates were made at about the same moment, so A's dates serve as the reference
  // for every case.
  const FILETIME NotAfter = A->pCertInfo->NotAfter, NotBefore = A->pCertInfo->NotBefore;
  CertFreeCertificateContext(A);
  // The listing is given TestClock as its clock, which reads GClockTime.
  B.FSelectClock = TestClock;
  struct {
    const char* Name;
    FILETIME Now;
    TSelectCertParams Params;
    std::vector<std::wstring> Expected;
  } Cases[] = {
      {"expired one second ago", Shift(NotAfter, 1), {.bCheckNotAfter = true}, {L"Sel B", L"Sel C"}},
      {"expires in one second", Shift(NotAfter, -1), {.bCheckNotAfter = true}, {L"Sel A", L"Sel B", L"Sel C"}},
      {"valid from tomorrow", Shift(NotBefore, -86400), {.bCheckNotBefore = true}, {}},
      {"not before unchecked", Shift(NotBefore, -86400), {.bCheckNotAfter = true}, {L"Sel A", L"Sel B", L"Sel C"}},
      // Self-signed and not trusted: no chain verifies; the date switches
      // are not used then.
      {"chain", Shift(NotBefore, -86400), {.bActual = true, .bCheckNotBefore = true}, {}},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Set before each listing, since the clock is read from this global.
    GClockTime = C.Now;
    std::vector<std::wstring> Names;
    int32_t Count = -1;
    List(C.Params, TCertSelectCriteria{}, Names, Count);
    EXPECT_EQ(Names, C.Expected);
    EXPECT_EQ(Count, static_cast<int32_t>(C.Expected.size()));
  }
}

TEST_F(CapiSelect, RejectionsAreLoggedAndMissingStoreFails) {
  TDebugLines Log;
  std::vector<std::wstring> Names;
  int32_t Count = 0;
  // Key and subject switches with A's INN: B fails the key test, C fails the subject test, and
  // only A is added.
  List({.bCheckKey = true, .bCheckSubject = true}, {.INN = L"770000000001"}, Names, Count);
  EXPECT_TRUE(Log.Has(L"PrepareSelectCertStore - certificate have not keys Sel B"));
  EXPECT_TRUE(Log.Has(L"PrepareSelectCertStore - certificate not match subject Sel C"));
  EXPECT_TRUE(Log.Has(L"PrepareSelectCertStore - Add certificate Sel A"));
  EXPECT_TRUE(Log.Has(L"CertMatchSubject - \"1.2.643.3.131.1.1\":\"770000000001\" match \"770000000001\""));
  // The text of one certificate without a key link.
  PCCERT_CONTEXT Bc = CertOf(SelectStore().Der[L"Sel B"]);
  std::string Text;
  EXPECT_EQ(B.GetOneCertTextForSelect(Bc, Text), 0);
  EXPECT_EQ(Text, "\r\n\r\n" + Pem(SelectStore().Der[L"Sel B"]));
  CertFreeCertificateContext(Bc);
}

// ------------------------------------------------------------ compatibility, random data, DER

TEST(CapiCompat, SignatureAlgorithmsByEngineName) {
  const std::string Rsa = "1.2.840.113549.1.1.1", Cp = "1.3.6.1.4.1.5849.1.6.2", G2001 = "1.2.643.2.2.19",
                    G2012 = "1.2.643.7.1.1.1.1", G2012b = "1.2.643.7.1.1.1.2", Other = "1.2.3.4";
  struct {
    const wchar_t* Engine;
    std::string Self, Dest;
    bool Compatible;
  } Cases[] = {
      {L"Message-PRO", G2012, Rsa, true},     {L"Message-PRO", G2001, Other, true},
      {L"Message-PRO", Cp, Cp, true},         {L"Message-PRO", Cp, G2001, false},
      {L"Message-PRO", Rsa, Rsa, false},      {L"Ms Crypto API 2.0", G2001, G2012, true},
      {L"Ms Crypto API 2.0", G2012b, G2012, true}, {L"Ms Crypto API 2.0", Rsa, G2001, false},
      {L"Ms Crypto API 2.0", Rsa, "1.2.840.113549.1.1.4", true}, {L"Ms Crypto API 2.0", Other, Other, true},
      {L"Ms Crypto API 2.0", Cp, G2001, false}, {L"OpenSSL", Rsa, G2001, true},
      {L"OpenSSL", G2001, Rsa, false},        {L"ARD Token GOST", Other, Rsa, true},
      {L"ms crypto api 2.0", Rsa, Rsa, false}, {L"Another engine", Rsa, Rsa, false},
  };
  // Going by the table, names are matched with their case: "ms crypto api 2.0" and an unknown
  // engine give false even for RSA with RSA.
  for (auto& C : Cases)
    EXPECT_EQ(TCryptoAPI20_DLL::SignAlgCompatible(C.Engine, C.Self, C.Dest), C.Compatible)
        << testing::PrintToString(std::wstring(C.Engine)) << " " << C.Self << " " << C.Dest;
}

TEST(CapiCompat, CheckAgainstTheUsersCertificate) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  TCryptoAPI20_DLL B(P.ProvName, 0, 0);
  TPubKeyIdentifiers I;
  I.aUIDLocation = P.UidLocation;
  I.aContainerNameLocation = L"2.5.4.3";
  I.aCurrentUserCertificate = P.Dir + L"user.cer";
  I.aAbonentCertPath = PkiTrustFolder();
  I.aCACertificate = PkiTrustFolder();
  bool Compatible = false;
  // The user's key is RSA (see the OID checked below), which the table marks compatible with
  // OpenSSL and not with Message-PRO.
  EXPECT_EQ(B.CheckSignAlgCompatible(I, L"OpenSSL", P.UserUID, Compatible), 0);
  EXPECT_TRUE(Compatible);
  EXPECT_EQ(B.CheckSignAlgCompatible(I, L"Message-PRO", P.UserUID, Compatible), 0);
  EXPECT_FALSE(Compatible);
  // A correspondent that is not known: its code, and not compatible.
  Compatible = true;
  EXPECT_NE(B.CheckSignAlgCompatible(I, L"OpenSSL", L"nobody known", Compatible), 0);
  EXPECT_FALSE(Compatible);
  std::string Oid;
  EXPECT_EQ(B.GetSelfPKeyAlgOID(I, Oid), 0);
  EXPECT_EQ(Oid, "1.2.840.113549.1.1.1");
}

TEST(CapiCompat, RandomDataOfTheRequestedSize) {
  TCryptoAPI20_DLL B(kRsaProvider, 0, 0);
  // A holds one extra byte set to 0xEE, to catch any write past the requested 64 bytes.
  std::vector<BYTE> A(64 + 1, 0xEE), C(64, 0);
  EXPECT_EQ(B.GetRandomFromMsDRV(A.data(), 64), 0);
  EXPECT_EQ(A[64], 0xEE);  // nothing past the size
  EXPECT_EQ(B.GetRandomFromMsDRV(C.data(), 64), 0);
  EXPECT_NE(std::vector<BYTE>(A.begin(), A.begin() + 64), C);
  // A null buffer or a zero size gives code 23.
  EXPECT_EQ(B.GetRandomFromMsDRV(nullptr, 64), 23);
  EXPECT_EQ(B.GetRandomFromMsDRV(C.data(), 0), 23);
}

TEST(CapiCompat, DerFromDerPemAndBase64) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  TCryptoAPI20_DLL B(kRsaProvider, 0, 0);
  const TBytes& Der = P.UserDer;
  TBytes PemText, B64;
  ReadFileToBytes(P.Dir + L"user.pem", PemText);
  const std::string Plain = Base64(Der.data(), static_cast<DWORD>(Der.size()));
  B64.assign(Plain.begin(), Plain.end());
  const int32_t Need = static_cast<int32_t>(Der.size());
  for (const TBytes* In : std::vector<const TBytes*>{&Der, &PemText, &B64}) {
    int32_t Size = 0;
    // With no output buffer, the call gives 0 and the size needed.
    EXPECT_EQ(B.GetDerCertificateByBuffer(In->data(), static_cast<int32_t>(In->size()), nullptr, Size), 0);
    EXPECT_EQ(Size, Need);
    TBytes Out(Need + 4, 0);
    // A buffer one byte short gives code 5 and reports the needed size; a negative size also gives
    // 5.
    Size = Need - 1;
    EXPECT_EQ(B.GetDerCertificateByBuffer(In->data(), static_cast<int32_t>(In->size()), Out.data(), Size), 5);
    EXPECT_EQ(Size, Need);
    Size = -1;
    EXPECT_EQ(B.GetDerCertificateByBuffer(In->data(), static_cast<int32_t>(In->size()), Out.data(), Size), 5);
    // Out has four spare bytes: Size comes back trimmed to Need, and only those bytes are
    // compared.
    Size = static_cast<int32_t>(Out.size());
    EXPECT_EQ(B.GetDerCertificateByBuffer(In->data(), static_cast<int32_t>(In->size()), Out.data(), Size), 0);
    EXPECT_EQ(Size, Need);
    EXPECT_EQ(TBytes(Out.begin(), Out.begin() + Need), Der);
    std::string Oid;
    EXPECT_EQ(B.GetPKeyAlgOIDByCert(In->data(), static_cast<DWORD>(In->size()), Oid), 0);
    EXPECT_EQ(Oid, "1.2.840.113549.1.1.1");
  }
  const char Junk[] = "not a certificate";
  int32_t Size = 0;
  // sizeof counts the string's terminating NUL in the input.
  EXPECT_NE(B.GetDerCertificateByBuffer(Junk, sizeof Junk, nullptr, Size), 0);
}

}  // namespace
