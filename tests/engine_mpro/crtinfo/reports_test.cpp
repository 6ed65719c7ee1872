// Certificate and request reports of the parser: golden reports (byte-exact)
// of openssl-made certificates and requests, the same report from DER, PEM
// and bare base64, values checked against openssl's own view, and the rows
// whose rules are easy to get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "../DebugLines.h"
#include "CrtFixtures.h"
#include "crtinfo.h"

using namespace crtfix;

namespace {

// Runs the parser on a fixture's bytes and hands back its code through Code when asked. A nonzero
// code fails the test without stopping it, so the returned report may be empty or partial.
std::wstring CertReport(const std::string& File, int32_t* Code = nullptr) {
  std::wstring R;
  const int32_t C = IntelGetReportByCert(Fixture(File), R);
  if (Code) *Code = C;
  EXPECT_EQ(C, 0) << File;
  return R;
}

// Same as CertReport but for the request entry point. Any code other than 0 is a non-fatal failure
// tagged with the file name.
std::wstring ReqReport(const std::string& File) {
  std::wstring R;
  EXPECT_EQ(IntelGetReportByReq(Fixture(File), R), 0) << File;
  return R;
}

std::wstring Value(const std::wstring& Report, const std::wstring& Key) {
  for (const auto& L : Lines(Report))
    if (L.compare(0, Key.size(), Key) == 0) return L.substr(Key.size());
  return L"<none>";
}

}  // namespace

// Reads back each fixture the later tests open and fails with its name when one is empty. This
// separates a fixture that was not produced from a real report difference.
TEST(CrtReports, FixturesWereMadeByTheBuild) {
  for (const char* F : {"ca.der", "user.der", "y2080.der", "far.der", "plain.der", "req.der", "req_plain.der",
                        "cmc.der", "cmc_none.der", "sig_user.p7s", "sig_two.p7s"})
    EXPECT_FALSE(Fixture(F).empty()) << F;
}

// Every certificate and request report, byte for byte.
TEST(CrtReports, GoldenReports) {
  // File is the fixture read, Cert chooses IntelGetReportByCert over IntelGetReportByReq, and
  // Golden names the expected text.
  struct Case {
    const char* File;
    bool Cert;
    const char* Golden;
  };
  // cmc.der is a request case, so it goes through the request entry point like the PKCS #10 files.
  const Case Cases[] = {
      {"ca.der", true, "ca.txt"},       {"user.der", true, "user.txt"},       {"y2080.der", true, "y2080.txt"},
      {"far.der", true, "far.txt"},     {"plain.der", true, "plain.txt"},     {"req.der", false, "req.txt"},
      {"req_plain.der", false, "req_plain.txt"}, {"cmc.der", false, "cmc.txt"},
  };
  for (const Case& C : Cases) {
    // Both helpers already fail on a nonzero code, so a golden mismatch here is about the text
    // alone.
    const std::wstring Report = C.Cert ? CertReport(C.File) : ReqReport(C.File);
    std::string Expected;
    // MatchesGolden fills Expected from the golden file. On a mismatch the message prints the
    // actual report as UTF-8.
    EXPECT_TRUE(MatchesGolden(C.Golden, Report, Expected))
        << C.File << " differs from golden/" << C.Golden << " (kept in " << CRTINFO_GOLDEN_GOT
        << "; scripts/update-golden takes it as the golden text); got:\n"
        << ToUtf8(Report);
  }
}

// The same certificate as DER, PEM and bare base64 must give identical reports. The encoding is
// therefore resolved before parsing and leaves no trace in the text.
TEST(CrtReports, PemAndBareBase64GiveTheReportOfTheDer) {
  for (const char* Name : {"ca", "user", "plain"}) {
    const std::wstring Der = CertReport(std::string(Name) + ".der");
    EXPECT_EQ(CertReport(std::string(Name) + ".pem"), Der) << Name;
    EXPECT_EQ(CertReport(std::string(Name) + ".b64"), Der) << Name;
  }
  // Requests follow the same rule: req.pem and req.b64 must reproduce the report of req.der.
  const std::wstring Req = ReqReport("req.der");
  EXPECT_EQ(ReqReport("req.pem"), Req);
  EXPECT_EQ(ReqReport("req.b64"), Req);
}

// Thumbprint, serial and signature as openssl sees them.
TEST(CrtReports, ThumbprintSerialAndSignatureAgreeWithOpenssl) {
  // Each certificate's Thmb row is compared with the .sha1 fixture written beside it.
  for (const char* Name : {"ca", "user", "y2080", "far", "plain"}) {
    const std::wstring Report = CertReport(std::string(Name) + ".der");
    Bytes Sha1 = Fixture(std::string(Name) + ".sha1");
    std::string Expected(Sha1.begin(), Sha1.end());
    // Newlines are dropped from the fixture text so that only the 40 hex digits of a 20-byte SHA-1
    // remain. The ASSERT stops this test if the fixture has another shape.
    Expected.erase(std::remove(Expected.begin(), Expected.end(), '\n'), Expected.end());
    ASSERT_EQ(Expected.size(), 40u);
    EXPECT_EQ(ToUtf8(Value(Report, L"Thmb=")), Expected) << Name;
    // The thumbprint ends the report, without a line break.
    EXPECT_EQ(Report.substr(Report.size() - 45), L"Thmb=" + std::wstring(Expected.begin(), Expected.end()));
  }
  // The serial is printed as upper-case hex without separators: 20 bytes give these 40 digits.
  EXPECT_EQ(Value(CertReport("user.der"), L"SN="), L"5A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  // A serial whose high bit needs a zero byte keeps it.
  EXPECT_EQ(Value(CertReport("y2080.der"), L"SN="), L"00FF");
  // The signature bytes in the order the certificate holds them: the last
  // bytes of the DER are the last bytes of the signature.
  const Bytes Der = Fixture("user.der");
  // The signature block is checked against the raw DER of the same certificate.
  const std::wstring Report = CertReport("user.der");
  // The CertSign key has a line of its own, and the signature lines follow it.
  const size_t At = Report.find(L"CertSign=\r\n");
  ASSERT_NE(At, std::wstring::npos);
  // 11 is the length of L"CertSign=\r\n". The block runs to the first empty line after it.
  const std::wstring Block = Report.substr(At + 11, Report.find(L"\r\n\r\n", At) - At - 11);
  // Room for four hex digits and the terminator.
  wchar_t Last[8];
  // The last two DER bytes as four hex digits must end the block, which shows the signature bytes
  // are not reversed.
  swprintf(Last, 8, L"%02X%02X", Der[Der.size() - 2], Der[Der.size() - 1]);
  EXPECT_EQ(Block.substr(Block.size() - 4), Last);
  // 128 bytes in lines of 16: 8 lines.
  EXPECT_EQ(Lines(Block).size(), 8u);
}

// Name rows come from the subject and issuer even when an attribute is missing or repeated.
TEST(CrtReports, NameRowsAreAlwaysWrittenAndTheLastValueOfAnAttributeCounts) {
  const std::wstring Plain = CertReport("plain.der");
  // plain.der must still carry each of these rows. HasLine with a bare key expects the row with
  // nothing after the '='.
  for (const wchar_t* Key : {L"OGRN=", L"SNILS=", L"INNLE=", L"ST=", L"IOGRN=", L"IST="})
    EXPECT_TRUE(HasLine(Plain, Key)) << Key;
  const std::wstring User = CertReport("user.der");
  // user.der holds more than one OU. The parser shows the later value, while the toolkit report in
  // the toolkit test shows Отдел первый.
  EXPECT_TRUE(HasLine(User, L"OU=Отдел второй"));
  EXPECT_TRUE(HasLine(User, L"CN=Иванов Иван Иванович"));
  EXPECT_TRUE(HasLine(User, L"ICN=Тестовый корневой УЦ"));
  EXPECT_TRUE(HasLine(User, L"INNLE=7701234567"));
}

TEST(CrtReports, YearRulesOfTheValidityDates) {
  // NotAfter: four digits from 2080; NotBefore: four digits from 2100.
  const std::wstring Y2080 = CertReport("y2080.der");
  EXPECT_TRUE(HasLine(Y2080, L"NotAfter=01-01-2080 00:00:00 (GMT)"));
  EXPECT_TRUE(HasLine(Y2080, L"NotBefore=31-12-79 23:59:59 (GMT)"));
  const std::wstring Far = CertReport("far.der");
  EXPECT_TRUE(HasLine(Far, L"NotAfter=01-01-2101 00:00:00 (GMT)"));
  EXPECT_TRUE(HasLine(Far, L"NotBefore=01-01-2100 00:00:00 (GMT)"));
  // Ordinary dates keep two-digit years: 2039 shows as 39 and 2024 as 24, in the order DD-MM-YY.
  const std::wstring User = CertReport("user.der");
  EXPECT_TRUE(HasLine(User, L"NotAfter=31-12-39 23:59:59 (GMT)"));
  EXPECT_TRUE(HasLine(User, L"NotBefore=01-03-24 12:34:56 (GMT)"));
}

// SKU names each set key-usage bit, joined by ';', and ends with the first usage byte in unpadded
// hex. For example E0 = 80 + 40 + 20 gives DigitalSignature, NonRepudiation and KeyEncipherment.
// Bit 02 gives both OffLineCrlSign and CrlSign.
TEST(CrtReports, KeyUsageTexts) {
  EXPECT_EQ(Value(CertReport("ca.der"), L"SKU="), L"KeyCertSign;OffLineCrlSign;CrlSign(6)");
  EXPECT_EQ(Value(CertReport("user.der"), L"SKU="), L"DigitalSignature;NonRepudiation;KeyEncipherment(E0)");
  EXPECT_EQ(Value(CertReport("far.der"), L"SKU="),
            L"DigitalSignature;KeyEncipherment;DataEncipherment;KeyAgreement;EncipherOnly(B9)");
  EXPECT_EQ(Value(CertReport("y2080.der"), L"SKU="), L"OffLineCrlSign;CrlSign(2)");
  // Without a key-usage extension there is no SKU row at all, unlike the name rows.
  EXPECT_FALSE(HasKey(CertReport("plain.der"), L"SKU="));
}

// Each PKU entry puts its OID in parentheses. The entries are joined by ';'.
TEST(CrtReports, ExtendedKeyUsageNamesOnlyKnownOids) {
  const std::wstring User = Value(CertReport("user.der"), L"PKU=");
  EXPECT_NE(User.find(L"(1.3.6.1.5.5.7.3.2);"), std::wstring::npos) << User;
  // 19 is the length of L";(1.2.643.2.2.34.6)". The empty space between ';' and '(' shows that
  // this OID gets no name.
  EXPECT_EQ(User.substr(User.size() - 19), L";(1.2.643.2.2.34.6)") << User;
  const std::wstring Y = Value(CertReport("y2080.der"), L"PKU=");
  // 15 is the length of L";(1.2.643.99.1)", an unnamed OID at the end of the list.
  EXPECT_EQ(Y.substr(Y.size() - 15), L";(1.2.643.99.1)");
  EXPECT_NE(Y.find(L"(1.3.6.1.5.5.7.3.1)"), std::wstring::npos);
  // The first entry is the server-authentication OID, so the value starting with anything but '('
  // means a name text comes before its parenthesis.
  EXPECT_NE(Y.substr(0, 1), L"(") << "the server-authentication OID has a name";
}

TEST(CrtReports, AlternativeNamesWithOtherNames) {
  const std::wstring R = CertReport("user.der");
  // An IPv6 address is printed as its 16 bytes in decimal joined by dots: 0x20 shows as 32 and
  // 0x0D as 13.
  for (const wchar_t* Line : {L"AltE=ivanov@example.ru", L"AltDNS=ivanov.example.ru", L"AltURL=https://example.ru/ivanov",
                              L"AltIP=192.0.2.7", L"AltIP=32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1", L"AltREGID=1.2.3.4",
                              L"AltT=Ключ-7", L"AltPassp=4510 123456", L"AltPhone=+7 495 000-00-00",
                              L"IAltE=ca@example.ru", L"IAltURL=http://example.ru/ca"})
    EXPECT_TRUE(HasLine(R, Line)) << ToUtf8(Line);
  // An other name of an unlisted type and the directory name give no line;
  // the UTF8String other name has a text too.
  EXPECT_TRUE(HasLine(R, L"AltT=second number"));
  // Other names of an unlisted type produce no placeholder text anywhere in the report.
  EXPECT_EQ(R.find(L"unknown type"), std::wstring::npos);
  // RGKeyNum: the first 2.5.4.12 other name's encoded value (a BMPString).
  EXPECT_EQ(Value(R, L"RGKeyNum="), L"1E0C 041A 043B 044E 0447 002D 0037");
}

// Key identifiers are hex in groups of two bytes separated by spaces. The 20-byte SPKId gives 10
// groups.
TEST(CrtReports, KeyIdentifiersAndLinkedCertificates) {
  const std::wstring R = CertReport("user.der");
  EXPECT_EQ(Value(R, L"SPKId="), L"B540 B68C 81B0 092F 59F2 407E 57CA 3F01 E2DB 002E");
  EXPECT_EQ(Value(R, L"AkiSN="), L"01");
  EXPECT_EQ(Value(R, L"AkiKId="), L"71EC D741 F071 AFE8 07A4 0157 D0C0 2EA9 945A 794F");
  EXPECT_TRUE(HasLine(R, L"AkiSubjectCN=Тестовый корневой УЦ"));
  EXPECT_TRUE(HasLine(R, L"CRAkiSN=0123"));
  EXPECT_TRUE(HasLine(R, L"CRAkiKId=0A0B 0C0D 0E0F 1011"));
  EXPECT_TRUE(HasLine(R, L"CRAkiSubjectCN=Old CA"));
  // PreviousCert rows use the same format as the Aki rows.
  EXPECT_TRUE(HasLine(R, L"PreviousCertAkiKId=CAFE 0001"));
  // Only the identifier is given for the previous certificate, with no subject row.
  EXPECT_FALSE(HasKey(R, L"PreviousCertAkiSubject"));
}

// STOOL is a UTF-8 text. IdentKind appears only when the certificate has one: far.der has a sign
// tool but no kind.
TEST(CrtReports, SignToolIdentKindAndDistributionPoints) {
  const std::wstring User = CertReport("user.der");
  EXPECT_TRUE(HasLine(User, L"STOOL=СКЗИ Тест-CSP версия 4"));
  EXPECT_TRUE(HasLine(User, L"IdentKind=1"));
  EXPECT_TRUE(HasLine(CertReport("y2080.der"), L"STOOL=Средство «Тест»"));
  EXPECT_TRUE(HasLine(CertReport("y2080.der"), L"IdentKind=0"));
  EXPECT_TRUE(HasLine(CertReport("far.der"), L"STOOL=Tool 1.0"));
  EXPECT_FALSE(HasKey(CertReport("far.der"), L"IdentKind="));
  // Captures debug output so that a missing CRLDp block prints the log.
  mprotest::DebugLines Log;
  const size_t At = CertReport("user.der").find(L"CRLDp=\r\n");
  ASSERT_NE(At, std::wstring::npos) << mprotest::Narrow(Log.Joined());
  // Each distribution-point name sits on its own line, indented by one space and labelled by its
  // kind. The block ends with an empty line.
  EXPECT_NE(User.find(L"CRLDp=\r\n URL=http://example.ru/ca.crl\r\n Rfc822Name=crl@example.ru\r\n"
                      L" DNSName=crl.example.ru\r\n IPAddress=192.0.2.1\r\n"
                      L" DirectoryName=CN=Directory, O=Example\r\n\r\n"),
            std::wstring::npos);

  // The buffer call returns the kind itself when present. It returns -3 for far.der, and -1 for
  // plain.der and for three bytes that are no certificate. It also accepts PEM, as the y2080.pem
  // case shows.
  EXPECT_EQ(IntelGetCertIdentKindByBuf(Fixture("user.der")), 1);
  EXPECT_EQ(IntelGetCertIdentKindByBuf(Fixture("y2080.der")), 0);
  EXPECT_EQ(IntelGetCertIdentKindByBuf(Fixture("far.der")), -3);
  EXPECT_EQ(IntelGetCertIdentKindByBuf(Fixture("plain.der")), -1);
  EXPECT_EQ(IntelGetCertIdentKindByBuf(Fixture("y2080.pem")), 0);
  EXPECT_EQ(IntelGetCertIdentKindByBuf(Bytes{1, 2, 3}), -1);
}

TEST(CrtReports, KeyAttributesAndPrivateKeyUsagePeriods) {
  const std::wstring User = CertReport("user.der");
  // KASKU follows KAKeyID directly and uses the SKU text format: C0 = 80 + 40.
  EXPECT_NE(User.find(L"KAKeyID=0102 0304\r\nKASKU=DigitalSignature;NonRepudiation(C0)\r\n"), std::wstring::npos);
  EXPECT_NE(User.find(L"SecNotBefore=01-03-24 12:34:56 (GMT)\r\nSecNotAfter=01-03-26 12:34:56 (GMT)\r\n"),
            std::wstring::npos);
  // Fractional seconds: no period lines at all.
  const std::wstring Y = CertReport("y2080.der");
  EXPECT_FALSE(HasKey(Y, L"SecNot"));
  // The key identifier still appears even though the usage periods are dropped. This certificate
  // has no KASKU row.
  EXPECT_TRUE(HasLine(Y, L"KAKeyID=A1A2 A3A4 A5A6 A7A8"));
  EXPECT_FALSE(HasKey(Y, L"KASKU="));
  // A period with an end only shows that end as the end.
  const std::wstring Far = CertReport("far.der");
  EXPECT_TRUE(HasLine(Far, L"SecNotAfter=01-01-27 00:00:00 (GMT)"));
  EXPECT_FALSE(HasKey(Far, L"SecNotBefore="));
}

// With no extensions the layout is fixed. Indices 0-14 hold the subject, 15 the SN, 16-30 the
// issuer, 31 CertSignAlg, 32 CertSign, 33-40 the signature, 41 empty, 42 CertVer and 43 PKeyAlg.
// The whole report is 57 lines.
TEST(CrtReports, CertificateWithoutExtensions) {
  const auto L = Lines(CertReport("plain.der"));
  // 15 subject lines, SN, 15 issuer lines, signature (2 + 8 lines and an
  // empty one), CertVer, key text (PKeyAlg, 2 dates, PKey, 8 key lines, an
  // empty line) and Thmb.
  ASSERT_EQ(L.size(), 15u + 1 + 15 + 11 + 1 + 13 + 1);
  // The SN row sits between the subject lines and the issuer lines.
  EXPECT_EQ(L[15].substr(0, 3), L"SN=");
  EXPECT_EQ(L[31].substr(0, 12), L"CertSignAlg=");
  EXPECT_EQ(L[41], L"");
  EXPECT_EQ(L[42], L"CertVer=1");
  EXPECT_EQ(L[43].substr(0, 8), L"PKeyAlg=");
  EXPECT_EQ(L.back().substr(0, 5), L"Thmb=");
}

TEST(CrtReports, RequestRows) {
  const std::wstring R = ReqReport("req.der");
  // The whole report is searched, not just line starts, so no SN row can hide anywhere.
  EXPECT_EQ(R.find(L"SN="), std::wstring::npos);
  EXPECT_FALSE(HasKey(R, L"ICN="));
  EXPECT_FALSE(HasKey(R, L"CertVer="));
  EXPECT_FALSE(HasKey(R, L"Thmb="));
  // PKU comes before SKU, both before the key text.
  const size_t Pku = R.find(L"PKU="), Sku = R.find(L"SKU="), Key = R.find(L"PKeyAlg=");
  EXPECT_LT(Pku, Sku);
  EXPECT_LT(Sku, Key);
  // A0 = 80 + 20 gives DigitalSignature and KeyEncipherment.
  EXPECT_EQ(Value(R, L"SKU="), L"DigitalSignature;KeyEncipherment(A0)");
  EXPECT_TRUE(HasLine(R, L"AltE=sidorov@example.ru"));
  EXPECT_TRUE(HasLine(R, L"AltT=R-42"));
  EXPECT_TRUE(HasLine(R, L"AltIP=10.1.2.3"));
  // This is the same key identifier as user.der's.
  EXPECT_EQ(Value(R, L"SPKId="), L"B540 B68C 81B0 092F 59F2 407E 57CA 3F01 E2DB 002E");
  // In a request, NotAfter comes before NotBefore, and KAKeyID follows them directly.
  EXPECT_NE(R.find(L"NotAfter=01-03-25 00:00:00 (GMT)\r\nNotBefore=01-03-24 00:00:00 (GMT)\r\nKAKeyID=0102 0304\r\n"),
            std::wstring::npos);
  EXPECT_TRUE(HasKey(R, L"CertSign="));
  EXPECT_TRUE(HasLine(R, L"SNILS=98765432100"));
}

// cmc.der is read through the request it wraps. Its report must equal req.der's with the signature
// rows removed.
TEST(CrtReports, CmcRequestIsReadThroughItsTaggedRequestWithoutSignatureLines) {
  const std::wstring Cmc = ReqReport("cmc.der");
  std::wstring Pkcs10 = ReqReport("req.der");
  EXPECT_FALSE(HasKey(Cmc, L"CertSignAlg="));
  EXPECT_FALSE(HasKey(Cmc, L"CertSign="));
  // The PKCS #10 report less its signature element.
  const size_t From = Pkcs10.find(L"CertSignAlg=");
  const size_t To = Pkcs10.find(L"AltE=");
  ASSERT_NE(From, std::wstring::npos);
  ASSERT_NE(To, std::wstring::npos);
  // The signature rows run from CertSignAlg= up to AltE=, so cutting that span leaves what a CMC
  // report holds.
  Pkcs10.erase(From, To - From);
  EXPECT_EQ(Cmc, Pkcs10);
}

// A nonzero code leaves the caller's string untouched.
TEST(CrtReports, AbsentCodesLeaveTheReportAsItWas) {
  std::wstring R = L"kept";
  // CMC data without a tagged request gives its own code rather than a generic failure.
  EXPECT_EQ(IntelGetReportByReq(Fixture("cmc_none.der"), R), kCrtInfoNoTaggedRequest);
  EXPECT_EQ(R, L"kept");
  // A certificate is not a request, and a request not a certificate.
  EXPECT_NE(IntelGetReportByReq(Fixture("user.der"), R), 0);
  EXPECT_NE(IntelGetReportByCert(Fixture("req.der"), R), 0);
  EXPECT_EQ(R, L"kept");
}

TEST(CrtReports, RequestInformationBeyondItsBufferIsRefused) {
  std::wstring R = L"kept";
  // A request whose information exceeds the parser's buffer is refused with
  // kCrtInfoBufferTooSmall, and R keeps its text.
  EXPECT_EQ(IntelGetReportByReq(Fixture("req_big.der"), R), kCrtInfoBufferTooSmall);
  EXPECT_EQ(R, L"kept");
}

// The one parser serves several threads at once.
TEST(CrtReports, SeveralThreadsBuildReportsAtOnce) {
  // The expected texts are built once on this thread. Each worker compares its 20 rounds against
  // them.
  const std::wstring Cert = CertReport("user.der");
  const std::wstring Req = ReqReport("cmc.der");
  std::vector<std::thread> Threads;
  // Each thread counts into its own slot, and the slots are read only after join, so the counters
  // share no writes.
  std::vector<int> Mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    Threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::wstring A, B;
        // Odd threads read the PEM file, so decoding from PEM and from DER run at the same time.
        if (IntelGetReportByCert(Fixture(t % 2 ? "user.pem" : "user.der"), A) != 0 || A != Cert) ++Mismatches[t];
        if (IntelGetReportByReq(Fixture("cmc.der"), B) != 0 || B != Req) ++Mismatches[t];
      }
    });
  for (auto& T : Threads) T.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Mismatches[t], 0) << "thread " << t;
}
