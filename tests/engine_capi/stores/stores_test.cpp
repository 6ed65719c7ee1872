// Correspondents' certificates in the local store, the user's certificate,
// PEM hand-out, files written from the stores, and how root and CA
// certificates join the root and issuer stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "BindingTestUtil.h"
#include "RGenUtil.h"
#include "StoresTestUtil.h"

namespace {

// The attribute under which the tests put UIDs into the subject names they build with MakeCert.
// The UID lookups below read it back through P.UidLocation.
const char kUidOid[] = "0.9.2342.19200300.100.1.1";

// Each test gets a new engine object B with empty constructor arguments, the PKI identifiers
// pointing at the user's certificate file, and an empty scratch folder. So no state carries over
// between tests.
class CapiStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared test PKI is built once. If it failed, every test stops here with the reason held
    // in P.Error.
    if (!P.Ok) GTEST_FAIL() << P.Error;
    Id = PkiIdent();
    // Only the user's certificate is set here. Tests that need no user certificate call PkiIdent()
    // again without it.
    Id.aCurrentUserCertificate = P.Dir + L"user.cer";
  }
  const TTestPki& P = TestPki();
  TCryptoAPI20_DLL B{L"", 0, 0};
  TPubKeyIdentifiers Id;
  TScratchDir Dir;
};

TEST_F(CapiStores, IncludeTwiceKeepsOneCopyFindByUidAndRemove) {
  ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0);
  // The same DER is included twice into loaded stores. The local store count and the global list
  // below show that the second include adds no copy.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(B.IncludeCertificateBuffer(P.CorrDer.data(), int32_t(P.CorrDer.size()), Id), 0);
  EXPECT_EQ(CertCount(B.FLocalStore.Get()), 2u);  // the user's and the correspondent's
  ASSERT_TRUE(B.FGlobalCertList.has_value());
  // Exactly one global entry may carry the correspondent's UID. A duplicate include would make
  // this 2.
  EXPECT_EQ(std::count_if(B.FGlobalCertList->begin(), B.FGlobalCertList->end(),
                          [&](const TGlobalCertEntry& E) { return E.UID == P.CorrUID; }),
            1);
  EXPECT_TRUE(B.IsAbonent_InStore(P.CorrUID.c_str(), Id));
  std::wstring UID;
  // The lookup by serial number finds the correspondent's certificate ("1002") and returns its
  // UID. An unknown serial answers 11 instead.
  EXPECT_EQ(B.GetUIDBySN(Id, L"1002", UID), 0);
  EXPECT_EQ(UID, P.CorrUID);
  EXPECT_EQ(B.GetUIDBySN(Id, L"7777", UID), 11);

  // Removal is by UID, read through the UID location. Removing a UID that is not there still
  // answers 0, as the last line checks.
  EXPECT_EQ(B.RemoveAbonentFromStore(P.CorrUID.c_str(), P.UidLocation.c_str()), 0);
  EXPECT_FALSE(B.IsAbonent_InStore(P.CorrUID.c_str(), Id));
  // Only the user's certificate remains after the correspondent is removed.
  EXPECT_EQ(CertCount(B.FLocalStore.Get()), 1u);
  EXPECT_EQ(B.RemoveAbonentFromStore(L"NO-SUCH-UID", P.UidLocation.c_str()), 0);
}

TEST_F(CapiStores, IncludedBeforeLoadingKeepsTheLastOfOneUid) {
  // This certificate has the same UID as P.CorrDer but different content. Its encoded size tells
  // which of the two was kept.
  const TBytes Second = MakeCert({{"2.5.4.3", L"Second"}, {kUidOid, P.CorrUID}}, {{"2.5.4.3", L"X"}}, 0x42);
  ASSERT_FALSE(Second.empty());
  EXPECT_EQ(B.IncludeCertificateBuffer(P.CorrDer.data(), int32_t(P.CorrDer.size()), Id), 0);
  EXPECT_EQ(B.IncludeCertificateBuffer(Second.data(), int32_t(Second.size()), Id), 0);
  // Before InitPublicKeyObjects, included certificates wait in FImportedABCerts. A second
  // certificate with the same UID replaces the first, leaving one entry.
  ASSERT_EQ(B.FImportedABCerts.size(), 1u);
  EXPECT_EQ(B.FImportedABCerts[0].Cert.Get()->cbCertEncoded, Second.size());
  PCCERT_CONTEXT Found = nullptr;
  // Loading the public-key objects takes the queued certificate into the stores. That is why the
  // queue is empty afterwards.
  ASSERT_EQ(B.GetPublicKeyObjects(Id, P.CorrUID, Found, true), 0);
  EXPECT_EQ(Found->cbCertEncoded, Second.size());
  CertFreeCertificateContext(Found);
  EXPECT_TRUE(B.FImportedABCerts.empty());
}

TEST_F(CapiStores, PemHandedOutWithLinesCrLfAndOneCountedNul) {
  int32_t Size = 0;
  // With a null buffer the call answers 5 and puts the needed size, NUL included, into Size.
  ASSERT_EQ(B.GetCertificateByUID(P.UserUID.c_str(), Id, nullptr, Size), 5);
  std::string Pem(size_t(Size), 'x');
  // A buffer one byte short also gets 5, and the size variable is rewritten to the full size
  // (Short == Size).
  int32_t Short = Size - 1;
  EXPECT_EQ(B.GetCertificateByUID(P.UserUID.c_str(), Id, Pem.data(), Short), 5);
  EXPECT_EQ(Short, Size);
  ASSERT_EQ(B.GetCertificateByUID(P.UserUID.c_str(), Id, Pem.data(), Size), 0);
  // The last counted byte is the NUL and no earlier byte is NUL, so strlen is exactly one less
  // than the count.
  ASSERT_EQ(Pem.back(), '\0');
  EXPECT_EQ(std::strlen(Pem.c_str()), Pem.size() - 1);
  Pem.pop_back();
  const std::string Head = "-----BEGIN CERTIFICATE-----\r\n", Tail = "\r\n-----END CERTIFICATE-----";
  ASSERT_EQ(Pem.rfind(Head, 0), 0u);
  ASSERT_EQ(Pem.substr(Pem.size() - Tail.size()), Tail);
  std::string Body = Pem.substr(Head.size(), Pem.size() - Head.size() - Tail.size());
  size_t Pos = 0, Lines = 0;
  // The body is split at each CRLF. Every line but the last must be exactly 76 characters, and the
  // last one at most 76.
  for (;;) {
    size_t End = Body.find("\r\n", Pos);
    std::string Line = Body.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos);
    ++Lines;
    if (End == std::string::npos) {
      EXPECT_LE(Line.size(), 76u);
      break;
    }
    EXPECT_EQ(Line.size(), 76u);
    Pos = End + 2;
  }
  // More than one line proves the wrapping at 76 was actually exercised.
  EXPECT_GT(Lines, 1u);
  // The text reads back as the same certificate.
  PCCERT_CONTEXT Back = nullptr;
  // The PEM text without its NUL is parsed back, and its DER must equal the user's certificate
  // bytes.
  ASSERT_EQ(B.FCreateCertContextByBuffer(Pem.data(), DWORD(Pem.size()), Back), 0);
  EXPECT_EQ(TBytes(Back->pbCertEncoded, Back->pbCertEncoded + Back->cbCertEncoded), P.UserDer);
  CertFreeCertificateContext(Back);
}

TEST_F(CapiStores, NoUserCertificateAnswers24) {
  TPubKeyIdentifiers NoUser = PkiIdent();
  std::wstring Name;
  // Without a user certificate file in the identifiers the answer is 24. With one, the name
  // returned is the user's UID.
  EXPECT_EQ(B.GetCurrentCertName(NoUser, Name, 0, 0, false), 24);
  EXPECT_EQ(B.GetCurrentCertName(Id, Name, 0, 0, false), 0);
  EXPECT_EQ(Name, P.UserUID);
}

TEST_F(CapiStores, LoadSelfCertificateDropsTheUserOnlyForAnotherCertificate) {
  TPubKeyIdentifiers Host = PkiIdent();  // no certificate file: the host hands it over
  // The host hands over the DER, because Host has no certificate file. After loading it,
  // FFileUserCert is set.
  ASSERT_EQ(B.LoadSelfCertificate(Host, P.UserDer.data(), int32_t(P.UserDer.size())), 0);
  PCCERT_CONTEXT User = nullptr;
  ASSERT_EQ(B.GetPublicKeyObjects(Host, L"", User, true), 0);
  CertFreeCertificateContext(User);
  ASSERT_TRUE(B.FFileUserCert);
  EXPECT_TRUE(B.CheckSelfCertificateLoaded(Host));
  // Loading the same certificate again keeps FFileUserCert. Loading a different one (the
  // correspondent's) clears it.
  EXPECT_EQ(B.LoadSelfCertificate(Host, P.UserDer.data(), int32_t(P.UserDer.size())), 0);
  EXPECT_TRUE(B.FFileUserCert);
  EXPECT_EQ(B.LoadSelfCertificate(Host, P.CorrDer.data(), int32_t(P.CorrDer.size())), 0);
  EXPECT_FALSE(B.FFileUserCert);
}

// Certificates without a UID, and with UIDs that are no plain file names,
// are saved under numbered names inside the folder.
TEST_F(CapiStores, SavedFileNamesStayInsideTheFolder) {
  const std::wstring Out = Dir.Sub(L"out");
  // Nine cases carry a UID that cannot serve as a plain file name, or no UID at all (""). Only
  // "ok-name" is expected to name its own file.
  struct { std::wstring UID; bool Plain; } Cases[] = {
      {L"..\\..\\evil", false}, {L"..", false}, {L"a/b", false}, {L"C:x", false}, {L"CON", false},
      {L"nul.txt", false},      {L"x*y", false}, {L"trail.", false}, {L"", false}, {L"ok-name", true},
  };
  HCERTSTORE Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  // Serial rises with each case, so each certificate differs (CN T1 to T10, serials 1 to 10) and
  // CERT_STORE_ADD_ALWAYS keeps all ten.
  BYTE Serial = 1;
  for (auto& C : Cases) {
    TNameParts Subject{{"2.5.4.3", L"T" + std::to_wstring(Serial)}};
    // An empty UID adds no UID attribute at all, rather than an empty one.
    if (!C.UID.empty()) Subject.push_back({kUidOid, C.UID});
    TBytes Der = MakeCert(Subject, {{"2.5.4.3", L"Issuer"}}, Serial++);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, Der.data(), DWORD(Der.size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
  }
  B.SaveCertificatesFromStore(Store, Out, P.UidLocation, false);
  // The plain UID names its file; the others are numbered 1 to 10 but for
  // the number that the plain one took (the store's order decides which).
  std::vector<std::wstring> Files = Dir.Files(L"out");
  // Ten files means none of the ten certificates was dropped or overwritten.
  ASSERT_EQ(Files.size(), 10u);
  std::vector<int> Numbers;
  for (const std::wstring& F : Files) {
    if (F == L"ok-name.cer") continue;
    ASSERT_EQ(F.rfind(L"cer", 0), 0u) << F;
    ASSERT_EQ(F.substr(F.size() - 4), L".cer") << F;
    // The "cer" prefix (3 characters) and ".cer" suffix (4) are stripped. For example "cer7.cer"
    // gives substr(3, 8 - 7) = "7".
    Numbers.push_back(std::stoi(F.substr(3, F.size() - 7)));
  }
  std::sort(Numbers.begin(), Numbers.end());
  ASSERT_EQ(Numbers.size(), 9u);
  EXPECT_GE(Numbers.front(), 1);
  EXPECT_LE(Numbers.back(), 10);
  // On sorted numbers, adjacent_find finding nothing means all nine numbers are distinct.
  EXPECT_EQ(std::adjacent_find(Numbers.begin(), Numbers.end()), Numbers.end());
  EXPECT_EQ(Dir.Files().size(), 0u);  // nothing written beside "out"
  CertCloseStore(Store, 0);
}

TEST_F(CapiStores, SavedFilesHoldPemWithItsNulAndListsAreNumberedFromZero) {
  ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0);
  ASSERT_EQ(B.IncludeCertificateBuffer(P.CorrDer.data(), int32_t(P.CorrDer.size()), Id), 0);
  // Both CRLs go in, so two CRL files are expected from SaveCRLsToDisk below.
  for (const TBytes* Crl : {&P.InterCrlDer, &P.RootCrlDer})
    ASSERT_EQ(B.IncludeCRLBuffer(Crl->data(), int32_t(Crl->size()), Id), 0);
  Id.aAbonentCertPath = Dir.Sub(L"ab");
  B.SaveAbonentsCertificatesToDisk(Id);
  std::string Pem;
  PCCERT_CONTEXT Corr = PkiCert(P.CorrDer);
  // The expected file content is the PEM string CertContextToPem produces. The written
  // correspondent file must match it byte for byte.
  B.CertContextToPem(Corr, Pem);
  CertFreeCertificateContext(Corr);
  TBytes Written;
  ASSERT_TRUE(ReadFileToBytes(Dir.File(L"ab\\" + P.CorrUID + L".cer"), Written));
  EXPECT_EQ(std::string(Written.begin(), Written.end()), Pem);
  // The user's own certificate is also saved to the folder under the user's UID.
  EXPECT_NE(GetFileAttributesW(Dir.File(L"ab\\" + P.UserUID + L".cer").c_str()), INVALID_FILE_ATTRIBUTES);

  B.SaveCRLsToDisk(Dir.Sub(L"crl"));
  std::vector<std::wstring> Files = Dir.Files(L"crl");
  std::sort(Files.begin(), Files.end());
  // CRL files are numbered from zero in the order the engine writes them.
  EXPECT_EQ(Files, (std::vector<std::wstring>{L"crl0.crl", L"crl1.crl"}));
  // The files read back as lists.
  PCCRL_CONTEXT Back = nullptr;
  EXPECT_EQ(B.LoadCRLFile(Dir.File(L"crl\\crl0.crl"), Back), 0);
  if (Back) CertFreeCRLContext(Back);
}

TEST_F(CapiStores, EmptyDestinationLogsPemAndWritesNothing) {
  // Log collects the debug lines written while it is in scope.
  TDebugLines Log;
  HCERTSTORE Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CertAddEncodedCertificateToStore(Store, X509_ASN_ENCODING, P.RevokedDer.data(), DWORD(P.RevokedDer.size()),
                                   CERT_STORE_ADD_ALWAYS, nullptr);
  // With an empty destination nothing is written to disk. The PEM goes to the debug log, labelled
  // cer1 for the first certificate.
  B.SaveCertificatesFromStore(Store, L"", P.UidLocation, false);
  EXPECT_TRUE(Log.HasPrefix(L"SaveCertificatesFromStore - cer1: -----BEGIN CERTIFICATE-----"));
  CertCloseStore(Store, 0);
}

// ------------------------------------------------------------ root and CA certificates

TEST_F(CapiStores, RootImportedWithSkipJoinsOnlyTheIssuerStore) {
  // The root passes the root-CA check; the intermediate does not.
  EXPECT_TRUE(B.IsRootCACertificate(P.RootDer.data(), DWORD(P.RootDer.size())));
  EXPECT_FALSE(B.IsRootCACertificate(P.InterDer.data(), DWORD(P.InterDer.size())));
  // Importing the same root twice with the skip flag leaves one import entry, named with suffix
  // 01. It also puts "01" on the skip list.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(B.IncludeNewRootCACertInRootStore(Id, P.RootDer.data(), DWORD(P.RootDer.size()), true), 0);
  ASSERT_EQ(B.FImportedCACerts.size(), 1u);
  EXPECT_EQ(B.FImportedCACerts[0].Name, L"IMPORTED_CA_01");
  EXPECT_TRUE(B.IsSkipInstallRoot(L"01"));
  ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0);
  // The skipped root stays out of the root store after loading, yet it still reaches the issuer
  // store and list.
  EXPECT_EQ(CertCount(B.FRootStore.Get()), 0u);
  EXPECT_TRUE(StoreHas(B.FIssuerCertificateStore.Get(), P.RootDer));
  ASSERT_EQ(B.FIssuerCertificateList.size(), 1u);
  EXPECT_EQ(B.FIssuerCertificateList[0].Name, L"IMPORTED_CA");
  // Again without the flag: off the skip list; the next load trusts it.
  EXPECT_EQ(B.IncludeNewRootCACertInRootStore(Id, P.RootDer.data(), DWORD(P.RootDer.size()), false), 0);
  // Importing again without the flag takes "01" off the skip list.
  EXPECT_FALSE(B.IsSkipInstallRoot(L"01"));
  // The root store now holds the root without another InitPublicKeyObjects call.
  EXPECT_TRUE(StoreHas(B.FRootStore.Get(), P.RootDer));
}

TEST_F(CapiStores, CaFolderFillsRootAndIssuerStores) {
  const std::wstring Ca = Dir.Sub(L"ca");
  // Of the two files, only the self-signed root reaches the root store. Both reach the issuer
  // store, so the issuer list holds 2.
  Dir.Put(L"ca\\root.cer", P.RootDer);
  Dir.Put(L"ca\\inter.cer", P.InterDer);
  Id.aCACertificate = Ca;
  ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0);
  EXPECT_EQ(CertCount(B.FRootStore.Get()), 1u);
  EXPECT_TRUE(StoreHas(B.FRootStore.Get(), P.RootDer));
  EXPECT_TRUE(StoreHas(B.FIssuerCertificateStore.Get(), P.RootDer));
  EXPECT_TRUE(StoreHas(B.FIssuerCertificateStore.Get(), P.InterDer));
  EXPECT_EQ(B.FIssuerCertificateList.size(), 2u);
  // An intermediate handed to AddCACert reaches only the issuer store (again:
  // no second entry).
  PCCERT_CONTEXT Inter = PkiCert(P.InterDer);
  // Adding the already-loaded intermediate again answers 0 but creates no second issuer entry and
  // leaves the root store at 1.
  EXPECT_EQ(B.AddCACert(Id, nullptr, L"again", Inter), 0);
  CertFreeCertificateContext(Inter);
  EXPECT_EQ(B.FIssuerCertificateList.size(), 2u);
  EXPECT_EQ(CertCount(B.FRootStore.Get()), 1u);
}

TEST_F(CapiStores, CaWithoutKeyUsageStaysOutOfTheIssuerStore) {
  ASSERT_EQ(B.InitPublicKeyObjects(Id, false), 0);
  const TBytes SelfIssued = MakeCert({{"2.5.4.3", L"No usage CA"}}, {{"2.5.4.3", L"No usage CA"}}, 7);
  // Importing this self-issued certificate fails with a nonzero code, and it does not appear in
  // the issuer store.
  const int32_t r = B.IncludeNewRootCACertInRootStore(Id, SelfIssued.data(), DWORD(SelfIssued.size()), true);
  EXPECT_NE(r, 0);
  EXPECT_FALSE(StoreHas(B.FIssuerCertificateStore.Get(), SelfIssued));
}

}  // namespace
