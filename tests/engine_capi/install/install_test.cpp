// Key containers listed and matched to certificates, certificates of
// containers installed into "MY" with their key link (by usage criteria,
// twice), the search over all providers for a certificate's container, and
// a "SYS_REF" key that is installed on first use and then signs.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../common/DebugLines.h"
#include "BindingTestUtil.h"
#include "CapiHost.h"
#include "InstallFixtures.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "../../common/RunAlone.h"

namespace {

const std::string kServerAuth = "1.3.6.1.5.5.7.3.1";
const std::string kClientAuth = "1.3.6.1.5.5.7.3.2";

struct TCertGuard {
  PCCERT_CONTEXT C = nullptr;
  ~TCertGuard() {
    if (C) CertFreeCertificateContext(C);
  }
};

// Other test programs make and delete key containers while a call here walks
// them; the provider walks its containers by index and may then pass over a
// name. A call that walks the containers is tried again (a few times) until
// Done holds.
template <class Call, class Done>
void Walk(Call C, Done D) {
  for (int i = 0; i < 5; ++i) {
    C();
    if (D()) return;
  }
}

bool Has(const std::vector<std::wstring>& List, const std::wstring& Name) {
  return std::find(List.begin(), List.end(), Name) != List.end();
}

// Four containers: both usages, server only, no usage extension, and a key
// whose certificate no slot knows.
class CapiContainers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Both = new TContainerCert(MakeContainerCert(L"inst_both", AT_KEYEXCHANGE, {kServerAuth, kClientAuth}));
    Server = new TContainerCert(MakeContainerCert(L"inst_server", AT_KEYEXCHANGE, {kServerAuth}));
    Plain = new TContainerCert(MakeContainerCert(L"inst_plain", AT_KEYEXCHANGE));
    Unknown = new TContainerCert(MakeContainerCert(L"inst_unknown", AT_KEYEXCHANGE));
    Sig = new TContainerCert(MakeContainerCert(L"inst_sig", AT_SIGNATURE));
  }
  static void TearDownTestSuite() {
    for (TContainerCert* C : {Both, Server, Plain, Unknown, Sig}) {
      RemoveFromMy(C->Der);
      DeleteContainer(C->Name);
      delete C;
    }
  }
  void SetUp() override {
    for (TContainerCert* C : {Both, Server, Plain, Unknown, Sig}) ASSERT_TRUE(C->Ok) << "container not made";
    ShimForgetCertificates();
    for (TContainerCert* C : {Both, Server, Plain, Sig}) ShimKnowsCertificate(C->Der);
    InstallGostLikeSlots(B);
    for (TContainerCert* C : {Both, Server, Plain, Unknown, Sig}) RemoveFromMy(C->Der);
  }
  std::vector<std::wstring> Ours() const { return {Both->Name, Server->Name, Plain->Name, Unknown->Name}; }

  static TContainerCert *Both, *Server, *Plain, *Unknown, *Sig;
  TCryptoAPI20_DLL B{kRsaProvider, 0, 0};
};
TContainerCert *CapiContainers::Both, *CapiContainers::Server, *CapiContainers::Plain, *CapiContainers::Unknown,
    *CapiContainers::Sig;

TEST_F(CapiContainers, ListingGivesEveryContainerAndMatchingGivesTheOneWithTheKey) {
  ASSERT_TRUE(RunsAlone());
  std::vector<std::wstring> All;
  int32_t r = -1;
  Walk(
      [&] {
        All.clear();
        r = B.GetContainerNamesList(All, nullptr, 0);
      },
      [&] { return Has(All, Both->Name) && Has(All, Server->Name) && Has(All, Plain->Name) && Has(All, Unknown->Name); });
  ASSERT_EQ(r, 0);
  for (const std::wstring& N : Ours()) EXPECT_TRUE(Has(All, N)) << testing::PrintToString(N);

  // The certificate of the signature key: exactly its container, key spec 2.
  TCertGuard Cert{CertOf(Sig->Der)};
  std::vector<std::wstring> Match;
  DWORD KeySpec = 0;
  Walk(
      [&] {
        Match.clear();
        r = B.GetContainerNamesListEx(Match, kRsaProvider, PROV_RSA_FULL, Cert.C, 0, KeySpec);
      },
      [&] { return !Match.empty(); });
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Match, std::vector<std::wstring>{Sig->Name});
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_SIGNATURE));

  // By certificate bytes, with a provider parameter in place of the name.
  std::vector<std::wstring> ByCert;
  Walk(
      [&] {
        ByCert.clear();
        r = B.GetContainerNamesListByCert(ByCert, Both->Der.data(), static_cast<int32_t>(Both->Der.size()),
                                          PP_UNIQUE_CONTAINER);
      },
      [&] { return !ByCert.empty(); });
  ASSERT_EQ(r, 0);
  ASSERT_EQ(ByCert.size(), 1u);
  EXPECT_FALSE(ByCert[0].empty());

  // A certificate no container holds: an empty list, no failure.
  TContainerCert Gone = MakeContainerCert(L"inst_gone", AT_KEYEXCHANGE);
  ASSERT_TRUE(Gone.Ok);
  DeleteContainer(Gone.Name);
  std::vector<std::wstring> None;
  EXPECT_EQ(B.GetContainerNamesListByCert(None, Gone.Der.data(), static_cast<int32_t>(Gone.Der.size()), 0), 0);
  EXPECT_TRUE(None.empty());
}

TEST_F(CapiContainers, ContainerCertificateAndUsages) {
  HCRYPTPROV P = 0;
  ASSERT_TRUE(CryptAcquireContextW(&P, Both->Name.c_str(), kRsaProvider, PROV_RSA_FULL, 0));
  PCCERT_CONTEXT Got = nullptr;
  EXPECT_EQ(B.GetCertificateFromContainer(P, AT_KEYEXCHANGE, Got), 0);
  TCertGuard G{Got};
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(TBytes(Got->pbCertEncoded, Got->pbCertEncoded + Got->cbCertEncoded), Both->Der);
  // No signature key in this container: the provider's error.
  PCCERT_CONTEXT None = nullptr;
  EXPECT_EQ(B.GetCertificateFromContainer(P, AT_SIGNATURE, None), static_cast<int32_t>(NTE_NO_KEY));
  EXPECT_EQ(None, nullptr);
  CryptReleaseContext(P, 0);

  // The same certificate as PEM text, from the container's name.
  std::string Pem, Expected;
  EXPECT_EQ(B.ExportCertificates(Both->Name, Pem), 0);
  TCertGuard Own{CertOf(Both->Der)};
  B.CertContextToPem(Own.C, Expected);
  Expected.pop_back();  // its terminator
  EXPECT_EQ(Pem, Expected);
  EXPECT_EQ(B.ExportCertificates(Unknown->Name, Pem), static_cast<int32_t>(NTE_NOT_FOUND));
  // Provider type 25 keeps the certificate with the signature key.
  ExpectProviderAlias(L"Capi Test Profile Provider", 25);
  TCryptoAPI20_DLL Profile{L"Capi Test Profile Provider", 0, 0};
  ASSERT_EQ(Profile.FProviderType, 25u);
  InstallGostLikeSlots(Profile);
  EXPECT_EQ(Profile.ExportCertificates(Both->Name, Pem), static_cast<int32_t>(NTE_NO_KEY));
  EXPECT_EQ(Profile.ExportCertificates(Sig->Name, Pem), 0);
  TCertGuard SigCert{CertOf(Sig->Der)};
  B.CertContextToPem(SigCert.C, Expected);
  Expected.pop_back();
  EXPECT_EQ(Pem, Expected);

  TCertGuard Two{CertOf(Both->Der)}, One{CertOf(Server->Der)}, No{CertOf(Plain->Der)};
  const std::wstring S(kServerAuth.begin(), kServerAuth.end()), C(kClientAuth.begin(), kClientAuth.end());
  struct {
    PCCERT_CONTEXT Cert;
    std::vector<std::wstring> Criteria;
    bool Has;
  } Cases[] = {
      {Two.C, {S, C}, true}, {One.C, {S, C}, false}, {One.C, {S}, true},
      {No.C, {S}, false},    {No.C, {}, true},       {Two.C, {C + L".9"}, false},
  };
  for (auto& K : Cases) EXPECT_EQ(B.CertHasAllUsages(K.Cert->pCertInfo, K.Criteria), K.Has);
}

TEST_F(CapiContainers, InstallByCriteriaTwiceAndWithoutCriteria) {
  const std::wstring Criteria = L"1.3.6.1.5.5.7.3.1;1.3.6.1.5.5.7.3.2";
  TDebugLines Log;
  // Only the certificate with both usages; the others are skipped.
  EXPECT_EQ(B.InstallCertsInContainerInMY(L"", AT_KEYEXCHANGE, Ours(), Criteria, false), 1);
  TCertGuard Installed{FindInMy(Both->Der)};
  ASSERT_NE(Installed.C, nullptr);
  std::wstring Container, Provider;
  DWORD Type = 0, KeySpec = 0;
  ASSERT_TRUE(ReadKeyProvInfo(Installed.C, Container, Provider, Type, KeySpec));
  EXPECT_EQ(Container, Both->Name);
  EXPECT_EQ(Provider, kRsaProvider);
  EXPECT_EQ(Type, static_cast<DWORD>(PROV_RSA_FULL));
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  TCertGuard NotInstalled{FindInMy(Server->Der)};
  EXPECT_EQ(NotInstalled.C, nullptr);
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match and installed"));
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY CertKeyUsages not match"));
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + Server->Name +
                      L", Flags=64"));

  // Again: nothing added, but an installation was offered, so 0 and not -2.
  EXPECT_EQ(B.InstallCertsInContainerInMY(L"", AT_KEYEXCHANGE, Ours(), Criteria, false), 0);
  EXPECT_TRUE(Log.Has(L"InstallCertWithKeyInMyStore - cert with container " + Both->Name + L" already installed"));
  // Criteria no certificate meets: -2.
  EXPECT_EQ(B.InstallCertsInContainerInMY(L"", AT_KEYEXCHANGE, Ours(), L"1.2.3.4", false), -2);
  // Without criteria every certificate that a container holds, the one in
  // "MY" already not counted.
  EXPECT_EQ(B.InstallCertsInContainerInMY(L"", AT_KEYEXCHANGE, Ours(), L"", false), 2);
  TCertGuard PlainIn{FindInMy(Plain->Der)};
  EXPECT_NE(PlainIn.C, nullptr);
}

TEST_F(CapiContainers, OnlyTheCurrentContainerIsOpenedWithoutSilentFlag) {
  TDebugLines Log;
  EXPECT_EQ(B.InstallCertsInContainerInMY(Server->Name, AT_KEYEXCHANGE, Ours(), L"", true), 1);
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + Server->Name +
                      L", Flags=0"));
  EXPECT_FALSE(Log.HasPrefix(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + Both->Name));
  TCertGuard Other{FindInMy(Both->Der)};
  EXPECT_EQ(Other.C, nullptr);
  // Containers that do not open, or hold no known certificate: nothing offered.
  EXPECT_EQ(B.InstallCertsInContainerInMY(L"", AT_KEYEXCHANGE, {L"inst_none_at_all", Unknown->Name}, L"", false), -2);
}

TEST_F(CapiContainers, SslInstallationOfTheUserContainers) {
  ASSERT_TRUE(RunsAlone());
  // The user is the holder of "Server": its container is opened without
  // CRYPT_SILENT, every other one with it.
  const std::wstring CertFile = ScratchFolder(L"ssl") + L"user.cer";
  ASSERT_TRUE(WriteBufferToFile(CertFile, Server->Der.data(), static_cast<int32_t>(Server->Der.size())));
  TPubKeyIdentifiers Ident;
  Ident.aUIDLocation = L"2.5.4.3";
  Ident.aContainerNameLocation = L"2.5.4.3";
  Ident.aCurrentUserCertificate = CertFile;
  TDebugLines Log;
  int32_t Added = 0;
  Walk([&] { Added += std::max(0, B.InstallContainerCertsForSSL(Ident, L"1.3.6.1.5.5.7.3.1")); },
       [&] {
         TCertGuard A{FindInMy(Both->Der)}, S{FindInMy(Server->Der)};
         return A.C && S.C;
       });
  EXPECT_EQ(Added, 2);  // Both and Server
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallContainerCertsForSSL GetContainerNameFromCert - " + Server->Name));
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + Server->Name +
                      L", Flags=0"));
  EXPECT_TRUE(Log.Has(L"TCryptoAPI20_DLL.InstallCertsInContainerInMY Process container=" + Both->Name +
                      L", Flags=64"));
  TCertGuard A{FindInMy(Both->Der)}, S{FindInMy(Server->Der)}, P{FindInMy(Plain->Der)};
  EXPECT_NE(A.C, nullptr);
  EXPECT_NE(S.C, nullptr);
  EXPECT_EQ(P.C, nullptr);
  RemoveScratch(ScratchFolder(L"ssl"));
}

TEST_F(CapiContainers, UsersOwnCertificateIsLinkedToItsKey) {
  const std::wstring Folder = ScratchFolder(L"self");
  ASSERT_TRUE(WriteBufferToFile(Folder + L"user.cer", Server->Der.data(), static_cast<int32_t>(Server->Der.size())));
  TPubKeyIdentifiers Ident;
  Ident.aUIDLocation = L"2.5.4.3";
  Ident.aContainerNameLocation = L"2.5.4.3";  // the container is named by the common name
  Ident.aCurrentUserCertificate = Folder + L"user.cer";
  ASSERT_EQ(B.InstallSelfCertAndKey(Ident, 60, 60), 0);
  TCertGuard Installed{FindInMy(Server->Der)};
  ASSERT_NE(Installed.C, nullptr);
  std::wstring Container, Provider;
  DWORD Type = 0, KeySpec = 0;
  ASSERT_TRUE(ReadKeyProvInfo(Installed.C, Container, Provider, Type, KeySpec));
  EXPECT_EQ(Container, Server->Name);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  // No certificate for the user: its code.
  Ident.aCurrentUserCertificate = Folder + L"none.cer";
  EXPECT_NE(B.InstallSelfCertAndKey(Ident, 60, 60), 0);
  B.ClearSecretKeyAndCurrentCert();
  RemoveScratch(Folder);
}

TEST_F(CapiContainers, ContainerOfACertificateOverAllProviders) {
  ASSERT_TRUE(RunsAlone());
  std::wstring Provider, Container;
  DWORD KeySpec = 0;
  int32_t r = -1;
  Walk([&] { r = B.FindContainer(Sig->Der.data(), static_cast<int32_t>(Sig->Der.size()), Provider, Container, KeySpec); },
       [&] { return r == 0; });
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Container, Sig->Name);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_SIGNATURE));
  Walk(
      [&] { r = B.FindContainer(Both->Der.data(), static_cast<int32_t>(Both->Der.size()), Provider, Container, KeySpec); },
      [&] { return r == 0; });
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Container, Both->Name);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));

  // A certificate whose container is gone: 103.
  TContainerCert Gone = MakeContainerCert(L"inst_gone2", AT_KEYEXCHANGE);
  ASSERT_TRUE(Gone.Ok);
  DeleteContainer(Gone.Name);
  EXPECT_EQ(B.FindContainer(Gone.Der.data(), static_cast<int32_t>(Gone.Der.size()), Provider, Container, KeySpec),
            103);
  // Without CryptImportPublicKeyInfo the keys are compared by export.
  TCryptoAPI20_DLL NoImport{kRsaProvider, 0, 0};
  InstallGostLikeSlots(NoImport);
  NoImport.FCryptImportPublicKeyInfo = nullptr;
  TCertGuard SigCert{CertOf(Sig->Der)};
  KeySpec = 0;
  EXPECT_EQ(NoImport.CertMatchContainer(kRsaProvider, PROV_RSA_FULL, SigCert.C, Sig->Name.c_str(), KeySpec), 0);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_EQ(NoImport.CertMatchContainer(kRsaProvider, PROV_RSA_FULL, SigCert.C, Both->Name.c_str(), KeySpec), 87);
}

TEST_F(CapiContainers, AlgorithmThatNoProviderSupportsIsLoggedPerProvider) {
  // rsaEncryption (1.2.840.113549.1.1.1) turned into 1.2.840.113549.1.1.127.
  TBytes Der = Sig->Der;
  const BYTE Rsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  auto At = std::search(Der.begin(), Der.end(), std::begin(Rsa), std::end(Rsa));
  ASSERT_NE(At, Der.end());
  At[10] = 0x7F;
  TProviderList Providers;
  ASSERT_EQ(B.GetProviderList(Providers), 0);
  size_t Opening = 0;
  for (const TProviderEntry& P : Providers) {
    HCRYPTPROV H = 0;
    if (CryptAcquireContextW(&H, nullptr, P.Name.c_str(), P.Type, CRYPT_VERIFYCONTEXT)) {
      ++Opening;
      CryptReleaseContext(H, 0);
    }
  }
  TDebugLines Log;
  std::wstring Provider, Container;
  DWORD KeySpec = 0;
  EXPECT_EQ(B.FindContainer(Der.data(), static_cast<int32_t>(Der.size()), Provider, Container, KeySpec), 103);
  size_t Lines = 0;
  for (const std::wstring& L : Log.Lines())
    if (L.rfind(L"FindCertContainer - Provider \"", 0) == 0 &&
        L.find(L"\" do not support Public Key Algorithm \"1.2.840.113549.1.1.127\"") != std::wstring::npos)
      ++Lines;
  EXPECT_GT(Opening, 0u);
  EXPECT_EQ(Lines, Opening);
  EXPECT_EQ(Provider, Providers.back().Name);  // the last provider tried
}

TEST_F(CapiContainers, InstallCertAndKeyLinksTheProviderWithItsOwnType) {
  ASSERT_TRUE(RunsAlone());
  // A binding of another provider type: the link carries the type of the
  // provider that holds the container, under which that provider opens it.
  TCryptoAPI20_DLL Aes{MS_ENH_RSA_AES_PROV_W, 0, 0};
  ASSERT_EQ(Aes.FProviderType, static_cast<DWORD>(PROV_RSA_AES));
  InstallGostLikeSlots(Aes);
  int32_t r = -1;
  Walk([&] { r = Aes.InstallCertAndKey(Sig->Der.data(), static_cast<int32_t>(Sig->Der.size())); },
       [&] { return r == 0; });
  ASSERT_EQ(r, 0);
  TCertGuard Installed{FindInMy(Sig->Der)};
  ASSERT_NE(Installed.C, nullptr);
  std::wstring Container, Provider;
  DWORD Type = 0, KeySpec = 0;
  ASSERT_TRUE(ReadKeyProvInfo(Installed.C, Container, Provider, Type, KeySpec));
  EXPECT_EQ(Container, Sig->Name);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_SIGNATURE));
  HCRYPTPROV H = 0;
  EXPECT_TRUE(CryptAcquireContextW(&H, Container.c_str(), Provider.c_str(), Type, 0)) << GetLastError();
  if (H) CryptReleaseContext(H, 0);
  // A second time: found again, not added again.
  TCertGuard Cert{CertOf(Sig->Der)};
  bool Added = true;
  Walk([&] { r = Aes.InstallCertAndKeyContext(Cert.C, Added); }, [&] { return r == 0; });
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(Added);
}

TEST_F(CapiContainers, SysRefKeyWithoutLinkIsInstalledAndThenOpens) {
  ASSERT_TRUE(RunsAlone());
  TCertGuard Cert{CertOf(Both->Der)};
  DWORD KeySpec = 0, ProvType = 0;
  std::wstring ProvName, Container;
  HCRYPTPROV H = 0;
  // Without installation: not in "MY" (57), or there without a link (58).
  EXPECT_EQ(B.AcquireContextSysRef(Cert.C, false, KeySpec, ProvType, ProvName, Container, H), 57);
  // That look opened "MY" in the binding: the installation below must be
  // seen all the same.
  EXPECT_EQ(H, 0u);
  TDebugLines Log;
  int32_t r = -1;
  Walk([&] { r = B.AcquireContextSysRef(Cert.C, true, KeySpec, ProvType, ProvName, Container, H); },
       [&] { return r == 0; });
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(Log.Has(L"AcquireContextSysRef - try to install certificate"));
  EXPECT_EQ(Container, Both->Name);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  ASSERT_NE(H, 0u);
  HCRYPTKEY K = 0;
  EXPECT_TRUE(CryptGetUserKey(H, KeySpec, &K));
  if (K) CryptDestroyKey(K);
  CryptReleaseContext(H, 0);
  TCertGuard Installed{FindInMy(Both->Der)};
  EXPECT_NE(Installed.C, nullptr);
}

TEST_F(CapiContainers, InstalledCertificateSignsThroughTheEngine) {
  ASSERT_EQ(B.InstallCertsInContainerInMY(L"", AT_KEYEXCHANGE, {Plain->Name}, L"", false), 1);
  const std::wstring Folder = ScratchFolder(L"engine");
  ASSERT_TRUE(WriteBufferToFile(Folder + L"user.cer", Plain->Der.data(), static_cast<int32_t>(Plain->Der.size())));
  TCapiHost Host;
  ASSERT_NE(Host.Module(), nullptr);
  debug_lines::Clear();
  Host.Call<void>("SetCryptDebugCallBackProc", &debug_lines::Collect);
  TCapiHost::Engine E = Host.Create();
  ASSERT_NE(E, nullptr);
  // Exported parameter numbers: provider, user UID, certificate file, hash,
  // UID location, container-name location.
  Host.SetParam(E, 1, kRsaProvider);
  Host.SetParam(E, 2, Plain->Name);
  Host.SetParam(E, 3, Folder + L"user.cer");
  Host.SetParam(E, 6, L"SHA1");
  Host.SetParam(E, 22, L"2.5.4.3");
  Host.SetParam(E, 23, L"SYS_REF");
  Host.SetParam(E, 36, L"No");  // the self-signed certificate has no trusted chain
  const std::string Text = "signed by a certificate installed with its key";
  TBytes Data(Text.begin(), Text.end());
  TBytes Signature(Host.Call<int32_t>("GetMaxSignatureLength", E), 0);
  int32_t Size = static_cast<int32_t>(Signature.size());
  wchar_t UID[] = L"";
  ASSERT_EQ(Host.Call<int32_t>("SignData", E, Data.data(), static_cast<int32_t>(Data.size()), Signature.data(), &Size,
                               UID),
            0)
      << testing::PrintToString(debug_lines::Text());
  Signature.resize(static_cast<size_t>(Size));
  Host.Done(E);

  OpensslPeer Peer;
  Peer.Write("data.bin", Data);
  Peer.Write("data.p7s", Signature);
  Peer.Write("signer.cer", Plain->Der);
  std::string Out;
  ASSERT_EQ(Peer.Run("x509 -inform DER -in " + Peer.UnixPath("signer.cer") + " -out " + Peer.UnixPath("signer.pem"),
                     &Out),
            0)
      << Out;
  EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in " + Peer.UnixPath("data.p7s") + " -content " +
                         Peer.UnixPath("data.bin") + " -certfile " + Peer.UnixPath("signer.pem") +
                         " -noverify -out /dev/null",
                     &Out),
            0)
      << Out;
  RemoveScratch(Folder);
}

}  // namespace
