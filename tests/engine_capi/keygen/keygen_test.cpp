// New key pairs and their certificate requests in rsaenh containers: the
// requests are checked by the Linux openssl command (signature, subject rows
// and string types, extensions), a certificate issued for one by the test CA
// is used to sign and openssl verifies that signature; the failure paths
// leave no container behind; the free container-name search over a list of
// our own, directly and on a worker thread for token providers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BindingTestUtil.h"
#include "KeysTestUtil.h"
#include "OpensslPeer.h"
#include "RequestTestUtil.h"
#include "SysUtils.h"
#include "TestPki.h"
#include "capi2_h.h"

namespace {

// Provider names for the GOST, GOST token and Avest tests; SetUpTestSuite checks each of them
// against the provider type number its tests assume.
const wchar_t kGostProvider[] = L"SB Keygen GOST Provider";
const wchar_t kGostTokenProvider[] = L"SB Keygen GOST TOKEN Provider";
const wchar_t kAvestProvider[] = L"SB Keygen Avest Provider";

// Process id as text; it keeps the container names of test processes running at the same time
// apart.
std::wstring Pid() { return std::to_wstring(GetCurrentProcessId()); }

// The first call, with no buffer, returns the byte count n and the second fills a string of
// exactly that length. Because the size is passed explicitly, no terminating zero is counted or
// written. The result builds the UTF-8 lines that openssl prints for the Cyrillic subject values.
std::string Utf8(const std::wstring& W) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, W.c_str(), static_cast<int>(W.size()), nullptr, 0, nullptr, nullptr);
  std::string S(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, W.c_str(), static_cast<int>(W.size()), S.data(), n, nullptr, nullptr);
  return S;
}

// Show-info callbacks: the refusing one returns 1, which the failure test expects to end
// GenerateNewKeys with 92 and no container; the accepting one returns 0.
int32_t CO_STDCALL RefuseShowInfo(int32_t, const wchar_t*) { return 1; }
int32_t CO_STDCALL AcceptShowInfo(int32_t, const wchar_t*) { return 0; }

class CapiKeyGen : public ::testing::Test {
 protected:
  // Runs ExpectProviderAlias once for the whole suite, on each provider name with the type number
  // its tests rely on (80 or 422).
  static void SetUpTestSuite() {
    ExpectProviderAlias(kGostProvider, 80);
    ExpectProviderAlias(kGostTokenProvider, 80);
    ExpectProviderAlias(kAvestProvider, 422);
  }
  // The show-info callback is cleared first, so a refusing one set by a test cannot reach the next
  // test. Then every name recorded in FMade is deleted, whether or not the test made that
  // container.
  void TearDown() override {
    SetCapiShowInfoFunc(nullptr);
    for (const std::wstring& N : FMade) DeleteContainer(N);
  }
  // A container name of this process, deleted at the end of the test.
  std::wstring Name(const std::wstring& Tag) {
    // For example, process 1234 with tag "req0" gives sbkg_1234_req0.
    std::wstring N = L"sbkg_" + Pid() + L"_" + Tag;
    FMade.push_back(N);
    return N;
  }
  // Records a name built outside Name, such as a base name with a serial appended or a random name
  // read from a request, so that TearDown deletes it too.
  void Track(const std::wstring& Container) { FMade.push_back(Container); }
  // Checks the layout before decoding: every line ending in CR LF must be exactly 76 characters
  // and the last line at most 76. A 200-character body, for example, splits as 76, 76 and 48.
  // These are EXPECT checks, so a bad layout is reported but decoding still goes ahead.
  TBytes RequestDer(const std::string& Request) {
    // base64 lines of 76 characters joined by CR LF, no header.
    size_t Pos = 0;
    while (Pos < Request.size()) {
      const size_t End = Request.find("\r\n", Pos);
      const size_t Len = (End == std::string::npos ? Request.size() : End) - Pos;
      EXPECT_LE(Len, 76u);
      if (End != std::string::npos) {
        EXPECT_EQ(76u, Len);
      }
      // With no CR LF left, Pos jumps to the end and the loop stops after the last line.
      Pos = End == std::string::npos ? Request.size() : End + 2;
    }
    EXPECT_EQ(std::string::npos, Request.find("-----"));
    return Base64Lines(Request);
  }
  // openssl req -verify and its text view of the request (subject lines in
  // the order of the name, with their string types).
  std::string OpensslRequestText(const std::string& Request) {
    // The :: prefix reaches the free helper of the same name instead of recursing into this
    // member.
    return ::OpensslRequestText(FPeer, RequestDer(Request));
  }

  // Binding on MS_ENHANCED_PROV_W, used by the RSA request tests and by the last free-name check.
  TCryptoAPI20_DLL B{MS_ENHANCED_PROV_W, 0, 0};
  OpensslPeer FPeer;
  // Names to delete in TearDown. Duplicates occur: when a case has serial 0, the loop tracks the
  // base name a second time, and each copy is deleted.
  std::vector<std::wstring> FMade;
};

// Every field is filled, with Cyrillic in CN, S, L, O and T and digit strings in the identifier
// fields, a 2048-bit key and request type 1.2.840.113549.1.1.5. Tests start from this and change
// only what they check.
TKeyGenParameters FullSubject() {
  TKeyGenParameters P;
  P.KeyLength = 2048;
  P.CN = L"\u0418\u0432\u0430\u043D\u043E\u0432 \u0418\u0432\u0430\u043D";  // Иванов Иван
  P.C = L"RU";
  P.S = L"\u041C\u043E\u0441\u043A\u0432\u0430";  // Москва
  P.L = L"\u0433. \u041C\u043E\u0441\u043A\u0432\u0430";
  P.O = L"\u041E\u041E\u041E \u0420\u043E\u043C\u0430\u0448\u043A\u0430";  // ООО Ромашка
  P.OU = L"IT";
  P.E = L"ivanov@example.ru";
  P.T = L"\u0414\u0438\u0440\u0435\u043A\u0442\u043E\u0440";  // Директор
  P.OGRN = L"1027700132195";
  P.SNILS = L"12345678901";
  P.INN = L"123456789012";
  P.INNLE = L"7707083893";
  P.OGRNIP = L"304500116000157";
  P.ST = L"Lenina 1";
  P.FIO = L"Ivanov Ivan Ivanovich";
  P.SurName = L"Ivanov";
  P.GivenName = L"Ivan Ivanovich";
  P.RequestType = L"1.2.840.113549.1.1.5";
  return P;
}

// ------------------------------------------------------------ requests

TEST_F(CapiKeyGen, RequestsCarryTheSubjectAndExtensionsAskedFor) {
  // Each case lists the texts that must and must not appear in openssl's view of its request.
  struct TCase {
    const char* Title;
    TKeyGenParameters P;
    int32_t Serial;
    int32_t IteratorLocation;
    std::vector<std::string> Present, Absent;
  };
  TKeyGenParameters Full = FullSubject();
  // Two organisation entries separated by ';', the second with a lowercase key; both are expected
  // back as organizationName other-names.
  Full.AltNames = L"O=\u0420\u043E\u0433\u0430 \u0438 \u043A\u043E\u043F\u044B\u0442\u0430; o=Second";
  Full.aSecretKeyUsages = L"DigitalSignature;NonRepudiation;KeyEncipherment";
  Full.aRSAKeyUsageOIDs = L"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4";
  Full.aKeyUsageOIDs = L"1.3.6.1.5.5.7.3.2";
  Full.aSMIMECapabilities = L"1.2.840.113549.3.7;1.2.840.113549.3.2";
  Full.aCertificateTemplate = L"1.2.643.3.1.2(100.5);1";
  Full.Period = 365;
  TKeyGenParameters Bare;
  Bare.CN = L"Bare " + Pid();
  Bare.RequestType = L"1.2.840.113549.1.1.5";
  Bare.KeyLength = 1024;
  // A copy of Bare with a 30-day period added, used by the serial-in-subject case.
  TKeyGenParameters InSubject = Bare;
  InSubject.Period = 30;

  // One string, so the rows must appear together and in this order in the openssl text. The
  // Cyrillic values are compared as UTF-8 through Utf8.
  const std::string SubjectRows =
      "emailAddress=IA5STRING:ivanov@example.ru\n"
      "C=PRINTABLESTRING:RU\n"
      "ST=UTF8STRING:" + Utf8(Full.S) + "\n"
      "L=UTF8STRING:" + Utf8(Full.L) + "\n"
      "O=UTF8STRING:" + Utf8(Full.O) + "\n"
      "OU=UTF8STRING:IT\n"
      "title=UTF8STRING:" + Utf8(Full.T) + "\n"
      "OGRN=NUMERICSTRING:1027700132195\n"
      "SNILS=NUMERICSTRING:12345678901\n"
      "INN=NUMERICSTRING:123456789012\n"
      "1.2.643.100.4=NUMERICSTRING:7707083893\n"
      "OGRNIP=NUMERICSTRING:304500116000157\n"
      "street=UTF8STRING:Lenina 1\n"
      "name=UTF8STRING:Ivanov Ivan Ivanovich\n"
      "SN=UTF8STRING:Ivanov\n"
      "GN=UTF8STRING:Ivan Ivanovich\n"
      "CN=UTF8STRING:" + Utf8(Full.CN) + "\n";
  // With serial 0, the full case expects neither the title other-name nor unstructuredName; the
  // other two cases get these from serials 3 and 7.
  std::vector<TCase> Cases = {
      {"full", Full, 0, 0,
       {SubjectRows, "X509v3 Key Usage: critical", "Digital Signature, Non Repudiation, Key Encipherment",
        "X509v3 Extended Key Usage:", "TLS Web Client Authentication, E-mail Protection",
        "S/MIME Capabilities:", "1.3.6.1.4.1.311.21.7: critical", "2.5.29.2:",
        "othername: organizationName::" +
            Utf8(L"\u0420\u043E\u0433\u0430 \u0438 \u043A\u043E\u043F\u044B\u0442\u0430") +
            ", othername: organizationName::Second",
        ":Microsoft Extension Request", "Requested Extensions:"},
       {"unstructuredName", "othername: title"}},
      // A serial in the alternative name: the title other-name, no
      // key attributes without period or usages.
      {"serial in the alternative name", Bare, 3, 0, {"othername: title::<unsupported>", "CN=UTF8STRING:Bare"},
       {"unstructuredName", "2.5.29.2:", "Key Usage", "Microsoft Extension Request"}},
      // A serial in the subject: unstructuredName 7, no alternative name.
      {"serial in the subject", InSubject, 7, 1, {"unstructuredName=UTF8STRING:7", "2.5.29.2:"},
       {"Subject Alternative Name"}},
  };
  // Counter that gives each case its own base name: req0, req1, req2.
  int n = 0;
  for (TCase& C : Cases) {
    SCOPED_TRACE(C.Title);
    const std::wstring Base = Name(L"req" + std::to_wstring(n++));
    // A nonzero serial is appended after a space, so base sbkg_1234_req1 with serial 3 gives
    // container "sbkg_1234_req1 3". The location passes only the base; the full name is the one
    // checked and tracked.
    const std::wstring Container = C.Serial ? Base + L" " + std::to_wstring(C.Serial) : Base;
    Track(Container);
    std::string Request;
    // ASSERT ends the test at the first failed generation, so the later cases do not run.
    ASSERT_EQ(0, B.GenerateNewKeys(C.P, C.Serial, Request, (L"FIXED_NAME:" + Base).c_str(), C.IteratorLocation));
    EXPECT_TRUE(ContainerExists(Container));
    const std::string Text = OpensslRequestText(Request);
    // A failure message carries the missing or unexpected text and the whole openssl output.
    for (const std::string& P : C.Present) EXPECT_TRUE(Contains(Text, P)) << P << "\n" << Text;
    for (const std::string& A : C.Absent) EXPECT_FALSE(Contains(Text, A)) << A << "\n" << Text;
  }
}

TEST_F(CapiKeyGen, RequestValuesReadBackByAsn1parse) {
  TKeyGenParameters P = FullSubject();
  P.AltNames = L"O=Second";
  P.aSecretKeyUsages = L"KeyEncipherment";
  P.Period = 10;
  P.aCertificateTemplate = L"1.2.3.4(7.2)";
  const std::wstring Base = Name(L"asn");
  // Serial 5 below makes the container the base name plus " 5", so that name is tracked for
  // deletion.
  Track(Base + L" 5");
  std::string Request;
  ASSERT_EQ(0, B.GenerateNewKeys(P, 5, Request, (L"FIXED_NAME:" + Base).c_str(), 0));
  const std::string Text = OpensslRequestText(Request);
  // In the extension values: the serial as the title other-name, the
  // organisation other-name, the container (base name and serial) as the key
  // identifier in UTF-16, the template 1.2.3.4 version 7.2.
  const std::string Container = WideToAnsi(Base) + " 5";
  // Widens each byte to UTF-16LE by adding a zero byte after it, so "a 5" becomes a\0 \0 5\0. This
  // holds for the ASCII names that Name produces.
  std::string KeyId;
  for (char c : Container) KeyId += {c, '\0'};
  // Each expected piece is searched for anywhere in the openssl text, not in a fixed order.
  for (const std::string& Part :
       {Hex("\x13\x01" "5"),
        Hex(std::string("\x0C\x06Second")), Hex(KeyId), std::string("06032A0304020107020102"),
        std::string(":2.5.29.2"), std::string(":1.3.6.1.4.1.311.21.7")})
    EXPECT_TRUE(Contains(Text, Part)) << Part << "\n" << Text;
}

TEST_F(CapiKeyGen, IssuedCertificateSignsWithTheNewKeyAndOpensslVerifies) {
  // If the shared test PKI could not be built, the test stops and reports its Error.
  const TTestPki& Pki = TestPki();
  ASSERT_TRUE(Pki.Ok) << Pki.Error;
  TKeyGenParameters P = FullSubject();
  P.aSecretKeyUsages = L"DigitalSignature;KeyEncipherment";
  const std::wstring Container = Name(L"issued");
  std::string Request;
  // A fixed name is used so that the container is known when the provider info is attached below.
  ASSERT_EQ(0, B.GenerateNewKeys(P, 0, Request, (L"FIXED_NAME:" + Container).c_str(), 0));
  FPeer.Write("req.der", RequestDer(Request));
  std::string Out;
  // The intermediate CA signs the request for 30 days. The serial is the decimal process-id digits
  // followed by 77, read as hex: process 1234 gives 0x123477.
  ASSERT_EQ(0, FPeer.Run("x509 -req -inform DER -in req.der -CA " + Pki.UnixDir + "inter.pem -CAkey " + Pki.UnixDir +
                             "inter.key -set_serial 0x" + std::to_string(GetCurrentProcessId()) +
                             "77 -days 30 -outform DER -out cert.der",
                         &Out))
      << Out;
  const TBytes CertDer = FPeer.Read("cert.der");
  ASSERT_FALSE(CertDer.empty());
  PCCERT_CONTEXT Cert = CertCreateCertificateContext(X509_ASN_ENCODING, CertDer.data(), static_cast<DWORD>(CertDer.size()));
  ASSERT_NE(nullptr, Cert);
  // Links the certificate to the new key through the container name, the enhanced provider,
  // PROV_RSA_FULL and the exchange key. The signature made through the certificate then uses the
  // key generated above.
  CRYPT_KEY_PROV_INFO Prov{const_cast<wchar_t*>(Container.c_str()), const_cast<wchar_t*>(MS_ENHANCED_PROV_W),
                           PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
  ASSERT_TRUE(CertSetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &Prov));

  ExpectSignsAndOpensslVerifies(FPeer, Cert);
  CertFreeCertificateContext(Cert);
}

TEST_F(CapiKeyGen, DiskLocationWritesTheKeyFilesAndDropsTheContainer) {
  wchar_t Temp[MAX_PATH];
  GetTempPathW(MAX_PATH, Temp);
  // A per-process directory under the temp path, ending with a backslash so that file names can be
  // appended.
  const std::wstring Dir = std::wstring(Temp) + L"sbkg_disk_" + Pid() + L"\\";
  CreateDirectoryW(Dir.c_str(), nullptr);
  HostScript() = THostScript{};
  // Two scripted answers, both with the same password, are queued for the password callback that B
  // uses during generation.
  HostScript().Answers = {{true, L"disk-pass"}, {true, L"disk-pass"}};
  B.SetInternalPasswordCallback(nullptr, ScriptedExCallback);

  TKeyGenParameters P = FullSubject();
  P.KeyLength = 1024;
  std::string Request;
  const int32_t r = B.GenerateNewKeys(P, 0, Request, (L"DISK:" + Dir).c_str(), 0);
  // The callback is removed right after generation, so later calls on B do not read the script.
  B.SetInternalPasswordCallback(nullptr, nullptr);
  std::wstring Temporary;
  // Builds the container name for key id "0" in this directory; that container must not be left
  // behind after a disk generation.
  TCryptoAPI20_DLL::MakeKeyIdText(Dir, L"0", true, Temporary);
  const bool Left = ContainerExists(Temporary);
  // Files are listed and deleted before any ASSERT, so a failing check below still leaves no
  // directory or container behind.
  WIN32_FIND_DATAW F;
  std::vector<std::wstring> Files;
  HANDLE H = FindFirstFileW((Dir + L"*.*").c_str(), &F);
  if (H != INVALID_HANDLE_VALUE) {
    do {
      if (!(F.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) Files.push_back(F.cFileName);
    } while (FindNextFileW(H, &F));
    FindClose(H);
  }
  for (const std::wstring& Name : Files) DeleteFileW((Dir + Name).c_str());
  RemoveDirectoryW(Dir.c_str());
  if (Left) DeleteContainer(Temporary);

  ASSERT_EQ(0, r);
  EXPECT_FALSE(Left);
  std::sort(Files.begin(), Files.end());
  // Exactly two plain files are expected; after sorting, the .key file comes first and the .mk
  // file second.
  ASSERT_EQ(2u, Files.size());
  EXPECT_EQ(L".key", Files[0].substr(Files[0].size() - 4));
  EXPECT_EQ(L".mk", Files[1].substr(Files[1].size() - 3));
  EXPECT_TRUE(Contains(OpensslRequestText(Request), "CN=UTF8STRING:" + Utf8(P.CN)));
}

TEST_F(CapiKeyGen, ZuxAndCcertLocations) {
  TKeyGenParameters P;
  P.CN = L"Located";
  P.KeyLength = 1024;
  P.RequestType = L"1.2.840.113549.1.1.5";
  P.aSecretKeyUsages = L"KeyEncipherment";
  P.AltNames = L"O=Org";

  // ZUX_NAME: the container is the text after the keyword and one separator;
  // the alternative name carries it as a directory name.
  const std::wstring Zux = Name(L"zux");
  std::string Request;
  ASSERT_EQ(0, B.GenerateNewKeys(P, 0, Request, (L"ZUX_NAME:" + Zux).c_str(), 0));
  EXPECT_TRUE(ContainerExists(Zux));
  std::string Text = OpensslRequestText(Request);
  // For example, "ab" becomes \x00a\x00b, matching the escaped zero bytes in openssl's output.
  std::string Bmp;  // openssl shows the BMPString's zero bytes escaped
  for (char c : WideToAnsi(Zux)) Bmp += std::string("\\x00") + c;
  // The trailing comma requires the directory-name value to end right after the container name.
  EXPECT_TRUE(Contains(Text, "DirName:/1.2.643.4.14.3.1.2=" + Bmp + ",")) << Text;
  EXPECT_TRUE(Contains(Text, "othername: organizationName::Org")) << Text;

  // CCERT: a random 16-character container named in extension
  // 1.3.6.1.4.1.10244.4.3; the alternative name holds only AltNames.
  ASSERT_EQ(0, B.GenerateNewKeys(P, 0, Request, L"CCERT", 0));
  const TBytes Der = RequestDer(Request);
  const TBytes Head = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};
  // Finds the fixed byte prefix in the DER; the 16 bytes after it are taken as the container name.
  auto At = std::search(Der.begin(), Der.end(), Head.begin(), Head.end());
  ASSERT_NE(Der.end(), At);
  // Ensures that 16 bytes follow the prefix before they are read.
  ASSERT_GE(Der.end() - At, static_cast<std::ptrdiff_t>(Head.size() + 16));
  // Each byte is widened to one wchar_t, so the name is read as 16 single-byte characters.
  const std::wstring Random(At + Head.size(), At + Head.size() + 16);
  // Tracked so that TearDown removes the randomly named container.
  Track(Random);
  EXPECT_TRUE(ContainerExists(Random));
  Text = OpensslRequestText(Request);
  EXPECT_TRUE(Contains(Text, "1.3.6.1.4.1.10244.4.3:")) << Text;
  // The newline in the pattern requires Key Encipherment to be the line directly after the
  // critical header.
  EXPECT_TRUE(Contains(Text, "X509v3 Key Usage: critical\nKey Encipherment")) << Text;
  EXPECT_FALSE(Contains(Text, "othername: title")) << Text;
  EXPECT_FALSE(Contains(Text, "2.5.29.2:")) << Text;
}

// ------------------------------------------------------------ failures

TEST_F(CapiKeyGen, FailuresLeaveNoContainer) {
  TKeyGenParameters P;
  P.CN = L"Failure";
  P.KeyLength = 1024;
  P.RequestType = L"1.2.840.113549.1.1.5";
  // Sentinel that shows whether a failing call wrote to Request.
  std::string Request = "unchanged";

  // The host refuses to touch the key media.
  SetCapiShowInfoFunc(&RefuseShowInfo);
  const std::wstring Refused = Name(L"refused");
  EXPECT_EQ(92, B.GenerateNewKeys(P, 0, Request, (L"FIXED_NAME:" + Refused).c_str(), 0));
  EXPECT_FALSE(ContainerExists(Refused));
  // The accepting callback stays in place for the rest of the test; TearDown resets it.
  SetCapiShowInfoFunc(&AcceptShowInfo);

  // A request that the provider cannot sign (no signature algorithm): the
  // new key goes again.
  TKeyGenParameters NoAlg = P;
  NoAlg.RequestType = L"";
  const std::wstring Unsigned = Name(L"unsigned");
  // Only a nonzero result is required; Request must still hold the sentinel afterwards.
  EXPECT_NE(0, B.GenerateNewKeys(NoAlg, 0, Request, (L"FIXED_NAME:" + Unsigned).c_str(), 0));
  EXPECT_FALSE(ContainerExists(Unsigned));
  EXPECT_EQ("unchanged", Request);

  // A malformed alternative name leaves through the exception path before a
  // container is made.
  TKeyGenParameters BadAlt = P;
  BadAlt.AltNames = L"CN=x";
  const std::wstring Alt = Name(L"alt");
  // This failure arrives as a thrown std::exception rather than a return code.
  EXPECT_THROW(B.GenerateNewKeys(BadAlt, 0, Request, (L"FIXED_NAME:" + Alt).c_str(), 0), std::exception);
  EXPECT_FALSE(ContainerExists(Alt));

  // Locations that name no container.
  EXPECT_EQ(32, B.GenerateNewKeys(P, 0, Request, L"DISK:", 0));
  EXPECT_EQ(32, B.GenerateNewKeys(P, 0, Request, L"title", 0));
  EXPECT_EQ(32, B.GenerateNewKeys(P, 0, Request, L"FIXED_NAME:", 0));
  EXPECT_EQ("unchanged", Request);

  // A container that exists is answered NTE_EXISTS and stays as it was.
  const std::wstring Twice = Name(L"twice");
  // The first call, with a lowercase keyword, makes the container; the second, with an uppercase
  // keyword, reaches the same name.
  ASSERT_EQ(0, B.GenerateNewKeys(P, 0, Request, (L"fixed_name:" + Twice).c_str(), 0));
  EXPECT_EQ(static_cast<int32_t>(NTE_EXISTS), B.GenerateNewKeys(P, 0, Request, (L"FIXED_NAME:" + Twice).c_str(), 0));
  EXPECT_TRUE(ContainerExists(Twice));
}

TEST_F(CapiKeyGen, GostProviderRefusesA2048BitKeyBeforeAnyContainer) {
  TCryptoAPI20_DLL Gost{kGostProvider, 0, 0};
  // Provider type 80 read back from the binding, as SetUpTestSuite expects for this name.
  ASSERT_EQ(80u, Gost.FProviderType);
  TKeyGenParameters P;
  P.CN = L"Gost";
  P.KeyLength = 2048;
  P.RequestType = L"1.2.840.113549.1.1.5";
  // Not put in FMade, since no container is expected to exist.
  const std::wstring N = L"sbkg_" + Pid() + L"_gost";
  std::string Request;
  // 13 comes back for a 2048-bit key on this provider, and no container is left.
  EXPECT_EQ(13, Gost.GenerateNewKeys(P, 0, Request, (L"FIXED_NAME:" + N).c_str(), 0));
  EXPECT_FALSE(ContainerExists(N, kGostProvider, 80));
}

// ------------------------------------------------------------ free names

std::vector<std::wstring> GListed;
// Thread id of the last ListedNames call, compared with the test thread in the worker test.
DWORD GListThread = 0;
// Stands in as the provider's container list: it records the calling thread and returns GListed
// with result 0.
int32_t ListedNames(TCryptoAPI20_DLL&, std::vector<std::wstring>& Names) {
  GListThread = GetCurrentThreadId();
  Names = GListed;
  return 0;
}

// In these cases the result is the first number whose name is not listed. Base and "Base 1" are
// taken, so 2 is returned. Names that differ only in case count as taken. With "Base" alone and a
// CCERT or ZUX_NAME location, 0 is returned.
TEST_F(CapiKeyGen, FreeNameIteratorOverAListOfOurOwn) {
  TCryptoAPI20_DLL Gost{kGostProvider, 0, 0};
  Gost.FContainerNamesSource = &ListedNames;
  TKeyGenParameters P;
  P.CN = L"Base";
  struct {
    std::vector<std::wstring> Names;
    const wchar_t* Location;
    int32_t Expected;
  } const Cases[] = {
      {{L"Other"}, L"FIXED_NAME:Base", 0},
      {{L"Base", L"Base 1", L"Base 3"}, L"FIXED_NAME:Base", 2},
      {{L"BASE", L"base 1"}, L"fixed_name:Base", 2},
      {{L"Base", L"Base 2"}, L"2.5.4.3", 1},
      {{L"Base"}, L"CCERT", 0},
      {{L"Base"}, L"ZUX_NAME:Base", 0},
  };
  for (const auto& C : Cases) {
    GListed = C.Names;
    EXPECT_EQ(C.Expected, Gost.GetFreeContainerNameIterator(P, C.Location)) << C.Location;
  }
  // An RSA provider is not searched.
  B.FContainerNamesSource = &ListedNames;
  GListed = {L"Base", L"Base 1"};
  EXPECT_EQ(0, B.GetFreeContainerNameIterator(P, L"FIXED_NAME:Base"));
}

TEST_F(CapiKeyGen, FreeNameIteratorRunsOnAWorkerForTokenProviders) {
  TCryptoAPI20_DLL Token{kGostTokenProvider, 0, 0};
  Token.FContainerNamesSource = &ListedNames;
  TKeyGenParameters P;
  GListed = {L"T", L"T 1"};
  // Reset so that the checks below show which thread ran ListedNames.
  GListThread = 0;
  // Without ImportNeedThreadFlag, the search runs on the calling thread.
  EXPECT_EQ(2, Token.GetFreeContainerNameIteratorInThread(P, L"FIXED_NAME:T"));
  EXPECT_EQ(GetCurrentThreadId(), GListThread);
  Token.ImportNeedThreadFlag(true);
  // After ImportNeedThreadFlag(true), the same result 2 comes from a call that ran on a different
  // thread.
  EXPECT_EQ(2, Token.GetFreeContainerNameIteratorInThread(P, L"FIXED_NAME:T"));
  EXPECT_NE(0u, GListThread);
  EXPECT_NE(GetCurrentThreadId(), GListThread);
}

TEST_F(CapiKeyGen, AvestPathRefusesAnExistingContainerAndAnEmptyUsageList) {
  TCryptoAPI20_DLL Avest{kAvestProvider, 0, 0};
  // Provider type 422 read back, as SetUpTestSuite expects for this name.
  ASSERT_EQ(422u, Avest.FProviderType);
  Avest.FContainerNamesSource = &ListedNames;
  TKeyGenParameters P;
  P.CN = L"Avest";
  P.KeyLength = 1024;
  P.RequestType = L"1.2.840.113549.1.1.5";
  P.aKeyUsageOIDs = L"1.3.6.1.5.5.7.3.2";
  const std::wstring N = L"sbkg_" + Pid() + L"_avest";
  // The name compared without regard to case: nothing is touched.
  GListed = {L"SBKG_" + Pid() + L"_AVEST 4"};
  std::string Request = "unchanged";
  EXPECT_EQ(static_cast<int32_t>(NTE_EXISTS), Avest.GenerateNewKeys(P, 4, Request, (L"FIXED_NAME:" + N).c_str(), 0));
  EXPECT_EQ("unchanged", Request);
  // No extended key usages: 23 before a container is made.
  GListed.clear();
  P.aKeyUsageOIDs.clear();
  // An empty usage list gives 23; the check below uses the name with the serial suffix, which
  // would have been the container.
  EXPECT_EQ(23, Avest.GenerateNewKeys(P, 4, Request, (L"FIXED_NAME:" + N).c_str(), 0));
  EXPECT_FALSE(ContainerExists(N + L" 4", kAvestProvider, 422));
}

}  // namespace
