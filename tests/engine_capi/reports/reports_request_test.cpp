// Request reports against golden texts: an openssl request without
// extensions, one with the extensions that the binding's key generation
// writes, the same as PEM and wrapped in a CMC message.
#include <gtest/gtest.h>

#include <string>

#include "ReportFixtures.h"
#include "capi2_h.h"

namespace {

class CapiRequestReport : public ::testing::Test {
 protected:
  std::wstring WholeReport(const TBytes& Buf, int32_t Expect = 0) {
    std::wstring Header, Body;
    bool IsReq = false;
    EXPECT_EQ(B.GetPublicKeyReportHeaderByRequestBuffer(Buf.data(), static_cast<DWORD>(Buf.size()), Header), Expect);
    EXPECT_EQ(B.GetPublicKeyReportByRequestBuffer(Buf.data(), static_cast<DWORD>(Buf.size()), IsReq, Body), Expect);
    EXPECT_EQ(IsReq, Expect == 0);
    return Header + Body;
  }
  TCryptoAPI20_DLL B{L"", 0, 0};
};

TEST_F(CapiRequestReport, GoldenReportsOfOpensslRequests) {
  for (const char* Name : {"req_plain", "req_ext", "req_cmc"}) {
    SCOPED_TRACE(Name);
    ExpectGolden(std::string(Name) + ".txt", WholeReport(ReportFixture(std::string(Name) + ".der")));
  }
  EXPECT_EQ(WholeReport(ReportFixture("req_ext.pem")), WholeReport(ReportFixture("req_ext.der")));
}

TEST_F(CapiRequestReport, ExtendedKeyUsageComesFirstThenKeyUsage) {
  const TBytes Req = ReportFixture("req_ext.der");
  std::wstring Body;
  bool IsReq = false;
  ASSERT_EQ(B.GetPublicKeyReportByRequestBuffer(Req.data(), static_cast<DWORD>(Req.size()), IsReq, Body), 0);
  // The platform's names of the usages, then the OIDs.
  const size_t Second = Body.find(L"\r\n") + 2;
  EXPECT_EQ(Body.rfind(L"PKU=", 0), 0u) << ToUtf8(Body);
  EXPECT_NE(Body.find(L"(1.3.6.1.5.5.7.3.2);"), std::wstring::npos);
  EXPECT_EQ(Body.substr(Second, Body.find(L"\r\n", Second) - Second),
            L"SKU=DigitalSignature;NonRepudiation;KeyEncipherment(E0)");
}

TEST_F(CapiRequestReport, CmcMessageGivesTheRequestWithoutItsSignatureLines) {
  const std::wstring Cmc = WholeReport(ReportFixture("req_cmc.der"));
  std::wstring Plain = WholeReport(ReportFixture("req_ext.der"));
  const size_t Sign = Plain.find(L"CertSignAlg=");
  const size_t After = Plain.find(L"AltT=");
  ASSERT_NE(Sign, std::wstring::npos);
  ASSERT_NE(After, std::wstring::npos);
  Plain.erase(Sign, After - Sign);
  EXPECT_EQ(Cmc, Plain);
}

TEST_F(CapiRequestReport, FailuresLeaveTheReportAndTellWhetherItWasARequest) {
  // A request whose decoded form needs more than the 6200 bytes of the
  // report: 5, no report, not taken for a request.
  const TBytes Big = ReportFixture("req_big.der");
  std::wstring Report = L"kept";
  bool IsReq = true;
  EXPECT_EQ(B.GetPublicKeyReportByRequestBuffer(Big.data(), static_cast<DWORD>(Big.size()), IsReq, Report), 5);
  EXPECT_FALSE(IsReq);
  EXPECT_EQ(Report, L"kept");
  EXPECT_EQ(B.GetPublicKeyReportHeaderByRequestBuffer(Big.data(), static_cast<DWORD>(Big.size()), Report), 5);
  EXPECT_EQ(Report, L"kept");
  // Text that is not base64 of anything: 15.
  const char Junk[] = "this is not a request at all";
  EXPECT_EQ(B.GetPublicKeyReportByRequestBuffer(Junk, sizeof Junk - 1, IsReq, Report), 15);
  EXPECT_FALSE(IsReq);
  // A certificate is no request.
  const TBytes Cert = ReportFixture("full.der");
  EXPECT_NE(B.GetPublicKeyReportByRequestBuffer(Cert.data(), static_cast<DWORD>(Cert.size()), IsReq, Report), 0);
  EXPECT_FALSE(IsReq);
  EXPECT_EQ(Report, L"kept");
}

}  // namespace
