// Key-container names from random data and from the certificate's subject key
// identifier, private extension and subject alternative name.
#include <gtest/gtest.h>

#include "CertFixtures.h"
#include "capi2_h.h"

namespace {

TEST(CapiRandomContainerName, BytesMapOntoDigitsAndCapitals) {
  struct { std::vector<BYTE> Bytes; std::wstring Name; } Cases[] = {
      {{0x00, 0x07, 0x08, 0xFF}, L"001Z"},
      {{0x47, 0x48, 0x49, 0xF8}, L"9AAY"},
      {{}, L""},
  };
  for (auto& C : Cases) EXPECT_EQ(RandomBytesToContainerName(C.Bytes.data(), C.Bytes.size()), C.Name);

  TCryptoAPI20_DLL B(L"", 0, 0);
  std::wstring Name = L"old", Again;
  ASSERT_EQ(B.GetRandom16ContainerName(Name), 0);
  ASSERT_EQ(B.GetRandom16ContainerName(Again), 0);
  EXPECT_EQ(Name.size(), 16u);
  EXPECT_EQ(Name.find_first_not_of(L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::wstring::npos);
  EXPECT_NE(Name, Again);
}

class CapiContainerNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CertFixtures().Ok) << "fixture: " << CertFixtures().Error;
    User = CertOf(CertFixtures().UserDer);
    Other = CertOf(CertFixtures().OtherDer);
    Ca = CertOf(CertFixtures().CaDer);
    ASSERT_TRUE(User && Other && Ca);
  }
  void TearDown() override {
    for (auto C : {User, Other, Ca})
      if (C) CertFreeCertificateContext(C);
  }
  TCryptoAPI20_DLL B{L"", 0, 0};
  PCCERT_CONTEXT User = nullptr, Other = nullptr, Ca = nullptr;
};

TEST_F(CapiContainerNames, NamesCarriedInCertificates) {
  struct {
    const char* Cert;
    PCCERT_CONTEXT C;
    std::wstring Ski;
    std::string Ext;
    int32_t OtherNameResult;
    std::wstring OtherName;
    int32_t DirResult;
    std::wstring DirName;
  } Cases[] = {
      // SKI "ABC-K1", extension of 18 bytes, BMPString other-name, the
      // attribute only in the second directory name.
      {"user", User, L"ABC", "CONTAINER-000001", 0, L"Контейнер-1", 0, L"unchanged"},
      // SKI "ABC", extension of 15 bytes, UTF8String other-name, the
      // attribute in the first directory name.
      {"other", Other, L"ABC", "", 0, L"CONT-UTF8", 0, L"DIR-CONT"},
      // No alternative name at all.
      {"ca", Ca, L"", "", 0, L"unchanged", 32, L"unchanged"},
  };
  for (auto& C : Cases) {
    std::wstring Ski = L"old";
    B.GetContainerNameFromSKI(C.C, Ski);
    EXPECT_EQ(Ski, C.Ski) << C.Cert;
    std::string Ext = "old";
    B.GetContainerNameFromExtension(C.C->pCertInfo, Ext);
    EXPECT_EQ(Ext, C.Ext) << C.Cert;
    std::wstring Name = L"unchanged";
    EXPECT_EQ(B.GetKeyContainerNameStr(C.C->pCertInfo, Name), C.OtherNameResult) << C.Cert;
    EXPECT_EQ(Name, C.OtherName) << C.Cert;
    Name = L"unchanged";
    EXPECT_EQ(B.GetContainerNameFromDirName(C.C->pCertInfo, Name), C.DirResult) << C.Cert;
    EXPECT_EQ(Name, C.DirName) << C.Cert;
  }
}

}  // namespace
