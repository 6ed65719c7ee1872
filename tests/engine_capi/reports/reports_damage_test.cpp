// Damaged copies of the fixture certificates and requests, and damaged
// extension values of a decoded certificate: every report and reader answers
// either with a report (code 0 and text) or with a refusal (a code other than
// 0) that leaves its output empty, without crashing or reading past the
// values (each copy ends right before a page without access). Bounded and
// seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../common/DamagedCopies.h"
#include "ReportFixtures.h"
#include "capi2_h.h"

namespace {

std::vector<std::wstring> ManyNames() { return std::vector<std::wstring>(64, L"P"); }

// The answers of one reader over the loop: reports given and refusals, and
// the first answer that broke the rule (a report without text, or a refusal
// that wrote something).
struct TTally {
  int Reports = 0;
  int Refusals = 0;
  std::vector<std::string> Broken;
  void Answer(const std::string& Where, int32_t Code, bool Wrote, bool ReportNeedsText = true) {
    if (Code == 0) {
      ++Reports;
      if (ReportNeedsText && !Wrote) Broken.push_back(Where + ": code 0 without a report");
    } else {
      ++Refusals;
      if (Wrote) Broken.push_back(Where + ": refused with " + std::to_string(Code) + " and wrote output");
    }
  }
};

TEST(CapiReportDamage, DamagedCertificatesAndRequestsAreRefusedWithNothingWritten) {
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Ident;
  Ident.aUIDLocation = L"2.5.4.3";
  Ident.aContainerNameLocation = L"2.5.4.3";
  const uint32_t kRounds = 120;
  TTally CertHeader, CertReport, ReqHeader, ReqReport, KeyGen;
  uint32_t Seed = 20261215;
  for (const char* Name : {"full.der", "future.der", "broken.der", "full.pem", "req_ext.der", "req_cmc.der",
                           "req_ext.pem"}) {
    const TBytes Original = ReportFixture(Name);
    ASSERT_FALSE(Original.empty());
    ++Seed;
    for (uint32_t i = 0; i < kRounds; ++i) {
      const damage::TCopy Copy = damage::Damaged(Original, Seed, i);
      const damage::TGuardedBytes D(Copy.Data);
      ASSERT_TRUE(D.Ok());
      const void* P = D.Size() == 0 ? nullptr : D.Data();
      const DWORD N = static_cast<DWORD>(D.Size());
      const std::string Where = std::string(Name) + " #" + std::to_string(i) + Copy.What;
      std::wstring Text;
      bool Flag = true;
      int32_t R = B.GetPublicKeyReportHeaderByCertBuffer(Ident, P, N, Text);
      CertHeader.Answer("certificate header " + Where, R, !Text.empty());
      Text.clear();
      R = B.GetPublicKeyReportByCertBuffer(P, N, Flag, Text);
      CertReport.Answer("certificate report " + Where, R, !Text.empty());
      if (R != 0 && !Flag) {
        EXPECT_TRUE(Text.empty()) << Where;
      }
      Text.clear();
      R = B.GetPublicKeyReportHeaderByRequestBuffer(P, N, Text);
      ReqHeader.Answer("request header " + Where, R, !Text.empty(), false);
      Text.clear();
      Flag = true;
      R = B.GetPublicKeyReportByRequestBuffer(P, N, Flag, Text);
      ReqReport.Answer("request report " + Where, R, !Text.empty());
      EXPECT_EQ(Flag, R == 0) << "a request is reported as read only with its report: " << Where;
      std::string Info;
      R = B.GetCertKeyGenParams(P, static_cast<int32_t>(N), ManyNames(), Ident, Info);
      KeyGen.Answer("key generation data " + Where, R, !Info.empty(), false);
    }
  }
  for (const TTally* T : {&CertHeader, &CertReport, &ReqHeader, &ReqReport, &KeyGen}) {
    EXPECT_TRUE(T->Broken.empty()) << T->Broken.size() << " answers broke the rule, the first: " << T->Broken[0];
    // Both kinds of answer were seen: the copies reached the parsers' depths
    // and were refused there, not only at the first byte.
    EXPECT_GT(T->Refusals, 0);
    EXPECT_GT(T->Reports, 0);
    EXPECT_EQ(T->Reports + T->Refusals, static_cast<int>(7 * kRounds));
  }
}

// The readers get the extension values of a real certificate, damaged in
// place (the certificate around them stays well formed); a reader that
// refuses leaves its text empty.
TEST(CapiReportDamage, DamagedExtensionValuesAreRefusedWithNothingWritten) {
  TCryptoAPI20_DLL B{L"", 0, 0};
  const TBytes Der = ReportFixture("full.der");
  PCCERT_CONTEXT Cert = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
  ASSERT_NE(Cert, nullptr);
  const CERT_INFO& Original = *Cert->pCertInfo;
  ASSERT_GT(Original.cExtension, 0u);
  using TReader = int32_t (TCryptoAPI20_DLL::*)(const CERT_INFO*, std::wstring&);
  const std::pair<const char*, TReader> Readers[] = {
      {"key usage", &TCryptoAPI20_DLL::GetCertKeyUsageText},
      {"extended key usage", &TCryptoAPI20_DLL::GetCertEnhKeyUsageText},
      {"subject key id", &TCryptoAPI20_DLL::GetKeySPKId},
      {"key number", &TCryptoAPI20_DLL::GetRGKeyNum},
      {"CRL distribution points", &TCryptoAPI20_DLL::GetCRLDistPointsText},
      {"policies", &TCryptoAPI20_DLL::GetCertPoliciesText},
      {"authority key id", &TCryptoAPI20_DLL::GetCertAuthorityKeyIdLines},
  };
  std::vector<TTally> Tallies(std::size(Readers));
  for (uint32_t Round = 0; Round < 150; ++Round) {
    std::vector<damage::TCopy> Copies;
    std::vector<std::unique_ptr<damage::TGuardedBytes>> Values;
    std::vector<CERT_EXTENSION> Exts(Original.rgExtension, Original.rgExtension + Original.cExtension);
    for (size_t i = 0; i < Exts.size(); ++i) {
      const damage::Bytes Value(Exts[i].Value.pbData, Exts[i].Value.pbData + Exts[i].Value.cbData);
      Copies.push_back(damage::Damaged(Value, 1215 + static_cast<uint32_t>(i), Round));
      Values.push_back(std::make_unique<damage::TGuardedBytes>(Copies.back().Data));
      ASSERT_TRUE(Values.back()->Ok());
      // Each value ends right before a page without access.
      Exts[i].Value.cbData = static_cast<DWORD>(Values.back()->Size());
      Exts[i].Value.pbData = Values.back()->Size() == 0 ? nullptr : const_cast<BYTE*>(Values.back()->Data());
    }
    CERT_INFO Info = Original;
    Info.rgExtension = Exts.data();
    const std::string Where = "round " + std::to_string(Round);
    for (size_t r = 0; r < std::size(Readers); ++r) {
      std::wstring Text = L"left over";
      const int32_t Code = (B.*Readers[r].second)(&Info, Text);
      Tallies[r].Answer(std::string(Readers[r].first) + " " + Where, Code, !Text.empty(), false);
    }
    // Readers that always answer 0: their value or text is whatever they
    // could read (an identification kind may be any integer).
    int32_t Kind = 7;
    EXPECT_EQ(B.GetIdentKind(&Info, Kind), 0);
    std::wstring Text;
    EXPECT_EQ(B.GetSignToolText(&Info, Text), 0);
    B.GetCertKeyAttributesLines(&Info, Text);
    B.GetCertReferenceLines(&Info, Text);
    B.GetCertAltNamesText(&Info, Text);
    B.GetBKartFromCert(&Info, Text);
    B.GetPeriodLinesFromCert("2.5.29.2", L"C", &Info, Text);
    DWORD Size = 0;
    B.GetCertSubjectAltNameExt(&Info, nullptr, Size);
  }
  for (size_t r = 0; r < std::size(Readers); ++r) {
    const TTally& T = Tallies[r];
    EXPECT_TRUE(T.Broken.empty()) << T.Broken.size() << " answers broke the rule, the first: " << T.Broken[0];
    EXPECT_GT(T.Refusals, 0) << Readers[r].first;
  }
  CertFreeCertificateContext(Cert);
}

}  // namespace
