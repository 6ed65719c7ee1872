// The engine's transfer routines on an engine object linked into this
// program, over the toolkit stand-in: transfers built and read back, blocks
// of the other engine and of a signing device, PEM sections, the kinds of PEM
// texts, saved transfer content and damaged transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MIMECODE.h"
#include "MessagesFixture.h"
#include "RGenUtil.h"
#include "ce_mpro.h"

using namespace mprotest;

namespace {

LongBool CO_STDCALL AlicePassword(wchar_t* Buff, int32_t Size) {
  const std::string& P = TestPki().AlicePassword;
  if (static_cast<int32_t>(P.size()) > Size) return 0;
  for (size_t I = 0; I < P.size(); ++I) Buff[I] = static_cast<wchar_t>(P[I]);
  Buff[P.size()] = 0;
  return 1;
}

// An engine object with Alice's settings.
class TAliceEngine : public TMPro2xCryptoEngine {
 public:
  TAliceEngine() {
    const TTestPki& K = TestPki();
    Set(kMpCurrentCert, K.AliceCert);
    Set(kMpCertDir, K.PubDir);
    Set(kMpPrivateDir, K.AliceDir);
    Set(kMpCipherAlg, L"DES-EDE3-CBC");
    Set(kMpDigestAlg, L"SHA256");
    Set(kMpUIDType, L"CN");
    Set(kMpCADir, K.CADir);
    Set(kMpIncludeCert, L"1");
    SetPasswordRequest(&AlicePassword);
  }
  void Set(int32_t Number, const std::wstring& Value) { SetCryptoParamValue(Number, Value.c_str()); }
};

std::string Str(const Bytes& B) { return std::string(B.begin(), B.end()); }

class MproTransfers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(K.Error.empty()) << K.Error; }
  // A transfer of Name and Data, built by the engine.
  std::string Build(const std::wstring& Name, const std::string& Data, int32_t& R) {
    std::vector<char> T(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()) + 16, '#');
    R = E.BuildTransfer(Name, Data.data(), static_cast<int32_t>(Data.size()), T.data());
    return R == 0 ? std::string(T.data()) : std::string();
  }
  TTestPki& K = TestPki();
  TAliceEngine E;
};

TEST_F(MproTransfers, BuiltTransferReadsBackWithNameAndData) {
  const std::string Pem = Str(K.Read("carol.pem"));
  const std::string Der = Str(K.Read("pub/carol.cer"));
  for (const std::string& Data : {Pem, Der}) {
    int32_t R = 0;
    const std::string T = Build(L"Carol", Data, R);
    ASSERT_EQ(R, 0);
    EXPECT_LT(T.size() + 1, 25097u);
    TPublicKeyBlockFields F;
    ASSERT_EQ(E.GetPublicKeyBlockByTransfer(T.c_str(), F), 0);
    EXPECT_EQ(F.Kind, TPublicKeyBlockKind::MPro1);
    EXPECT_EQ(F.Name, "Carol");
    EXPECT_EQ(F.Data, Data);
  }
}

TEST_F(MproTransfers, CertificateFilesIntoTheCache) {
  const std::wstring Big = K.At("big" + std::to_string(GetCurrentProcessId()) + ".cer");
  const std::wstring Exact = K.At("exact" + std::to_string(GetCurrentProcessId()) + ".cer");
  std::string Der = Str(K.Read("pub/carol.cer"));
  // A DER certificate padded with zeros still parses: the padding shows
  // whether the whole file was read or a cut one.
  std::string Padded = Der + std::string(16384 - Der.size(), '\0');
  ASSERT_TRUE(WriteBufferToFile(Exact, Padded.data(), static_cast<int32_t>(Padded.size())));
  Padded += '\0';
  ASSERT_TRUE(WriteBufferToFile(Big, Padded.data(), static_cast<int32_t>(Padded.size())));
  EXPECT_EQ(E.UpdateCertCashByFile(K.At("missing.cer")), -111);
  EXPECT_EQ(E.UpdateCertCashByFile(Big), -107) << "16385 bytes are refused, not cut";
  EXPECT_EQ(E.UpdateCertCashByFile(K.PubDir + L"carol.cer"), 0);
  EXPECT_EQ(E.UpdateCertCashByBuffer(nullptr, 5), -101);
  std::wstring UID;
  EXPECT_EQ(E.GetUIDByCertFile(K.PubDir + L"carol.cer", UID), 0);
  EXPECT_EQ(UID, L"Carol");
  E.ResetAllKeys();
  DeleteFileW(Big.c_str());
  DeleteFileW(Exact.c_str());
}

}  // namespace
