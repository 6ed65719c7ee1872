// Binding object: creation from its record, the own certificate and its
// rollback, certificate identities, CA certificates, signers, and the key and
// token path helpers.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>

#include "../DebugLines.h"
#include "MProDLL.h"

using namespace mprotest;

namespace {

using Bytes = std::vector<uint8_t>;

// A self-signed certificate made by CryptoAPI, with the given common name and
// extended key usages.
Bytes MakeCertificate(const std::wstring& CN, std::vector<LPSTR> Usages) {
  std::wstring X500 = L"CN=" + CN;
  DWORD NameLen = 0;
  // Two-call pattern: the first call with a null buffer gives the encoded name's length, and the
  // second fills the buffer.
  CertStrToNameW(X509_ASN_ENCODING, X500.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &NameLen, nullptr);
  Bytes Name(NameLen);
  CertStrToNameW(X509_ASN_ENCODING, X500.c_str(), CERT_X500_NAME_STR, nullptr, Name.data(), &NameLen,
                 nullptr);
  CERT_NAME_BLOB Subject{NameLen, Name.data()};
  CERT_ENHKEY_USAGE Usage{static_cast<DWORD>(Usages.size()), Usages.data()};
  DWORD EkuLen = 0;
  // The extended key usage list is encoded the same two-call way.
  CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &Usage, nullptr, &EkuLen);
  Bytes Eku(EkuLen);
  CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &Usage, Eku.data(), &EkuLen);
  // The extension is not critical.
  CERT_EXTENSION Ext{const_cast<LPSTR>(szOID_ENHANCED_KEY_USAGE), FALSE, {EkuLen, Eku.data()}};
  // With no usages the certificate carries no extension at all.
  CERT_EXTENSIONS Exts{Usages.empty() ? 0u : 1u, &Ext};
  // The key lives in a context without a named container: without one,
  // CertCreateSelfSignCertificate would leave a new container behind for
  // every certificate.
  HCRYPTPROV Prov = 0;
  HCRYPTKEY Key = 0;
  // CRYPT_VERIFYCONTEXT opens the enhanced RSA provider with no named container.
  if (!CryptAcquireContextW(&Prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    ADD_FAILURE() << "CryptAcquireContext(CRYPT_VERIFYCONTEXT) failed, error " << GetLastError();
    return {};
  }
  // An AT_SIGNATURE key is generated; Info below names the same provider, type and key spec for
  // the certificate.
  if (!CryptGenKey(Prov, AT_SIGNATURE, 0, &Key)) {
    ADD_FAILURE() << "CryptGenKey failed, error " << GetLastError();
    CryptReleaseContext(Prov, 0);
    return {};
  }
  CRYPT_KEY_PROV_INFO Info{};
  Info.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
  Info.dwProvType = PROV_RSA_FULL;
  Info.dwKeySpec = AT_SIGNATURE;
  // Null algorithm and times give CryptoAPI's default signature algorithm and validity.
  PCCERT_CONTEXT C = CertCreateSelfSignCertificate(Prov, &Subject, 0, &Info, nullptr, nullptr, nullptr, &Exts);
  // The error is read before the release calls, which may overwrite it.
  const DWORD Error = GetLastError();
  CryptDestroyKey(Key);
  CryptReleaseContext(Prov, 0);
  EXPECT_NE(C, nullptr) << "CertCreateSelfSignCertificate failed, error " << Error;
  if (C == nullptr) return {};
  // The encoded bytes are copied out before the context is freed.
  Bytes R(C->pbCertEncoded, C->pbCertEncoded + C->cbCertEncoded);
  CertFreeCertificateContext(C);
  return R;
}

std::wstring WriteTemp(const Bytes& Data, const std::wstring& Name) {
  // Each call writes into a new temporary folder, so equal names never collide.
  std::wstring Path = NewTempFolder(L"cert") + Name;
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD W = 0;
  WriteFile(H, Data.data(), static_cast<DWORD>(Data.size()), &W, nullptr);
  CloseHandle(H);
  return Path;
}

TMProSecKeysParams Params(const std::wstring& UIDType) {
  TMProSecKeysParams P;
  P.UIDType = UIDType;
  P.CipherAlg = L"DES-EDE3-CBC";
  P.DigestAlg = L"SHA256";
  // A key directory set here is expected to be emptied when the object is created.
  P.RealSecDir = L"c:\\will-be-cleared";
  return P;
}

int32_t Size(const Bytes& B) { return static_cast<int32_t>(B.size()); }

class BindingObject : public ::testing::Test {
 protected:
  void SetUp() override {
    B = std::make_unique<TMProDLL>(Params(L"SN"));
    // All toolkit entry points were resolved when the object was created.
    ASSERT_TRUE(B->IsAllFunctionInited());
    // Any failure left over from earlier tests is reset, here and in TearDown.
    StandInFailCall(MProDLLHandle(), nullptr, 0);
  }
  void TearDown() override { StandInFailCall(MProDLLHandle(), nullptr, 0); }
  std::unique_ptr<TMProDLL> B;
  DebugLines Log;
};

}  // namespace

TEST_F(BindingObject, CreatedFromItsRecordWithEmptyStores) {
  EXPECT_TRUE(B->IsLibraryLoaded());
  // Creation empties RealSecDir but keeps the algorithms.
  EXPECT_TRUE(B->GetParams().RealSecDir.empty());
  EXPECT_EQ(B->GetParams().CipherAlg, L"DES-EDE3-CBC");
  EXPECT_EQ(B->CertStoreCA.Count(), 0);
  EXPECT_EQ(B->CertStorePub.Count(), 0);
  const void* P = nullptr;
  // A preset of 5 shows that the failed lock resets the size to 0.
  int32_t N = 5;
  EXPECT_FALSE(B->LockSelfCertificate(P, N));
  EXPECT_EQ(N, 0);
  std::wstring UID;
  EXPECT_EQ(B->GetCurrentUID(UID), kMProNoSelfCertificate);
  EXPECT_EQ(B->AddSelfSigner(nullptr), kMProNoSelfCertificate);
}

// CipherAlg, DigestAlg, TokenPrefix, TokenSlot and ReaderName keep their values; the signing,
// verify-flag, key-deadline, token-ID and usage-restriction fields are taken over.
TEST_F(BindingObject, UserParamsTakeOverOnlyThePerUserFields) {
  TMProSecKeysParams U;
  U.CipherAlg = L"other";
  U.DigestAlg = L"other";
  U.TokenPrefix = L"ETOKEN";
  U.TokenSlot = 4;
  U.ReaderName = "reader";
  U.IncludeCertInSign = true;
  U.CertificateVerifyFlagOnSign = 9;
  U.CheckKeyTimeOut = true;
  U.TokenID = "1234";
  U.Sign_EKU_restriction = L"1.2.3";
  B->SetUserParams(U);
  const TMProSecKeysParams& P = B->GetParams();
  EXPECT_EQ(P.CipherAlg, L"DES-EDE3-CBC");
  EXPECT_EQ(P.DigestAlg, L"SHA256");
  EXPECT_TRUE(P.TokenPrefix.empty());
  // -1 is the slot value the object was created with.
  EXPECT_EQ(P.TokenSlot, -1);
  EXPECT_TRUE(P.ReaderName.empty());
  EXPECT_TRUE(P.IncludeCertInSign);
  EXPECT_EQ(P.CertificateVerifyFlagOnSign, 9u);
  EXPECT_TRUE(P.CheckKeyTimeOut);
  EXPECT_EQ(P.TokenID, "1234");
  EXPECT_EQ(P.Sign_EKU_restriction, L"1.2.3");
}

TEST_F(BindingObject, LogLinesCarryTheObjectsAddress) {
  // Each line is written as "[address] text", with the address of the binding object.
  B->LogText(L"hello");
  EXPECT_TRUE(Log.Has(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(B.get())) + L"] hello"));
}

TEST_F(BindingObject, OwnCertificateIsStoredWithItsIdentityAndUsages) {
  const Bytes Cert = MakeCertificate(L"Own User", {const_cast<LPSTR>("1.3.6.1.5.5.7.3.2"),
                                                   const_cast<LPSTR>("1.3.6.1.5.5.7.3.4")});
  ASSERT_EQ(B->LoadSelfCertificate(Cert.data(), Size(Cert)), 0) << Narrow(Log.Joined());
  TCertData D = B->GetSelfCertData();
  EXPECT_FALSE(D.SN.empty());
  // Under UID type "SN" the UID is the serial number.
  EXPECT_EQ(D.UID, D.SN) << "UID type SN";
  EXPECT_EQ(D.CN, L"Own User");
  // Usages are joined by ";" in the order in which the certificate lists them.
  EXPECT_EQ(D.ExtKeyUsage, L"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4");
  EXPECT_TRUE(B->CertStorePub.IsCertificateExists(D.SN));
  void* Copy = nullptr;
  int32_t N = 0;
  // CopySelfCertificate gives a copy that the caller frees with std::free.
  ASSERT_TRUE(B->CopySelfCertificate(Copy, N));
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(Copy), static_cast<uint8_t*>(Copy) + N), Cert);
  std::free(Copy);
  std::wstring UID;
  EXPECT_EQ(B->GetCurrentUID(UID), 0);
  EXPECT_EQ(UID, D.SN);

  // The same certificate again changes nothing.
  Log.Clear();
  EXPECT_EQ(B->LoadSelfCertificate(Cert.data(), Size(Cert)), 0);
  // Loading the same certificate again adds nothing: the public store still holds one entry.
  EXPECT_EQ(B->CertStorePub.Count(), 1);
}

TEST_F(BindingObject, FailedUsageReadKeepsThePreviousCertificate) {
  const Bytes Old = MakeCertificate(L"Old", {});
  const Bytes New = MakeCertificate(L"New", {});
  ASSERT_EQ(B->LoadSelfCertificate(Old.data(), Size(Old)), 0);
  const TCertData Before = B->GetSelfCertData();
  // A failure of MP_GetCertificateContext makes the usage read fail with 165.
  StandInFailCall(MProDLLHandle(), "MP_GetCertificateContext", 165);
  EXPECT_EQ(B->LoadSelfCertificate(New.data(), Size(New)), 165);
  EXPECT_TRUE(Log.Has(L"[" + std::to_wstring(reinterpret_cast<uintptr_t>(B.get())) +
                      L"] LoadSelfCertificate - Can not GetExtKeyUsageByCert (code 165)"))
      << Narrow(Log.Joined());
  const TCertData After = B->GetSelfCertData();
  // The failed load leaves the old certificate's data in place and does not publish the new one.
  EXPECT_EQ(After.UID, Before.UID);
  EXPECT_EQ(After.CN, L"Old");
  EXPECT_EQ(B->CertStorePub.Count(), 1) << "the new certificate is not published";
}

TEST_F(BindingObject, UIDIsTheSerialNumberOrTheCommonName) {
  // A common name outside ASCII, to check that the CN is kept in full.
  const Bytes Cert = MakeCertificate(L"\x0418\x0432\x0430\x043D\x043E\x0432", {});
  const std::wstring File = WriteTemp(Cert, L"user.cer");
  std::wstring BySerial, ByName;
  ASSERT_EQ(B->GetUIDByCertFile(File, BySerial), 0);
  // A second object with UID type "CN" names the same certificate by its common name.
  TMProDLL ByCN(Params(L"CN"));
  ASSERT_EQ(ByCN.GetUIDByCertFile(File, ByName), 0);
  EXPECT_EQ(ByName, L"\x0418\x0432\x0430\x043D\x043E\x0432");
  std::wstring UID, SN, CN;
  ASSERT_EQ(B->ParseCertificate(Cert.data(), Size(Cert), UID, SN, CN), 0);
  EXPECT_EQ(BySerial, SN);
  std::wstring FromBuffer;
  ASSERT_EQ(ByCN.GetUIDByCertBuffer(Cert.data(), Size(Cert), FromBuffer), 0);
  EXPECT_EQ(FromBuffer, ByName);
  TMProSecKeysParams WithFile = Params(L"SN");
  // With SelfCert naming a certificate file, the current UID is available without any load call.
  WithFile.SelfCert = File;
  TMProDLL FileOwner(WithFile);
  EXPECT_EQ(FileOwner.GetCurrentUID(UID), 0);
  EXPECT_EQ(UID, SN);
  const Bytes Junk = {1, 2, 3};
  EXPECT_NE(B->ParseCertificate(Junk.data(), 3, UID, SN, CN), 0);
  // A failed parse clears all three outputs.
  EXPECT_TRUE(UID.empty() && SN.empty() && CN.empty());
}

TEST_F(BindingObject, CACertificatesGoToTheToolkitAndTheCAStore) {
  const Bytes CA = MakeCertificate(L"Test CA", {});
  ASSERT_EQ(B->LoadCACertificate(CA.data(), Size(CA)), 0) << Narrow(Log.Joined());
  std::wstring UID, SN, CN;
  ASSERT_EQ(B->ParseCertificate(CA.data(), Size(CA), UID, SN, CN), 0);
  EXPECT_TRUE(B->CertStoreCA.IsCertificateExists(SN));
  // A CA certificate goes only to the CA store, never to the public store.
  EXPECT_EQ(B->CertStorePub.Count(), 0);
  // If the toolkit refuses the CA certificate, its code is returned and nothing is stored under
  // the given key.
  StandInFailCall(MProDLLHandle(), "AddCAFromBuffer", 170);
  EXPECT_EQ(B->AddCAToStore(L"42", CA.data(), Size(CA)), 170);
  EXPECT_FALSE(B->CertStoreCA.IsCertificateExists(L"42"));
}

TEST_F(BindingObject, OwnCertificateWithAnExcludedUsageIsNoSigner) {
  const Bytes Cert = MakeCertificate(L"Signer", {const_cast<LPSTR>("1.2.643.1.1")});
  ASSERT_EQ(B->LoadSelfCertificate(Cert.data(), Size(Cert)), 0);
  TMProSecKeysParams U = B->GetParams();
  // The list contains the certificate's only usage, so it must refuse the certificate as a signer.
  U.Sign_EKU_restriction = L"1.9.9;1.2.643.1.1";
  B->SetUserParams(U);
  // Signers named by serial number are found among the toolkit's certificates.
  ASSERT_EQ(MPro.FAddCertificateFromBuffer(Cert.data(), Size(Cert)), 0);
  void* Ctx = MPro.FGetSignCTX();
  ASSERT_NE(Ctx, nullptr);
  EXPECT_EQ(B->AddSelfSigner(Ctx), kMProEKURestricted);
  U.Sign_EKU_restriction = L"1.9.9";
  B->SetUserParams(U);
  EXPECT_EQ(B->AddSelfSigner(Ctx), 0);
  MPro.FFreeSignCTX(Ctx);
}

TEST(EKURestriction, WholeItemsOfTheListAreCompared) {
  struct Case {
    const wchar_t *Restrictions, *EKU;
    bool Allowed;
  } Cases[] = {{L"", L"1.2.3", true},        {L"1.2.3", L"", true},        {L"1.2.3", L"1.2.3", false},
               {L"1.2", L"1.2.3;1.2.4", true}, {L"9;1.2.4", L"1.2.3;1.2.4", false}};
  for (const Case& C : Cases) EXPECT_EQ(IsEKUAllowed(C.Restrictions, C.EKU), C.Allowed) << Narrow(C.Restrictions);
}

TEST(TokenPaths, PrefixAndNormalisedPath) {
  // Prefixes come back upper-cased, ETPKCS11G maps to JCPKCS11, and a prefix followed by slot
  // digits or a plain path gives "".
  const std::pair<std::wstring, std::wstring> Prefixes[] = {
      {L"etoken:\\key", L"ETOKEN"},
      {L"RUTOKEN:x", L"RUTOKEN"},
      {L"iKey:x", L"IKEY"},
      {L"pkcs11:\\rtpkcs11ecp\\slot", L"PKCS11:\\RTPKCS11ECP"},
      {L"pkcs11:\\etpkcs11g\\slot", L"PKCS11:\\JCPKCS11"},
      {L"PKCS11:\\JCPKCS11\\slot", L"PKCS11:\\JCPKCS11"},
      {L"ETOKEN2:\\key", L""},
      {L"c:\\keys", L""},
  };
  for (auto& [Path, Want] : Prefixes) {
    // The junk preset shows that every call overwrites the output, even with "".
    std::wstring Got = L"junk";
    TokenPrefixFromPath(Path, Got);
    EXPECT_EQ(Got, Want) << Narrow(Path);
  }
  std::wstring N;
  // Under a PKCS11 path each occurrence of etpkcs11g is replaced and the whole path is
  // upper-cased; under an ETOKEN path only the case changes.
  NormalizeTokenPath(L"pkcs11:\\etpkcs11g\\a\\EtPkcs11G", N);
  EXPECT_EQ(N, L"PKCS11:\\JCPKCS11\\A\\JCPKCS11");
  NormalizeTokenPath(L"etoken:\\etpkcs11g", N);
  EXPECT_EQ(N, L"ETOKEN:\\ETPKCS11G");
  // Token names are matched without regard to case and may be followed by digits; a name inside a
  // path does not count.
  for (const wchar_t* P : {L"etoken1:\\a", L"RuToken", L"ikey", L"pkcs11:\\x"}) EXPECT_TRUE(IsTokenPath(P));
  EXPECT_FALSE(IsTokenPath(L"c:\\etoken"));
  EXPECT_TRUE(StartsWithText(L"etoken:", L"ETOKEN"));
  // Text shorter than the prefix does not start with it.
  EXPECT_FALSE(StartsWithText(L"eto", L"ETOKEN"));
}

TEST(TokenPaths, SplitIntoPrefixSlotAndRest) {
  struct Case {
    const char* Path;
    bool Ok;
    const char *Prefix, *Rest;
    int32_t Slot;
  } Cases[] = {
      {"ETOKEN2:\\keys\\a", true, "ETOKEN", "\\keys\\a", 2},
      {"rutoken10:x", true, "RUTOKEN", "x", 10},
      {"PKCS11:\\reader\\key", true, "PKCS11", "\\reader\\key", -1},
      {"IKEYx:rest", true, "IKEY", "rest", -1},
      {"ETOKEN", true, "ETOKEN", "", -1},
      {"c:\\keys\\a", false, "", "", -1},
  };
  for (const Case& C : Cases) {
    std::string Prefix = "junk", Rest = "junk";
    int32_t Slot = 99;
    EXPECT_EQ(SplitTokenPath(C.Path, Prefix, Rest, Slot), C.Ok) << C.Path;
    EXPECT_EQ(Prefix, C.Prefix) << C.Path;
    EXPECT_EQ(Rest, C.Rest) << C.Path;
    EXPECT_EQ(Slot, C.Slot) << C.Path;
  }
}

TEST(TokenPaths, KeyContainerDirectoryOfAKeyFile) {
  // The result is the directory above the key's own directory, with either separator; a bare name
  // or a name in the root gives "".
  const std::pair<std::string, std::string> Cases[] = {
      {"c:\\keys\\user\\key.key", "c:\\keys\\"},
      {"c:\\keys\\key.key", "c:\\"},
      {"c:/keys/user/key.key", "c:/keys/"},
      {"PKCS11:\\reader\\slot\\key", "PKCS11:\\reader\\slot\\"},
      {"key.key", ""},
      {"\\key.key", ""},
  };
  for (auto& [Path, Want] : Cases) {
    std::string Dir = "junk";
    ExtractPSEDir(Path, Dir);
    EXPECT_EQ(Dir, Want) << Path;
  }
}

TEST(TokenPaths, KeyLocationOfTheConfiguration) {
  TMProSecKeysParams P;
  TMProDLL B(P);
  // Creation empties RealSecDir, but SetParams keeps it, as the locations below show.
  P.RealSecDir = L"c:\\pse";
  P.RealSecKey = L"c:\\pse\\user\\k.key";
  P.UseRealSecKey = true;
  B.SetParams(P);
  std::wstring Loc;
  std::string Dir;
  B.GetSecKeyLocation(Loc);
  B.GetKeyContainerDir(Dir);
  EXPECT_EQ(Loc, L"c:\\pse\\user\\k.key");
  // With UseRealSecKey the key file is the location, and its container directory is the parent of
  // the key file's directory.
  EXPECT_EQ(Dir, "c:\\pse\\");
  P.UseRealSecKey = false;
  B.SetParams(P);
  B.GetSecKeyLocation(Loc);
  B.GetKeyContainerDir(Dir);
  EXPECT_EQ(Loc, L"c:\\pse");
  // Without it the key directory is both the location and the container directory, with no
  // trailing separator.
  EXPECT_EQ(Dir, "c:\\pse");
}
