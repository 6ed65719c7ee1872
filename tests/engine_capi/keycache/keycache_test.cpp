// The signing-key cache: time-outs (with a clock of the test's own, across
// midnight too), when a cached key is outdated, reference counts of the
// handles handed out, the order in which a certificate's key container is
// found and checked, and InitSignParam/ReleaseSignParam on real rsaenh keys.
#include <gtest/gtest.h>

#include <cstring>

#include "BindingTestUtil.h"
#include "KeyFixtures.h"
#include "capi2_h.h"

namespace {

// Clock values are in days: noon is 0.5 and the midnight cases wrap at 1.0, so one second is
// 1/86400 of a day.
constexpr double kSecond = 1.0 / 86400;

// The cache sees this time through TestClock once a fixture installs TestClock as FKeyCacheClock;
// tests move it in kSecond steps.
double GNow = 0.5;
double TestClock() { return GNow; }

// Frees the context at the end of the scope; a null C is allowed so that fixtures can fill it
// later, in SetUp.
struct TCertGuard {
  PCCERT_CONTEXT C;
  ~TCertGuard() {
    if (C) CertFreeCertificateContext(C);
  }
};

// ------------------------------------------------------------ time-outs

TEST(CapiKeyTimeOut, PairsOfTimeOutAndTimeStamp) {
  const double Noon = 0.5;
  const double Midnight = 0.0;
  struct {
    const char* Name;
    double Now;
    int32_t InReq, InLoad;
    double LastLoad, LastReq;
    int32_t PrevLoad, PrevReq;
    bool TimedOut;
  } Cases[] = {
      {"all within", Noon, 5, 60, Noon - 59 * kSecond, Noon - 4 * kSecond, 60, 5, false},
      {"request passed", Noon, 5, 60, Noon - 10 * kSecond, Noon - 6 * kSecond, 60, 5, true},
      {"load passed", Noon, 5, 60, Noon - 61 * kSecond, Noon - 1 * kSecond, 60, 5, true},
      {"request time-out 0", Noon, 0, 60, Noon, Noon, 60, 5, true},
      {"load time-out 0", Noon, 5, 0, Noon, Noon, 60, 5, true},
      {"previous load time-out shorter", Noon, 5, 60, Noon - 20 * kSecond, Noon, 10, 5, true},
      {"previous request time-out 0", Noon, 5, 60, Noon, Noon, 60, 0, true},
      {"stamps in the future count too", Noon, 5, 60, Noon + 61 * kSecond, Noon, 60, 5, true},
      {"across midnight", Midnight + 2 * kSecond, 60, 60, 1.0 - 2 * kSecond, 1.0 - 2 * kSecond, 60, 60, true},
  };
  // Each case gets a fresh binding with its previous stamps and time-outs set directly, then calls
  // IsKeyTimeOut with this call's request and load time-outs. In "request passed" the last request
  // was 6 s ago against a 5 s request time-out, so the key times out even though the 10 s old load
  // is within 60 s.
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCryptoAPI20_DLL B(kTestProvider, 0, 0);
    B.LastLoadKeyTime = C.LastLoad;
    B.LastKeyRequestTime = C.LastReq;
    B.PreviousLoadKeyTimeOut = C.PrevLoad;
    B.PreviousKeyRequestTimeOut = C.PrevReq;
    // In "across midnight", Now is 2 s after midnight and the stamps are 2 s before it. Now is
    // therefore smaller than the stamps, and that counts as a time-out, as the future stamps do.
    EXPECT_EQ(B.IsKeyTimeOut(C.Now, C.InReq, C.InLoad), C.TimedOut);
  }
}

TEST(CapiKeyTimeOut, OutdatedOnCertificateStorageKindOrTime) {
  const std::string A = "AAAA", Other = "BBBB";
  struct {
    const char* Name;
    bool CachedOnDisk;
    const std::string& Thumbprint;
    bool RequestOnDisk;
    int32_t HardwareDigest;
    bool TimedOut;
    bool Outdated;
  } Cases[] = {
      {"same certificate, in time", false, A, false, 0, false, false},
      {"another certificate", false, Other, false, 0, false, true},
      // A second certificate on disk must not sign with the first one's key.
      {"another certificate on disk", true, Other, true, 0, false, true},
      {"provider key, then disk", false, A, true, 0, false, true},
      {"disk key, then provider", true, A, false, 0, false, true},
      {"timed out", false, A, false, 0, true, true},
      {"timed out, hardware digest", false, A, false, 1, true, false},
      {"another certificate, hardware digest", false, Other, false, 1, false, true},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TCryptoAPI20_DLL B(kTestProvider, 0, 0);
    B.FSignKeyContainerThmb = A;
    B.FKeysOnDisk = C.CachedOnDisk;
    B.LastLoadKeyTime = B.LastKeyRequestTime = 0.5;
    B.PreviousLoadKeyTimeOut = B.PreviousKeyRequestTimeOut = 60;
    // Now is 1 s or 61 s after the stamps at 0.5, so with 60 s time-outs only the TimedOut cases
    // pass the limit.
    const double Now = C.TimedOut ? 0.5 + 61 * kSecond : 0.5 + kSecond;
    // A key is outdated when the thumbprint or the on-disk kind differs, or when it has timed out.
    // The hardware digest setting keeps a timed-out key for the same certificate, but not for
    // another certificate.
    EXPECT_EQ(B.IsCachedKeyOutdated(C.Thumbprint, C.RequestOnDisk, C.HardwareDigest, Now, 60, 60), C.Outdated);
  }
}

// ------------------------------------------------------------ reference counts

DWORD GPinClears;
// Replaces the binding's CryptSetProvParam. It counts the calls that set the key-exchange PIN to
// null and reports success without doing anything else.
BOOL WINAPI CountPinClears(HCRYPTPROV, DWORD Param, const BYTE* Data, DWORD) {
  if (Param == PP_KEYEXCHANGE_PIN && Data == nullptr) ++GPinClears;
  return TRUE;
}

// The parameter chooses whether the binding keeps CryptContextAddRef (true) or has it cleared, so
// that the binding must count references itself.
class CapiKeyRefs : public ::testing::TestWithParam<bool> {};

// With CryptContextAddRef (the system counts) and without it (the cache's
// own list counts): two references, the operation's copy goes first, the
// last release clears the PIN and closes the context.
TEST_P(CapiKeyRefs, CacheAndOperationReferencesOnOneContext) {
  const bool SystemCounts = GetParam();
  TKeyContainer K = MakeKeyContainer(L"kc_refs", AT_KEYEXCHANGE);
  ASSERT_TRUE(K.Ok);
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  // With the pointer null, the extra reference has to be tracked in FSignCryptoProvReferenseList
  // instead of by the system.
  if (!SystemCounts) B.FCryptContextAddRef = nullptr;
  B.FCryptSetProvParam = CountPinClears;
  GPinClears = 0;
  HCRYPTPROV H = 0;
  ASSERT_TRUE(CryptAcquireContextW(&H, K.Name.c_str(), kTestProvider, PROV_RSA_FULL, 0));
  B.FSignCryptoProv = {H, AT_KEYEXCHANGE, 0, 0};
  B.FCacheContextCount = 1;  // the cache's own reference

  // Adding a reference raises the cache count from 1 to 2. Without system counting, the list also
  // gains one entry under RefHandleKey(1, H) with count 1.
  ASSERT_EQ(B.CashCryptContextAddRef(B.FSignCryptoProv), 0);
  EXPECT_EQ(B.FCacheContextCount, 2);
  const std::string Key = TCryptoAPI20_DLL::RefHandleKey(1, H);
  if (SystemCounts) {
    EXPECT_TRUE(B.FSignCryptoProvReferenseList.empty());
  } else {
    ASSERT_EQ(B.FSignCryptoProvReferenseList.size(), 1u);
    EXPECT_EQ(B.FSignCryptoProvReferenseList[0].first, Key);
    EXPECT_EQ(B.FSignCryptoProvReferenseList[0].second, 1);
  }

  // Releasing a copy zeroes only the copy's handle and lowers the count to 1; the cache's H still
  // reaches the key, as CryptGetUserKey shows.
  TCryptSignSet Copy = B.FSignCryptoProv;
  EXPECT_EQ(B.CashCryptReleaseContextInKeySection(Copy), 0);
  EXPECT_EQ(Copy.hProv, 0u);
  EXPECT_EQ(B.FCacheContextCount, 1);
  EXPECT_EQ(GPinClears, 0u);  // a copy leaves the PIN alone
  HCRYPTKEY UserKey = 0;
  EXPECT_TRUE(CryptGetUserKey(H, AT_KEYEXCHANGE, &UserKey));  // still open
  CryptDestroyKey(UserKey);

  // Releasing through the cache's own set is the last release: the count reaches 0, the PIN is
  // cleared once, the handle is zeroed and the list is emptied.
  EXPECT_EQ(B.CashCryptReleaseContextInKeySection(B.FSignCryptoProv), 0);
  EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(B.FCacheContextCount, 0);
  EXPECT_EQ(GPinClears, 1u);
  EXPECT_TRUE(B.FSignCryptoProvReferenseList.empty());
  // An empty set: nothing happens.
  EXPECT_EQ(B.CashCryptReleaseContextInKeySection(B.FSignCryptoProv), 0);
  EXPECT_EQ(B.FCacheContextCount, 0);
  // The container is per-process and MakeKeyContainer deletes any old one anyway, so deleting it
  // here only tidies up after the run.
  DeleteKeyContainer(K.Name);
}
// Runs the test once with system counting and once with the binding's own list.
INSTANTIATE_TEST_SUITE_P(AddRef, CapiKeyRefs, ::testing::Values(true, false));

TEST(CapiKeyRefsList, HandlesOfEachKindAreCountedApart) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  // Entries are keyed by kind and handle together. Kinds 2 and 3 on handle 77 therefore make two
  // entries, and the second add of 2_77 raises its count to 2.
  B.AddRefHandle(2, 77);
  B.AddRefHandle(3, 77);
  B.AddRefHandle(2, 77);
  B.AddRefHandle(2, 0);  // nothing for 0
  ASSERT_EQ(B.FSignCryptoProvReferenseList.size(), 2u);
  EXPECT_EQ(B.FSignCryptoProvReferenseList[0].first, "2_77");
  EXPECT_EQ(B.FSignCryptoProvReferenseList[0].second, 2);
  EXPECT_EQ(B.FSignCryptoProvReferenseList[1].first, "3_77");
  ULONG_PTR H = 77;
  // Releasing lowers 2_77 from 2 to 1 and zeroes the caller's handle variable.
  B.ReleaseRefHandle(2, H);
  EXPECT_EQ(H, 0u);
  EXPECT_EQ(B.FSignCryptoProvReferenseList[0].second, 1);
  ULONG_PTR Unknown = 78;
  B.ReleaseRefHandle(2, Unknown);  // no entry: nothing released
  // Even an unknown handle is zeroed for the caller, while the list keeps both entries.
  EXPECT_EQ(Unknown, 0u);
  EXPECT_EQ(B.FSignCryptoProvReferenseList.size(), 2u);
}

CERT_KEY_CONTEXT GKeyContext;
DWORD GKeyContextFlags;
// Replaces CertSetCertificateContextProperty. It accepts only CERT_KEY_CONTEXT_PROP_ID and records
// the key context and flags it was given.
BOOL WINAPI RecordKeyContext(PCCERT_CONTEXT, DWORD PropId, DWORD Flags, const void* Data) {
  if (PropId != CERT_KEY_CONTEXT_PROP_ID) return FALSE;
  GKeyContext = *static_cast<const CERT_KEY_CONTEXT*>(Data);
  GKeyContextFlags = Flags;
  return TRUE;
}

TEST(CapiKeyContext, CngKeysGoToTheCertificateAsNcryptKeys) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FCertSetCertificateContextProperty = RecordKeyContext;
  CERT_KEY_CONTEXT KeyContext{};
  // When the last two fields are 22 and 33, the key context carries 33 as hNCryptKey with key spec
  // 0xFFFFFFFF (CERT_NCRYPT_KEY_SPEC). CERT_STORE_NO_CRYPT_RELEASE_FLAG stops the certificate from
  // freeing that handle.
  ASSERT_EQ(B.SetSignKeyContext(nullptr, KeyContext, TCryptSignSet{11, AT_SIGNATURE, 22, 33}), 0);
  EXPECT_EQ(GKeyContext.hNCryptKey, 33u);
  EXPECT_EQ(GKeyContext.dwKeySpec, 0xFFFFFFFFu);
  EXPECT_EQ(GKeyContextFlags, static_cast<DWORD>(CERT_STORE_NO_CRYPT_RELEASE_FLAG));
  // When the last two fields are zero, provider handle 11 and AT_SIGNATURE go in instead, and the
  // caller's KeyContext gets its cbSize filled.
  ASSERT_EQ(B.SetSignKeyContext(nullptr, KeyContext, TCryptSignSet{11, AT_SIGNATURE, 0, 0}), 0);
  EXPECT_EQ(GKeyContext.hCryptProv, 11u);
  EXPECT_EQ(GKeyContext.dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_EQ(KeyContext.cbSize, sizeof(CERT_KEY_CONTEXT));
}

// ------------------------------------------------------------ finding the key

class CapiKeyFind : public ::testing::Test {
 protected:
  // Both containers are made once for the suite: A holds an exchange key and Other a signature
  // key. Each certificate is signed by its own key, so A's certificate does not match Other's key.
  static void SetUpTestSuite() {
    A = MakeKeyContainer(L"kc_find_a", AT_KEYEXCHANGE);
    Other = MakeKeyContainer(L"kc_find_other", AT_SIGNATURE);
  }
  static void TearDownTestSuite() {
    DeleteKeyContainer(A.Name);
    DeleteKeyContainer(Other.Name);
  }
  // If either container could not be made, every test of the suite stops here.
  void SetUp() override { ASSERT_TRUE(A.Ok && Other.Ok); }
  static TKeyContainer A, Other;
};
TKeyContainer CapiKeyFind::A, CapiKeyFind::Other;

TEST_F(CapiKeyFind, NamedContainerIsCheckedAgainstTheCertificate) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  TCertGuard Cert{CertFromBytes(A.CertDer)};
  TDebugLines Log;
  std::wstring Name = A.Name;
  HCRYPTPROV H = 0;
  DWORD KeySpec = 0;
  ASSERT_EQ(B.AcquireContextForSign(Cert.C, L"2.5.4.3", L"", Name, H, KeySpec, false, false), 0);
  EXPECT_NE(H, 0u);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  EXPECT_TRUE(Log.Has(L"Certificate match key"));
  EXPECT_TRUE(Log.Has(L"AcquireContextForSign - Acquired default ContainerName: " + A.Name));
  CryptReleaseContext(H, 0);

  // A container with another key: 87, and without key-provider information
  // the caller sees that error, not the system store's.
  Log.Clear();
  Name = Other.Name;
  B.FLocalStore_Is_MY = true;
  // Other's key fails the check, and with FLocalStore_Is_MY set the binding then tries the
  // certificate's key link, which this certificate lacks. The caller gets 87, while the log shows
  // the link attempt failing with 58.
  EXPECT_EQ(B.AcquireContextForSign(Cert.C, L"2.5.4.3", L"", Name, H, KeySpec, false, false), 87);
  EXPECT_EQ(H, 0u);
  EXPECT_TRUE(Log.Has(L"Certificate do Not match key"));
  EXPECT_TRUE(Log.Has(L"AcquireContextForSign - Can not Acquire SysRef Container. ErrorCode=58"));
  // A missing container: the provider's error.
  Name = L"kc_find_missing";
  // A name with no container behind it gives back the provider's NTE_BAD_KEYSET unchanged.
  EXPECT_EQ(B.AcquireContextForSign(Cert.C, L"2.5.4.3", L"", Name, H, KeySpec, false, false),
            static_cast<int32_t>(NTE_BAD_KEYSET));
}

TEST_F(CapiKeyFind, AWrongNamedContainerFallsBackToTheKeyLink) {
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FLocalStore_Is_MY = true;
  TCertGuard Cert{CertFromBytes(A.CertDer)};
  // The key link names A's container. After Other's key fails the check, the binding opens A
  // instead and writes A's name back into Name.
  ASSERT_TRUE(SetKeyProvInfo(Cert.C, A.Name, kTestProvider, PROV_RSA_FULL, AT_KEYEXCHANGE));
  std::wstring Name = Other.Name;
  HCRYPTPROV H = 0;
  DWORD KeySpec = 0;
  ASSERT_EQ(B.AcquireContextForSign(Cert.C, L"2.5.4.3", L"", Name, H, KeySpec, false, false), 0);
  EXPECT_EQ(Name, A.Name);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  DWORD Check = 0;
  // CertMatchKey returning 0 shows that the handle reached through the fallback holds the
  // certificate's key.
  EXPECT_EQ(B.CertMatchKey(H, Cert.C, Check), 0);
  CryptReleaseContext(H, 0);
}

TEST_F(CapiKeyFind, SysRefTakesTheProviderRecordedWithTheCertificate) {
  // A second provider name of the same type. The key link records it, so the test can see the
  // binding take the recorded provider instead of the one it was built with.
  const wchar_t kStrong[] = L"Microsoft Strong Cryptographic Provider";
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FLocalStore_Is_MY = true;
  // A key held as the signature key (not the key spec that the algorithm
  // gives by default): the recorded key spec holds the certificate's key.
  TCertGuard Cert{CertFromBytes(Other.CertDer)};
  ASSERT_TRUE(SetKeyProvInfo(Cert.C, Other.Name, kStrong, PROV_RSA_FULL, AT_SIGNATURE));
  std::wstring Name;
  HCRYPTPROV H = 0;
  DWORD KeySpec = 0;
  // With "sys_ref" as the name location, the container, provider and key spec come from the key
  // link; Name starts empty and receives Other's container.
  ASSERT_EQ(B.AcquireContextForSign(Cert.C, L"sys_ref", L"", Name, H, KeySpec, false, false), 0);
  EXPECT_EQ(Name, Other.Name);
  EXPECT_EQ(B.FProviderName, kStrong);
  EXPECT_EQ(B.FProviderType, static_cast<DWORD>(PROV_RSA_FULL));
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_SIGNATURE));  // as recorded
  CryptReleaseContext(H, 0);

  // A link that files the key under the other key spec: the spec that holds
  // the certificate's key. A link to another key's container: 87, nothing
  // left open.
  TCertGuard Misfiled{CertFromBytes(A.CertDer)};
  ASSERT_TRUE(SetKeyProvInfo(Misfiled.C, A.Name, kStrong, PROV_RSA_FULL, AT_SIGNATURE));
  // The location matches whatever its case ("sys_ref" and "SYS_REF"). The link says AT_SIGNATURE,
  // but A holds an exchange key, and AT_KEYEXCHANGE is what comes back.
  ASSERT_EQ(B.AcquireContextForSign(Misfiled.C, L"SYS_REF", L"", Name, H, KeySpec, false, false), 0);
  EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  CryptReleaseContext(H, 0);
  TCertGuard Foreign{CertFromBytes(A.CertDer)};
  ASSERT_TRUE(SetKeyProvInfo(Foreign.C, Other.Name, kStrong, PROV_RSA_FULL, AT_SIGNATURE));
  // This link names Other's container for A's certificate. No key spec there holds the
  // certificate's key, so the handle comes back zero.
  EXPECT_EQ(B.AcquireContextForSign(Foreign.C, L"SYS_REF", L"", Name, H, KeySpec, false, false), 87);
  EXPECT_EQ(H, 0u);

  // Without the key link: 58.
  TCertGuard Bare{CertFromBytes(A.CertDer)};
  EXPECT_EQ(B.AcquireContextForSign(Bare.C, L"SYS_REF", L"", Name, H, KeySpec, false, false), 58);
}

// ------------------------------------------------------------ the cache

// Opens the key through the key cache with the container named after the
// certificate's common name.
class CapiKeyCache : public ::testing::Test {
 protected:
  // Suite containers: A with an exchange key, Second with a signature key.
  static void SetUpTestSuite() {
    A = MakeKeyContainer(L"kc_cache_a", AT_KEYEXCHANGE);
    Second = MakeKeyContainer(L"kc_cache_b", AT_SIGNATURE);
  }
  static void TearDownTestSuite() {
    DeleteKeyContainer(A.Name);
    DeleteKeyContainer(Second.Name);
  }
  // Each test rebuilds both certificate contexts from the suite's DER bytes. The container name
  // and the unique id are both taken from the common name, and the clock starts at noon.
  void SetUp() override {
    ASSERT_TRUE(A.Ok && Second.Ok);
    CertA.C = CertFromBytes(A.CertDer);
    CertB.C = CertFromBytes(Second.CertDer);
    Ident.aContainerNameLocation = L"2.5.4.3";
    Ident.aUIDLocation = L"2.5.4.3";
    // TestClock must be installed before any cache call, so that every stamp the cache records
    // follows GNow.
    B.FKeyCacheClock = TestClock;
    GNow = 0.5;
    // The cache finds containers by the names certificates give.
    std::wstring Dir, Name;
    // The cache tests rely on A's common name giving A's per-process container name, and this
    // checks it.
    ASSERT_EQ(B.GetContainerNameFromCert(CertA.C, Ident, Dir, Name, true), 0);
    ASSERT_EQ(Name, A.Name);
  }
  // One operation: open, check the handle works, release.
  bool Use(PCCERT_CONTEXT Cert, int32_t InLastReq, int32_t InLastLoad, int32_t* Result = nullptr) {
    // One operation is expected to leave two references (the cache's and the operation's), and
    // releasing it drops back to the cache's one. The return tells whether the key was opened
    // afresh instead of taken from the cache.
    TSignCertParam P;
    P.aSignCert = Cert;
    bool bNewKey = false;
    const int32_t r = B.InitSignParam(Ident, InLastReq, InLastLoad, false, P, bNewKey);
    if (Result) *Result = r;
    EXPECT_EQ(r, 0);
    if (r != 0) return false;
    EXPECT_EQ(B.FCacheContextCount, 2);
    HCRYPTKEY K = 0;
    // The operation's handle must reach the key under the key spec the cache chose.
    EXPECT_TRUE(CryptGetUserKey(P.aSignProv.hProv, P.aSignProv.dwKeySpec, &K));
    if (K) CryptDestroyKey(K);
    B.ReleaseSignParam(P, bNewKey, true);
    EXPECT_EQ(B.FCacheContextCount, 1);
    return bNewKey;
  }
  static TKeyContainer A, Second;
  // There is one binding per test, so cache state never passes from one test to the next.
  TCryptoAPI20_DLL B{kTestProvider, 0, 0};
  TCertGuard CertA{nullptr}, CertB{nullptr};
  TPubKeyIdentifiers Ident;
};
TKeyContainer CapiKeyCache::A, CapiKeyCache::Second;

TEST_F(CapiKeyCache, SameCertificateSharesTheCachedKey) {
  TSignCertParam P;
  P.aSignCert = CertA.C;
  bool bNewKey = false;
  // The first open finds nothing cached, so bNewKey is true and the cache records the container
  // name and a 40-character thumbprint.
  ASSERT_EQ(B.InitSignParam(Ident, 60, 60, false, P, bNewKey), 0);
  EXPECT_TRUE(bNewKey);
  EXPECT_EQ(B.FCacheContextCount, 2);
  EXPECT_EQ(P.ContainerName, A.Name);
  EXPECT_EQ(B.FSignKeyContainerName, A.Name);
  EXPECT_EQ(B.FSignKeyContainerThmb.size(), 40u);
  EXPECT_EQ(P.aSignProv.hProv, B.FSignCryptoProv.hProv);
  EXPECT_EQ(P.aSignProv.dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  EXPECT_FALSE(P.KeysOnDisk);
  // The device text keeps the unique container name's closing zero.
  ASSERT_FALSE(P.aDeviceInfo.empty());
  EXPECT_EQ(P.aDeviceInfo.back(), '\0');
  // The certificate carries the key for the message functions.
  CERT_KEY_CONTEXT KeyContext{};
  DWORD Size = sizeof KeyContext;
  // InitSignParam has set the key context property, so that message functions find the same
  // provider handle through the certificate.
  ASSERT_TRUE(CertGetCertificateContextProperty(CertA.C, CERT_KEY_CONTEXT_PROP_ID, &KeyContext, &Size));
  EXPECT_EQ(KeyContext.hCryptProv, P.aSignProv.hProv);
  B.ReleaseSignParam(P, bNewKey, true);
  EXPECT_EQ(B.FCacheContextCount, 1);

  TSignCertParam P2;
  P2.aSignCert = CertA.C;
  // Same certificate within the time-outs: the key is taken from the cache and bNewKey stays
  // false.
  ASSERT_EQ(B.InitSignParam(Ident, 60, 60, false, P2, bNewKey), 0);
  EXPECT_FALSE(bNewKey);
  EXPECT_EQ(B.FCacheContextCount, 2);
  B.ReleaseSignParam(P2, bNewKey, true);
  EXPECT_EQ(B.FCacheContextCount, 1);
}

TEST_F(CapiKeyCache, LoadAndRequestTimeOutsWithTheClock) {
  // Load time-out 60, request time-out 5, used every 3 seconds: reopened
  // after 60 seconds.
  EXPECT_TRUE(Use(CertA.C, 5, 60));
  // Using the key every 3 s keeps the 5 s request time-out from passing. The 60 s load time-out
  // still counts from the open at 0.5, so at 60 s the key is opened again.
  for (int s = 3; s < 60; s += 3) {
    GNow = 0.5 + s * kSecond;
    EXPECT_FALSE(Use(CertA.C, 5, 60)) << s;
  }
  GNow = 0.5 + 60 * kSecond;
  EXPECT_TRUE(Use(CertA.C, 5, 60));
  // Not used for more than 5 seconds: the sweep releases it.
  GNow += 4 * kSecond;
  // At 4 s since the last use the 5 s request time-out has not passed yet. At 6 s it has, and the
  // sweep releases the key and clears the name, thumbprint and device.
  B.ResetCacheKeyOnTimeOut(GNow, 5, 60);
  EXPECT_NE(B.FSignCryptoProv.hProv, 0u);
  GNow += 2 * kSecond;
  B.ResetCacheKeyOnTimeOut(GNow, 5, 60);
  EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(B.FCacheContextCount, 0);
  EXPECT_TRUE(B.FSignKeyContainerName.empty());
  EXPECT_TRUE(B.FSignKeyContainerThmb.empty());
  EXPECT_TRUE(B.FSignDeviceName.empty());

  // Across midnight the key counts as timed out.
  GNow = 1.0 - 2 * kSecond;
  // The sweep emptied the cache, so this use opens the key again.
  EXPECT_TRUE(Use(CertA.C, 60, 60));
  // The clock goes from just under 1.0 to just over 0, which counts as a time-out although only 4
  // s have passed.
  GNow = 2 * kSecond;
  EXPECT_TRUE(Use(CertA.C, 60, 60));
}

TEST_F(CapiKeyCache, ZeroTimeOutsOpenTheKeyForEveryOperation) {
  // With both time-outs 0 the cached key is always outdated, so all three uses open it anew.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Use(CertA.C, 0, 0)) << i;
}

TEST_F(CapiKeyCache, HardwareDigestKeepsATimedOutKeyUntilTheSweep) {
  // With 5 s time-outs, the key has timed out 30 s later, yet with the hardware digest setting it
  // is still used. Only the sweep at 60 s releases it.
  Ident.UseHardwareDigest = 1;
  EXPECT_TRUE(Use(CertA.C, 5, 5));
  GNow += 30 * kSecond;
  EXPECT_FALSE(Use(CertA.C, 5, 5));
  GNow += 30 * kSecond;
  B.ResetCacheKeyOnTimeOut(GNow, 5, 5);
  EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
}

TEST_F(CapiKeyCache, AnotherCertificateReleasesTheCachedKeyFirst) {
  EXPECT_TRUE(Use(CertA.C, 60, 60));
  EXPECT_EQ(B.FSignKeyContainerName, A.Name);
  // Second's certificate differs, so A's key is released and Second's is opened under
  // AT_SIGNATURE; going back to A opens A again.
  EXPECT_TRUE(Use(CertB.C, 60, 60));
  EXPECT_EQ(B.FSignKeyContainerName, Second.Name);
  EXPECT_EQ(B.FSignCryptoProv.dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_TRUE(Use(CertA.C, 60, 60));
}

TEST_F(CapiKeyCache, ClearingTheCacheKeepsAnOperationsCopyOpen) {
  TSignCertParam P;
  P.aSignCert = CertA.C;
  bool bNewKey = false;
  ASSERT_EQ(B.InitSignParam(Ident, 60, 60, false, P, bNewKey), 0);
  // Clearing drops only the cache's reference: the handle is zeroed and the count falls to 1. The
  // operation's copy still reaches the key until ReleaseSignParam brings the count to 0.
  B.ClearSecretKeyAndCurrentCert();
  EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(B.FCacheContextCount, 1);
  EXPECT_TRUE(B.FSignKeyContainerName.empty());
  HCRYPTKEY K = 0;
  EXPECT_TRUE(CryptGetUserKey(P.aSignProv.hProv, AT_KEYEXCHANGE, &K));
  CryptDestroyKey(K);
  B.ReleaseSignParam(P, bNewKey, true);
  EXPECT_EQ(B.FCacheContextCount, 0);
  // The next operation opens the key again.
  EXPECT_TRUE(Use(CertA.C, 60, 60));
}

// A show-info callback that answers 1 to every request; the test below expects InitSignParam to
// refuse with 92 when bShowInfo is set.
int32_t CO_STDCALL RefuseShowInfo(int32_t, const wchar_t*) { return 1; }

TEST_F(CapiKeyCache, RefusalsAndMissingCertificate) {
  TSignCertParam P;
  bool bNewKey = true;
  // P has no certificate, so the result is 15 and bNewKey is forced back to false.
  EXPECT_EQ(B.InitSignParam(Ident, 60, 60, false, P, bNewKey), 15);
  EXPECT_FALSE(bNewKey);

  SetCapiShowInfoFunc(RefuseShowInfo);
  P.aSignCert = CertA.C;
  EXPECT_EQ(B.InitSignParam(Ident, 60, 60, false, P, bNewKey, true, 3), 92);
  EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
  // Without bShowInfo the host is not asked.
  EXPECT_TRUE(Use(CertA.C, 60, 60));
  // A cached key is not media access: the host is not asked again.
  EXPECT_EQ(B.InitSignParam(Ident, 60, 60, false, P, bNewKey, true, 3), 0);
  B.ReleaseSignParam(P, bNewKey, true);
  SetCapiShowInfoFunc(nullptr);

  // The named container holds another key and there is no key link: 87.
  B.ClearSecretKeyAndCurrentCert();
  // A FIXED_NAME: prefix names the container directly. Second's key does not match A's certificate
  // and there is no key link, so the result is 87 and nothing stays cached or counted.
  Ident.aContainerNameLocation = L"FIXED_NAME:" + Second.Name;
  EXPECT_EQ(B.InitSignParam(Ident, 60, 60, false, P, bNewKey), 87);
  EXPECT_EQ(B.FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(B.FCacheContextCount, 0);
}

}  // namespace
