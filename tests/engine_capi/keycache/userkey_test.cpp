// The public key of a key container: both key specs, the size protocol,
// parameters outside the exported block, the DER form; key specs of key
// algorithms; unique container names and token serials from device names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "BindingTestUtil.h"
#include "KeyFixtures.h"
#include "capi2_h.h"

namespace {

// The RSA algorithm OID as narrow text; the first test passes it and an empty string in turn, and
// both must give the same key.
const char kRsaOid[] = szOID_RSA_RSA;

// Export slots of a provider that fails the first key spec (NTE_BAD_KEYSET)
// and the second with SecondError; and of one whose parameters point outside
// the block it filled.
DWORD Calls;
// Error FailingExport sets on every call after the first; each test sets it and resets Calls to 0
// before use.
DWORD SecondError;
// Always fails, setting NTE_BAD_KEYSET on the first call and SecondError after that, so the
// binding sees two different failures for its two key-spec attempts.
BOOL WINAPI FailingExport(HCRYPTPROV, DWORD, DWORD, LPSTR, DWORD, void*, PCERT_PUBLIC_KEY_INFO, DWORD*) {
  SetLastError(++Calls == 1 ? static_cast<DWORD>(NTE_BAD_KEYSET) : SecondError);
  return FALSE;
}
// Global bytes, so the parameter pointer handed back lies outside the block the caller allocated.
BYTE Outside[4] = {5, 0, 1, 2};
// Two-call export: a null Info asks only for the size. The second call writes a valid OID and key
// inside the block but aims the parameters at Outside.
BOOL WINAPI ExportWithOutsideParams(HCRYPTPROV, DWORD, DWORD, LPSTR, DWORD, void*, PCERT_PUBLIC_KEY_INFO Info,
                                    DWORD* Size) {
  // The struct plus a 32-byte tail holds the OID text at offset 0 and the 4 key bytes at offset
  // 16.
  const DWORD Need = sizeof(CERT_PUBLIC_KEY_INFO) + 32;
  if (Info == nullptr) {
    *Size = Need;
    return TRUE;
  }
  BYTE* Block = reinterpret_cast<BYTE*>(Info);
  std::strcpy(reinterpret_cast<char*>(Block + sizeof(CERT_PUBLIC_KEY_INFO)), "1.2.3.4");
  Info->Algorithm.pszObjId = reinterpret_cast<char*>(Block + sizeof(CERT_PUBLIC_KEY_INFO));
  Info->Algorithm.Parameters = {sizeof Outside, Outside};
  Info->PublicKey = {4, Block + sizeof(CERT_PUBLIC_KEY_INFO) + 16, 0};
  return TRUE;
}

// A provider whose key info carries the parameter bytes of ExportParams
// inside the block it fills.
std::vector<BYTE> ExportParams;
// Like ExportWithOutsideParams, but ExportParams is copied into the block after a 24-byte tail, so
// the parameters lie inside what the caller allocated.
BOOL WINAPI ExportWithParams(HCRYPTPROV, DWORD, DWORD, LPSTR, DWORD, void*, PCERT_PUBLIC_KEY_INFO Info, DWORD* Size) {
  const DWORD Fixed = sizeof(CERT_PUBLIC_KEY_INFO) + 24;
  // The size covers the tail, every parameter byte and one spare byte; with 200 parameters the
  // block is the struct plus 225 bytes.
  const DWORD Need = Fixed + static_cast<DWORD>(ExportParams.size()) + 1;
  if (Info == nullptr) {
    *Size = Need;
    return TRUE;
  }
  BYTE* Block = reinterpret_cast<BYTE*>(Info);
  std::strcpy(reinterpret_cast<char*>(Block + sizeof(CERT_PUBLIC_KEY_INFO)), "1.2.3.4");
  Info->Algorithm.pszObjId = reinterpret_cast<char*>(Block + sizeof(CERT_PUBLIC_KEY_INFO));
  std::copy(ExportParams.begin(), ExportParams.end(), Block + Fixed);
  // No parameters are handed back as size 0 with a null pointer, the form CheckPubKeyInfo is shown
  // to accept below.
  Info->Algorithm.Parameters = {static_cast<DWORD>(ExportParams.size()), ExportParams.empty() ? nullptr : Block + Fixed};
  Info->PublicKey = {4, Block + sizeof(CERT_PUBLIC_KEY_INFO) + 16, 0};
  return TRUE;
}

// Frees the context when the scope ends, also when an ASSERT returns early; a null context is
// skipped.
struct TCertGuard {
  PCCERT_CONTEXT C;
  ~TCertGuard() {
    if (C) CertFreeCertificateContext(C);
  }
};

// Three containers are made once per suite: one with an exchange key, one with a signature key and
// one made with key spec 0, which the tests treat as holding no key. Each test gets its own
// binding over the test provider.
class CapiContainerKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Exchange = MakeKeyContainer(L"kc_pub_exchange", AT_KEYEXCHANGE);
    Signature = MakeKeyContainer(L"kc_pub_signature", AT_SIGNATURE);
    Empty = MakeKeyContainer(L"kc_pub_empty", 0);
  }
  static void TearDownTestSuite() {
    for (const TKeyContainer* C : {&Exchange, &Signature, &Empty}) DeleteKeyContainer(C->Name);
  }
  void SetUp() override {
    // A container that could not be made fails every test here, instead of letting the tests use
    // it.
    ASSERT_TRUE(Exchange.Ok && Signature.Ok && Empty.Ok);
    ASSERT_TRUE(B.IsAllFunctionInited());
  }
  // Opens the named container without flags; on failure the test fails and 0 is returned to the
  // caller.
  HCRYPTPROV Open(const std::wstring& Name) {
    HCRYPTPROV H = 0;
    EXPECT_TRUE(CryptAcquireContextW(&H, Name.c_str(), kTestProvider, PROV_RSA_FULL, 0));
    return H;
  }
  static TKeyContainer Exchange, Signature, Empty;
  TCryptoAPI20_DLL B{kTestProvider, 0, 0};
};
TKeyContainer CapiContainerKey::Exchange, CapiContainerKey::Signature, CapiContainerKey::Empty;

TEST_F(CapiContainerKey, KeyIsFoundUnderEitherKeySpecAndEqualsTheCertificateKey) {
  for (const TKeyContainer* C : {&Exchange, &Signature}) {
    SCOPED_TRACE(C->KeySpec);
    HCRYPTPROV H = Open(C->Name);
    TCertGuard Cert{CertFromBytes(C->CertDer)};
    // The OID the caller asks for, RSA or empty, must not change which key is found.
    for (const char* Oid : {kRsaOid, ""}) {
      // KeySpec starts at 99 so that the check below proves the call wrote it.
      DWORD KeySpec = 99, Size = 0;
      std::wstring AlgOID, AlgParams;
      // A null buffer asks only for the size, which must equal the length of the certificate's
      // public-key bits.
      ASSERT_EQ(B.GetPublicKeyFromPrivateKey(H, nullptr, Size, AlgOID, AlgParams, KeySpec, Oid), 0);
      const CRYPT_BIT_BLOB& Bits = Cert.C->pCertInfo->SubjectPublicKeyInfo.PublicKey;
      EXPECT_EQ(Size, Bits.cbData);
      std::vector<BYTE> Key(Size);
      ASSERT_EQ(B.GetPublicKeyFromPrivateKey(H, Key.data(), Size, AlgOID, AlgParams, KeySpec, Oid), 0);
      EXPECT_EQ(KeySpec, C->KeySpec);
      EXPECT_EQ(AlgOID, L"1.2.840.113549.1.1.1");
      // The encoded NULL of rsaEncryption as Windows exports it; Wine exports none.
      EXPECT_TRUE(AlgParams == L"0500" || AlgParams.empty()) << testing::PrintToString(AlgParams);
      EXPECT_EQ(0, std::memcmp(Key.data(), Bits.pbData, Size));
      // One byte short: 5, and the size stays as given.
      DWORD Short = Size - 1;
      // Code 5 with a buffer one byte short.
      EXPECT_EQ(B.GetPublicKeyFromPrivateKey(H, Key.data(), Short, AlgOID, AlgParams, KeySpec, Oid), 5);
      EXPECT_EQ(Short, Size - 1);
    }
    DWORD KeySpec = 0;
    // CertMatchKey must name the same key spec under which the export found the key.
    EXPECT_EQ(B.CertMatchKey(H, Cert.C, KeySpec), 0);
    EXPECT_EQ(KeySpec, C->KeySpec);
    CryptReleaseContext(H, 0);
  }
}

TEST_F(CapiContainerKey, AContainerWithoutKeyAnswersTheFirstAttemptsError) {
  HCRYPTPROV H = Open(Empty.Name);
  DWORD KeySpec = 0, Size = 0;
  std::wstring AlgOID, AlgParams;
  // The real provider finds no key under either spec, and the error handed back is NTE_NO_KEY.
  EXPECT_EQ(B.GetPublicKeyFromPrivateKey(H, nullptr, Size, AlgOID, AlgParams, KeySpec, kRsaOid),
            static_cast<int32_t>(NTE_NO_KEY));
  CryptReleaseContext(H, 0);

  // A provider that fails the first key spec otherwise and has no key under
  // the second: the first error stands. Any other second error is answered.
  B.FCryptExportPublicKeyInfoEx = FailingExport;
  for (DWORD Second : {static_cast<DWORD>(NTE_NO_KEY), static_cast<DWORD>(NTE_BAD_FLAGS)}) {
    SecondError = Second;
    Calls = 0;
    // Worked cases: NTE_BAD_KEYSET then NTE_NO_KEY gives NTE_BAD_KEYSET, while NTE_BAD_KEYSET then
    // NTE_BAD_FLAGS gives NTE_BAD_FLAGS.
    const int32_t Expected = Second == static_cast<DWORD>(NTE_NO_KEY) ? static_cast<int32_t>(NTE_BAD_KEYSET)
                                                                      : static_cast<int32_t>(NTE_BAD_FLAGS);
    // Handle 1 is no open container; the replaced export slot never looks at it.
    EXPECT_EQ(B.GetPublicKeyFromPrivateKey(1, nullptr, Size, AlgOID, AlgParams, KeySpec, kRsaOid), Expected);
    // Exactly one attempt per key spec, and no more.
    EXPECT_EQ(Calls, 2u);
    EXPECT_EQ(KeySpec, static_cast<DWORD>(AT_SIGNATURE));  // the last attempt's key spec
  }
}

TEST_F(CapiContainerKey, ParametersOutsideTheBlockGiveTheOidAloneAndTwoLogLines) {
  B.FCryptExportPublicKeyInfoEx = ExportWithOutsideParams;
  TDebugLines Log;
  DWORD KeySpec = 0, Size = 0;
  std::wstring AlgOID = L"old", AlgParams = L"kept";
  // The export succeeds, but the parameters fail the bounds check. The OID is still taken,
  // AlgParams keeps its old value, and Size is the 4 key bytes.
  EXPECT_EQ(B.GetPublicKeyFromPrivateKey(1, nullptr, Size, AlgOID, AlgParams, KeySpec, kRsaOid), 0);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(AlgOID, L"1.2.3.4");
  EXPECT_EQ(AlgParams, L"kept");
  EXPECT_TRUE(Log.HasPrefix(L"CheckPubKeyInfo - Real min size "));
  EXPECT_TRUE(Log.HasPrefix(L"CheckPubKeyInfo - ERROR. Start address "));

  // Inside the block: accepted, and the parameters come as hex.
  std::vector<BYTE> Block(sizeof(CERT_PUBLIC_KEY_INFO) + 8);
  // A block with 8 spare bytes after the struct; only Parameters is set before each check.
  auto* Info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Block.data());
  // Two parameter bytes right after the struct lie inside the block and pass.
  Info->Algorithm.Parameters = {2, Block.data() + sizeof(CERT_PUBLIC_KEY_INFO)};
  EXPECT_TRUE(TCryptoAPI20_DLL::CheckPubKeyInfo(Info, static_cast<DWORD>(Block.size())));
  Info->Algorithm.Parameters = {0, nullptr};
  EXPECT_TRUE(TCryptoAPI20_DLL::CheckPubKeyInfo(Info, static_cast<DWORD>(Block.size())));
}

TEST_F(CapiContainerKey, AlgorithmParametersAreGroupedHexUpTo200Bytes) {
  std::vector<BYTE> Bytes200(200);
  for (size_t i = 0; i < Bytes200.size(); ++i) Bytes200[i] = static_cast<BYTE>(i);
  std::wstring Hex200;
  for (size_t i = 0; i < Bytes200.size(); ++i) {
    wchar_t Two[3];
    swprintf(Two, 3, L"%02X", Bytes200[i]);
    // A blank goes before each even-indexed byte except the first, so the bytes form pairs: 00 01
    // 02 03 gives "0001 0203".
    if (i > 0 && i % 2 == 0) Hex200 += L' ';
    Hex200 += Two;
  }
  std::vector<BYTE> Bytes201 = Bytes200;
  // One more byte makes 201, just past the bound, so the expected text is empty.
  Bytes201.push_back(0xC8);
  const struct {
    const char* Name;
    std::vector<BYTE> Params;
    std::wstring Text;
  } Cases[] = {
      {"none", {}, L""},
      {"encoded NULL", {0x05, 0x00}, L"0500"},
      {"one byte", {0xAB}, L"AB"},
      {"three bytes: a blank after every two", {0x30, 0x01, 0x0F}, L"3001 0F"},
      {"an OID parameter", {0x06, 0x03, 0x2A, 0x85, 0x03}, L"0603 2A85 03"},
      {"200 bytes: one line", Bytes200, Hex200},
      {"201 bytes: past the bound, none", Bytes201, L""},
  };
  // Every case goes through the replaced export slot, which reads ExportParams at call time.
  B.FCryptExportPublicKeyInfoEx = ExportWithParams;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ExportParams = C.Params;
    DWORD KeySpec = 0, Size = 0;
    // AlgParams starts as "before", which proves it is overwritten even with an empty text.
    std::wstring AlgOID, AlgParams = L"before";
    ASSERT_EQ(B.GetPublicKeyFromPrivateKey(1, nullptr, Size, AlgOID, AlgParams, KeySpec, kRsaOid), 0);
    EXPECT_EQ(AlgOID, L"1.2.3.4");
    EXPECT_EQ(AlgParams, C.Text);
  }
}

TEST_F(CapiContainerKey, DerKeyAndCertificateKeyBits) {
  HCRYPTPROV H = Open(Exchange.Name);
  TCertGuard Cert{CertFromBytes(Exchange.CertDer)};
  const CRYPT_BIT_BLOB& Bits = Cert.C->pCertInfo->SubjectPublicKeyInfo.PublicKey;

  DWORD Size = 0;
  ASSERT_EQ(B.GetDerPublicKeyForCCERTSign(H, AT_KEYEXCHANGE, nullptr, Size), 0);
  std::vector<BYTE> Der(Size);
  DWORD Short = Size - 1;
  // Code 5 here too when the buffer is one byte short.
  EXPECT_EQ(B.GetDerPublicKeyForCCERTSign(H, AT_KEYEXCHANGE, Der.data(), Short), 5);
  ASSERT_EQ(B.GetDerPublicKeyForCCERTSign(H, AT_KEYEXCHANGE, Der.data(), Size), 0);
  // BIT STRING of a 1024-bit key: one length byte in the long form, no
  // unused bits, then the key.
  ASSERT_EQ(Size, Bits.cbData + 4);
  EXPECT_EQ(Der[0], 0x03);
  EXPECT_EQ(Der[1], 0x81);
  // The length byte counts the unused-bits byte plus the key, so cbData + 1; after 0x81 one byte
  // carries it.
  EXPECT_EQ(Der[2], static_cast<BYTE>(Bits.cbData + 1));
  EXPECT_EQ(Der[3], 0x00);
  EXPECT_EQ(0, std::memcmp(Der.data() + 4, Bits.pbData, Bits.cbData));

  DWORD BitsSize = 0;
  // The certificate's own bits use the same two-call size protocol.
  EXPECT_EQ(B.GetCertPublicKeyBits(Cert.C, nullptr, BitsSize), 0);
  EXPECT_EQ(BitsSize, Bits.cbData);
  std::vector<BYTE> Copy(BitsSize);
  DWORD Small = BitsSize - 1;
  // Code 5, and Small keeps the size it was given.
  EXPECT_EQ(B.GetCertPublicKeyBits(Cert.C, Copy.data(), Small), 5);
  EXPECT_EQ(Small, BitsSize - 1);
  EXPECT_EQ(B.GetCertPublicKeyBits(Cert.C, Copy.data(), BitsSize), 0);
  EXPECT_EQ(0, std::memcmp(Copy.data(), Bits.pbData, BitsSize));
  CryptReleaseContext(H, 0);
}

TEST(CapiKeySpec, KeySpecByKeyAlgorithmAndProviderType) {
  struct {
    const char* Oid;
    DWORD ProvType;
    DWORD KeySpec;
  } Cases[] = {
      {"1.3.6.1.4.1.6801.1.8.8", 25, AT_KEYEXCHANGE},
      {"1.3.6.1.4.1.6801.1.8.8 ", 25, AT_SIGNATURE},  // exact text only
      {"1.2.643.7.1.1.1.1", 25, AT_SIGNATURE},
      {szOID_RSA_RSA, 25, AT_SIGNATURE},
      {szOID_RSA_RSA, 1, AT_KEYEXCHANGE},
      {"1.2.643.7.1.1.1.1", 80, AT_KEYEXCHANGE},
      {"1.3.6.1.4.1.6801.1.8.8", 75, AT_KEYEXCHANGE},
  };
  // From the table: with type 25, the one OID gives AT_KEYEXCHANGE and the other OIDs give
  // AT_SIGNATURE; types 1, 75 and 80 give AT_KEYEXCHANGE for each OID tried.
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Oid);
    EXPECT_EQ(TCryptoAPI20_DLL::KeySpecForProvType(C.Oid, C.ProvType), C.KeySpec);
  }
  TCryptoAPI20_DLL B(kTestProvider, 0, 0);
  B.FProviderType = 25;
  // The instance form reads FProviderType, set to 25 just before, so RSA gives AT_SIGNATURE as in
  // the table.
  EXPECT_EQ(B.GetKeySpecByKeyAlgOID(szOID_RSA_RSA), static_cast<DWORD>(AT_SIGNATURE));
}

TEST(CapiKeySpec, TokenSerialFromDeviceName) {
  struct {
    const char* Prefix;
    const char* Device;
    const char* Serial;
  } Cases[] = {
      {"SCARD\\ETOKEN", "SCARD\\ETOKEN_JAVA_00012AB\\CONT", "12AB"},
      {"SCARD\\ETOKEN", "scard\\etoken_java_00012ab\\cont", "12ab"},  // prefix in any case, serial as written
      {"SCARD\\ETOKEN", "SCARD\\ETOKEN_JAVA_00012AB", ""},           // no "\" after the prefix
      {"SCARD\\ETOKEN", "SCARD\\ETOKEN0042\\X", "42"},               // no "_": the whole part
      {"SCARD\\ETOKEN", "SCARD\\ETOKEN_A_B_000\\X", ""},             // only zeros
      {"SCARD\\RUTOKEN", "SCARD\\RUTOKEN_ECP_1A2B3C4D\\0A", "1A2B3C4D"},
      {"SCARD\\RUTOKEN", "SCARD\\ETOKEN_1\\X", ""},
      {"SCARD\\RUTOKEN", "SCARD\\RU", ""},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Device);
    // Serial starts as "old", so the empty cases prove the call clears it.
    std::string Serial = "old";
    // As the table shows, the serial is the part between the prefix and the next "\", after its
    // last "_", without leading zeros: "_JAVA_00012AB" gives "12AB".
    TCryptoAPI20_DLL::GetTokenSerialFromDeviceName(C.Prefix, C.Device, Serial);
    EXPECT_EQ(Serial, C.Serial);
  }
}

TEST_F(CapiContainerKey, UniqueContainerNameEndsWithOneNul) {
  HCRYPTPROV H = Open(Exchange.Name);
  std::string Name = "old";
  // The name comes back with one NUL inside its size, so strlen stops exactly one short of size().
  B.GetUniqueContainerName(H, Name);
  ASSERT_FALSE(Name.empty());
  EXPECT_EQ(Name.back(), '\0');
  EXPECT_EQ(std::strlen(Name.c_str()) + 1, Name.size());
  CryptReleaseContext(H, 0);
  // A failing provider leaves the name empty.
  B.GetUniqueContainerName(0, Name);
  EXPECT_TRUE(Name.empty());
}

}  // namespace
