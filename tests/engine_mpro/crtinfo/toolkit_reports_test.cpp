// Reports of the binding object over the toolkit stand-in: the fixed
// certificate and request reports, the parser's report in mode 1, the whole
// texts, extended key usage, the certificate/request match and the raw
// signature value.
#include <gtest/gtest.h>

#include <memory>

#include "../DebugLines.h"
#include "CrtFixtures.h"
#include "MProDLL.h"
#include "crtinfo.h"

using namespace crtfix;
using namespace mprotest;

namespace {

// The binding takes int32_t lengths, and this narrows a fixture's size to that type.
int32_t Size(const Bytes& B) { return static_cast<int32_t>(B.size()); }

// Each test gets a fresh binding with SN as UID type, 3DES-CBC and SHA256. The binding must have
// every function loaded.
class ToolkitReports : public ::testing::Test {
 protected:
  void SetUp() override {
    TMProSecKeysParams P;
    P.UIDType = L"SN";
    P.CipherAlg = L"DES-EDE3-CBC";
    P.DigestAlg = L"SHA256";
    B = std::make_unique<TMProDLL>(P);
    ASSERT_TRUE(B->IsAllFunctionInited());
    // A null call name and zero clear any forced failure. This is done before and after each test
    // so no failure leaks into another.
    StandInFailCall(MProDLLHandle(), nullptr, 0);
  }
  void TearDown() override { StandInFailCall(MProDLLHandle(), nullptr, 0); }

  // Calls the toolkit report in the given mode and expects the code Expected. R is returned even
  // on failure so partial text can be checked.
  std::wstring CertReport(const std::string& File, int32_t Mode, int32_t Expected = 0) {
    const Bytes C = Fixture(File);
    std::wstring R;
    EXPECT_EQ(B->GetFixedCertificateReport(C.data(), Size(C), R, Mode), Expected) << File;
    return R;
  }

  std::unique_ptr<TMProDLL> B;
};

}  // namespace

// The fixed certificate report, row by row.
TEST_F(ToolkitReports, FixedCertificateReportRows) {
  // Lines must appear in the given order, though not necessarily next to each other. Keys in
  // Absent must not occur at all.
  struct Case {
    const char* File;
    std::vector<std::wstring> Lines;  // in this order, among the report's lines
    std::vector<std::wstring> Absent;  // keys that must not occur
  };
  // Unlike the parser, the toolkit shows y2080's serial as FF without the 00 byte, and shows
  // user.der's first OU value.
  const Case Cases[] = {
      {"user.der",
       {L"SN=5A1B2C3D4E5F60718293A4B5C6D7E8F901234567", L"CN=Иванов Иван Иванович", L"C=RU", L"S=77 г. Москва",
        L"L=Москва", L"O=ООО «Норвик»", L"OU=Отдел первый", L"E=ivanov@example.ru", L"T=Главный инженер",
        L"INN=771234567890", L"INNLE=7701234567", L"OGRN=1027700132195", L"OGRNIP=304500116000157",
        L"SNILS=12345678901", L"ST=ул. Тверская, д. 1", L"ICN=Тестовый корневой УЦ", L"IC=RU", L"IO=ООО «Норвик»",
        L"PKU=1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4;1.2.643.2.2.34.6", L"STOOL=СКЗИ Тест-CSP версия 4",
        L"IdentKind=1", L"NotBefore=01-03-24 12:34:56 (GMT)", L"NotAfter=31-12-39 23:59:59 (GMT)",
        L"PKeyAlg=1.2.840.113549.1.1.1", L"PKey="},
       {L"SNAME=", L"GN=", L"ISTOOL="}},
      {"y2080.der",
       {L"SN=FF", L"CN=Year 2080", L"C=RU", L"PKU=1.3.6.1.5.5.7.3.1;1.2.643.99.1", L"STOOL=Средство «Тест»",
        L"IdentKind=0", L"NotBefore=31-12-79 23:59:59 (GMT)", L"NotAfter=01-01-2080 00:00:00 (GMT)"},
       {L"INNLE=", L"O="}},
      {"far.der", {L"CN=Far Future", L"STOOL=Tool 1.0", L"NotBefore=01-01-2100 00:00:00 (GMT)"}, {L"IdentKind=", L"PKU="}},
      {"plain.der", {L"SN=0102030405060708090A0B0C0D0E0F1011121314", L"CN=Plain", L"ICN=Тестовый корневой УЦ"}, {L"PKU=", L"STOOL="}},
  };
  for (const Case& C : Cases) {
    // Mode 0 is the toolkit's own report, not the parser's.
    const std::wstring R = CertReport(C.File, 0);
    const auto L = Lines(R);
    // At is where the search for the next wanted line starts.
    size_t At = 0;
    for (const std::wstring& Want : C.Lines) {
      size_t Found = At;
      while (Found < L.size() && L[Found] != Want) ++Found;
      EXPECT_LT(Found, L.size()) << C.File << ": missing or out of order: " << ToUtf8(Want) << "\n" << ToUtf8(R);
      // A miss leaves At where it was, so later lines are still looked for after the last hit.
      if (Found < L.size()) At = Found + 1;
    }
    for (const std::wstring& Key : C.Absent) EXPECT_FALSE(HasKey(R, Key)) << C.File << " " << ToUtf8(Key);
  }
}

TEST_F(ToolkitReports, PublicKeyAndSignatureBlocks) {
  const std::wstring R = CertReport("user.der", 0);
  // "PKey=", then the key's lines without their indentation, an empty line.
  const size_t At = R.find(L"PKey=\r\n");
  ASSERT_NE(At, std::wstring::npos);
  const size_t End = R.find(L"\r\n\r\n", At);
  ASSERT_NE(End, std::wstring::npos);
  const std::wstring Key = R.substr(At + 7, End - At - 7);
  // The key is printed as colon-separated DER bytes.
  EXPECT_EQ(Key.substr(0, 9), L"30:81:89:");
  // No run of eight spaces and no doubled newline: the toolkit's indentation and blank lines are
  // removed.
  EXPECT_EQ(Key.find(L"        "), std::wstring::npos);
  EXPECT_EQ(Key.find(L"\n\n"), std::wstring::npos);
  // The signature description closes the report as the toolkit wrote it.
  EXPECT_NE(R.find(L"\r\n\r\nCertSign=\r\nSignature Algorithm: 1.2.840.113549.1.1.11\n"), std::wstring::npos);
  EXPECT_EQ(R.substr(R.size() - 1), L"\n");
}

TEST_F(ToolkitReports, MissingAttributesGiveNoLineAndInnleFailuresAreIgnored) {
  // Every attribute but INNLE failing ends the report; INNLE failing does not.
  StandInFailCall(MProDLLHandle(), "GetX509NameAttribute:1.2.643.100.4", 145);
  DebugLines Log;
  std::wstring R = CertReport("user.der", 0);
  EXPECT_FALSE(HasKey(R, L"INNLE="));
  EXPECT_TRUE(HasLine(R, L"OGRN=1027700132195"));
  EXPECT_TRUE(HasLine(R, L"ICN=Тестовый корневой УЦ"));
  bool Logged = false;
  for (const std::wstring& L : Log.Lines())
    Logged |= L.find(L"] GetFixedSubjectReport - Error 145 read extension INNLE (OID=1.2.643.100.4)") != std::wstring::npos;
  EXPECT_TRUE(Logged);
  // Clears the INNLE failure so that only OGRN fails next.
  StandInFailCall(MProDLLHandle(), nullptr, 0);
  StandInFailCall(MProDLLHandle(), "GetX509NameAttribute:1.2.643.100.1", 145);
  // OGRN failing returns its 145 and stops the report there. INNLE, written earlier, remains,
  // while OGRN and every later row are gone.
  R = CertReport("user.der", 0, 145);
  EXPECT_TRUE(HasLine(R, L"INNLE=7701234567"));
  EXPECT_FALSE(HasKey(R, L"OGRN="));
  EXPECT_FALSE(HasKey(R, L"ICN=")) << "the issuer lines are not reached";
}

TEST_F(ToolkitReports, FailuresOfTheToolkit) {
  std::wstring R = L"old";
  // A well-formed DER SEQUENCE holding INTEGER 1 is no certificate. The toolkit refuses it and
  // empties R, unlike the parser, which leaves R as it was.
  const Bytes Junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_NE(B->GetFixedCertificateReport(Junk.data(), Size(Junk), R, 0), 0);
  EXPECT_TRUE(R.empty());
  StandInFailCall(MProDLLHandle(), "MP_GetCertificateContext", 186);
  // With MP_GetCertificateContext failing, only the SN row precedes the point where the report
  // stops.
  R = CertReport("user.der", 0, 186);
  EXPECT_EQ(R, L"SN=5A1B2C3D4E5F60718293A4B5C6D7E8F901234567\r\n") << "the lines already written stay";
}

TEST_F(ToolkitReports, ModeOneGivesTheParsersReport) {
  DebugLines Log;
  const Bytes C = Fixture("user.der");
  std::wstring Direct;
  ASSERT_EQ(IntelGetReportByCert(C, Direct), 0);
  // Mode 1 returns exactly the parser's report for the same bytes.
  EXPECT_EQ(CertReport("user.der", 1), Direct);
  const Bytes Q = Fixture("req.der");
  std::wstring ReqDirect, ReqReport;
  ASSERT_EQ(IntelGetReportByReq(Q, ReqDirect), 0);
  EXPECT_EQ(B->GetFixedRequestReport(Q.data(), Size(Q), ReqReport, 1), 0);
  EXPECT_EQ(ReqReport, ReqDirect);
  bool CertLine = false, ReqLine = false;
  // Mode 1 logs the parser call and its result under IntelGetReportByBuffer.
  for (const std::wstring& L : Log.Lines()) {
    CertLine |= L.find(L"IntelGetReportByBuffer - IntelGetReportByCert Result=0") != std::wstring::npos;
    ReqLine |= L.find(L"IntelGetReportByBuffer - IntelGetReportByReq Result=0") != std::wstring::npos;
  }
  EXPECT_TRUE(CertLine);
  EXPECT_TRUE(ReqLine);
  // Mode 1 with a buffer that is no certificate: the parser's code.
  const Bytes Junk = {'x', 'y'};
  std::wstring R;
  // In mode 1 the parser's nonzero code is returned for bytes that are no certificate.
  EXPECT_NE(B->GetFixedCertificateReport(Junk.data(), Size(Junk), R, 1), 0);
}

// Mode 1 over CMC data without a tagged request: the parser's -26 is the
// binding's answer, logged, and the report is left as it was.
TEST_F(ToolkitReports, ModeOneCmcWithoutATaggedRequestAnswersMinus26) {
  DebugLines Log;
  const Bytes Q = Fixture("cmc_none.der");
  std::wstring R = L"kept";
  EXPECT_EQ(B->GetFixedRequestReport(Q.data(), Size(Q), R, 1), kCrtInfoNoTaggedRequest);
  EXPECT_EQ(R, L"kept");
  bool Logged = false;
  for (const std::wstring& L : Log.Lines())
    Logged |= L.find(L"IntelGetReportByBuffer - IntelGetReportByReq Result=-26") != std::wstring::npos;
  EXPECT_TRUE(Logged);
  // The same wrapping around a request is read through it.
  const Bytes Full = Fixture("cmc.der");
  // The same string is reused and is now overwritten with the wrapped request's report.
  EXPECT_EQ(B->GetFixedRequestReport(Full.data(), Size(Full), R, 1), 0);
  EXPECT_NE(R.find(L"CN="), std::wstring::npos);
}

TEST_F(ToolkitReports, FixedRequestReport) {
  const Bytes Q = Fixture("req.der");
  std::wstring R;
  ASSERT_EQ(B->GetFixedRequestReport(Q.data(), Size(Q), R, 0), 0);
  const auto L = Lines(R);
  // Seven lines are needed before the fixed positions below are read.
  ASSERT_GE(L.size(), 7u);
  EXPECT_EQ(L[0], L"CN=Сидоров Сидор");
  EXPECT_EQ(L[1], L"O=ООО «Норвик»");
  EXPECT_EQ(L[2], L"T=Инженер");
  EXPECT_EQ(L[3], L"SNILS=98765432100");
  EXPECT_EQ(L[4], L"STOOL=Тест-CSP");
  EXPECT_EQ(L[5], L"PKeyAlg=1.2.840.113549.1.1.1");
  EXPECT_EQ(L[6], L"PKey=");
  // The request report ends with an empty line after the key block.
  EXPECT_EQ(R.substr(R.size() - 4), L"\r\n\r\n");
  // Without a sign tool there is no STOOL line.
  const Bytes P = Fixture("req_plain.der");
  // R still holds the previous report and must be replaced by this one.
  ASSERT_EQ(B->GetFixedRequestReport(P.data(), Size(P), R, 2), 0);
  EXPECT_EQ(Lines(R)[0], L"CN=Plain request");
  EXPECT_FALSE(HasKey(R, L"STOOL="));
  // A certificate is no request.
  const Bytes C = Fixture("user.der");
  // The certificate entry point's counterpart: request reports refuse a certificate with a nonzero
  // code.
  EXPECT_NE(B->GetFixedRequestReport(C.data(), Size(C), R, 0), 0);
}

TEST_F(ToolkitReports, WholeTexts) {
  const Bytes C = Fixture("user.der");
  std::wstring T;
  ASSERT_EQ(B->GetFixedCertificateText(C.data(), Size(C), T), 0);
  // The certificate text begins with its serial number (15 characters) and the request text with
  // its subject (9 characters).
  EXPECT_EQ(T.substr(0, 15), L"Serial Number: ");
  const Bytes Q = Fixture("req.der");
  ASSERT_EQ(B->GetFixedRequestText(Q.data(), Size(Q), T), 0);
  EXPECT_EQ(T.substr(0, 9), L"Subject: ");
  EXPECT_NE(B->GetFixedRequestText(C.data(), Size(C), T), 0);
  // On failure the output text is emptied, not kept.
  EXPECT_TRUE(T.empty());
}

TEST_F(ToolkitReports, ExtendedKeyUsageOfBufferAndFile) {
  const Bytes C = Fixture("y2080.der");
  std::wstring EKU;
  EXPECT_EQ(B->GetExtKeyUsageByCert(C.data(), Size(C), EKU), 0);
  // Here the OIDs are bare and joined by ';', without the names or parentheses of the parser's PKU
  // row.
  EXPECT_EQ(EKU, L"1.3.6.1.5.5.7.3.1;1.2.643.99.1");
  // The file variant takes a Windows path built from the fixtures folder.
  EXPECT_EQ(B->GetExtKeyUsageByCertFile(WinPathOf(CRTINFO_FIXTURES) + L"\\user.der", EKU), 0);
  EXPECT_EQ(EKU, L"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4;1.2.643.2.2.34.6");
  const Bytes Plain = Fixture("plain.der");
  EXPECT_EQ(B->GetExtKeyUsageByCert(Plain.data(), Size(Plain), EKU), 0);
  // EKU still held user.der's list, so a certificate without the extension returns 0 and clears
  // it.
  EXPECT_TRUE(EKU.empty());
}

TEST_F(ToolkitReports, CertificateAndRequestMatch) {
  const Bytes C = Fixture("user.der");
  const Bytes Same = Fixture("req.der");
  const Bytes Other = Fixture("req_plain.der");
  bool Match = false;
  EXPECT_EQ(B->CertificateAndRequestMatchBuffer(C.data(), Size(C), Same.data(), Size(Same), Match), 0);
  EXPECT_TRUE(Match);
  // Match starts true so the test sees it set to false on a mismatch.
  Match = true;
  const int32_t Code = B->CertificateAndRequestMatchBuffer(C.data(), Size(C), Other.data(), Size(Other), Match);
  EXPECT_FALSE(Match);
  EXPECT_NE(Code, 0) << "the toolkit's last error";
}

TEST_F(ToolkitReports, SignatureValue) {
  const Bytes S = Fixture("sig_user.p7s");
  int32_t Len = 0;
  // A null buffer asks only for the length: 128 bytes here.
  ASSERT_EQ(B->GetSignatureValue(S.data(), Size(S), nullptr, Len), 0);
  ASSERT_EQ(Len, 128);
  Bytes Value(static_cast<size_t>(Len));
  int32_t Short = Len - 1;
  // A buffer one byte short gives 160 and writes the needed length back into the length argument.
  EXPECT_EQ(B->GetSignatureValue(S.data(), Size(S), Value.data(), Short), 160);
  EXPECT_EQ(Short, Len);
  int32_t Enough = Len + 10;
  Value.resize(static_cast<size_t>(Enough));
  // A larger buffer succeeds and shrinks the length to the bytes actually written.
  ASSERT_EQ(B->GetSignatureValue(S.data(), Size(S), Value.data(), Enough), 0);
  EXPECT_EQ(Enough, Len);
  // The value is the last 128 bytes of the message (no attributes follow).
  EXPECT_TRUE(std::equal(Value.begin(), Value.begin() + Len, S.end() - Len));
  int32_t N = 0;
  // Neither an empty input nor a certificate holds a signature value, and both give 1002.
  EXPECT_EQ(B->GetSignatureValue(nullptr, 0, nullptr, N), 1002);
  const Bytes Cert = Fixture("user.der");
  EXPECT_EQ(B->GetSignatureValue(Cert.data(), Size(Cert), nullptr, N), 1002);
}
