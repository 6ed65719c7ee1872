// The key-cache thread releases a cached signing key whose time-out has
// passed, with the test PKI's user key in rsaenh; a key found by the
// certificate's link in "MY" ("SYS_REF") is the certificate's own even when
// "MY" holds others with its issuer and serial number.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OpensslPeer.h"
#include "TestPki.h"
#include "ce_capi2.h"
#include "../../common/TempFolders.h"

namespace {

struct TEngine : TCryptoAPI20Engine {
  void Set(int32_t Index, const std::wstring& Value) { SetCryptoParamValue(Index + 1, Value.c_str()); }
};

TEST(CapiKeyCacheThread, ReleasesATimedOutKey) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  InstallUserCertInMyStore();
  TEngine E;
  E.Set(kParCryptoProvider, P.ProvName);
  E.Set(kParUserUID, L"key cache thread");
  E.Set(kParUserCertFile, P.Dir + L"user.cer");
  E.Set(kParUIDLocation, P.UidLocation);
  E.Set(kParContainerNameLocation, L"FIXED_NAME:" + P.UserContainer);
  E.Set(kParLastOperationTimeOut, L"600");

  TCryptoAPI20_DLL* B = nullptr;
  ASSERT_EQ(E.GetCryptoAPI(true, B, false), 0);
  ASSERT_TRUE(IsKeyCacheManagerThreadRunning());
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(E, Ident, true, 0);
  TSignCertParam Param;
  Param.aSignCert = PkiCert(P.UserDer, P.UserContainer);
  bool bNewKey = false;
  ASSERT_EQ(B->InitSignParam(Ident, B->LastReq, B->LastLoad, false, Param, bNewKey), 0);
  B->ReleaseSignParam(Param, bNewKey, true);
  CertFreeCertificateContext(Param.aSignCert);
  {
    std::lock_guard<std::recursive_mutex> L(B->CryptoApiKeyOperation);
    ASSERT_NE(B->FSignCryptoProv.hProv, 0u);  // cached after the operation
  }
  // A sweep with time-outs that have not passed keeps it.
  SweepCachedKeys();
  {
    std::lock_guard<std::recursive_mutex> L(B->CryptoApiKeyOperation);
    EXPECT_NE(B->FSignCryptoProv.hProv, 0u);
  }
  // A request time-out of 0 counts as passed: the thread's next pass, 10
  // seconds away at most (later on a busy machine), releases the key.
  E.Set(kParLastOperationTimeOut, L"0");
  ASSERT_EQ(E.GetCryptoAPI(true, B, false), 0);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool Released = false;
  while (!Released && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::recursive_mutex> L(B->CryptoApiKeyOperation);
    Released = B->FSignCryptoProv.hProv == 0;
  }
  EXPECT_TRUE(Released);
}

// ---- "MY" certificates that share the signer's issuer and serial number

// The SHA-1 thumbprint of a certificate (the name Wine's "MY" lists it by).
std::vector<uint8_t> Thumbprint(PCCERT_CONTEXT C) {
  std::vector<uint8_t> Hash(20);
  DWORD Size = static_cast<DWORD>(Hash.size());
  if (!CertGetCertificateContextProperty(C, CERT_SHA1_HASH_PROP_ID, Hash.data(), &Size)) Hash.clear();
  return Hash;
}

// Certificates this test put into the current user's "MY", taken out again.
struct TMyEntries {
  std::vector<std::vector<uint8_t>> Hashes;
  bool Add(const TBytes& Der, const std::wstring& Container) {
    PCCERT_CONTEXT C = PkiCert(Der, Container);
    HCERTSTORE My = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    const bool Ok = C && My && CertAddCertificateContextToStore(My, C, CERT_STORE_ADD_ALWAYS, nullptr);
    if (Ok) Hashes.push_back(Thumbprint(C));
    if (C) CertFreeCertificateContext(C);
    if (My) CertCloseStore(My, 0);
    return Ok;
  }
  ~TMyEntries() {
    HCERTSTORE My = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!My) return;
    for (auto& H : Hashes) {
      CRYPT_HASH_BLOB Blob{static_cast<DWORD>(H.size()), H.data()};
      PCCERT_CONTEXT C = CertFindCertificateInStore(My, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &Blob, nullptr);
      if (C) CertDeleteCertificateFromStore(C);  // frees C
    }
    CertCloseStore(My, 0);
  }
};

// The signer's certificate (the test PKI's correspondent key, a serial
// number of this process) and certificates of another key (the PKI's user
// key) with the same issuer and serial number, all in "MY" with links to
// their keys. Wine lists "MY" in an order of its own (measured: by
// thumbprint, the highest first): one look-alike whose thumbprint lies below
// the signer's is put in before it and one above after it, so that a
// look-alike comes first by thumbprint either way and by order of addition
// either way. SignData with "SYS_REF" signs with the signer's key, and
// VerifyData accepts the signature; before, the first look-alike lent its
// key and every verification answered NTE_BAD_SIGNATURE.
TEST(CapiSysRefKey, LookAlikesInMyDoNotLendTheirKey) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  const std::string Serial =
      "0x5B" + std::to_string(GetCurrentProcessId()) + std::to_string(GetTickCount64() % 100000);
  const std::string UID = "SBH-" + Serial.substr(2);
  const std::wstring Dir = P.Dir + L"sysref_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
  testtemp::RemoveAtExit(Dir);
  ASSERT_TRUE(CreateDirectoryW(Dir.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((Dir + L"ab").c_str(), nullptr));

  // The look-alikes differ in their validity only.
  constexpr int kLookAlikes = 16;
  OpensslPeer Peer;
  const std::string Pki = P.UnixDir;
  const std::string Script = "set -e\n"
      "x() { openssl x509 -req -CA '" + Pki + "inter.pem' -CAkey '" + Pki + "inter.key' -set_serial " + Serial +
      " -extfile '" + Pki + "user.cnf' -extensions ext -outform DER \"$@\"; }\n"
      "openssl req -new -key '" + Pki + "corr.key' -subj '/CN=SysRef Signer/O=Norvik Test/UID=" + UID + "' -out a.csr\n"
      "for k in $(seq 1 " + std::to_string(kLookAlikes) + "); do x -in a.csr -days $((400 + k)) -out a$k.cer; done\n"
      "openssl req -new -key '" + Pki + "user.key' -subj '/CN=SysRef Look-alike/O=Norvik Test' -out l.csr\n"
      "for k in $(seq 1 " + std::to_string(kLookAlikes) + "); do x -in l.csr -days $((300 + k)) -out l$k.cer; done\n";
  Peer.Write("lookalikes.sh", std::vector<uint8_t>(Script.begin(), Script.end()));
  std::string Out;
  ASSERT_EQ(Peer.Run("version >/dev/null 2>&1; sh lookalikes.sh", &Out), 0) << Out;
  // The look-alikes' thumbprints, and a signer among the candidates (the
  // signer's certificate with other validities) whose thumbprint lies between
  // the lowest and the highest of them: one candidate misses that range with
  // a chance of 2 in 17, all sixteen practically never.
  std::vector<std::pair<std::vector<uint8_t>, TBytes>> LookAlikes;
  for (int k = 1; k <= kLookAlikes; ++k) {
    const TBytes L = Peer.Read("l" + std::to_string(k) + ".cer");
    PCCERT_CONTEXT C = PkiCert(L);
    ASSERT_NE(C, nullptr);
    LookAlikes.emplace_back(Thumbprint(C), L);
    CertFreeCertificateContext(C);
  }
  std::sort(LookAlikes.begin(), LookAlikes.end());
  TBytes Signer;
  PCCERT_CONTEXT SignerCert = nullptr;
  for (int k = 1; k <= kLookAlikes && SignerCert == nullptr; ++k) {
    const TBytes A = Peer.Read("a" + std::to_string(k) + ".cer");
    PCCERT_CONTEXT C = PkiCert(A);
    ASSERT_NE(C, nullptr);
    const std::vector<uint8_t> H = Thumbprint(C);
    if (LookAlikes.front().first < H && H < LookAlikes.back().first) {
      Signer = A;
      SignerCert = C;
    } else {
      CertFreeCertificateContext(C);
    }
  }
  ASSERT_NE(SignerCert, nullptr) << "no signer candidate between the look-alikes' thumbprints";
  const std::vector<uint8_t> SignerHash = Thumbprint(SignerCert);
  TBytes Below, Above;
  for (const auto& L : LookAlikes) (L.first < SignerHash ? Below : Above) = L.second;
  {
    TMyEntries My;
    ASSERT_TRUE(My.Add(Below, P.UserContainer));
    ASSERT_TRUE(My.Add(Signer, P.CorrContainer));
    ASSERT_TRUE(My.Add(Above, P.UserContainer));
    const std::wstring SignerFile = Dir + L"signer.cer";
    HANDLE F = CreateFileW(SignerFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(F, INVALID_HANDLE_VALUE);
    DWORD Written = 0;
    WriteFile(F, Signer.data(), static_cast<DWORD>(Signer.size()), &Written, nullptr);
    CloseHandle(F);
    ASSERT_EQ(Written, Signer.size());

    TEngine E;
    const std::wstring WideUID(UID.begin(), UID.end());
    E.Set(kParCryptoProvider, P.ProvName);
    E.Set(kParUserUID, WideUID);
    E.Set(kParUserCertFile, SignerFile);
    E.Set(kParCADir, PkiTrustFolder());
    E.Set(kParCRLDir, PkiTrustFolder());
    E.Set(kParAbonentsDir, Dir + L"ab");
    E.Set(kParHashAlgorithm, L"SHA1");
    E.Set(kParUIDLocation, P.UidLocation);
    E.Set(kParContainerNameLocation, L"SYS_REF");

    // The binding's look-up in "MY" gives the signer's own certificate.
    TCryptoAPI20_DLL* B = nullptr;
    ASSERT_EQ(E.GetCryptoAPI(true, B, false), 0);
    PCCERT_CONTEXT Found = nullptr;
    ASSERT_EQ(B->GetCertFrom_MY_Store(SignerCert, Found), 0);
    EXPECT_EQ(Thumbprint(Found), SignerHash);
    CertFreeCertificateContext(Found);

    std::vector<uint8_t> Data(4096);
    for (size_t i = 0; i < Data.size(); ++i) Data[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> Signature(static_cast<size_t>(E.GetMaxSignatureLength()));
    int32_t Size = static_cast<int32_t>(Signature.size());
    wchar_t NoUID[] = L"";
    ASSERT_EQ(E.SignData(Data.data(), static_cast<int32_t>(Data.size()), Signature.data(), Size, NoUID), 0);
    std::vector<wchar_t> Verified(static_cast<size_t>(E.GetMaxUIDLength()) + 1, L'\0');
    EXPECT_EQ(E.VerifyData(Data.data(), static_cast<int32_t>(Data.size()), Signature.data(), Size, Verified.data()), 0);
    EXPECT_EQ(std::wstring(Verified.data()), WideUID);
  }
  CertFreeCertificateContext(SignerCert);
}

}  // namespace
