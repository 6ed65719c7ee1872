// The key-cache thread releases a cached signing key whose time-out has
// passed, with the test PKI's user key in rsaenh; a key found by the
// certificate's link in "MY" ("SYS_REF") is the certificate's own even when
// "MY" holds others with its issuer and serial number, and one of those alone
// neither lends its key nor stands for the signer's certificate.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InstallFixtures.h"
#include "OpensslPeer.h"
#include "TestPki.h"
#include "EngineTestUtil.h"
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

// A signer of a test's own: a serial number (SerialHex, then this process
// and moment), a UID made of it, and a folder below the PKI's, removed at exit.
struct TOwnSigner {
  std::string Serial, UID;
  std::wstring Dir;
  TOwnSigner(const TTestPki& P, const std::string& SerialHex, const std::string& UIDPrefix,
             const std::wstring& Folder)
      : Serial("0x" + SerialHex + std::to_string(GetCurrentProcessId()) + std::to_string(GetTickCount64() % 100000)),
        UID(UIDPrefix + Serial.substr(2)),
        Dir(P.Dir + Folder + std::to_wstring(GetCurrentProcessId()) + L"\\") {
    testtemp::RemoveAtExit(Dir);
  }
};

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
  // Removed at the end too, if it is there then (what the engine installs).
  void Forget(PCCERT_CONTEXT C) { Hashes.push_back(Thumbprint(C)); }
  ~TMyEntries() {
    HCERTSTORE My = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!My) return;
    for (auto& H : Hashes) {
      CRYPT_HASH_BLOB Blob{static_cast<DWORD>(H.size()), H.data()};
      PCCERT_CONTEXT C = CertFindCertificateInStore(My, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &Blob, nullptr);
      if (C) CertDeleteCertificateFromStore(C);  // frees C
    }
    // Quirk: Wine keeps a deletion from "MY" only once it is committed
    // (docs/wine.md).
    CertControlStore(My, 0, CERT_STORE_CTRL_COMMIT, nullptr);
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
  const TOwnSigner Own(P, "5B", "SBH-", L"sysref_");
  const std::string &Serial = Own.Serial, &UID = Own.UID;
  const std::wstring& Dir = Own.Dir;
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
    ASSERT_TRUE(engine_test::WriteBytes(SignerFile, Signer));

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

// An rsaenh container of this process holding a key that openssl made
// (MSBLOB, the exchange key), deleted at the end.
struct TOwnContainer {
  std::wstring Name;
  bool Ok = false;
  TOwnContainer(const std::wstring& Base, const TBytes& Blob)
      : Name(Base + L"_" + std::to_wstring(GetCurrentProcessId())) {
    HCRYPTPROV H = 0;
    CryptAcquireContextW(&H, Name.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    if (Blob.empty() || !CryptAcquireContextW(&H, Name.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      return;
    HCRYPTKEY K = 0;
    Ok = CryptImportKey(H, Blob.data(), static_cast<DWORD>(Blob.size()), 0, 0, &K) != FALSE;
    if (K) CryptDestroyKey(K);
    CryptReleaseContext(H, 0);  // the key is kept once the context is released
  }
  ~TOwnContainer() {
    HCRYPTPROV H = 0;
    CryptAcquireContextW(&H, Name.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  }
};

// How many certificates of the current user's "MY" have C's issuer and
// serial number.
int SameIssuerAndSerialInMy(PCCERT_CONTEXT C) {
  HCERTSTORE My = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  if (!My) return -1;
  int n = 0;
  PCCERT_CONTEXT Found = nullptr;
  while ((Found = CertFindCertificateInStore(My, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, C->pCertInfo,
                                             Found)) != nullptr)
    ++n;
  CertCloseStore(My, 0);
  return n;
}

// ExportObject 61 (CMS signature; flag 1 attached, flag 2 install the
// signer's certificate with its key when "MY" does not give it).
int32_t ExportSign(TEngine& E, std::vector<uint8_t>& Data, int32_t Flags, std::vector<uint8_t>& Out) {
  int32_t Size = 0;
  const int32_t DataSize = static_cast<int32_t>(Data.size());
  if (int32_t r = E.ExportObject(61, Data.data(), DataSize, Flags, nullptr, Size)) return r;
  Out.assign(static_cast<size_t>(Size), 0);
  const int32_t r = E.ExportObject(61, Data.data(), DataSize, Flags, Out.data(), Size);
  Out.resize(r == 0 ? static_cast<size_t>(Size) : 0);
  return r;
}

// The signer's certificate and a look-alike (the same subject, issuer and
// serial number, another key), each key in a container of this process.
// With only the look-alike in "MY" (linked to its own key) a "SYS_REF"
// signer is not in "MY": without the install flag signing answers 57, as
// with nothing in "MY"; with it the signer's certificate is installed with
// its key and the signature verifies under openssl against the signer's
// certificate. The signer's own certificate linked to the look-alike's key
// answers 87. Before, "MY"'s look-alike stood for the signer and the
// linked key was used unchecked: 0 with a signature of the other key.
TEST(CapiSysRefKey, ALookAlikeAloneInMyIsNotTheSigner) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  const TOwnSigner Own(P, "5C", "SBL-", L"lookalike_");
  const std::string &Serial = Own.Serial, &UID = Own.UID;
  const std::wstring& Dir = Own.Dir;
  ASSERT_TRUE(CreateDirectoryW(Dir.c_str(), nullptr));

  OpensslPeer Peer;
  const std::string Pki = P.UnixDir;
  const std::string Script = "set -e\n"
      "x() { openssl x509 -req -CA '" + Pki + "inter.pem' -CAkey '" + Pki + "inter.key' -set_serial " + Serial +
      " -extfile '" + Pki + "user.cnf' -extensions ext -days 400 \"$@\"; }\n"
      "for k in s o; do\n"
      "  openssl genrsa -out $k.key 2048 2>/dev/null\n"
      "  openssl rsa -in $k.key -outform MSBLOB -out $k.blob\n"
      "  openssl req -new -key $k.key -subj '/CN=SysRef Signer/O=Norvik Test/UID=" + UID + "' -out $k.csr\n"
      "  x -in $k.csr -out $k.pem\n"
      "  openssl x509 -in $k.pem -outform DER -out $k.cer\n"
      "done\n"
      "cat '" + Pki + "root.pem' '" + Pki + "inter.pem' >chain.pem\n";
  Peer.Write("lookalike.sh", std::vector<uint8_t>(Script.begin(), Script.end()));
  std::string Out;
  ASSERT_EQ(Peer.Run("version >/dev/null 2>&1; sh lookalike.sh", &Out), 0) << Out;
  const TBytes Signer = Peer.Read("s.cer"), Other = Peer.Read("o.cer");
  TOwnContainer SignerKey(L"SbSysRefSigner", Peer.Read("s.blob"));
  TOwnContainer OtherKey(L"SbSysRefLookAlike", Peer.Read("o.blob"));
  ASSERT_TRUE(SignerKey.Ok && OtherKey.Ok) << "key import failed: " << GetLastError();
  PCCERT_CONTEXT SignerCert = PkiCert(Signer);
  ASSERT_NE(SignerCert, nullptr);
  const std::wstring SignerFile = Dir + L"signer.cer";
  ASSERT_TRUE(engine_test::WriteBytes(SignerFile, Signer));
  std::vector<uint8_t> Data(3000);
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = static_cast<uint8_t>(i * 13 + 5);
  Peer.Write("data.bin", Data);

  enum TMy { kNothing, kLookAlike, kSignerLinkedToOtherKey };
  struct {
    const char* Name;
    TMy My;
    int32_t Flags;  // 1 attached, 2 install
    int32_t Expected;
  } Cases[] = {
      {"nothing in MY", kNothing, 0, 57},
      {"nothing in MY, install", kNothing, 2, 0},
      {"look-alike in MY", kLookAlike, 0, 57},
      {"look-alike in MY, attached", kLookAlike, 1, 57},
      {"look-alike in MY, install", kLookAlike, 2, 0},
      {"look-alike in MY, attached, install", kLookAlike, 3, 0},
      {"signer in MY linked to the other key", kSignerLinkedToOtherKey, 0, 87},
      {"signer in MY linked to the other key, attached, install", kSignerLinkedToOtherKey, 3, 87},
  };
  int Row = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ++Row;
    // Each case starts from a "MY" without the certificates of this test.
    ASSERT_EQ(SameIssuerAndSerialInMy(SignerCert), 0);
    TMyEntries My;
    My.Forget(SignerCert);  // the install flag puts it there
    if (C.My == kLookAlike) {
      ASSERT_TRUE(My.Add(Other, OtherKey.Name));
    } else if (C.My == kSignerLinkedToOtherKey) {
      ASSERT_TRUE(My.Add(Signer, OtherKey.Name));
    }

    // A binding object of its own for each case (the folder is part of its
    // criteria): one whose "MY" or key cache an earlier case filled would
    // answer for it.
    const std::wstring Abonents = Dir + L"ab" + std::to_wstring(Row);
    ASSERT_TRUE(CreateDirectoryW(Abonents.c_str(), nullptr));
    TEngine E;
    E.Set(kParCryptoProvider, P.ProvName);
    E.Set(kParUserUID, std::wstring(UID.begin(), UID.end()));
    E.Set(kParUserCertFile, SignerFile);
    E.Set(kParCADir, PkiTrustFolder());
    E.Set(kParCRLDir, PkiTrustFolder());
    E.Set(kParAbonentsDir, Abonents);
    E.Set(kParHashAlgorithm, L"SHA1");
    E.Set(kParUIDLocation, P.UidLocation);
    E.Set(kParContainerNameLocation, L"SYS_REF");
    TCryptoAPI20_DLL* B = nullptr;
    ASSERT_EQ(E.GetCryptoAPI(true, B, false), 0);
    // The install flag's search for the signer's container compares key
    // fingerprints, which rsaenh does not give: the binding gets them as a
    // GOST provider answers them.
    InstallGostLikeSlots(*B);

    std::vector<uint8_t> Signature;
    int32_t r = ExportSign(E, Data, C.Flags, Signature);
    // Other test programs make and delete containers while the install
    // flag's search walks them, and the provider may then pass over ours:
    // the search is tried again while it finds nothing (58: the signer's
    // certificate without a key link).
    for (int i = 0; i < 4 && (C.Flags & 2) != 0 && r == 58; ++i) r = ExportSign(E, Data, C.Flags, Signature);
    std::vector<wchar_t> Text(static_cast<size_t>(E.GetMaxErrorStringLength()) + 1, L'\0');
    E.GetCryptoErrorString(r, Text.data());
    EXPECT_EQ(r, C.Expected) << "error text: " << testing::PrintToString(std::wstring(Text.data()));
    if (r != 0) {
      EXPECT_NE(Text[0], L'\0') << "no text for " << r;
      continue;
    }
    // Whatever was expected, a signature is the signer's: openssl checks it
    // with the signer's certificate alone (not one that the message carries)
    // and rejects it with the look-alike's.
    Peer.Write("sig.p7s", Signature);
    const std::string Verify = "cms -verify -binary -inform DER -in " + Peer.UnixPath("sig.p7s") +
                               ((C.Flags & 1) != 0 ? std::string() : " -content " + Peer.UnixPath("data.bin")) +
                               " -CAfile " + Peer.UnixPath("chain.pem") + " -nointern -certfile ";
    std::string Log;
    EXPECT_EQ(Peer.Run(Verify + Peer.UnixPath("s.pem") + " -out " + Peer.UnixPath("out.bin"), &Log), 0) << Log;
    EXPECT_EQ(Peer.Read("out.bin"), Data);
    EXPECT_NE(Peer.Run(Verify + Peer.UnixPath("o.pem") + " -out /dev/null", &Log), 0) << Log;
  }
  CertFreeCertificateContext(SignerCert);
}

}  // namespace
