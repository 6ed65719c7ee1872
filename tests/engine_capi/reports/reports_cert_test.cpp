// Certificate reports against golden texts, their value forms, the extension
// readers and their buffer protocol, alternative-name lines and the
// key-generation data read back from a certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DerCodec.h"
#include "NvStrings.h"
#include "BindingTestUtil.h"
#include "ReportFixtures.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// The check result of a report comes from the system's chain engine, so the
// fixture CA must be in no system store of the prefix: a report test that
// found it there (put by a run of other code) would see a trusted chain.
void RemoveFixtureCaFromSystemStores() {
  const TBytes Der = ReportFixture("ca.der");
  PCCERT_CONTEXT Ca = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
  if (!Ca) return;
  for (const wchar_t* Name : {L"ROOT", L"CA", L"MY"}) {
    HCERTSTORE Store = CertOpenSystemStoreW(0, Name);
    if (!Store) continue;
    bool Deleted = false;
    while (PCCERT_CONTEXT Found =
               CertFindCertificateInStore(Store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, Ca, nullptr)) {
      if (!CertDeleteCertificateFromStore(Found)) break;
      Deleted = true;
    }
    if (Deleted) CertControlStore(Store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(Store, 0);
  }
  CertFreeCertificateContext(Ca);
}

class CapiCertReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RemoveFixtureCaFromSystemStores(); }
  CapiCertReport() {
    Ident.aUIDLocation = L"2.5.4.3";
    Ident.aContainerNameLocation = L"2.5.4.3";
  }
  // A context of a fixture certificate, freed with the test.
  PCCERT_CONTEXT Cert(const std::string& Name) {
    const TBytes Der = ReportFixture(Name + ".der");
    PCCERT_CONTEXT C = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
    EXPECT_NE(C, nullptr) << Name;
    if (C) Contexts.push_back(C);
    return C;
  }
  ~CapiCertReport() override {
    for (PCCERT_CONTEXT C : Contexts) CertFreeCertificateContext(C);
  }
  // The header report followed by the body, as a host receives them.
  std::wstring WholeReport(const TBytes& Buf) {
    std::wstring Header, Body;
    bool IsCert = false;
    EXPECT_EQ(B.GetPublicKeyReportHeaderByCertBuffer(Ident, Buf.data(), static_cast<DWORD>(Buf.size()), Header), 0);
    EXPECT_EQ(B.GetPublicKeyReportByCertBuffer(Buf.data(), static_cast<DWORD>(Buf.size()), IsCert, Body), 0);
    EXPECT_TRUE(IsCert);
    return Header + Body;
  }

  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Ident;
  std::vector<PCCERT_CONTEXT> Contexts;
};

std::vector<std::wstring> Lines(const std::wstring& Text) {
  std::vector<std::wstring> Out;
  size_t Start = 0;
  for (size_t At; (At = Text.find(L"\r\n", Start)) != std::wstring::npos; Start = At + 2)
    Out.push_back(Text.substr(Start, At - Start));
  Out.push_back(Text.substr(Start));
  return Out;
}

// Golden reports: Cyrillic subject and issuer, every name key, a 20-byte
// serial number, key usage with every bit, extended key usage with an OID
// the platform does not know, key identifiers, alternative names of every
// kind (other-names, the issuer's names), distribution points, policies with
// CPS and user-notice qualifiers, the sign tool, the identification kind, key
// attributes, the private-key period, certificate references; validity
// years on both sides of 2080 and 2100; a certificate not yet valid, a
// version 1 certificate whose issuer no store holds, and one whose every
// extension is malformed (the report leaves those lines out).
TEST_F(CapiCertReport, GoldenReportsOfTheFixtureCertificates) {
  for (const char* Name : {"ca", "full", "future", "minimal", "broken"}) {
    SCOPED_TRACE(Name);
    const std::wstring Report = WholeReport(ReportFixture(std::string(Name) + ".der"));
    ExpectGolden(std::string(Name) + ".txt", Report);
    // PEM text of the same certificate gives the same report.
    EXPECT_EQ(WholeReport(ReportFixture(std::string(Name) + ".pem")), Report);
  }
}

TEST_F(CapiCertReport, SignatureBlockHoldsTheSignatureBytesAsEncoded) {
  const TBytes Der = ReportFixture("full.der");
  // Certificate ::= SEQUENCE { tbs, algorithm, signature BIT STRING }
  Der::Reader Outer(Der::ReadSingle(Der).Content);
  Outer.Read();
  Outer.Read();
  uint8_t Unused = 0;
  const Der::ByteSpan Sig = Outer.ReadBitString(Unused);
  std::wstring Expected;
  for (size_t i = 0; i < Sig.size(); ++i) {
    wchar_t Hex[4];
    swprintf(Hex, 4, L"%02X", Sig[i]);
    Expected += Hex;
    if (i + 1 < Sig.size()) Expected += (i + 1) % 16 == 0 ? L" \r\n" : ((i + 1) % 2 == 0 ? L" " : L"");
  }
  std::wstring SignLines;
  ASSERT_EQ(B.GetSignatureLines(Der.data(), static_cast<DWORD>(Der.size()), SignLines), 0);
  EXPECT_EQ(SignLines, L"CertSignAlg=sha256RSA(1.2.840.113549.1.1.11), Parameters: 0500\r\nCertSign=\r\n" +
                           Expected + L"\r\n");
}

TEST_F(CapiCertReport, ChainCheckTextsByCode) {
  const std::wstring Prefix = L"Ошибка проверки сертификата: ";
  EXPECT_EQ(TCryptoAPI20_DLL::CheckMsgText(7), L"Ошибка проверки сертификата.");
  EXPECT_EQ(TCryptoAPI20_DLL::CheckMsgText(49),
            Prefix + L"This certificate or one of the certificates in the certificate chain is not time valid.");
  EXPECT_EQ(TCryptoAPI20_DLL::CheckMsgText(54),
            Prefix + L"The certificate or certificate chain is based on an untrusted root.");
  EXPECT_EQ(TCryptoAPI20_DLL::CheckMsgText(65), Prefix + L"The certificate chain is not complete.");
  // Any other code: the system's message for the number.
  wchar_t System[256] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND, 0, System,
                 256, nullptr);
  std::wstring Expected = System;
  while (!Expected.empty() && (Expected.back() == L'\r' || Expected.back() == L'\n' || Expected.back() == L' '))
    Expected.pop_back();
  EXPECT_FALSE(Expected.empty());
  EXPECT_EQ(TCryptoAPI20_DLL::CheckMsgText(ERROR_FILE_NOT_FOUND), Expected);
}

FILETIME Utc(WORD Y, WORD M, WORD D, WORD h = 0, WORD m = 0, WORD s = 0) {
  SYSTEMTIME T{Y, M, 0, D, h, m, s, 0};
  FILETIME F{};
  SystemTimeToFileTime(&T, &F);
  return F;
}

TEST_F(CapiCertReport, KeyLinesYearRulesAndHexGrouping) {
  // A GOST R 34.10-2001 key: 04 40 and 64 key bytes.
  std::vector<BYTE> Key(66, 0xAB);
  Key[0] = 0x04;
  Key[1] = 0x40;
  std::wstring Text;
  B.FormatPublicKeyInfoLines(Key.data(), 66, L"1.2.643.2.2.19", L"", Utc(2020, 1, 1), Utc(2080, 1, 1), Text);
  const auto L = Lines(Text);
  ASSERT_EQ(L.size(), 10u) << ToUtf8(Text);
  EXPECT_EQ(L[1], L"NotAfter=01-01-2080 00:00:00 (GMT)");
  EXPECT_EQ(L[2], L"NotBefore=01-01-20 00:00:00 (GMT)");
  EXPECT_EQ(L[3], L"PKey=");
  EXPECT_EQ(L[4], L"0440 ABAB ABAB ABAB ABAB ABAB ABAB ABAB ABAB ");
  EXPECT_EQ(L[6], L"ABAB ABAB ABAB ABAB ABAB ABAB ABAB ABAB ABAB ");
  EXPECT_EQ(L[7], L"ABAB ABAB ABAB ABAB ABAB ABAB");
  EXPECT_EQ(L[8], L"");
  EXPECT_EQ(L[9], L"");

  struct {
    FILETIME NotBefore, NotAfter;
    const wchar_t* After;
    const wchar_t* Before;
  } Years[] = {
      {Utc(2099, 12, 31, 23, 59, 59), Utc(2079, 12, 31, 23, 59, 59), L"NotAfter=31-12-79 23:59:59 (GMT)",
       L"NotBefore=31-12-99 23:59:59 (GMT)"},
      {Utc(2100, 1, 1), Utc(2100, 1, 1), L"NotAfter=01-01-2100 00:00:00 (GMT)", L"NotBefore=01-01-2100 00:00:00 (GMT)"},
      {Utc(2024, 3, 5, 14, 7, 9), Utc(2080, 1, 1), L"NotAfter=01-01-2080 00:00:00 (GMT)",
       L"NotBefore=05-03-24 14:07:09 (GMT)"},
  };
  for (const auto& Y : Years) {
    B.FormatPublicKeyInfoLines(Key.data(), 2, L"1.2.643.2.2.19", L"", Y.NotBefore, Y.NotAfter, Text);
    EXPECT_EQ(Lines(Text)[1], Y.After);
    EXPECT_EQ(Lines(Text)[2], Y.Before);
  }
  // A zero NotBefore: no date lines.
  B.FormatPublicKeyInfoLines(Key.data(), 2, L"", L"", FILETIME{}, Utc(2030, 1, 1), Text);
  EXPECT_EQ(Text, L"PKeyAlg=\r\nPKey=\r\n0440\r\n\r\n");
}

TEST_F(CapiCertReport, AlgorithmLineNamesKnownOidsAndShowsParameters) {
  std::wstring Line;
  B.FormatAlgorithmLine(L"PKeyAlg=", L"1.2.840.113549.1.1.1", L"0500", Line);
  EXPECT_EQ(Line, L"PKeyAlg=RSA(1.2.840.113549.1.1.1), Parameters: 0500");
  B.FormatAlgorithmLine(L"PKeyAlg=", L"1.2.3.4.5.6", L"", Line);
  EXPECT_EQ(Line, L"PKeyAlg=1.2.3.4.5.6");
  // Parameters of more than 200 bytes are not shown.
  std::vector<BYTE> Big(201, 5);
  CRYPT_ALGORITHM_IDENTIFIER Alg{const_cast<char*>("1.2.3"), {201, Big.data()}};
  std::wstring OID, Params;
  B.GetAlgorithmIdStrings(Alg, OID, Params);
  EXPECT_EQ(OID, L"1.2.3");
  EXPECT_EQ(Params, L"");
}

// Quirk: Wine's crypt32 refuses a user notice whose organization is a
// VisibleString (openssl's default); the binding's decoding reads it.
TEST_F(CapiCertReport, QuirkUserNoticeWithVisibleStringOrganizationDecodes) {
  const BYTE Notice[] = {0x30, 0x15, 0x30, 0x0D, 0x1A, 0x03, 'O', 'r', 'g', 0x30, 0x06, 0x02, 0x01,
                         0x01, 0x02, 0x01, 0x02, 0x0C, 0x04, 'T',  'e',  's',  't'};
  DWORD Size = 0;
  if (CapiQuirks::IsWine()) {
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, szOID_PKIX_POLICY_QUALIFIER_USERNOTICE, Notice, sizeof Notice, 0,
                                   nullptr, &Size))
        << "Wine decodes it now: the quirk may go";
  }
  for (int Way = 0; Way < 2; ++Way) {
    SCOPED_TRACE(Way == 0 ? "binding's decoding" : "quirk decoder");
    auto Decode = [&](void* Out, DWORD* n) {
      return Way == 0 ? B.FCryptDecodeObject(X509_ASN_ENCODING, szOID_PKIX_POLICY_QUALIFIER_USERNOTICE, Notice,
                                             sizeof Notice, 0, Out, n)
                      : CapiQuirks::DecodeUserNotice(Notice, sizeof Notice, Out, n);
    };
    Size = 0;
    ASSERT_TRUE(Decode(nullptr, &Size));
    std::vector<BYTE> Buf(Size);
    DWORD Short = Size - 1;
    EXPECT_FALSE(Decode(Buf.data(), &Short));
    ASSERT_TRUE(Decode(Buf.data(), &Size));
    const auto* N = reinterpret_cast<const CERT_POLICY_QUALIFIER_USER_NOTICE*>(Buf.data());
    ASSERT_NE(N->pNoticeReference, nullptr);
    EXPECT_STREQ(N->pNoticeReference->pszOrganization, "Org");
    ASSERT_EQ(N->pNoticeReference->cNoticeNumbers, 2u);
    EXPECT_EQ(N->pNoticeReference->rgNoticeNumbers[1], 2);
    EXPECT_STREQ(N->pszDisplayText, L"Test");
  }
  // Damaged copies: an answer, never a read past the value.
  for (size_t Cut = 0; Cut < sizeof Notice; ++Cut) {
    DWORD n = 0;
    EXPECT_FALSE(CapiQuirks::DecodeUserNotice(Notice, static_cast<DWORD>(Cut), nullptr, &n)) << Cut;
  }
}

TEST_F(CapiCertReport, KeyUsageTextByBits) {
  struct {
    BYTE Bits;
    const wchar_t* Text;
  } Cases[] = {
      {0xC0, L"DigitalSignature;NonRepudiation(C0)"},
      {0x06, L"KeyCertSign;OffLineCrlSign;CrlSign(6)"},
      {0x00, L"(0)"},
      {0xFF, L"DigitalSignature;NonRepudiation;KeyEncipherment;DataEncipherment;KeyAgreement;KeyCertSign;"
             L"OffLineCrlSign;CrlSign;EncipherOnly(FF)"},
  };
  for (const auto& C : Cases) {
    std::wstring Text = L"old";
    TCryptoAPI20_DLL::KeyUsageToText(C.Bits, Text);
    EXPECT_EQ(Text, C.Text);
  }
}

TEST_F(CapiCertReport, ExtensionReaderAsksTheSizeAndRefusesAShortBuffer) {
  PCCERT_CONTEXT Full = Cert("full");
  PCCERT_CONTEXT Minimal = Cert("minimal");
  ASSERT_TRUE(Full && Minimal);
  DWORD Need = 0;
  ASSERT_EQ(B.GetAttribFromExtension(Full->pCertInfo, szOID_SUBJECT_ALT_NAME2, nullptr, Need), 0);
  ASSERT_GT(Need, sizeof(CERT_ALT_NAME_INFO));
  std::vector<BYTE> Buf(Need);
  DWORD Short = Need - 1;
  EXPECT_EQ(B.GetAttribFromExtension(Full->pCertInfo, szOID_SUBJECT_ALT_NAME2, Buf.data(), Short), 5);
  EXPECT_EQ(Short, Need);
  DWORD Size = Need;
  ASSERT_EQ(B.GetCertSubjectAltNameExt(Full->pCertInfo, Buf.data(), Size), 0);
  const auto* Alt = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Buf.data());
  EXPECT_EQ(Alt->cAltEntry, 12u);
  // Absent extension, certificate without extensions: size 0, result 0.
  Size = 77;
  EXPECT_EQ(B.GetAttribFromExtension(Minimal->pCertInfo, szOID_SUBJECT_ALT_NAME2, nullptr, Size), 0);
  EXPECT_EQ(Size, 0u);
  Size = 77;
  EXPECT_EQ(B.GetCertSubjectAltNameExt(Full->pCertInfo, nullptr, Size), 0);
  EXPECT_EQ(Size, Need);
}

// Malformed extensions (truncated values, wrong inner tags, huge lengths):
// each reader answers a decoding code, never 0 with a value.
TEST_F(CapiCertReport, MalformedExtensionsGiveDecodingCodes) {
  PCCERT_CONTEXT Broken = Cert("broken");
  ASSERT_TRUE(Broken);
  const CERT_INFO* Info = Broken->pCertInfo;
  std::wstring Text;
  auto IsDecodingCode = [](int32_t r) { return r != 0 && r != 4; };
  EXPECT_PRED1(IsDecodingCode, B.GetCertKeyUsageText(Info, Text)) << "truncated key usage";
  EXPECT_EQ(Text, L"");
  EXPECT_PRED1(IsDecodingCode, B.GetCertEnhKeyUsageText(Info, Text)) << "wrong inner tag";
  EXPECT_PRED1(IsDecodingCode, B.GetKeySPKId(Info, Text)) << "huge length";
  EXPECT_PRED1(IsDecodingCode, B.GetRGKeyNum(Info, Text));
  EXPECT_PRED1(IsDecodingCode, B.GetCRLDistPointsText(Info, Text));
  EXPECT_PRED1(IsDecodingCode, B.GetCertPoliciesText(Info, Text));
  EXPECT_PRED1(IsDecodingCode, B.GetCertAuthorityKeyIdLines(Info, Text));
  DWORD Size = 0;
  EXPECT_PRED1(IsDecodingCode, B.GetCertSubjectAltNameExt(Info, nullptr, Size));
  EXPECT_EQ(B.GetSignToolText(Info, Text), 0);
  EXPECT_EQ(Text, L"");
  int32_t Kind = 5;
  EXPECT_EQ(B.GetIdentKind(Info, Kind), 0);
  EXPECT_EQ(Kind, -1);
  B.GetCertKeyAttributesLines(Info, Text);
  EXPECT_EQ(Text, L"");
  B.GetCertReferenceLines(Info, Text);
  EXPECT_EQ(Text, L"");
  B.GetCertAltNamesText(Info, Text);
  EXPECT_EQ(Text, L"");
}

TEST_F(CapiCertReport, AlternativeNameLinesByEntryKind) {
  BYTE Ip4[] = {10, 0, 0, 1};
  BYTE Ip6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  BYTE Dir[] = {0x30, 0x00};
  CERT_ALT_NAME_ENTRY E[6] = {};
  E[0].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
  E[0].pwszRfc822Name = const_cast<wchar_t*>(L"a@b.ru");
  E[1].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
  E[1].IPAddress = {4, Ip4};
  E[2].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
  E[2].IPAddress = {16, Ip6};
  E[3].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;  // empty: no line
  E[4].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;  // no line
  E[4].DirectoryName = {2, Dir};
  E[5].dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
  E[5].pszRegisteredID = const_cast<char*>("1.2.3.4");
  CERT_ALT_NAME_INFO Info{6, E};
  std::wstring Text = L"old";
  B.AltNameInfoToText(&Info, L"I", Text);
  EXPECT_EQ(Text,
            L"IAltE=a@b.ru\r\nIAltIP=10.0.0.1\r\nIAltIP=32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1\r\nIAltREGID=1.2.3.4\r\n");
  B.AltNameInfoToText(nullptr, L"", Text);
  EXPECT_EQ(Text, L"");
}

std::wstring FixtureFolder(const char* Name) {
  std::wstring P = L"Z:";
  for (char c : std::string(REPORT_FIXTURE_DIR) + "/" + Name) P += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return P;
}

// The full report of a certificate found by UID: its certificate lines, then
// the key lines, the thumbprint and the check result.
TEST_F(CapiCertReport, FullReportByUidIsTheCertificateLinesThenTheContextReport) {
  // No CA folder: the engine would put the fixture CA into the system's
  // root store, and the golden check results assume it is in none.
  Ident.aAbonentCertPath = FixtureFolder("abonents");
  std::wstring Report = L"old";
  ASSERT_EQ(B.GetPublicKeyReport(L"Иванов Иван Иванович", Ident, Report), 0);
  PCCERT_CONTEXT Full = Cert("full");
  ASSERT_TRUE(Full);
  std::wstring Lines, Body;
  ASSERT_EQ(B.GetCertificateReportLines(Ident, Full, Lines), 0);
  ASSERT_EQ(B.GetPublicKeyReportByContext(Full, Body), 0);
  EXPECT_EQ(Report, Lines + Body);
  EXPECT_EQ(Report.rfind(L"CN=Иванов Иван Иванович\r\nC=RU\r\n", 0), 0u);
  EXPECT_NE(Report.find(L"\r\nThmb="), std::wstring::npos);
  // A UID that no store holds and that is not the user's: 11, report kept.
  Report = L"kept";
  EXPECT_EQ(B.GetPublicKeyReport(L"Nobody", Ident, Report), 11);
  EXPECT_EQ(Report, L"kept");
  // The user's certificate file cannot be read: 11 as well.
  Ident.aCurrentUserCertificate = FixtureFolder("no-such-file.cer");
  EXPECT_EQ(B.GetPublicKeyReport(L"Иванов Иван Иванович", Ident, Report), 11);
  EXPECT_EQ(Report, L"kept");
}

// With an Avest provider the reports carry the Avest data: the "C" period
// lines and the key-parameter line in front, the BKart line; a request also
// the period of 1.3.6.1.4.1.12656.5.5. Other providers show none of it.
TEST_F(CapiCertReport, AvestProvidersAddTheAvestLines) {
  ExpectProviderAlias(L"Avest CSP Bel", 422);
  TCryptoAPI20_DLL Avest{L"Avest CSP Bel", 0, 0};
  ASSERT_EQ(Avest.FProviderType, 422u);
  const TBytes Cert = ReportFixture("avest.der");
  std::wstring Header;
  ASSERT_EQ(Avest.GetPublicKeyReportHeaderByCertBuffer(Ident, Cert.data(), static_cast<DWORD>(Cert.size()), Header), 0);
  // rsaenh has no key parameter 1001: no key-parameter line.
  EXPECT_EQ(Header.rfind(L"CNotAfter=05-03-27 14:07:09 (GMT)\r\nCNotBefore=05-03-24 14:07:09 (GMT)\r\nCN=Avest User\r\n", 0),
            0u)
      << ToUtf8(Header);
  EXPECT_NE(Header.find(L"\r\nBKarty=Бланк 0123\r\n"), std::wstring::npos) << ToUtf8(Header);
  std::wstring Plain;
  ASSERT_EQ(B.GetPublicKeyReportHeaderByCertBuffer(Ident, Cert.data(), static_cast<DWORD>(Cert.size()), Plain), 0);
  EXPECT_EQ(Plain.find(L"BKarty="), std::wstring::npos);
  EXPECT_EQ(Plain.rfind(L"CN=Avest User\r\n", 0), 0u);

  const TBytes Req = ReportFixture("req_avest.der");
  std::wstring Body;
  bool IsReq = false;
  ASSERT_EQ(Avest.GetPublicKeyReportByRequestBuffer(Req.data(), static_cast<DWORD>(Req.size()), IsReq, Body), 0);
  EXPECT_EQ(Body.rfind(L"CNotAfter=05-03-27 14:07:09 (GMT)\r\nCNotBefore=05-03-24 14:07:09 (GMT)\r\n"
                       L"NotAfter=05-03-27 14:07:09 (GMT)\r\nNotBefore=05-03-24 14:07:09 (GMT)\r\n"
                       L"BKarty=Бланк 0123\r\nPKeyAlg=",
                       0),
            0u)
      << ToUtf8(Body);
}

// The engine's parameter names// The engine's parameter names up to "Key gen - INNLE".
const std::vector<std::wstring>& EngineParamNames() {
  static const std::vector<std::wstring> Names = {
      L"Crypto Provider", L"User UID (Common name)", L"User certificate file", L"CA certificates dir",
      L"Abonents cerificates dir", L"Hash Algorithm", L"Encrypt Algorithm", L"Encrypt for UID",
      L"Key request time out", L"Last operation key time out", L"Key gen - Key Length", L"Key gen - Common name",
      L"Key gen - e-mail", L"Key gen - Company", L"Key gen - Department", L"Key gen - City", L"Key gen - State",
      L"Key gen - Country/Region", L"Key gen - Request filename", L"Key gen - Request Type",
      L"Key gen - Expire period", L"User UID Location", L"Container Name Location", L"CRL dir", L"Key Usage OIDs",
      L"Secret Key Usage Types", L"Include signer cert in sign", L"Key gen - Exportable key",
      L"Secret key cash method", L"Key gen - Title", L"Key gen - OGRN", L"Key gen - SNILS", L"Key gen - INN",
      L"Use hardware digest", L"Key gen - OGRNIP", L"Verify certificate on sign", L"Key gen - Street",
      L"Key gen - FIO", L"Key gen - SurName", L"Key gen - Request Validity", L"Key gen - Request PKey Validity",
      L"Key gen - Request Blank Karty", L"Key gen - Request Template Name", L"Key gen - GivenName",
      L"Key gen - SMIME Capabilities", L"Token ID", L"Key gen - Certificate template", L"Key gen - Certificate policies",
      L"Key gen - Sign tool", L"Key gen - INNLE"};
  return Names;
}

void FixedClock(SYSTEMTIME& Now) { Now = SYSTEMTIME{2026, 12, 2, 15, 9, 8, 7, 0}; }

TEST_F(CapiCertReport, KeyGenerationDataOfTheSubjectInItsOrder) {
  const TBytes Full = ReportFixture("full.der");
  std::string Info = "old";
  Ident.aUIDLocation = L"SN";
  ASSERT_EQ(B.GetCertKeyGenParams(Full.data(), static_cast<int32_t>(Full.size()), EngineParamNames(), Ident, Info), 0);
  EXPECT_EQ(FromUtf8(Info),
            L"Key gen - Common name=Иванов Иван Иванович\r\n"
            L"Key gen - SurName=Иванов\r\n"
            L"Key gen - GivenName=Иван Иванович\r\n"
            L"Key gen - Country/Region=RU\r\n"
            L"Key gen - State=77 г. Москва\r\n"
            L"Key gen - City=Москва\r\n"
            L"Key gen - Street=ул. Ленина, д. 1\r\n"
            L"Key gen - Company=ООО \"Ромашка\"\r\n"
            L"Key gen - Department=Отдел 1\r\n"
            L"Key gen - Department=Группа 2\r\n"
            L"Key gen - Title=Директор\r\n"
            L"Key gen - e-mail=user@example.ru\r\n"
            L"Key gen - OGRN=1027700132195\r\n"
            L"Key gen - SNILS=12345678901\r\n"
            L"Key gen - INN=007701234567\r\n"
            L"Key gen - INNLE=7701234567\r\n"
            L"Key gen - OGRNIP=304500116000157\r\n"
            L"Key gen - FIO=Иванов И.И.\r\n");
}

TEST_F(CapiCertReport, KeyGenerationDataRenewsTheDateOfTheCommonNameOnlyForThatUidLocation) {
  const TBytes Minimal = ReportFixture("minimal.der");
  B.FKeyGenDataClock = FixedClock;
  std::string Info;
  Ident.aUIDLocation = L"2.5.4.3";
  ASSERT_EQ(B.GetCertKeyGenParams(Minimal.data(), static_cast<int32_t>(Minimal.size()), EngineParamNames(), Ident,
                                  Info),
            0);
  EXPECT_EQ(Info, "Key gen - Common name=Minimal (15-12-2026 09-08-07)\r\nKey gen - Country/Region=RU\r\n");
  Ident.aUIDLocation = L"2.5.4.6";
  ASSERT_EQ(B.GetCertKeyGenParams(Minimal.data(), static_cast<int32_t>(Minimal.size()), EngineParamNames(), Ident,
                                  Info),
            0);
  EXPECT_EQ(Info, "Key gen - Common name=Minimal (01-02-2003 04-05-06)\r\nKey gen - Country/Region=RU\r\n");
  // Too few names: the list's index error.
  std::vector<std::wstring> Few(12, L"x");
  EXPECT_THROW(B.GetCertKeyGenParams(Minimal.data(), static_cast<int32_t>(Minimal.size()), Few, Ident, Info),
               EStringListError);
  // Not a certificate: the decoding code, nothing written.
  Info = "kept";
  const char Junk[] = "not a certificate";
  EXPECT_EQ(B.GetCertKeyGenParams(Junk, sizeof Junk - 1, EngineParamNames(), Ident, Info), 15);
  EXPECT_EQ(Info, "kept");
}

}  // namespace
