// The platform quirks of the binding: message-based decryption in place of
// CryptDecryptMessage, and the DER codec behind the encode, decode and
// request-signing slots under Wine; what Wine's RSA providers write into a
// key container as a context on it is released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DerCodec.h"
#include "OpensslPeer.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Both encodings, as crypt32's message functions take them.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Gives crypt32's own export, so a test can tell a quirk replacement in a slot from the system
// function.
FARPROC Crypt32Export(const char* Name) { return GetProcAddress(GetModuleHandleW(L"crypt32.dll"), Name); }

// A self-signed certificate whose exchange key sits in an rsaenh container.
class CapiDecrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and tick count make the container name unique, so concurrent or repeated runs
    // never share a container.
    Container = L"sb_quirks_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
    HCRYPTPROV Prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&Prov, Container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY Key = 0;
    ASSERT_TRUE(CryptGenKey(Prov, AT_KEYEXCHANGE, 1024u << 16, &Key));
    CryptDestroyKey(Key);
    // Quirk: the key is persisted only when the context is released.
    CryptReleaseContext(Prov, 0);
    BYTE Name[128];
    DWORD NameSize = sizeof Name;
    ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Recipient", CERT_X500_NAME_STR, nullptr, Name, &NameSize, nullptr));
    CERT_NAME_BLOB Subject{NameSize, Name};
    // The key provider info links the certificate to the container, so decryption can find the
    // private key through the store.
    CRYPT_KEY_PROV_INFO Info{Container.data(), const_cast<wchar_t*>(MS_ENHANCED_PROV_W), PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    Cert = CertCreateSelfSignCertificate(0, &Subject, 0, &Info, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(Cert, nullptr);
    Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(Store, Cert, CERT_STORE_ADD_ALWAYS, nullptr));

    CRYPT_ENCRYPT_MESSAGE_PARA Para{};
    Para.cbSize = sizeof Para;
    Para.dwMsgEncodingType = kEnc;
    Para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
    PCCERT_CONTEXT To[] = {Cert};
    DWORD Size = 0;
    // The two-call protocol: first the size, then the data; the buffer is resized again because
    // the second call may report fewer bytes.
    ASSERT_TRUE(CryptEncryptMessage(&Para, 1, To, Plain, sizeof Plain - 1, nullptr, &Size));
    Envelope.resize(Size);
    ASSERT_TRUE(CryptEncryptMessage(&Para, 1, To, Plain, sizeof Plain - 1, Envelope.data(), &Size));
    Envelope.resize(Size);
  }
  void TearDown() override {
    if (Store) CertCloseStore(Store, 0);
    if (Cert) CertFreeCertificateContext(Cert);
    HCRYPTPROV Gone = 0;
    // Deleting the keyset leaves no container behind. Its result is ignored, since SetUp may have
    // stopped before creating it.
    CryptAcquireContextW(&Gone, Container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  }

  // sizeof Plain - 1 drops the terminator, so the envelope carries only the text.
  static constexpr BYTE Plain[] = "secret content of the envelope";
  std::wstring Container;
  PCCERT_CONTEXT Cert = nullptr;
  HCERTSTORE Store = nullptr;
  std::vector<BYTE> Envelope;
  TCryptoAPI20_DLL B{L"", 0, 0};
};

TEST_F(CapiDecrypt, TheDecryptSlotNeverReachesCryptDecryptMessage) {
  EXPECT_NE(reinterpret_cast<FARPROC>(B.FCryptDecryptMessage), Crypt32Export("CryptDecryptMessage"));
  // The slot holds CapiQuirks::DecryptMessage on every platform, not only under Wine.
  EXPECT_EQ(B.FCryptDecryptMessage, &CapiQuirks::DecryptMessage);
}

TEST_F(CapiDecrypt, DecryptsWithTheCertificatesKeyAndKeepsTheTwoCallProtocol) {
  CRYPT_DECRYPT_MESSAGE_PARA Para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &Store};
  DWORD Size = 0;
  // A null output buffer asks only for the size, which must equal the text's length.
  ASSERT_TRUE(B.FCryptDecryptMessage(&Para, Envelope.data(), Envelope.size(), nullptr, &Size, nullptr)) << std::hex << GetLastError();
  ASSERT_EQ(Size, sizeof Plain - 1);
  std::vector<BYTE> Out(Size);
  // A buffer one byte short must fail with ERROR_MORE_DATA and have the needed size written back,
  // as crypt32 does.
  DWORD Short = Size - 1;
  EXPECT_FALSE(B.FCryptDecryptMessage(&Para, Envelope.data(), Envelope.size(), Out.data(), &Short, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(Short, Size);
  PCCERT_CONTEXT Xchg = nullptr;
  // Xchg receives a context for the recipient certificate, which the caller then frees.
  ASSERT_TRUE(B.FCryptDecryptMessage(&Para, Envelope.data(), Envelope.size(), Out.data(), &Size, &Xchg));
  EXPECT_EQ(std::string(Out.begin(), Out.end()), reinterpret_cast<const char*>(Plain));
  ASSERT_NE(Xchg, nullptr);
  EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, Xchg->pCertInfo, Cert->pCertInfo));
  CertFreeCertificateContext(Xchg);
}

TEST_F(CapiDecrypt, AKeyContextOnTheCertificateServesAndStaysOpen) {
  // The decryption set-up of the binding: a copy of the certificate, without
  // its key link, carrying an opened key as CERT_KEY_CONTEXT_PROP_ID.
  HCRYPTPROV Prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&Prov, Container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
  TDecryptKeyParam Param;
  Param.aDecrStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT Copy = CertCreateCertificateContext(X509_ASN_ENCODING, Cert->pbCertEncoded, Cert->cbCertEncoded);
  Param.aKeyParam.aSignKeyContext = {sizeof(CERT_KEY_CONTEXT), {Prov}, AT_KEYEXCHANGE};
  // CERT_STORE_NO_CRYPT_RELEASE_FLAG keeps the property from releasing Prov when the certificate
  // goes away, so the test still owns the context.
  ASSERT_TRUE(CertSetCertificateContextProperty(Copy, CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                                &Param.aKeyParam.aSignKeyContext));
  ASSERT_TRUE(CertAddCertificateContextToStore(Param.aDecrStore, Copy, CERT_STORE_ADD_ALWAYS, nullptr));
  // The store holds its own copy, so the local context can be freed right away.
  CertFreeCertificateContext(Copy);
  // The test expects TDecryptKeyParam to fill cbSize of its decrypt parameters on construction.
  EXPECT_EQ(Param.aDecrParam.cbSize, sizeof(CRYPT_DECRYPT_MESSAGE_PARA));
  std::vector<BYTE> Out(64);
  DWORD Size = Out.size();
  ASSERT_TRUE(B.FCryptDecryptMessage(&Param.aDecrParam, Envelope.data(), Envelope.size(), Out.data(), &Size, nullptr))
      << std::hex << GetLastError();
  EXPECT_EQ(Size, sizeof Plain - 1);
  HCRYPTKEY Key = 0;
  // If DecryptMessage had released the key context it used, this call on Prov would fail.
  EXPECT_TRUE(CryptGetUserKey(Prov, AT_KEYEXCHANGE, &Key)) << "the caller's key context was released";
  if (Key) CryptDestroyKey(Key);
  CertCloseStore(Param.aDecrStore, 0);
  CryptReleaseContext(Prov, 0);
}

// An empty store gives CRYPT_E_NO_DECRYPT_CERT; a plain data message, which is not enveloped,
// gives CRYPT_E_INVALID_MSG_TYPE.
TEST_F(CapiDecrypt, NoRecipientCertificateOrNoEnvelopeFails) {
  HCERTSTORE Empty = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CRYPT_DECRYPT_MESSAGE_PARA Para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &Empty};
  DWORD Size = 0;
  EXPECT_FALSE(B.FCryptDecryptMessage(&Para, Envelope.data(), Envelope.size(), nullptr, &Size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
  CertCloseStore(Empty, 0);

  HCRYPTMSG Msg = CryptMsgOpenToEncode(kEnc, 0, CMSG_DATA, nullptr, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(Msg, Plain, 4, TRUE));
  DWORD DataSize = 0;
  CryptMsgGetParam(Msg, CMSG_CONTENT_PARAM, 0, nullptr, &DataSize);
  std::vector<BYTE> Data(DataSize);
  CryptMsgGetParam(Msg, CMSG_CONTENT_PARAM, 0, Data.data(), &DataSize);
  CryptMsgClose(Msg);
  CRYPT_DECRYPT_MESSAGE_PARA Mine{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &Store};
  EXPECT_FALSE(B.FCryptDecryptMessage(&Mine, Data.data(), DataSize, nullptr, &Size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
}

TEST(CapiCodecQuirk, UnderWineTheSlotsReachTheDerCodecForWhatCrypt32Lacks) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  // On Windows the encode slot is crypt32's own export, and the rest of the test is skipped.
  if (!CapiQuirks::IsWine()) {
    EXPECT_EQ(reinterpret_cast<FARPROC>(B.FCryptEncodeObject), Crypt32Export("CryptEncodeObject"));
    GTEST_SKIP() << "Windows encodes these itself";
  }
  char Oid[] = "1.2.643.3.1.2";
  // The template OID takes 8 bytes with its header, and each of the integers 100 and 5 takes 3.
  // That makes 14 bytes of content, or 16 inside the SEQUENCE header.
  CERT_TEMPLATE_EXT Template{Oid, 100, TRUE, 5};
  DWORD Size = 64;
  BYTE Buf[64];
  // Quirk: crypt32 itself has no codec for the template extension.
  EXPECT_FALSE(CryptEncodeObject(kEnc, szOID_CERTIFICATE_TEMPLATE, &Template, Buf, &Size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Size = sizeof Buf;
  ASSERT_TRUE(B.FCryptEncodeObject(kEnc, szOID_CERTIFICATE_TEMPLATE, &Template, Buf, &Size));
  EXPECT_EQ(Size, 16u);

  // An alternative name with an other-name entry: crypt32 cannot decode it.
  const BYTE Alt[] = {0x30, 0x0d, 0xa0, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x0c, 0xa0, 0x04, 0x13, 0x02, 0x61, 0x62};
  DWORD Need = 0;
  EXPECT_FALSE(CryptDecodeObject(kEnc, szOID_SUBJECT_ALT_NAME2, Alt, sizeof Alt, 0, nullptr, &Need));
  ASSERT_TRUE(B.FCryptDecodeObject(kEnc, szOID_SUBJECT_ALT_NAME2, Alt, sizeof Alt, 0, nullptr, &Need));
  // A uint64_t vector keeps the decoded structure 8-byte aligned; Need / 8 + 1 elements always
  // cover Need bytes.
  std::vector<uint64_t> Info(Need / 8 + 1);
  ASSERT_TRUE(B.FCryptDecodeObject(kEnc, szOID_SUBJECT_ALT_NAME2, Alt, sizeof Alt, 0, Info.data(), &Need));
  const auto* Names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(Info.data());
  ASSERT_EQ(Names->cAltEntry, 1u);
  EXPECT_STREQ(Names->rgAltEntry[0].pOtherName->pszObjId, "2.5.4.12");

  // Everything else still goes to crypt32.
  BYTE Name[128];
  DWORD NameSize = sizeof Name;
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Pass", CERT_X500_NAME_STR, nullptr, Name, &NameSize, nullptr));
  Need = 0;
  // Types the DER codec does not handle, such as X509_NAME, pass through to crypt32.
  EXPECT_TRUE(B.FCryptDecodeObject(kEnc, X509_NAME, Name, NameSize, 0, nullptr, &Need));
  EXPECT_FALSE(Der::HandlesStructType(X509_NAME));
}

// Signs a PKCS#10 request with a fresh 1024-bit key and sha256RSA through the slot, then has
// openssl check the signature and print the subject.
TEST(CapiCodecQuirk, SignAndEncodeOfARequestGivesOneThatOpensslVerifies) {
  ASSERT_TRUE(OpensslPeer::Available()) << "no openssl command (scripts/setup installs it)";
  TCryptoAPI20_DLL B(L"Microsoft Enhanced RSA and AES Cryptographic Provider", 0, 0);
  ASSERT_TRUE(B.IsProviderLoaded());
  HCRYPTPROV Prov = B.FProviderHandle.Get();
  HCRYPTKEY Key = 0;
  ASSERT_TRUE(B.FCryptGenKey(Prov, AT_SIGNATURE, 1024u << 16, &Key));
  TCapiKey KeyOwner(Key, B.FCryptDestroyKey);
  DWORD PkSize = 0;
  ASSERT_TRUE(B.FCryptExportPublicKeyInfo(Prov, AT_SIGNATURE, kEnc, nullptr, &PkSize));
  std::vector<uint64_t> Pk(PkSize / 8 + 1);
  ASSERT_TRUE(B.FCryptExportPublicKeyInfo(Prov, AT_SIGNATURE, kEnc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Pk.data()), &PkSize));
  BYTE Name[128];
  DWORD NameSize = sizeof Name;
  ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Quirk Request", CERT_X500_NAME_STR, nullptr, Name, &NameSize, nullptr));
  CERT_REQUEST_INFO Info{};
  Info.Subject = {NameSize, Name};
  // The copied structure still points into Pk, so Pk has to live until signing is done.
  Info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Pk.data());
  char SigOid[] = szOID_RSA_SHA256RSA;
  CRYPT_ALGORITHM_IDENTIFIER Alg{SigOid, {}};
  DWORD Size = 0;
  ASSERT_TRUE(B.FCryptSignAndEncodeCertificate(Prov, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &Info, &Alg,
                                               nullptr, nullptr, &Size)) << std::hex << GetLastError();
  std::vector<BYTE> Req(Size);
  ASSERT_TRUE(B.FCryptSignAndEncodeCertificate(Prov, AT_SIGNATURE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &Info, &Alg,
                                               nullptr, Req.data(), &Size));
  Req.resize(Size);
  OpensslPeer Peer;
  Peer.Write("q.der", Req);
  std::string Out;
  // openssl prints "verify OK" only when the signature matches the request's own public key.
  ASSERT_EQ(Peer.Run("req -verify -noout -subject -inform DER -in " + Peer.UnixPath("q.der"), &Out), 0) << Out;
  EXPECT_NE(Out.find("verify OK"), std::string::npos) << Out;
  EXPECT_NE(Out.find("CN = Quirk Request"), std::string::npos) << Out;
}

// Quirk: Wine's RSA providers keep a named container under
// HKCU\Software\Wine\Crypto\RSA\<name>, and every context on it writes the key
// pairs and permissions it read back into the container as it is released.
// A context that read the container while its permissions value was missing
// (its maker stores the pairs first and the permissions in a second step)
// takes the key's export right away on release; one held across a delete
// brings the deleted container back. Windows keeps a context's state to
// itself, and nothing in that registry key: there the tests expect that. Hence
// the rule of the test suites: a test opens only key containers of its own,
// and the tests that open every container run alone.
class WineContainerWriteBack : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kProvider = MS_DEF_PROV_W;
  void SetUp() override {
    // The name is unique per process, and a leftover container from an earlier run with the same
    // id is deleted first.
    Name = L"sb_writeback_" + std::to_wstring(GetCurrentProcessId());
    DeleteContainer();
    HCRYPTPROV P = 0;
    ASSERT_TRUE(CryptAcquireContextW(&P, Name.c_str(), kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << GetLastError();
    HCRYPTKEY K = 0;
    ASSERT_TRUE(CryptGenKey(P, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &K)) << GetLastError();
    CryptDestroyKey(K);
    ASSERT_TRUE(CryptReleaseContext(P, 0));
    // SetUp confirms that the key starts out exportable, so any later change comes from a release.
    ASSERT_EQ(State(), "exportable");
  }
  void TearDown() override { DeleteContainer(); }
  void DeleteContainer() {
    HCRYPTPROV P = 0;
    CryptAcquireContextW(&P, Name.c_str(), kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  }
  HCRYPTPROV OpenReadOnly() {
    HCRYPTPROV P = 0;
    // CRYPT_SILENT opens the existing container without creating one.
    EXPECT_TRUE(CryptAcquireContextW(&P, Name.c_str(), kProvider, PROV_RSA_FULL, CRYPT_SILENT)) << GetLastError();
    return P;
  }
  // What a fresh context finds: "gone", "no key", "exportable" or "not exportable".
  std::string State() {
    HCRYPTPROV P = 0;
    // Any failure to open counts as "gone".
    if (!CryptAcquireContextW(&P, Name.c_str(), kProvider, PROV_RSA_FULL, CRYPT_SILENT)) return "gone";
    std::string S = "no key";
    HCRYPTKEY K = 0;
    if (CryptGetUserKey(P, AT_KEYEXCHANGE, &K)) {
      DWORD Permissions = 0, Size = sizeof Permissions;
      CryptGetKeyParam(K, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&Permissions), &Size, 0);
      S = (Permissions & CRYPT_EXPORT) ? "exportable" : "not exportable";
      CryptDestroyKey(K);
    }
    CryptReleaseContext(P, 0);
    return S;
  }
  std::wstring Name;
};

// Under Wine, the reader opens while the permissions value is missing and restores nothing itself.
// A fresh context still sees the key as exportable, until the reader's release writes back the
// permissions it saw.
TEST_F(WineContainerWriteBack, AReadersReleaseTakesTheExportRightItDidNotSee) {
  const std::wstring Path = L"Software\\Wine\\Crypto\\RSA\\" + Name;
  HKEY Key = nullptr;
  const LSTATUS Opened =
      RegOpenKeyExW(HKEY_CURRENT_USER, Path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &Key);
  // On Windows the registry key is absent and a reader's release leaves the key exportable.
  if (!CapiQuirks::IsWine()) {
    // No container there, and a reader's release changes nothing.
    EXPECT_NE(Opened, ERROR_SUCCESS);
    CryptReleaseContext(OpenReadOnly(), 0);
    EXPECT_EQ(State(), "exportable");
    return;
  }
  ASSERT_EQ(Opened, ERROR_SUCCESS);
  DWORD Permissions = 0, Size = sizeof Permissions;
  // The value is saved so that it can be put back right after the reader opens.
  ASSERT_EQ(RegQueryValueExW(Key, L"KeyExchangePermissions", nullptr, nullptr, reinterpret_cast<BYTE*>(&Permissions),
                             &Size),
            ERROR_SUCCESS);
  // The reader opens between the maker's two steps.
  ASSERT_EQ(RegDeleteValueW(Key, L"KeyExchangePermissions"), ERROR_SUCCESS);
  const HCRYPTPROV Reader = OpenReadOnly();
  ASSERT_EQ(RegSetValueExW(Key, L"KeyExchangePermissions", 0, REG_DWORD, reinterpret_cast<BYTE*>(&Permissions),
                           sizeof Permissions),
            ERROR_SUCCESS);
  RegCloseKey(Key);
  EXPECT_EQ(State(), "exportable");
  CryptReleaseContext(Reader, 0);
  EXPECT_EQ(State(), "not exportable");
}

TEST_F(WineContainerWriteBack, AContextHeldAcrossADeleteBringsTheContainerBack) {
  // The reader is opened before the delete, so it holds the container's old state through the
  // delete.
  const HCRYPTPROV Reader = OpenReadOnly();
  HCRYPTPROV Gone = 0;
  ASSERT_TRUE(CryptAcquireContextW(&Gone, Name.c_str(), kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(State(), "gone");
  CryptReleaseContext(Reader, 0);
  // Under Wine the reader's release writes the container back, key and export right included; on
  // Windows it stays deleted.
  EXPECT_EQ(State(), CapiQuirks::IsWine() ? "exportable" : "gone");
}

}  // namespace
