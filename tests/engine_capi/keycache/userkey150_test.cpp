// The user's key container: deleting the user's key only with the host's
// consent, writing the certificate into the container's key, and the
// readiness check of a certificate issued for a new key.
#include <gtest/gtest.h>

#include <cstring>

#include "BindingTestUtil.h"
#include "KeyFixtures.h"
#include "RGenUtil.h"
#include "capi2_h.h"

namespace {

int32_t GAnswer;
std::wstring GAskedName;
void* GAskedData;
int32_t GAskedSize;
int32_t CO_STDCALL Consent(const wchar_t* Name, void* Data, int32_t Size) {
  GAskedName = Name ? Name : L"";
  GAskedData = Data;
  GAskedSize = Size;
  return GAnswer;
}

// The user's certificate is the binding's loaded one; its container is named
// after its common name.
class CapiDeleteSelfKey : public ::testing::Test {
 protected:
  void SetUp() override {
    K = MakeKeyContainer(L"kc_delete", AT_KEYEXCHANGE);
    ASSERT_TRUE(K.Ok);
    B.FFileUserCert.Reset(CertFromBytes(K.CertDer), B.FCertFreeCertificateContext);
    // The user's certificate is named by the settings, as the engine does.
    wchar_t Temp[MAX_PATH];
    GetTempPathW(MAX_PATH, Temp);
    CertFile = std::wstring(Temp) + K.Name + L".cer";
    ASSERT_TRUE(WriteBufferToFile(CertFile, K.CertDer.data(), static_cast<int32_t>(K.CertDer.size())));
    Ident.aCurrentUserCertificate = CertFile;
    Ident.aContainerNameLocation = L"2.5.4.3";
    Ident.aUIDLocation = L"2.5.4.3";
    // The user's key is found by the name its certificate gives.
    std::wstring Dir, Name;
    ASSERT_EQ(B.GetContainerNameFromCert(B.FFileUserCert.Get(), Ident, Dir, Name, true), 0);
    ASSERT_EQ(Name, K.Name);
  }
  void TearDown() override {
    // The binding's contexts go first: under Wine a context released after
    // the delete would write the container back (docs/wine.md).
    B.ClearGlobalObjects();
    DeleteKeyContainer(K.Name);
    EXPECT_FALSE(KeyContainerExists(K.Name)) << "the test's container is still there after its delete";
    DeleteFileW(CertFile.c_str());
  }
  TKeyContainer K;
  TCryptoAPI20_DLL B{kTestProvider, 0, 0};
  TPubKeyIdentifiers Ident;
  std::wstring CertFile;
};

TEST_F(CapiDeleteSelfKey, TheHostsAnswerDecides) {
  int Data = 5;
  struct {
    int32_t Answer;
    bool Deleted;
    const wchar_t* Line;
  } Cases[] = {
      {2, false, L"DeleteSelfKey - delete key %ls not confirmed"},
      {0, false, L"DeleteSelfKey - delete key %ls not confirmed"},
      {1, true, L"DeleteSelfKey - key %ls deleted from %ls"},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Answer);
    TDebugLines Log;
    GAnswer = C.Answer;
    GAskedName.clear();
    EXPECT_EQ(B.DeleteSelfKey(Ident, Consent, &Data, 17, 60, 60), 0);
    EXPECT_EQ(GAskedName, K.Name);
    EXPECT_EQ(GAskedData, &Data);
    EXPECT_EQ(GAskedSize, 17);
    EXPECT_EQ(KeyContainerExists(K.Name), !C.Deleted);
    wchar_t Line[512];
    if (C.Deleted) {
      swprintf(Line, 512, C.Line, K.Name.c_str(), K.Name.c_str());
      // The cached key of the deleted container is gone too.
      EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
    } else {
      swprintf(Line, 512, C.Line, K.Name.c_str());
    }
    EXPECT_TRUE(Log.Has(Line)) << Line;
  }
}

TEST_F(CapiDeleteSelfKey, WithoutAConsentCallbackNothingIsDeleted) {
  TDebugLines Log;
  EXPECT_EQ(B.DeleteSelfKey(Ident, nullptr, nullptr, 0, 60, 60), 92);
  EXPECT_TRUE(KeyContainerExists(K.Name));
  EXPECT_TRUE(Log.Has(L"DeleteSelfKey - no consent callback, key " + K.Name + L" not deleted"));
}

TEST_F(CapiDeleteSelfKey, AKeyThatCannotBeOpenedIsNotOffered) {
  // The certificate's container holds another key now.
  TKeyContainer Other = MakeKeyContainer(L"kc_delete_other", AT_KEYEXCHANGE);
  ASSERT_TRUE(Other.Ok);
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Other.Name;
  GAnswer = 1;
  GAskedName.clear();
  EXPECT_EQ(B.DeleteSelfKey(Ident, Consent, nullptr, 0, 60, 60), 87);
  EXPECT_TRUE(GAskedName.empty());
  EXPECT_TRUE(KeyContainerExists(Other.Name));
  DeleteKeyContainer(Other.Name);
}

}  // namespace
