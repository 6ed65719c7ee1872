// Revocation lists from files and buffers, their issuer, and the reports of
// one list and of all lists held.
#include <gtest/gtest.h>

#include "StoresTestUtil.h"

namespace {

class CapiCrls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!P.Ok) GTEST_FAIL() << P.Error;
    Id = PkiIdent();
  }
  static bool HasLine(const std::wstring& Report, const std::wstring& Line) {
    return (L"\r\n" + Report).find(L"\r\n" + Line + L"\r\n") != std::wstring::npos;
  }
  // The intermediate's list as a file of this test: loading a list file
  // opens it for the binding alone, and other test programs read the
  // shared PKI's files at the same time.
  std::wstring InterCrlFile() const {
    Dir.Put(L"inter.crl", P.InterCrlDer);
    return Dir.File(L"inter.crl");
  }
  const TTestPki& P = TestPki();
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Id;
  TScratchDir Dir;
};

TEST_F(CapiCrls, ReportOfOneList) {
  std::wstring R;
  ASSERT_EQ(B.GetCRLReportByBuffer(Id, P.InterCrlDer.data(), int32_t(P.InterCrlDer.size()), true, false, R), 0);
  PCCRL_CONTEXT Crl = CertCreateCRLContext(X509_ASN_ENCODING, P.InterCrlDer.data(), DWORD(P.InterCrlDer.size()));
  const std::wstring This = TCryptoAPI20_DLL::CRLTimeToText(Crl->pCrlInfo->ThisUpdate);  // dd-mm-yyyy hh:nn:ss (GMT)
  const std::wstring ThisShort = This.substr(0, 6) + This.substr(8);
  CertFreeCRLContext(Crl);
  const std::wstring Expected = L"ICN=SignBridge Test Issuing CA\r\nIO=Norvik Test\r\nNotBefore=" + ThisShort + L"\r\n";
  EXPECT_EQ(R.substr(0, Expected.size()), Expected) << R;
  EXPECT_TRUE(HasLine(R, L"CRLSN=1")) << R;
  EXPECT_NE(R.find(L"\r\nIAkiKId="), std::wstring::npos);
  // The revoked entry: serial, date with a two-digit year, keyCompromise (1).
  const size_t List = R.find(L"RList=\r\n1003 RDate=");
  ASSERT_NE(List, std::wstring::npos) << R;
  EXPECT_NE(R.find(L" RCode=1\r\n\r\n", List), std::wstring::npos) << R;
  // The objects load with these settings; the issuer is not in the list.
  EXPECT_EQ(R.substr(R.size() - 16), L"\r\n\r\nCheckRes=7\r\n") << R;

  ASSERT_EQ(B.GetCRLReportByBuffer(Id, P.InterCrlDer.data(), int32_t(P.InterCrlDer.size()), false, true, R), 0);
  EXPECT_TRUE(HasLine(R, L"CRLSN=01")) << R;
  EXPECT_EQ(R.find(L"RList="), std::wstring::npos);
}

TEST_F(CapiCrls, DeltaListAndListWithoutEntries) {
  std::wstring R;
  ASSERT_EQ(B.GetCRLReportByBuffer(Id, P.InterDeltaCrlDer.data(), int32_t(P.InterDeltaCrlDer.size()), true, false, R),
            0);
  EXPECT_TRUE(HasLine(R, L"BaseCRLSN=1")) << R;
  EXPECT_TRUE(HasLine(R, L"CRLSN=2")) << R;
  ASSERT_EQ(B.GetCRLReportByBuffer(Id, P.RootCrlDer.data(), int32_t(P.RootCrlDer.size()), true, false, R), 0);
  EXPECT_EQ(R.find(L"RList="), std::wstring::npos);
  EXPECT_NE(R.find(L"\r\n\r\n\r\nCheckRes="), std::wstring::npos) << R;  // the empty line of the list
}

TEST_F(CapiCrls, ReportsFromFilesAndPemBuffers) {
  std::wstring R;
  EXPECT_EQ(B.GetCRLReportByFile(Id, InterCrlFile(), false, false, R), 0);
  EXPECT_EQ(B.GetCRLReportByFile(Id, Dir.File(L"missing.crl"), false, false, R), 15);
  std::string Pem;
  PCCRL_CONTEXT Crl = CertCreateCRLContext(X509_ASN_ENCODING, P.RootCrlDer.data(), DWORD(P.RootCrlDer.size()));
  B.CRLContextToPem(Crl, Pem);
  CertFreeCRLContext(Crl);
  ASSERT_EQ(B.GetCRLReportByBuffer(Id, Pem.data(), int32_t(Pem.size()), false, false, R), 0);
  EXPECT_EQ(R.rfind(L"ICN=SignBridge Test Root CA\r\n", 0), 0u) << R;
  const char Junk[] = "neither DER nor base64 !!";
  EXPECT_NE(B.GetCRLReportByBuffer(Id, Junk, int32_t(sizeof Junk), false, false, R), 0);
}

TEST_F(CapiCrls, IssuerOfAListFile) {
  DWORD Size = 0;
  const std::wstring File = InterCrlFile();
  ASSERT_EQ(B.FGetCRLIssuer(File, nullptr, Size), 0);
  PCCERT_CONTEXT Inter = PkiCert(P.InterDer);
  ASSERT_EQ(Size, Inter->pCertInfo->Subject.cbData);
  TBytes Blob(Size);
  DWORD Small = Size - 1;
  EXPECT_EQ(B.FGetCRLIssuer(File, Blob.data(), Small), 5);
  EXPECT_EQ(Small, Size);
  ASSERT_EQ(B.FGetCRLIssuer(File, Blob.data(), Size), 0);
  EXPECT_EQ(Blob, TBytes(Inter->pCertInfo->Subject.pbData, Inter->pCertInfo->Subject.pbData + Size));
  CertFreeCertificateContext(Inter);
}

TEST_F(CapiCrls, IncludedListsAndTheReportOfAll) {
  const std::wstring Ca = Dir.Sub(L"ca");
  Dir.Put(L"ca\\inter.cer", P.InterDer);
  Id.aCACertificate = Ca;
  const std::wstring File = InterCrlFile();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(B.IncludeCRLinCash(File, Id), 0);
  EXPECT_EQ(CrlCount(B.FIssuerCertificateStore.Get()), 1u);
  EXPECT_EQ(B.IncludeCRLBuffer(P.RootCrlDer.data(), int32_t(P.RootCrlDer.size()), Id), 0);
  EXPECT_EQ(CrlCount(B.FIssuerCertificateStore.Get()), 2u);

  std::wstring All;
  ASSERT_EQ(B.GetCRLsReport(Id, true, false, All), 0);
  const std::wstring Sep = L"\r\n\r\nEND_OF_CRL\r\n\r\n";
  const size_t At = All.find(Sep);
  ASSERT_NE(At, std::wstring::npos) << All;
  EXPECT_EQ(All.find(Sep, At + 1), std::wstring::npos);
  // The intermediate's list verifies with a certificate of the issuer list;
  // the root's does not (the root is not in the list).
  EXPECT_NE(All.find(L"CheckRes=0"), std::wstring::npos) << All;
  EXPECT_NE(All.find(L"CheckRes=7"), std::wstring::npos) << All;
}

TEST_F(CapiCrls, ReportOfAllAnswersTheLoadFailure) {
  Id.aCurrentUserCertificate = Dir.File(L"no-such-user.cer");
  std::wstring All = L"unchanged";
  EXPECT_EQ(B.GetCRLsReport(Id, false, false, All), 15);
  EXPECT_EQ(All, L"unchanged");
}

}  // namespace
