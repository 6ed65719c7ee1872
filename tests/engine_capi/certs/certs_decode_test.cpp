// Certificates and requests from DER, PEM and base64 buffers and files, CMC
// messages, subject re-encoding with a new UID and base64 lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>

#include "BindingTestUtil.h"
#include "CertFixtures.h"
#include "capi2_h.h"

namespace {

class CapiDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CertFixtures().Ok) << "fixture: " << CertFixtures().Error;
  }
  // Bound when the fixture is constructed, so the certificates already exist before SetUp checks
  // Ok.
  const TCertFixtures& F = CertFixtures();
  TCryptoAPI20_DLL B{L"", 0, 0};
};

// Room for a decoded request, aligned for the structure.
struct TReqBuf {
  // CryptDecodeObject places the request structure at the start of the buffer, with the data it
  // points to after it, so 8192 bytes must hold both. alignas makes the cast in Info valid.
  alignas(16) BYTE Data[8192];
  const CERT_REQUEST_INFO& Info() const { return *reinterpret_cast<const CERT_REQUEST_INFO*>(Data); }
};

// Copies the blob's bytes so that comparisons look at content, not at pointers into different
// buffers.
TBytes Of(const CRYPT_DATA_BLOB& B) { return TBytes(B.pbData, B.pbData + B.cbData); }
TBytes Of(const CRYPT_BIT_BLOB& B) { return TBytes(B.pbData, B.pbData + B.cbData); }

// Takes the text after the first line up to "-----END", i.e. the base64 lines with their line
// feeds but without the armour lines.
std::string Base64Body(const TBytes& Pem) {
  std::string S(Pem.begin(), Pem.end()), Body;
  size_t Start = S.find('\n') + 1, End = S.find("-----END");
  return S.substr(Start, End - Start);
}

// Inserts CR before every LF, turning an LF-only PEM into a CR LF one.
TBytes WithCrLf(const TBytes& Pem) {
  TBytes R;
  for (uint8_t c : Pem) {
    if (c == '\n') R.push_back('\r');
    R.push_back(c);
  }
  return R;
}

TEST_F(CapiDecode, CertificateBuffersInEveryFormGiveTheSameContext) {
  std::string Bare = Base64Body(F.UserPem);
  struct { const char* Form; TBytes Buf; } Cases[] = {
      {"DER", F.UserDer},
      {"PEM LF", F.UserPem},
      {"PEM CR LF", WithCrLf(F.UserPem)},
      {"base64 without armour", TBytes(Bare.begin(), Bare.end())},
  };
  for (auto& C : Cases) {
    PCCERT_CONTEXT Cert = nullptr;
    EXPECT_EQ(B.FCreateCertContextByBuffer(C.Buf.data(), static_cast<DWORD>(C.Buf.size()), Cert), 0) << C.Form;
    ASSERT_NE(Cert, nullptr) << C.Form;
    // Every input form must yield exactly the DER bytes of the user certificate.
    EXPECT_EQ(TBytes(Cert->pbCertEncoded, Cert->pbCertEncoded + Cert->cbCertEncoded), F.UserDer) << C.Form;
    CertFreeCertificateContext(Cert);
  }
}

TEST_F(CapiDecode, DerCertificateMakesNoBase64AttemptAndLogsOnlyTheResult) {
  TDebugLines Lines;
  PCCERT_CONTEXT Cert = nullptr;
  ASSERT_EQ(B.FCreateCertContextByBuffer(F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), Cert), 0);
  CertFreeCertificateContext(Cert);
  // Exactly one log line is expected, which shows that DER input never reaches the base64 decoder.
  EXPECT_EQ(Lines.Lines(), std::vector<std::wstring>{L"FCreateCertContextByBuffer - Result=0"});
}

TEST_F(CapiDecode, BufferThatIsNoCertificateAnswers15WithoutContext) {
  TDebugLines Lines;
  const char Junk[] = "not a certificate at all";
  // Starts with a non-null pointer to show that a failure sets Cert to null.
  PCCERT_CONTEXT Cert = reinterpret_cast<PCCERT_CONTEXT>(1);
  EXPECT_EQ(B.FCreateCertContextByBuffer(Junk, sizeof Junk - 1, Cert), 15);
  EXPECT_EQ(Cert, nullptr);
  EXPECT_TRUE(Lines.Has(L"FCreateCertContextByBase64Buffer - Error decode buffer"));
  EXPECT_TRUE(Lines.HasPrefix(L"FCreateCertContextByBuffer - Error "));
  EXPECT_TRUE(Lines.Has(L"FCreateCertContextByBuffer - Result=15"));
  // Base64 of something that is no certificate: the system's error.
  const char NotCert[] = "AAECAwQFBgcICQ==";
  EXPECT_NE(B.FCreateCertContextByBase64Buffer(NotCert, sizeof NotCert - 1, Cert), 0);
  EXPECT_EQ(Cert, nullptr);
}

// The same request reaches the decoder three ways. Size is reset before each call because the
// decoder writes back the size it used.
TEST_F(CapiDecode, BareRequestCmcMessageAndPemDecodeToTheSameRequest) {
  TReqBuf Bare, Cmc, Pem;
  DWORD Size = sizeof Bare.Data;
  ASSERT_EQ(B.DecodeCertRequest(F.ReqDer.data(), static_cast<DWORD>(F.ReqDer.size()), Bare.Data, Size), 0);
  Size = sizeof Cmc.Data;
  ASSERT_EQ(B.DecodeCertRequest(F.CmcDer.data(), static_cast<DWORD>(F.CmcDer.size()), Cmc.Data, Size), 0);
  Size = sizeof Pem.Data;
  ASSERT_EQ(B.DecodeCertRequestText(F.ReqPem.data(), static_cast<DWORD>(F.ReqPem.size()), Pem.Data, Size), 0);
  for (const TReqBuf* Other : {&Cmc, &Pem}) {
    EXPECT_EQ(Of(Other->Info().Subject), Of(Bare.Info().Subject));
    EXPECT_EQ(Of(Other->Info().SubjectPublicKeyInfo.PublicKey), Of(Bare.Info().SubjectPublicKeyInfo.PublicKey));
    EXPECT_STREQ(Other->Info().SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
  }
  // The system's own name reader sees the Cyrillic common name.
  wchar_t Cn[128] = {};
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&Bare.Info().Subject), CERT_X500_NAME_STR,
                           Cn, 128);
  EXPECT_GT(n, 1u);
  EXPECT_NE(std::wstring(Cn).find(L"Сидоров Сидор"), std::wstring::npos) << Cn;
}

TEST_F(CapiDecode, RequestDecodersAskForTheSizeAndRefuseAShortBuffer) {
  for (const TBytes* Msg : {&F.ReqDer, &F.CmcDer}) {
    DWORD Need = 0;
    // A null buffer asks only for the size needed.
    ASSERT_EQ(B.DecodeCertRequest(Msg->data(), static_cast<DWORD>(Msg->size()), nullptr, Need), 0);
    ASSERT_GT(Need, 0u);
    TReqBuf Buf;
    DWORD Short = Need - 1;
    // A short buffer is answered with 5 and the size; the bare request is not
    // tried again as a CMC message, which would hide that answer.
    EXPECT_EQ(B.DecodeCertRequest(Msg->data(), static_cast<DWORD>(Msg->size()), Buf.Data, Short), 5);
    EXPECT_EQ(Short, Need);
    DWORD Exact = Need;
    EXPECT_EQ(B.DecodeCertRequest(Msg->data(), static_cast<DWORD>(Msg->size()), Buf.Data, Exact), 0);
  }
}

TEST_F(CapiDecode, CertificateIsNoRequestAndNoCmcMessage) {
  TReqBuf Buf;
  DWORD Size = sizeof Buf.Data;
  // Certificate bytes must fail both as a bare request and as a CMC message.
  EXPECT_NE(B.DecodeCertRequest(F.UserDer.data(), static_cast<DWORD>(F.UserDer.size()), Buf.Data, Size), 0);
  const char Junk[] = "@@@@";
  // Text that is not base64 gives 15, the same code the certificate base64 decoder uses.
  EXPECT_EQ(B.DecodeCertRequestText(Junk, sizeof Junk - 1, Buf.Data, Size), 15);
}

class CapiRequestFiles : public CapiDecode {
 protected:
  // Writes the bytes under the scratch directory and returns the full wide path. Cases that reuse
  // a name overwrite the earlier file.
  std::wstring Write(const std::wstring& Name, const TBytes& Data) {
    std::wstring Path = F.ScratchDir + Name;
    std::ofstream Out(std::filesystem::path(Path), std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    return Path;
  }
};

TEST_F(CapiRequestFiles, UidOfRequestFilesAndBuffersByLocation) {
  const std::wstring Cn = L"Сидоров Сидор";
  TBytes Padded = F.ReqPem;
  Padded.resize(5000, '\n');  // still a valid PEM request, but too large
  // "SN" and "QOR_SN" yield fixed text, while lowercase "sn" matches nothing, yet still returns 0
  // with an empty UID. The CMC case reads the title attribute by 2.5.4.12.
  struct { const wchar_t* File; const TBytes* Data; const wchar_t* Location; int32_t Result; std::wstring UID; } Cases[] = {
      {L"r.der", &F.ReqDer, L"2.5.4.3", 0, Cn},
      {L"r.pem", &F.ReqPem, L"2.5.4.3", 0, Cn},
      {L"r.cmc", &F.CmcDer, L"2.5.4.12", 0, L"Инженер"},
      {L"r.der", &F.ReqDer, L"SN", 0, L"Certificate Serial Number"},
      {L"r.der", &F.ReqDer, L"QOR_SN", 0, L"Certificate Serial Number"},
      {L"r.der", &F.ReqDer, L"sn", 0, L""},
      {L"big.pem", &Padded, L"2.5.4.3", 6, L"unchanged"},
  };
  for (auto& C : Cases) {
    std::wstring UID = L"unchanged";
    EXPECT_EQ(B.GetUIDFromReqFile(Write(C.File, *C.Data), C.Location, UID), C.Result) << C.File << L" " << C.Location;
    EXPECT_EQ(UID, C.UID) << C.File << L" " << C.Location;
  }
  std::wstring UID = L"unchanged";
  // A missing file gives 6, the same code as a file that is too large.
  EXPECT_EQ(B.GetUIDFromReqFile(F.ScratchDir + L"missing.der", L"SN", UID), 6);
  // Buffers: DER and CMC, not PEM.
  EXPECT_EQ(B.GetUIDFromReqBuffer(F.CmcDer.data(), static_cast<int32_t>(F.CmcDer.size()), L"2.5.4.3", UID), 0);
  EXPECT_EQ(UID, Cn);
  UID = L"unchanged";
  EXPECT_NE(B.GetUIDFromReqBuffer(F.ReqPem.data(), static_cast<int32_t>(F.ReqPem.size()), L"2.5.4.3", UID), 0);
  EXPECT_EQ(UID, L"unchanged");
}

TEST_F(CapiDecode, NewUidReplacesTheAttributeOfEachRdn) {
  PCCERT_CONTEXT Cert = CertOf(F.UserDer);
  ASSERT_NE(Cert, nullptr);
  const CERT_NAME_BLOB& Subject = Cert->pCertInfo->Subject;
  DWORD Need = 0;
  // The same size-query, short-buffer and exact-buffer sequence as the request decoders: 5 on a
  // short buffer, with the needed size written back.
  ASSERT_EQ(B.InsertNewUIDInEncodedSubject(L"ABC", L"2.5.4.3", Subject.pbData, Subject.cbData, nullptr, Need), 0);
  TBytes Out(Need);
  DWORD Short = Need - 1;
  EXPECT_EQ(B.InsertNewUIDInEncodedSubject(L"ABC", L"2.5.4.3", Subject.pbData, Subject.cbData, Out.data(), Short), 5);
  EXPECT_EQ(Short, Need);
  ASSERT_EQ(B.InsertNewUIDInEncodedSubject(L"ABC", L"2.5.4.3", Subject.pbData, Subject.cbData, Out.data(), Need), 0);
  // The UTF8String common name became a BMPString of A, B, C and a zero
  // character.
  const uint8_t Bmp[] = {0x1E, 0x08, 0x00, 'A', 0x00, 'B', 0x00, 'C', 0x00, 0x00};
  EXPECT_NE(std::search(Out.begin(), Out.end(), std::begin(Bmp), std::end(Bmp)), Out.end());
  // The other attributes stay: the organisation's UTF8String is still there.
  const std::string Org = "Норвик";
  // UTF8String tag followed by a byte count: six Cyrillic letters take two bytes each in UTF-8, so
  // the length is 12.
  const uint8_t OrgHead[] = {0x0C, static_cast<uint8_t>(Org.size())};
  auto At = std::search(Out.begin(), Out.end(), std::begin(OrgHead), std::end(OrgHead));
  ASSERT_NE(At, Out.end());
  EXPECT_EQ(std::string(At + 2, At + 2 + Org.size()), Org);

  DWORD Size = 0;
  EXPECT_EQ(B.InsertNewUIDInEncodedSubject(L"ABC", L"1.2.3.4", Subject.pbData, Subject.cbData, nullptr, Size), 31);
  CertFreeCertificateContext(Cert);
}

TEST_F(CapiDecode, Base64LinesOf76CharactersWithCapacity) {
  // Lines hold 76 characters (57 bytes) and are separated by CR LF, with none after the last line.
  // For example, 100 bytes give 136 characters plus one CR LF, 138 in all; 114 bytes give two full
  // lines plus one CR LF, 154.
  struct { DWORD Bytes; DWORD Written; } Cases[] = {{100, 138}, {57, 76}, {114, 154}, {0, 0}};
  for (auto& C : Cases) {
    TBytes Data(C.Bytes, 0xA5);
    // Preset to show that the size query overwrites it.
    DWORD Need = 12345;
    ASSERT_EQ(B.EncodeBase64Lines(Data.data(), C.Bytes, nullptr, Need), 0);
    EXPECT_EQ(Need, C.Written) << C.Bytes;
    std::string Out(Need + 4, '#');
    DWORD Short = Need ? Need - 1 : 0;
    if (Need) {
      EXPECT_EQ(B.EncodeBase64Lines(Data.data(), C.Bytes, Out.data(), Short), 5);
      EXPECT_EQ(Short, Need);
      EXPECT_EQ(Out, std::string(Need + 4, '#'));  // nothing written
    }
    DWORD Cap = static_cast<DWORD>(Out.size());
    ASSERT_EQ(B.EncodeBase64Lines(Data.data(), C.Bytes, Out.data(), Cap), 0);
    EXPECT_EQ(Cap, C.Written);
    // Each line is 76 characters plus CR LF, so separators sit at 76, 154, and so on, 78 apart.
    for (size_t Pos = 76; Pos < C.Written; Pos += 78) EXPECT_EQ(Out.substr(Pos, 2), "\r\n") << C.Bytes;
    EXPECT_EQ(Out.substr(C.Written), "####");  // no terminator
  }
}

}  // namespace
