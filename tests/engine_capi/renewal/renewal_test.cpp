// Key renewal for the current user over rsaenh: the current certificate is
// issued by the test CA at test time (alternative names, key identifier, key
// usage and a carried-over extension) for a key in a container of this
// process. The renewal requests are checked by `openssl req -verify`, a
// certificate issued from one is installed and signs, the old key still
// signs; the container iterator, its retries, the INNLE switch, the subject
// builder and the Avest and Tumar routines (provider aliases) are tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BindingTestUtil.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"
#include "RequestTestUtil.h"
#include "SysUtils.h"
#include "TestPki.h"
#include "capi2_h.h"
#include "ce_capi2.h"

namespace {

const wchar_t kAvestProvider[] = L"SB Keygen Avest Provider";
const wchar_t kProfileProvider[] = L"Capi Test Profile Provider";
const wchar_t kGostProvider[] = L"SB Keygen GOST Provider";
const wchar_t kRsaProv[] = MS_ENHANCED_PROV_W;

std::string Pid() { return std::to_string(GetCurrentProcessId()); }

// A 16-character container name of this process: "RN", a tag letter and the
// process id padded with zeros.
std::wstring Name16(char Tag) {
  std::string P = Pid();
  std::string N = std::string("RN") + Tag + std::string(13 - P.size(), '0') + P;
  return AnsiToWide(N);
}

bool MakeEmptyContainer(const std::wstring& Name, const wchar_t* Prov = kRsaProv, DWORD Type = PROV_RSA_FULL) {
  HCRYPTPROV H = 0;
  if (!CryptAcquireContextW(&H, Name.c_str(), Prov, Type, CRYPT_NEWKEYSET)) return false;
  CryptReleaseContext(H, 0);
  return true;
}

// The extension's value bytes in a DER certificate or request (by OID bytes).
const CERT_EXTENSION* CertExt(PCCERT_CONTEXT C, const char* OID) {
  return CertFindExtension(OID, C->pCertInfo->cExtension, C->pCertInfo->rgExtension);
}

// The user whose key is renewed: a certificate of the test CA for an RSA key
// in a container named like its common name.
struct TCurrentUser {
  bool Ok = false;
  std::string Error;
  std::wstring Container;  // also the common name (16 characters, the CCERT name too)
  std::wstring CertFile;
  TBytes Der;
};

TCurrentUser MakeCurrentUser(OpensslPeer& Peer, char Tag, bool WithInnle) {
  TCurrentUser U;
  const TTestPki& Pki = TestPki();
  if (!Pki.Ok) {
    U.Error = Pki.Error;
    return U;
  }
  U.Container = Name16(Tag);
  const std::string CN = WideToAnsi(U.Container);
  std::string CcertName;
  for (char c : CN) CcertName += ":" + Hex(TBytes{static_cast<BYTE>(c)});
  const std::string Ext =
      "[ext]\nsubjectAltName = @alt\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier = hash\n1.3.6.1.4.1.3670.4.15 = DER:04:03:01:02:03\n"
      "1.3.6.1.4.1.10244.4.3 = DER:30:1D:06:09:2B:06:01:04:01:D0:04:05:01:04:10" + CcertName + "\n"
      "[alt]\nemail.1 = user@example.ru\notherName.1 = 2.5.4.12;PRINTABLESTRING:7\n"
      "otherName.2 = 2.5.4.10;UTF8:Carried Org\ndirName.1 = dir\n[dir]\nO = DirOrg\n";
  Peer.Write("ext.cnf", TBytes(Ext.begin(), Ext.end()));
  // A name for the INNLE attribute, which openssl does not know.
  const std::string Req = "oid_section = oids\n[oids]\ninnleTest = 1.2.643.100.4\n[req]\ndistinguished_name = dn\n[dn]\n";
  Peer.Write("req.cnf", TBytes(Req.begin(), Req.end()));
  const std::string Subject = "/CN=" + CN + "/O=Renewal Org/INN=123456789012" + (WithInnle ? "/innleTest=7707083893" : "");
  const std::string Script = "set -e; o() { openssl \"$@\"; }\n"
                             "o genrsa -out u.key 1024 2>/dev/null\n"
                             "o req -new -config req.cnf -key u.key -subj '" + Subject + "' -out u.csr\n"
                             "o x509 -req -in u.csr -CA " + Pki.UnixDir + "inter.pem -CAkey " + Pki.UnixDir +
                             "inter.key -set_serial 0x" + Pid() + Hex(TBytes{static_cast<BYTE>(Tag)}) +
                             " -days 30 -extfile ext.cnf -extensions ext -outform DER -out u.cer\n"
                             "o rsa -in u.key -outform MSBLOB -out u.blob\n";
  Peer.Write("make.sh", TBytes(Script.begin(), Script.end()));
  std::string Out;
  if (Peer.Run("version >/dev/null; sh make.sh", &Out) != 0) {
    U.Error = "openssl: " + Out;
    return U;
  }
  U.Der = Peer.Read("u.cer");
  const TBytes Blob = Peer.Read("u.blob");
  DeleteContainer(U.Container);
  HCRYPTPROV H = 0;
  HCRYPTKEY K = 0;
  if (U.Der.empty() || Blob.empty() || !CryptAcquireContextW(&H, U.Container.c_str(), kRsaProv, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
      !CryptImportKey(H, Blob.data(), static_cast<DWORD>(Blob.size()), 0, 0, &K)) {
    U.Error = "no container " + std::to_string(GetLastError());
    if (H) CryptReleaseContext(H, 0);
    return U;
  }
  CryptDestroyKey(K);
  CryptReleaseContext(H, 0);
  wchar_t Temp[MAX_PATH];
  GetTempPathW(MAX_PATH, Temp);
  U.CertFile = std::wstring(Temp) + U.Container + L".cer";
  HANDLE F = CreateFileW(U.CertFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD Written = 0;
  U.Ok = F != INVALID_HANDLE_VALUE && WriteFile(F, U.Der.data(), static_cast<DWORD>(U.Der.size()), &Written, nullptr);
  if (F != INVALID_HANDLE_VALUE) CloseHandle(F);
  return U;
}

class CapiRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    U = MakeCurrentUser(Peer, 'A', false);
    ASSERT_TRUE(U.Ok) << U.Error;
    Ident.aCurrentUserCertificate = U.CertFile;
    Ident.aUIDLocation = L"2.5.4.3";
    Ident.aContainerNameLocation = L"2.5.4.3";
    P.KeyLength = 1024;
    P.RequestType = L"1.2.840.113549.1.1.5";
    P.Period = 30;
  }
  void TearDown() override {
    SetInnleSwitch(false);
    DeleteContainer(U.Container);
    DeleteFileW(U.CertFile.c_str());
    for (const auto& M : Made) DeleteContainer(M.first, M.second.first.c_str(), M.second.second);
  }
  void Track(const std::wstring& Name, const wchar_t* Prov = kRsaProv, DWORD Type = PROV_RSA_FULL) {
    Made.push_back({Name, {Prov, Type}});
  }
  static void SetInnleSwitch(bool On) {
    TCryptoAPI20Engine Engine;
    Engine.Import(24, On ? 1 : 0, nullptr, 0);
  }
  TBytes RequestDer(const std::string& Request) { return Base64Lines(Request); }
  // openssl req -verify with its text view and asn1parse of the request.
  std::string OpensslRequestText(const std::string& Request) {
    return ::OpensslRequestText(Peer, RequestDer(Request));
  }
  PCCERT_CONTEXT CurrentCert() {
    return CertCreateCertificateContext(X509_ASN_ENCODING, U.Der.data(), static_cast<DWORD>(U.Der.size()));
  }
  // The current certificate with its key link.
  PCCERT_CONTEXT CurrentCertWithKey() {
    PCCERT_CONTEXT C = CurrentCert();
    CRYPT_KEY_PROV_INFO Prov{const_cast<wchar_t*>(U.Container.c_str()), const_cast<wchar_t*>(kRsaProv),
                             PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    CertSetCertificateContextProperty(C, CERT_KEY_PROV_INFO_PROP_ID, 0, &Prov);
    return C;
  }

  // The proof in the request: the current key's signature (bytes reversed)
  // of the SHA-1 hash of the new public key as a DER BIT STRING.
  void ExpectProofByCurrentKey(const TBytes& RequestDer) {
    const TBytes Oid = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x04, 0x0C};
    const TBytes Head = {0x04, 0x81, 0x80};
    auto It = std::search(RequestDer.begin(), RequestDer.end(), Oid.begin(), Oid.end());
    ASSERT_NE(RequestDer.end(), It);
    It = std::search(It, RequestDer.end(), Head.begin(), Head.end());
    ASSERT_GE(RequestDer.end() - It, 3 + 128);
    TBytes Signature(It + 3, It + 3 + 128);
    std::reverse(Signature.begin(), Signature.end());
    Peer.Write("req.der", RequestDer);
    std::string Out;
    ASSERT_EQ(0, Peer.Run("req -inform DER -in req.der -pubkey -noout -out new.pem && openssl pkey -pubin -in new.pem "
                          "-outform DER -out new.der", &Out)) << Out;
    const TBytes Spki = Peer.Read("new.der");
    DWORD Size = 0;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, Spki.data(), static_cast<DWORD>(Spki.size()), 0,
                                  nullptr, &Size));
    std::vector<BYTE> Info(Size);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, Spki.data(), static_cast<DWORD>(Spki.size()), 0,
                                  Info.data(), &Size));
    const auto* Pub = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(Info.data());
    DWORD BitsSize = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_BITS, &Pub->PublicKey, nullptr, &BitsSize));
    TBytes Bits(BitsSize);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_BITS, &Pub->PublicKey, Bits.data(), &BitsSize));
    HCRYPTPROV Prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&Prov, nullptr, kRsaProv, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    PCCERT_CONTEXT Cert = CurrentCert();
    HCRYPTKEY Key = 0;
    HCRYPTHASH Hash = 0;
    const bool Ok = CryptImportPublicKeyInfo(Prov, X509_ASN_ENCODING, &Cert->pCertInfo->SubjectPublicKeyInfo, &Key) &&
                    CryptCreateHash(Prov, CALG_SHA1, 0, 0, &Hash) && CryptHashData(Hash, Bits.data(), BitsSize, 0) &&
                    CryptVerifySignatureW(Hash, Signature.data(), 128, Key, nullptr, 0);
    const DWORD Error = GetLastError();
    if (Hash) CryptDestroyHash(Hash);
    if (Key) CryptDestroyKey(Key);
    CertFreeCertificateContext(Cert);
    CryptReleaseContext(Prov, 0);
    EXPECT_TRUE(Ok) << Error;
  }

  OpensslPeer Peer;
  TCurrentUser U;
  TPubKeyIdentifiers Ident;
  TKeyGenParameters P;
  TCryptoAPI20_DLL B{kRsaProv, 0, 0};
  std::vector<std::pair<std::wstring, std::pair<std::wstring, DWORD>>> Made;
};

// ------------------------------------------------------------ the main road

TEST_F(CapiRenewal, RequestCarriesTheCertificateOverAndTheIssuedCertificateSigns) {
  const std::wstring NewUID = Name16('N');
  Track(NewUID);
  P.aKeyUsageOIDs = L"1.3.6.1.5.5.7.3.2";
  std::string Request;
  std::wstring Report;
  ASSERT_EQ(0, B.GenerateNewKeysForCurrentUser(NewUID, P, Ident, 0, 0, false, Request, Report));
  // The container is named by the new subject's common name, the new UID.
  EXPECT_TRUE(ContainerExists(NewUID));
  // The key usage came from the certificate, up to its "(".
  EXPECT_EQ(L"DigitalSignature;KeyEncipherment", P.aSecretKeyUsages);
  EXPECT_EQ(U.Container, P.CN);

  const std::string Text = OpensslRequestText(Request);
  // The subject: the certificate's, with the UID replaced.
  EXPECT_TRUE(Contains(Text, "CN=BMPSTRING:" + WideToAnsi(NewUID))) << Text;
  EXPECT_FALSE(Contains(Text, WideToAnsi(U.Container))) << Text;
  EXPECT_TRUE(Contains(Text, "O=UTF8STRING:Renewal Org")) << Text;
  EXPECT_TRUE(Contains(Text, "INN=NUMERICSTRING:123456789012")) << Text;
  // The alternative names in their order, the old container record
  // replaced by the new one at the end.
  EXPECT_TRUE(Contains(Text, "email:user@example.ru, othername: organizationName::Carried Org, DirName:/O=DirOrg, "
                             "othername: title::<unsupported>"))
      << Text;
  // The extensions in their order: alternative name, key identifier (the
  // certificate's), key attributes, key usage.
  PCCERT_CONTEXT Cert = CurrentCert();
  const CERT_EXTENSION* Ski = CertExt(Cert, szOID_SUBJECT_KEY_IDENTIFIER);
  ASSERT_NE(nullptr, Ski);
  const TBytes SkiValue(Ski->Value.pbData + 2, Ski->Value.pbData + Ski->Value.cbData);
  CertFreeCertificateContext(Cert);
  const size_t At[] = {Text.find("X509v3 Subject Alternative Name"), Text.find("X509v3 Subject Key Identifier: \n" + Hex(SkiValue, ":")),
                       Text.find("2.5.29.2:"), Text.find("X509v3 Key Usage: critical\nDigital Signature, Key Encipherment")};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_NE(std::string::npos, At[i]) << i << "\n" << Text;
    if (i) {
      EXPECT_LT(At[i - 1], At[i]) << i;
    }
  }
  EXPECT_TRUE(Contains(Text, ":Microsoft Extension Request")) << Text;
  EXPECT_FALSE(Contains(Text, "1.3.6.1.4.1.10244.4.12")) << Text;  // no proof without CCERT
  // The new container record holds the iterator 0.
  EXPECT_TRUE(Contains(Text, Hex(TBytes{0x13, 0x01, '0'}))) << Text;

  // The old key still signs.
  PCCERT_CONTEXT Old = CurrentCertWithKey();
  ExpectSignsAndOpensslVerifies(Peer, Old);
  CertFreeCertificateContext(Old);

  // A certificate issued from the request installs with the new key and signs.
  const TTestPki& Pki = TestPki();
  Peer.Write("req.der", RequestDer(Request));
  std::string Out;
  ASSERT_EQ(0, Peer.Run("x509 -req -inform DER -in req.der -CA " + Pki.UnixDir + "inter.pem -CAkey " + Pki.UnixDir +
                            "inter.key -set_serial 0x" + Pid() + "99 -days 30 -outform DER -out new.der",
                        &Out))
      << Out;
  const TBytes NewDer = Peer.Read("new.der");
  PCCERT_CONTEXT New = CertCreateCertificateContext(X509_ASN_ENCODING, NewDer.data(), static_cast<DWORD>(NewDer.size()));
  ASSERT_NE(nullptr, New);
  bool Added = false;
  ASSERT_EQ(0, B.InstallCertWithKeyInMyStore(kRsaProv, NewUID, AT_KEYEXCHANGE, New, Added));
  EXPECT_TRUE(Added);
  CertFreeCertificateContext(New);
  HCERTSTORE My = CertOpenSystemStoreW(0, L"MY");
  ASSERT_NE(nullptr, My);
  CRYPT_HASH_BLOB Hash{};
  BYTE Sha1[20];
  DWORD Len = sizeof Sha1;
  ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, NewDer.data(), static_cast<DWORD>(NewDer.size()), Sha1, &Len));
  Hash = {Len, Sha1};
  PCCERT_CONTEXT Installed = CertFindCertificateInStore(My, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &Hash, nullptr);
  ASSERT_NE(nullptr, Installed);
  ExpectSignsAndOpensslVerifies(Peer, Installed);
  CertDeleteCertificateFromStore(Installed);
  CertControlStore(My, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(My, 0);
}

// Quirk: rsaenh has no GOST hash, which the CCERT proof of a GOST provider
// asks for: this hash slot hands such a hash to SHA-1.
BOOL WINAPI HashWithSha1ForGost(HCRYPTPROV Prov, ALG_ID Alg, HCRYPTKEY Key, DWORD Flags, HCRYPTHASH* Hash) {
  if (CryptCreateHash(Prov, Alg, Key, Flags, Hash)) return TRUE;
  return GetLastError() == static_cast<DWORD>(NTE_BAD_ALGID) && CryptCreateHash(Prov, CALG_SHA1, Key, Flags, Hash);
}

// The CCERT location in any letter case: the current key is opened and
// proves the new one; the key identifier is new, the previous certificate
// is referenced and the carried-over value copied. A GOST provider name
// over rsaenh, whose hash the proof needs.
TEST_F(CapiRenewal, CcertRenewalIsProvedByTheCurrentKey) {
  ExpectProviderAlias(kGostProvider, 80);
  TCryptoAPI20_DLL B{kGostProvider, 0, 0};
  ASSERT_EQ(80u, B.FProviderType);
  B.FCryptCreateHash = &HashWithSha1ForGost;
  for (const wchar_t* Location : {L"CCERT", L"ccert"}) {
    SCOPED_TRACE(WideToAnsi(Location));
    Ident.aContainerNameLocation = Location;
    TKeyGenParameters Q = P;
    Q.aKeyUsageOIDs = L"1.3.6.1.5.5.7.3.4";
    std::string Request;
    std::wstring Report;
    TDebugLines Log;
    const int32_t Result = B.GenerateNewKeysForCurrentUser(L"", Q, Ident, 60, 60, false, Request, Report);
    if (Result != 0) {
      for (const std::wstring& L : Log.Lines()) ADD_FAILURE() << WideToAnsi(L);
    }
    ASSERT_EQ(0, Result);
    const TBytes Der = RequestDer(Request);
    const TBytes Head = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};
    auto It = std::search(Der.begin(), Der.end(), Head.begin(), Head.end());
    ASSERT_NE(Der.end(), It);
    const std::wstring Random(It + Head.size(), It + Head.size() + 16);
    Track(Random, kGostProvider, 80);
    EXPECT_TRUE(ContainerExists(Random, kGostProvider, 80));
    const std::string Text = OpensslRequestText(Request);
    for (const char* Part : {"1.3.6.1.4.1.10244.4.3:", "1.3.6.1.4.1.10244.4.6:", "1.3.6.1.4.1.3670.4.15:",
                             "1.3.6.1.4.1.10244.4.12:", "X509v3 Extended Key Usage: \nE-mail Protection",
                             "X509v3 Key Usage: critical"})
      EXPECT_TRUE(Contains(Text, Part)) << Part << "\n" << Text;
    EXPECT_FALSE(Contains(Text, "Microsoft Extension Request")) << Text;
    ExpectProofByCurrentKey(Der);
    // The carried-over value as it was.
    EXPECT_TRUE(Contains(Text, "0403010203")) << Text;
    // A new key identifier of 20 bytes.
    PCCERT_CONTEXT Cert = CurrentCert();
    const CERT_EXTENSION* Ski = CertExt(Cert, szOID_SUBJECT_KEY_IDENTIFIER);
    ASSERT_NE(nullptr, Ski);
    const std::string OldSki = Hex(TBytes(Ski->Value.pbData + 2, Ski->Value.pbData + Ski->Value.cbData), ":");
    CertFreeCertificateContext(Cert);
    const std::string SkiHead = "X509v3 Subject Key Identifier: \n";
    const size_t SkiAt = Text.find(SkiHead);
    ASSERT_NE(std::string::npos, SkiAt);
    const std::string NewSki = Text.substr(SkiAt + SkiHead.size(), OldSki.size());
    EXPECT_NE(OldSki, NewSki);
    EXPECT_EQ(59u, NewSki.size());
    EXPECT_TRUE(Log.Has(L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForCurrentUser done"));
  }
  // The key cache holds no reference of the renewals.
  EXPECT_TRUE(B.FSignCryptoProvReferenseList.empty());
}

// ------------------------------------------------------------ iterator and retries

TEST_F(CapiRenewal, ExistingContainersAreSkippedOnlyWhereRetriesApply) {
  const std::wstring Base = Name16('F');
  for (const std::wstring& N : {Base, Base + L" 1", Base + L" 2"}) {
    ASSERT_TRUE(MakeEmptyContainer(N));
    Track(N);
  }
  Track(Base + L" 3");
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Base;
  std::string Request;
  std::wstring Report;
  {
    TDebugLines Log;
    ASSERT_EQ(0, B.GenerateNewKeysForCurrentUser(U.Container, P, Ident, 0, 0, false, Request, Report));
    EXPECT_TRUE(ContainerExists(Base + L" 3"));
    EXPECT_TRUE(Log.Has(L"GenerateNewKeysForCurrentUser - CurrentDeviceSN=3 MakeNewSubject=False IteratorSTR=0"));
    EXPECT_TRUE(Contains(OpensslRequestText(Request), Hex(TBytes{0x13, 0x01, '3'})));
  }
  // A ZUX_NAME container that exists is answered at once.
  const std::wstring Zux = Name16('Z');
  ASSERT_TRUE(MakeEmptyContainer(Zux));
  Track(Zux);
  Ident.aContainerNameLocation = L"ZUX_NAME:" + Zux;
  {
    TDebugLines Log;
    EXPECT_EQ(static_cast<int32_t>(NTE_EXISTS),
              B.GenerateNewKeysForCurrentUser(U.Container, P, Ident, 0, 0, false, Request, Report));
    const auto Lines = Log.Lines();
    EXPECT_EQ(1, std::count(Lines.begin(), Lines.end(),
                            L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForCurrentUser done"));
  }
  // No new UID where the UID must change.
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Base;
  EXPECT_EQ(31, B.GenerateNewKeysForCurrentUser(L"", P, Ident, 0, 0, false, Request, Report));
}

// A provider that answers "the container exists" to every new container:
// the renewal tries as many names as the engine's key generation does, then
// returns that answer.
int GNewKeySets = 0;
BOOL WINAPI EveryContainerExists(HCRYPTPROV* phProv, LPCWSTR Container, LPCWSTR Provider, DWORD Type, DWORD Flags) {
  if (Flags & CRYPT_NEWKEYSET) {
    ++GNewKeySets;
    SetLastError(static_cast<DWORD>(NTE_EXISTS));
    return FALSE;
  }
  return CryptAcquireContextW(phProv, Container, Provider, Type, Flags);
}

TEST_F(CapiRenewal, ContainerExistsRetriesAreBounded) {
  B.FCryptAcquireContext = &EveryContainerExists;
  GNewKeySets = 0;
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Name16('G');
  std::string Request = "unchanged";
  std::wstring Report;
  EXPECT_EQ(static_cast<int32_t>(NTE_EXISTS),
            B.GenerateNewKeysForCurrentUser(U.Container, P, Ident, 0, 0, false, Request, Report));
  EXPECT_EQ(GNewKeySets, CapiMaxContainerExistsTries);
  EXPECT_EQ("unchanged", Request);
}

TEST_F(CapiRenewal, FailedRenewalLeavesNoContainer) {
  const std::wstring NewUID = Name16('X');
  Track(NewUID);
  P.RequestType.clear();  // the provider cannot sign the request
  std::string Request = "unchanged";
  std::wstring Report;
  EXPECT_NE(0, B.GenerateNewKeysForCurrentUser(NewUID, P, Ident, 0, 0, false, Request, Report));
  EXPECT_FALSE(ContainerExists(NewUID));
  EXPECT_EQ("unchanged", Request);
  // Locations that name nothing.
  for (const wchar_t* Location : {L"DISK:", L"FIXED_NAME:", L"2.5.4.42"}) {
    Ident.aContainerNameLocation = Location;
    EXPECT_EQ(32, B.GenerateNewKeysForCurrentUser(NewUID, P, Ident, 0, 0, false, Request, Report)) << Location;
  }
  EXPECT_EQ("unchanged", Request);
}

// ------------------------------------------------------------ subjects

TEST_F(CapiRenewal, InnleSwitchMovesTheInnAndRebuildsTheSubject) {
  TCurrentUser WithInnle = MakeCurrentUser(Peer, 'B', true);
  ASSERT_TRUE(WithInnle.Ok) << WithInnle.Error;
  struct {
    const char* Title;
    bool Switch, MakeNewSubject, CertWithInnle;
    const wchar_t* Inn;  // for MakeNewSubject
    const wchar_t *InnAfter, *InnleAfter;
    std::vector<std::string> Present, Absent;
  } const Cases[] = {
      // Rebuilt subjects begin with the organisation (no e-mail, country,
      // state or locality) and carry the INNLE as a numeric string; the
      // certificate's own begins with the common name.
      {"12 digits", true, false, false, nullptr, L"", L"3456789012",
       {"Subject:\nO=UTF8STRING:Renewal Org", "1.2.643.100.4=NUMERICSTRING:3456789012"}, {"INN="}},
      {"10 digits", true, true, false, L"1234567890", L"", L"1234567890",
       {"1.2.643.100.4=NUMERICSTRING:1234567890"}, {"INN="}},
      {"switch off", false, false, false, nullptr, L"123456789012", L"",
       {"Subject:\nCN=", "INN=NUMERICSTRING:123456789012"}, {"1.2.643.100.4", "INNLE"}},
      {"INNLE in the certificate", true, false, true, nullptr, L"123456789012", L"7707083893",
       {"Subject:\nCN=", "INN=NUMERICSTRING:123456789012", "1.2.643.100.4=UTF8STRING:7707083893"}, {}},
  };
  int n = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Title);
    const TCurrentUser& User = C.CertWithInnle ? WithInnle : U;
    TPubKeyIdentifiers Id = Ident;
    Id.aCurrentUserCertificate = User.CertFile;
    TCryptoAPI20_DLL Binding{kRsaProv, 0, 0};
    SetInnleSwitch(C.Switch);
    TKeyGenParameters Q = P;
    if (C.MakeNewSubject) {
      Q.CN = User.Container;
      Q.INN = C.Inn;
    }
    const std::wstring NewUID = Name16(static_cast<char>('0' + n++));
    Track(NewUID);
    std::string Request;
    std::wstring Report;
    ASSERT_EQ(0, Binding.GenerateNewKeysForCurrentUser(NewUID, Q, Id, 0, 0, C.MakeNewSubject, Request, Report));
    EXPECT_EQ(C.InnAfter, Q.INN);
    EXPECT_EQ(C.InnleAfter, Q.INNLE);
    const std::string Text = OpensslRequestText(Request);
    for (const std::string& Part : C.Present) EXPECT_TRUE(Contains(Text, Part)) << Part << "\n" << Text;
    for (const std::string& Part : C.Absent) EXPECT_FALSE(Contains(Text, Part)) << Part << "\n" << Text;
  }
  SetInnleSwitch(false);
  DeleteContainer(WithInnle.Container);
  DeleteFileW(WithInnle.CertFile.c_str());
}

TEST_F(CapiRenewal, SubjectFieldsAndTheNewSubject) {
  PCCERT_CONTEXT Cert = CurrentCert();
  TKeyGenParameters Q;
  Q.E = L"stale";
  B.GetKeyGenSubjectByCert(Q, Cert);
  EXPECT_EQ(U.Container, Q.CN);
  EXPECT_EQ(L"Renewal Org", Q.O);
  EXPECT_EQ(L"123456789012", Q.INN);
  EXPECT_EQ(L"", Q.E);  // absent rows are emptied
  const CERT_NAME_BLOB& S = Cert->pCertInfo->Subject;
  const TBytes Subject(S.pbData, S.pbData + S.cbData);
  struct {
    const wchar_t *NewUID, *Location, *CurrentUID;
    int32_t Result;
    bool Copy;
  } const Cases[] = {
      {L"", L"2.5.4.3", L"old", 31, false},
      {L"same", L"2.5.4.3", L"same", 0, true},
      {L"other", L"SN", L"old", 0, true},
      {L"other", L"QOR_SN", L"old", 0, true},
      {L"other", L"2.5.4.3", L"old", 0, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(WideToAnsi(C.NewUID) + " " + WideToAnsi(C.Location));
    DWORD Size = 0;
    ASSERT_EQ(C.Result, B.MakeNewSubjectForRegenKey(C.NewUID, C.Location, C.CurrentUID, Subject.data(),
                                                    static_cast<DWORD>(Subject.size()), nullptr, Size));
    if (C.Result != 0) continue;
    // A short buffer gets the size and 5.
    TBytes Out(Size);
    DWORD Short = Size - 1;
    EXPECT_EQ(5, B.MakeNewSubjectForRegenKey(C.NewUID, C.Location, C.CurrentUID, Subject.data(),
                                             static_cast<DWORD>(Subject.size()), Out.data(), Short));
    EXPECT_EQ(Size, Short);
    ASSERT_EQ(0, B.MakeNewSubjectForRegenKey(C.NewUID, C.Location, C.CurrentUID, Subject.data(),
                                             static_cast<DWORD>(Subject.size()), Out.data(), Size));
    Out.resize(Size);
    if (C.Copy) {
      EXPECT_EQ(Subject, Out);
    } else {
      std::wstring CN, O;
      B.GetNameAttributeByOID(Out.data(), Size, "2.5.4.3", CN);
      B.GetNameAttributeByOID(Out.data(), Size, "2.5.4.10", O);
      EXPECT_EQ(C.NewUID, CN);
      EXPECT_EQ(L"Renewal Org", O);
    }
  }
  CertFreeCertificateContext(Cert);
}

// ------------------------------------------------------------ Avest and Tumar

std::vector<std::wstring> GListed;
int GListCalls = 0;
// When set: the containers listed are also this name's base names of the
// last two minutes (the name the routine made a moment before it lists,
// whatever the clock has done since; a busy machine may take seconds).
std::wstring GBaseNamesOf;
int32_t ListedNames(TCryptoAPI20_DLL&, std::vector<std::wstring>& Names) {
  ++GListCalls;
  Names = GListed;
  if (!GBaseNamesOf.empty()) {
    SYSTEMTIME Now;
    GetLocalTime(&Now);
    FILETIME F;
    SystemTimeToFileTime(&Now, &F);
    ULARGE_INTEGER T{};
    T.LowPart = F.dwLowDateTime;
    T.HighPart = F.dwHighDateTime;
    for (int Back = 0; Back <= 120; ++Back) {
      ULARGE_INTEGER At = T;
      At.QuadPart -= static_cast<ULONGLONG>(Back) * 10000000ULL;
      F.dwLowDateTime = At.LowPart;
      F.dwHighDateTime = At.HighPart;
      SYSTEMTIME When;
      FileTimeToSystemTime(&F, &When);
      std::wstring Base;
      MakeContainerBaseNameAt(GBaseNamesOf, When, Base);
      Names.push_back(Base);
    }
  }
  return 0;
}

TEST_F(CapiRenewal, AvestNamingRules) {
  ExpectProviderAlias(kAvestProvider, 422);
  TCryptoAPI20_DLL Avest{kAvestProvider, 0, 0};
  ASSERT_EQ(422u, Avest.FProviderType);
  Avest.FContainerNamesSource = &ListedNames;
  PCCERT_CONTEXT Cert = CurrentCert();
  TSignCertParam Sign;
  Sign.aSignCert = Cert;
  FILETIME Now{}, End{};
  GetSystemTimeAsFileTime(&Now);
  End = Now;
  const CERT_NAME_BLOB& S = Cert->pCertInfo->Subject;
  struct {
    const wchar_t* Location;
    int32_t Iterator;
    std::vector<std::wstring> Listed;
    int32_t Result;
    bool Listing;
  } Cases[] = {
      // TITLE: the base name of the common name, no iterator appended.
      {L"TITLE", 5, {}, static_cast<int32_t>(NTE_EXISTS), true},
      {L"title", 5, {}, 32, false},
      {L"FIXED_NAME:", 3, {}, 32, false},
      {L"fixed_name:abc", 3, {L"ABC 3"}, static_cast<int32_t>(NTE_EXISTS), true},
      {L"2.5.4.42", 0, {}, 32, false},  // the subject has no given name
      // CCERT in lower case names a random container and goes on to the
      // extensions (no extended key usages: 23).
      {L"ccert", 0, {}, 23, true},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(WideToAnsi(C.Location));
    GListed = C.Listed;
    GBaseNamesOf = std::wstring(C.Location) == L"TITLE" ? U.Container : std::wstring();
    GListCalls = 0;
    TKeyGenParameters Q = P;
    std::string Request = "unchanged";
    std::wstring Report;
    EXPECT_EQ(C.Result, Avest.InternalGenerateNewKeysForAvestUser(L"", Sign, C.Iterator, Q, L"", C.Location, &Now,
                                                                   &End, S.pbData, S.cbData, Request, Report));
    EXPECT_EQ(C.Listing, GListCalls > 0);
    EXPECT_EQ("unchanged", Request);
  }
  GBaseNamesOf.clear();
  CertFreeCertificateContext(Cert);

  // Through the renewal: the Avest routine, retried while the name exists.
  const std::wstring Fixed = Name16('V');
  GListed = {Fixed, Fixed + L" 1"};
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Fixed;
  TDebugLines Log;
  std::string Request;
  std::wstring Report;
  EXPECT_EQ(23, Avest.GenerateNewKeysForCurrentUser(U.Container, P, Ident, 0, 0, false, Request, Report));
  const auto Lines = Log.Lines();
  EXPECT_EQ(3, std::count(Lines.begin(), Lines.end(),
                          L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForAvestUser done"));
  EXPECT_FALSE(ContainerExists(Fixed + L" 2", kAvestProvider, 422));

  // A request that cannot be signed once the container is made: the
  // container goes again.
  GListed.clear();
  TKeyGenParameters Q = P;
  Q.aKeyUsageOIDs = L"1.3.6.1.5.5.7.3.2";
  Q.RequestType.clear();
  Request = "unchanged";
  Log.Clear();
  const int32_t Failed = Avest.GenerateNewKeysForCurrentUser(U.Container, Q, Ident, 0, 0, false, Request, Report);
  EXPECT_NE(0, Failed);
  const bool Left = ContainerExists(Fixed, kAvestProvider, 422);
  EXPECT_FALSE(Left);
  if (Left) {
    Track(Fixed, kAvestProvider, 422);
    for (const std::wstring& L : Log.Lines()) ADD_FAILURE() << WideToAnsi(L) << " " << Failed;
  }
  EXPECT_EQ("unchanged", Request);
}

TEST_F(CapiRenewal, TumarProviderMakesOneAttempt) {
  ExpectProviderAlias(kProfileProvider, 25);
  TCryptoAPI20_DLL Tumar{kProfileProvider, 0, 0};
  ASSERT_EQ(25u, Tumar.FProviderType);
  const std::wstring Fixed = Name16('T');
  const std::wstring Profile = L"profile://" + Fixed;
  ASSERT_TRUE(MakeEmptyContainer(Profile, kProfileProvider, 25));
  Track(Profile, kProfileProvider, 25);
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Fixed;
  TDebugLines Log;
  std::string Request = "unchanged";
  std::wstring Report;
  // An empty new UID takes the current one; the existing container is not
  // retried.
  EXPECT_EQ(static_cast<int32_t>(NTE_EXISTS),
            Tumar.GenerateNewKeysForCurrentUser(L"", P, Ident, 0, 0, false, Request, Report));
  const auto Lines = Log.Lines();
  EXPECT_EQ(1, std::count(Lines.begin(), Lines.end(),
                          L"GenerateNewKeysForCurrentUser - InternalGenerateNewKeysForTumarUser done"));
  EXPECT_TRUE(Log.Has(L"MakeNewSubjectForRegenKey - aNewUID=" + U.Container + L", aUIDLocation=2.5.4.3, aCurrentUID=" +
                      U.Container));
  EXPECT_EQ("unchanged", Request);
}

}  // namespace
