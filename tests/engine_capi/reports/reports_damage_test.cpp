// Damaged copies of the fixture certificates and requests, and damaged
// extension values of a decoded certificate: every report and reader must
// answer (a code or a shorter report) without crashing or reading past the
// values. Bounded and seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ReportFixtures.h"
#include "capi2_h.h"

namespace {

// One damaged copy: a few bytes changed, a length byte made huge, or the
// copy cut short.
TBytes Damage(const TBytes& In, std::mt19937& Rng) {
  TBytes Out = In;
  if (Out.empty()) return Out;
  std::uniform_int_distribution<size_t> Pos(0, Out.size() - 1);
  switch (Rng() % 4) {
    case 0:
      for (int i = 0, n = 1 + static_cast<int>(Rng() % 3); i < n; ++i) Out[Pos(Rng)] ^= static_cast<uint8_t>(1 + Rng() % 255);
      break;
    case 1:
      Out[Pos(Rng)] = static_cast<uint8_t>(0x80 | (Rng() % 5));  // a long-form length
      break;
    case 2:
      Out[Pos(Rng)] = 0xFF;
      break;
    default:
      Out.resize(Pos(Rng));
      break;
  }
  return Out;
}

std::vector<std::wstring> ManyNames() { return std::vector<std::wstring>(64, L"P"); }

TEST(CapiReportDamage, DamagedCertificatesAndRequestsNeverCrashTheReports) {
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Ident;
  Ident.aUIDLocation = L"2.5.4.3";
  Ident.aContainerNameLocation = L"2.5.4.3";
  std::mt19937 Rng(20261215);
  const int kRounds = 120;
  int Answered = 0;
  for (const char* Name : {"full.der", "future.der", "broken.der", "full.pem", "req_ext.der", "req_cmc.der",
                           "req_ext.pem"}) {
    const TBytes Original = ReportFixture(Name);
    ASSERT_FALSE(Original.empty());
    for (int i = 0; i < kRounds; ++i) {
      const TBytes D = Damage(Original, Rng);
      const void* P = D.empty() ? nullptr : D.data();
      const DWORD N = static_cast<DWORD>(D.size());
      std::wstring Text;
      bool Flag = false;
      B.GetPublicKeyReportHeaderByCertBuffer(Ident, P, N, Text);
      B.GetPublicKeyReportByCertBuffer(P, N, Flag, Text);
      B.GetPublicKeyReportHeaderByRequestBuffer(P, N, Text);
      B.GetPublicKeyReportByRequestBuffer(P, N, Flag, Text);
      std::string Info;
      B.GetCertKeyGenParams(P, static_cast<int32_t>(N), ManyNames(), Ident, Info);
      ++Answered;
    }
  }
  EXPECT_EQ(Answered, 7 * kRounds);
}

// The readers get the extension values of a real certificate, damaged in
// place (the certificate around them stays well formed).
TEST(CapiReportDamage, DamagedExtensionValuesGiveCodesNotCrashes) {
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Ident;
  const TBytes Der = ReportFixture("full.der");
  PCCERT_CONTEXT Cert = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
  ASSERT_NE(Cert, nullptr);
  const CERT_INFO& Original = *Cert->pCertInfo;
  std::mt19937 Rng(1215);
  for (int Round = 0; Round < 150; ++Round) {
    std::vector<TBytes> Values;
    std::vector<CERT_EXTENSION> Exts(Original.rgExtension, Original.rgExtension + Original.cExtension);
    for (auto& E : Exts) Values.push_back(Damage(TBytes(E.Value.pbData, E.Value.pbData + E.Value.cbData), Rng));
    for (size_t i = 0; i < Exts.size(); ++i) {
      // Each value lives in a block of exactly its size.
      Exts[i].Value.cbData = static_cast<DWORD>(Values[i].size());
      Exts[i].Value.pbData = Values[i].empty() ? nullptr : Values[i].data();
    }
    CERT_INFO Info = Original;
    Info.rgExtension = Exts.data();
    std::wstring Text;
    int32_t Kind = 0;
    B.GetCertKeyUsageText(&Info, Text);
    B.GetCertEnhKeyUsageText(&Info, Text);
    B.GetKeySPKId(&Info, Text);
    B.GetRGKeyNum(&Info, Text);
    B.GetSignToolText(&Info, Text);
    B.GetIdentKind(&Info, Kind);
    B.GetCRLDistPointsText(&Info, Text);
    B.GetCertPoliciesText(&Info, Text);
    B.GetCertAuthorityKeyIdLines(&Info, Text);
    B.GetCertKeyAttributesLines(&Info, Text);
    B.GetCertReferenceLines(&Info, Text);
    B.GetCertAltNamesText(&Info, Text);
    B.GetBKartFromCert(&Info, Text);
    B.GetPeriodLinesFromCert("2.5.29.2", L"C", &Info, Text);
    DWORD Size = 0;
    B.GetCertSubjectAltNameExt(&Info, nullptr, Size);
  }
  CertFreeCertificateContext(Cert);
}

}  // namespace
