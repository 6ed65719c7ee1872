// The key container of a certificate by every container-name location, the
// "QOR_SN" rule, "profile://" names of provider type 25 and the fallback to
// the common name.
#include <gtest/gtest.h>

#include <memory>

#include "CertFixtures.h"
#include "OpensslPeer.h"
#include "capi2_h.h"

namespace {

// Two certificates of this test beside those of CertFixtures: "cn1" (CN1,
// serial 01A2, nothing else) and "iter" (unstructured name 2, title other-name
// 3 in the alternative name, serial 0100).
struct TKeyCerts {
  // Set only when both certificates were made; each test's SetUp asserts it and prints Error
  // otherwise.
  bool Ok = false;
  // Either "no openssl command" or the openssl output of the run that failed.
  std::string Error;
  TBytes Cn1, Iter;
};

// Built once, on the first call, by the lambda that initialises the static pointer. Every later
// call returns the same object, a failed one included, so openssl runs at most twice per test
// program.
const TKeyCerts& KeyCerts() {
  static std::unique_ptr<TKeyCerts> C = [] {
    auto R = std::make_unique<TKeyCerts>();
    // Ok stays false, so every test of the fixture fails in SetUp with this message rather than
    // running without certificates.
    if (!OpensslPeer::Available()) {
      R->Error = "no openssl command";
      return R;
    }
    OpensslPeer Peer;
    // Writes Name.cnf as the shared head plus Conf, then asks openssl for a self-signed DER
    // certificate with a fresh 1024-bit RSA key and the given serial. Returns false with openssl's
    // output in R->Error on a nonzero exit; otherwise returns true only if the DER file is not
    // empty.
    auto Make = [&](const std::string& Name, const std::string& Conf, const std::string& Serial, TBytes& Der) {
      // "prompt = no" takes the subject from the [dn] section without asking. The utf8 settings
      // make its strings UTF8, and the extensions come from [ext].
      const std::string Head = "[req]\nprompt = no\nutf8 = yes\nstring_mask = utf8only\ndistinguished_name = dn\n"
                               "x509_extensions = ext\n";
      const std::string Text = Head + Conf;
      Peer.Write(Name + ".cnf", TBytes(Text.begin(), Text.end()));
      std::string Out;
      if (Peer.Run("req -x509 -config " + Peer.UnixPath(Name + ".cnf") + " -newkey rsa:1024 -nodes -keyout " +
                       Peer.UnixPath(Name + ".key") + " -days 30 -set_serial " + Serial + " -outform DER -out " +
                       Peer.UnixPath(Name + ".der"),
                   &Out) != 0) {
        R->Error = Out;
        return false;
      }
      Der = Peer.Read(Name + ".der");
      return !Der.empty();
    };
    // The && stops at the first failure: if "cn1" fails, "iter" is never made and Error keeps the
    // output of "cn1".
    R->Ok = Make("cn1", "[dn]\nCN = CN1\n[ext]\nbasicConstraints = CA:FALSE\n", "0x01A2", R->Cn1) &&
            Make("iter",
                 "[dn]\nCN = Ключ\nunstructuredName = 2\n[ext]\nsubjectAltName = @alt\n"
                 "[alt]\notherName.1 = 2.5.4.12;UTF8:3\n",
                 "0x0100", R->Iter);
    return R;
  }();
  return *C;
}

class CapiContainerName : public ::testing::Test {
 protected:
  // Both fixtures are asserted before any context is taken, so TearDown may find some of the five
  // still null.
  void SetUp() override {
    ASSERT_TRUE(CertFixtures().Ok) << "fixture: " << CertFixtures().Error;
    ASSERT_TRUE(KeyCerts().Ok) << "fixture: " << KeyCerts().Error;
    User = CertOf(CertFixtures().UserDer);
    Other = CertOf(CertFixtures().OtherDer);
    Stranger = CertOf(CertFixtures().StrangerDer);
    Cn1 = CertOf(KeyCerts().Cn1);
    Iter = CertOf(KeyCerts().Iter);
    ASSERT_TRUE(User && Other && Stranger && Cn1 && Iter);
    // The key-provider information that "SYS_REF" reads, on the certificate
    // itself (the local store counts as "MY").
    CRYPT_KEY_PROV_INFO Info{};
    Info.pwszContainerName = const_cast<wchar_t*>(L"SysRefContainer");
    Info.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
    Info.dwProvType = PROV_RSA_FULL;
    Info.dwKeySpec = AT_KEYEXCHANGE;
    // Only Cn1 gets the provider information. Stranger has none, which is why the SYS_REF row for
    // it expects a failure (58) with both outputs empty.
    ASSERT_TRUE(CertSetCertificateContextProperty(Cn1, CERT_KEY_PROV_INFO_PROP_ID, 0, &Info));
    B.FLocalStore_Is_MY = true;
  }
  // Frees only the contexts SetUp got as far as creating.
  void TearDown() override {
    for (auto C : {User, Other, Stranger, Cn1, Iter})
      if (C) CertFreeCertificateContext(C);
  }
  // The binding under test, with an empty provider name; each row sets FProviderType itself.
  TCryptoAPI20_DLL B{L"", 0, 0};
  PCCERT_CONTEXT User = nullptr, Other = nullptr, Stranger = nullptr, Cn1 = nullptr, Iter = nullptr;
};

// Each row sets the provider type and calls IGetContainerNameFromCert with Dir and Name preset to
// "old". Result, Name and Dir are then checked. Failing rows expect both outputs to be "", so a
// failure clears them instead of leaving "old". Only the DISK rows fill Dir; for example,
// "DISK:C:\Keys" gives Dir "C:\Keys", and the lower-case "disk:" also matches.
TEST_F(CapiContainerName, EveryLocation) {
  struct {
    const char* Cert;
    PCCERT_CONTEXT C;
    std::wstring UIDLocation, Location;
    int32_t IteratorLocation;
    DWORD ProviderType;
    int32_t Result;
    std::wstring Name, Dir;
  } Cases[] = {
      {"user", User, L"2.5.4.3", L"DISK:C:\\Keys", 0, 1, 0, L"QzpcS2V5cw==", L"C:\\Keys"},
      {"user", User, L"QOR_SN", L"disk:E:\\Ключи", 0, 25, 0, L"RTpcyuv+9+g=", L"E:\\Ключи"},
      {"other", Other, L"2.5.4.3", L"ZUX_NAME", 0, 1, 0, L"DIR-CONT", L""},
      {"stranger", Stranger, L"2.5.4.3", L"zux_name", 0, 1, 32, L"", L""},
      {"cn1", Cn1, L"2.5.4.3", L"SYS_REF", 0, 25, 0, L"SysRefContainer", L""},
      {"stranger", Stranger, L"2.5.4.3", L"SYS_REF", 0, 1, 58, L"", L""},
      {"cn1", Cn1, L"2.5.4.3", L"FIXED_NAME:Key", 0, 1, 0, L"Key", L""},
      {"iter", Iter, L"2.5.4.3", L"FIXED_NAME:Key", 0, 1, 0, L"Key 3", L""},
      {"iter", Iter, L"2.5.4.3", L"Fixed_Name:Key", 1, 1, 0, L"Key 2", L""},
      {"cn1", Cn1, L"2.5.4.3", L"FIXED_NAME:", 0, 1, 32, L"", L""},
      {"cn1", Cn1, L"2.5.4.3", L"FIXED_NAME:Key", 0, 25, 0, L"profile://Key/?sn=01A2", L""},
      {"user", User, L"2.5.4.3", L"TITLE", 0, 1, 0, L"Контейнер-1", L""},
      {"stranger", Stranger, L"2.5.4.3", L"TITLE", 0, 1, 15, L"", L""},
      {"user", User, L"QOR_SN", L"TITLE", 0, 1, 0, L"ABC", L""},
      {"user", User, L"2.5.4.3", L"CCERT", 0, 1, 0, L"CONTAINER-000001", L""},
      {"stranger", Stranger, L"2.5.4.3", L"CCERT", 0, 1, 32, L"", L""},
      {"other", Other, L"QOR_SN", L"CCERT", 0, 1, 0, L"ABC", L""},
      {"user", User, L"2.5.4.3", L"2.5.4.3", 0, 1, 0, L"Иванов Иван Иванович", L""},
      {"iter", Iter, L"2.5.4.3", L"2.5.4.3", 0, 1, 0, L"Ключ 3", L""},
      {"user", User, L"2.5.4.3", L"SN", 0, 1, 0, L"01000A", L""},
      {"user", User, L"2.5.4.3", L"2.5.4.10", 0, 1, 0, L"Норвик", L""},
      {"cn1", Cn1, L"2.5.4.3", L"2.5.4.10", 0, 1, 32, L"", L""},
      {"other", Other, L"QOR_SN", L"2.5.4.3", 0, 1, 0, L"ABC", L""},
      {"cn1", Cn1, L"2.5.4.3", L"2.5.4.3", 0, 25, 0, L"profile://CN1/?sn=01A2", L""},
      {"user", User, L"QOR_SN", L"2.5.4.3", 0, 25, 0, L"profile://ABC/?sn=01000A", L""},
  };
  // The unstructured name is read by the store unit's attribute reader.
  std::wstring Unstructured;
  // The attribute is read by its PKCS#9 unstructuredName OID. When it comes back empty, the row
  // with IteratorLocation 1 ("Key 2") is skipped, since the iterator it needs would be missing.
  B.GetNameAttributeByOID(Iter->pCertInfo->Subject.pbData, Iter->pCertInfo->Subject.cbData, "1.2.840.113549.1.9.2",
                          Unstructured);
  // Saved here because the loop changes it for each row; restored after the last row.
  const DWORD Type = B.FProviderType;
  for (auto& C : Cases) {
    if (C.IteratorLocation == 1 && Unstructured.empty()) continue;
    const std::string Row = std::string(C.Cert) + " " + std::string(C.Location.begin(), C.Location.end());
    B.FProviderType = C.ProviderType;
    // The "old" values show whether the call overwrites or clears each output.
    std::wstring Dir = L"old", Name = L"old";
    EXPECT_EQ(B.IGetContainerNameFromCert(C.C, C.UIDLocation, C.Location, C.IteratorLocation, Dir, Name), C.Result)
        << Row;
    EXPECT_EQ(Name, C.Name) << Row;
    EXPECT_EQ(Dir, C.Dir) << Row;
  }
  B.FProviderType = Type;
}

// With the last argument false, a failing location is returned as is. With true, it is tried again
// with the common name.
TEST_F(CapiContainerName, EmptyNameIsRetriedOnceWithTheCommonName) {
  TPubKeyIdentifiers Ident;
  Ident.aUIDLocation = L"2.5.4.3";
  Ident.aContainerNameLocation = L"TITLE";
  std::wstring Dir, Name;
  // Stranger has no title, so TITLE fails with 15 and leaves Name empty, as in the table.
  EXPECT_EQ(B.GetContainerNameFromCert(Stranger, Ident, Dir, Name, false), 15);
  EXPECT_TRUE(Name.empty());
  EXPECT_EQ(B.GetContainerNameFromCert(Stranger, Ident, Dir, Name, true), 0);
  EXPECT_EQ(Name, L"Чужой");
  // The retry keeps the iterator.
  Ident.aContainerNameLocation = L"FIXED_NAME:";
  // On its own, "FIXED_NAME:" with nothing after the colon fails with 32. The retry gives the
  // common name "Ключ" with the iterator's " 3" still appended.
  EXPECT_EQ(B.GetContainerNameFromCert(Iter, Ident, Dir, Name, true), 0);
  EXPECT_EQ(Name, L"Ключ 3");
  // An attribute the certificate lacks falls back to its common name.
  Ident.aContainerNameLocation = L"2.5.4.10";
  EXPECT_EQ(B.GetContainerNameFromCert(Cn1, Ident, Dir, Name, true), 0);
  EXPECT_EQ(Name, L"CN1");
}

// TextStartsWith compares ASCII letters without case: an empty prefix always matches, and a text
// shorter than the prefix does not. MakeKeyIdText appends " " and the iterator; with the flag set,
// it gives the base64 of that text.
TEST(CapiKeyIdText, PrefixTestAndKeyIdTexts) {
  EXPECT_TRUE(TCryptoAPI20_DLL::TextStartsWith(L"disk:C:\\", L"DISK:"));
  EXPECT_TRUE(TCryptoAPI20_DLL::TextStartsWith(L"anything", L""));
  EXPECT_FALSE(TCryptoAPI20_DLL::TextStartsWith(L"DIS", L"DISK:"));
  // Only ASCII letters are folded.
  EXPECT_FALSE(TCryptoAPI20_DLL::TextStartsWith(L"ключ", L"КЛЮЧ"));
  std::wstring Text;
  TCryptoAPI20_DLL::MakeKeyIdText(L"Name", L"3", false, Text);
  EXPECT_EQ(Text, L"Name 3");
  // An iterator of "03" leaves the name unchanged, unlike "3" above.
  TCryptoAPI20_DLL::MakeKeyIdText(L"Name", L"03", false, Text);
  EXPECT_EQ(Text, L"Name");
  TCryptoAPI20_DLL::MakeKeyIdText(L"C:\\Keys", L"1", true, Text);
  EXPECT_EQ(Text, L"QzpcS2V5cyAx");  // base64 of "C:\Keys 1"
}

}  // namespace
