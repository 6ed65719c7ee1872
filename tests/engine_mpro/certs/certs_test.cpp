// Certificates, CA certificates and revocation lists in their folders, the
// folders of a new subscriber and the reports, through the exports of
// engine_mpro.dll over the toolkit stand-in. The openssl command makes the
// certificates, requests and revocation lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../HostPassword.h"
#include "MIMECODE.h"
#include "MessagesFixture.h"
#include "MproHost.h"
#include "NvFiles.h"
#include "PubKeyTransfer.h"
#include "RGenUtil.h"

using namespace mprotest;

namespace {

using Engine = TEngineHost::Engine;

std::string Str(const Bytes& B) { return std::string(B.begin(), B.end()); }

// Certificates of odd common names, revocation lists of two CAs: made once a
// program, in the peer's folder.
struct TCertFixtures {
  std::string Error;
  TCertFixtures() {
    TTestPki& K = TestPki();
    if (!K.Error.empty()) {
      Error = K.Error;
      return;
    }
    const char kCnf[] =
        "[ca]\ndefault_ca=CA_default\n[CA_default]\ndatabase=index.txt\ndefault_md=sha256\n"
        "default_crl_days=30\n";
    K.Peer->Write("crl.cnf", Bytes(kCnf, kCnf + sizeof(kCnf) - 1));
    K.Peer->Write("index.txt", Bytes());
    std::string Chain =
        "ca -gencrl -config crl.cnf -keyfile ca.key -cert ca.pem -out test_ca.crl"
        " && openssl ca -gencrl -config crl.cnf -keyfile other.key -cert other.pem -out other_ca.crl"
        " && openssl crl -in other_ca.crl -outform DER -out other_ca_der.crl"
        " && openssl x509 -in carol.pem -outform DER -out carol2.cer -set_serial 77";
    // Common names that would leave the certificates folder as file names.
    const char* kOdd[][2] = {{"up", "..\\\\\\\\up"}, {"sub", "sub\\\\\\\\x"}, {"drive", "C:x"},
                             {"slash", "a\\/b"}, {"dots", ".."}};
    for (const auto& O : kOdd)
      Chain += std::string(" && openssl req -x509 -newkey rsa:1024 -nodes -keyout odd.key -days 2 -subj '/CN=") +
               O[1] + "' -outform DER -out odd_" + O[0] + ".cer";
    if (!K.Openssl(Chain)) Error = K.Error;
  }
};
TCertFixtures& Fixtures() {
  static TCertFixtures F;
  return F;
}

class MproCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Fixtures().Error.empty()) << Fixtures().Error;
    ASSERT_NE(Host.Module(), nullptr);
    static int N = 0;
    Name = "c" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++N);
    T = K.At(Name) + L"\\";
    ASSERT_TRUE(CreateDirectoryW(T.c_str(), nullptr));
    for (const wchar_t* Sub : {L"pub", L"in", L"ca", L"self"}) CreateDirectoryW((T + Sub).c_str(), nullptr);
    // The own certificate lives in a folder of this test.
    ASSERT_TRUE(CopyFileContents(K.AliceCert, T + L"self\\alice.cer"));
    // The CA that issued the own certificate, which checks the transfers.
    ASSERT_TRUE(CopyFileContents(K.CADir + L"ca.cer", T + L"ca\\ca.cer"));
    E = Host.Create();
    ASSERT_NE(E, nullptr);
    Host.SetParam(E, 1, T + L"self\\alice.cer");
    Host.SetParam(E, 2, T + L"pub\\");
    Host.SetParam(E, 3, K.AliceDir);
    Host.SetParam(E, 4, L"DES-EDE3-CBC");
    Host.SetParam(E, 5, L"SHA256");
    Host.SetParam(E, 20, L"CN");
    Host.SetParam(E, 25, T + L"ca\\");
    Host.SetParam(E, 26, T + L"crl\\");
    HostPassword() = TestPki().AlicePassword;
    Host.Call<void>("SetPasswordRequestFunc", E, &AnswerPassword);
  }
  void TearDown() override {
    if (E != nullptr) Host.Done(E);
    DeleteDirectoryRecursive(T, true);
  }

  // Files of a folder of this test, sorted.
  std::vector<std::string> Files(const std::wstring& Sub) {
    std::vector<std::wstring> W;
    FindFilesByMasks(T + Sub, L"*.*", W, false, false);
    std::vector<std::string> R;
    for (const auto& F : W) R.push_back(WideToAnsi(F));
    std::sort(R.begin(), R.end());
    return R;
  }
  std::string Read(const std::wstring& Path) {
    std::vector<uint8_t> B;
    return ReadFileToBytes(Path, B) ? Str(B) : std::string();
  }
  bool Put(const std::wstring& Path, const std::string& Data) {
    return WriteBufferToFile(Path, Data.data(), static_cast<int32_t>(Data.size()));
  }
  bool Exists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }
  // A peer file copied into a folder of this test.
  std::wstring Copy(const std::string& PeerName, const std::wstring& To) {
    EXPECT_TRUE(Put(T + To, Str(K.Read(PeerName))));
    return T + To;
  }
  // A transfer of the engine's block with Name and Data, signed by the
  // engine's AddSign with the own key, as base64 text.
  std::string Transfer(const std::string& BlockName, const std::string& Data) {
    TMPro1PublicKeyBlock B;
    EXPECT_TRUE(BuildMPro1PublicKeyBlock(BlockName, Data.data(), static_cast<int32_t>(Data.size()), B));
    std::vector<uint8_t> Buf(sizeof(B) + 9216);
    std::memcpy(Buf.data(), &B, sizeof(B));
    int32_t Size = static_cast<int32_t>(sizeof(B));
    wchar_t Unused[4] = L"";
    EXPECT_EQ(Host.CallOrdinal<int32_t>(44, E, static_cast<void*>(Buf.data()), &Size, Unused), 0);
    return MimeEncodeBufferToAnsi(Buf.data(), Size);
  }
  int32_t Call(const char* Export, const std::wstring& Arg) {
    return Host.Call<int32_t>(Export, E, Arg.c_str());
  }
  int32_t Report(const char* Export, const std::wstring& Arg, std::wstring& Text) {
    std::vector<wchar_t> Buf(8449 + 8, L'#');
    const int32_t R = Host.Call<int32_t>(Export, E, Arg.c_str(), Buf.data());
    Text = R == 0 ? std::wstring(Buf.data()) : std::wstring();
    return R;
  }
  int32_t TransferCall(const char* Export, std::string Transfer) {
    return Host.Call<int32_t>(Export, E, Transfer.data());
  }

  TTestPki& K = TestPki();
  TMproHost Host;
  Engine E = nullptr;
  std::string Name;
  std::wstring T;
};

using Names = std::vector<std::string>;

TEST_F(MproCerts, IncludePublicKeyKeepsEveryOlderCertificate) {
  const std::string OldPem = Str(K.Read("carol.pem"));
  const std::string OldCer = Str(K.Read("pub/carol.cer"));
  ASSERT_TRUE(Put(T + L"pub\\Carol.pem", OldPem));
  ASSERT_TRUE(Put(T + L"pub\\Carol.cer", OldCer));
  const std::wstring New = Copy("carol2.cer", L"in\\new.cer");
  ASSERT_EQ(Call("IncludePublicKey", New), 0);
  EXPECT_FALSE(Exists(New)) << "the file was moved";
  EXPECT_EQ(Files(L"pub"), (Names{"Carol.001", "Carol.002", "Carol.cer"}));
  EXPECT_EQ(Read(T + L"pub\\Carol.cer"), Str(K.Read("carol2.cer")));
  EXPECT_EQ(Read(T + L"pub\\Carol.001"), OldPem);
  EXPECT_EQ(Read(T + L"pub\\Carol.002"), OldCer) << "each backup has a name of its own";

  // Once more: the next free number; the encryption form takes the same way.
  ASSERT_EQ(Call("IncludePublicEncodeKey", Copy("pub/carol.cer", L"in\\again.cer")), 0);
  EXPECT_EQ(Files(L"pub"), (Names{"Carol.001", "Carol.002", "Carol.003", "Carol.cer"}));
  EXPECT_EQ(Read(T + L"pub\\Carol.003"), Str(K.Read("carol2.cer")));

  // The certificate is in the cache: its report.
  std::wstring Text;
  ASSERT_EQ(Report("GetReport", L"Carol", Text), 0);
  EXPECT_NE(Text.find(L"CN=Carol"), std::wstring::npos) << WideToAnsi(Text);

  EXPECT_EQ(Call("IncludePublicKey", T + L"in\\missing.cer"), -111);
  ASSERT_TRUE(Put(T + L"in\\junk.cer", "not a certificate"));
  EXPECT_GT(Call("IncludePublicKey", T + L"in\\junk.cer"), 0) << "the toolkit's code";
  EXPECT_TRUE(Exists(T + L"in\\junk.cer"));
  EXPECT_EQ(Host.Call<int32_t>("IncludePublicKey", E, static_cast<wchar_t*>(nullptr)), -101);
}

TEST_F(MproCerts, IncludingTheFileThatIsAlreadyInPlaceKeepsIt) {
  const std::wstring InPlace = Copy("pub/carol.cer", L"pub\\Carol.cer");
  EXPECT_EQ(Call("IncludePublicKey", InPlace), 0);
  EXPECT_EQ(Files(L"pub"), Names{"Carol.cer"});
  EXPECT_EQ(Read(InPlace), Str(K.Read("pub/carol.cer")));
}

// UIDs that would name files outside the certificates folder: refused with
// -110, nothing written, moved or deleted outside the folder.
TEST_F(MproCerts, UIDsNeverNameFilesOutsideTheFolder) {
  for (const char* Odd : {"up", "sub", "drive", "slash", "dots"}) {
    SCOPED_TRACE(Odd);
    const std::wstring File = Copy(std::string("odd_") + Odd + ".cer", L"in\\odd.cer");
    EXPECT_EQ(Call("IncludePublicKey", File), -110);
    EXPECT_TRUE(Exists(File)) << "the given file stays";
    EXPECT_EQ(Files(L"pub"), Names{});
    EXPECT_EQ(TransferCall("IncludePublicKeyTransfer", Transfer(Odd, Str(K.Read(std::string("odd_") + Odd + ".cer")))),
              -110);
    EXPECT_EQ(Files(L"pub"), Names{}) << "the temporary file is gone too";
  }
  EXPECT_EQ(Files(L""), (Names{}));  // only folders at the top

  // A victim beside the folder that an escaping UID would reach.
  const std::wstring Victim = Copy("pub/carol.cer", L"victim.cer");
  Copy("pub/carol.cer", L"in\\victim.cer");
  const struct {
    const wchar_t* UID;
  } kCases[] = {{L"..\\victim"}, {L"..\\in\\victim"}, {L"sub\\..\\..\\victim"}, {L"C:victim"},
                {L"..\\\\victim"}, {L"../victim"}, {L"Z:\\tmp\\victim"}, {L"."}, {L".."}, {L"victim*"}};
  for (const auto& C : kCases) {
    SCOPED_TRACE(WideToAnsi(C.UID));
    std::wstring UID = C.UID;
    EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, UID.c_str()), -110);
    EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, UID.data()), -110);
    EXPECT_TRUE(Exists(Victim));
    EXPECT_TRUE(Exists(T + L"in\\victim.cer"));
  }
}

TEST_F(MproCerts, RemoveCertificateDeletesBothFilesButNeverTheOwn) {
  Copy("pub/carol.cer", L"pub\\Carol.cer");
  Copy("carol.pem", L"pub\\Carol.pem");
  ASSERT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"Carol"), 0);
  std::wstring Text;
  ASSERT_EQ(Report("GetReport", L"Carol", Text), 0);

  std::wstring Own = L"Alice";
  Copy("pub/alice.cer", L"pub\\Alice.cer");
  EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, Own.data()), -120);
  EXPECT_TRUE(Exists(T + L"pub\\Alice.cer"));

  std::wstring Carol = L"Carol";
  EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, Carol.data()), 0);
  EXPECT_EQ(Files(L"pub"), Names{"Alice.cer"});
  EXPECT_EQ(Report("GetReport", L"Carol", Text), 134) << "gone from the cache too";
  EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, Carol.data()), 0) << "nothing left to remove";
  EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, static_cast<wchar_t*>(nullptr)), -101);
  std::wstring Empty;
  EXPECT_EQ(Host.Call<int32_t>("RemoveCertificate", E, Empty.data()), -101);
}

TEST_F(MproCerts, UpdateCertificateCashReadsNoFileForACachedUID) {
  Copy("pub/carol.cer", L"pub\\Carol.cer");
  ASSERT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"Carol"), 0);
  // The file is now junk: a cached UID never reads it, another UID does.
  ASSERT_TRUE(Put(T + L"pub\\Carol.cer", "junk"));
  ASSERT_TRUE(Put(T + L"pub\\Dave.cer", "junk"));
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"Carol"), 0);
  EXPECT_GT(Host.Call<int32_t>("UpdateCertificateCash", E, L"Dave"), 0);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"Nobody"), -111);
  // u.pem comes before u.cer.
  Copy("carol.pem", L"pub\\Frank.pem");
  ASSERT_TRUE(Put(T + L"pub\\Frank.cer", "junk"));
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L"Frank"), 0);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, L""), -101);
  EXPECT_EQ(Host.Call<int32_t>("UpdateCertificateCash", E, static_cast<wchar_t*>(nullptr)), -101);
}

TEST_F(MproCerts, TransfersIntoTheCertificateAndCAFolders) {
  const std::string Pem = Str(K.Read("carol.pem"));
  Copy("pub/carol.cer", L"pub\\Carol.cer");
  ASSERT_EQ(TransferCall("IncludePublicKeyTransfer", Transfer("Carol", "header\r\n" + Pem)), 0);
  EXPECT_EQ(Files(L"pub"), (Names{"Carol.001", "Carol.cer"})) << "no temporary file left";
  EXPECT_EQ(Read(T + L"pub\\Carol.cer") + "\n", Pem) << "the PEM section";
  EXPECT_EQ(Read(T + L"pub\\Carol.001"), Str(K.Read("pub/carol.cer")));

  // CA certificates: "ca.cer" is taken, so numbered names follow.
  const std::string Other = Str(K.Read("other.pem"));
  ASSERT_EQ(TransferCall("IncludeCACertificateFromTransfer", Transfer("Other_CA", Other)), 0);
  ASSERT_EQ(TransferCall("IncludeCACertificateFromTransfer", Transfer("Other_CA", Other)), 0);
  EXPECT_EQ(Files(L"ca"), (Names{"ca.cer", "ca00001.cer", "ca00002.cer"}));
  EXPECT_EQ(Read(T + L"ca\\ca00002.cer"), Other) << "the data as it came";
  // A missing CA folder is made (one level) before the transfer is read;
  // this one has no CA to check the transfer with.
  Host.SetParam(E, 25, T + L"newca\\");
  EXPECT_EQ(TransferCall("IncludeCACertificateFromTransfer", Transfer("Other_CA", Other)), 20);
  EXPECT_TRUE(Exists(T + L"newca"));
  EXPECT_EQ(Files(L"newca"), Names{});
  Host.SetParam(E, 25, T + L"no\\such\\ca\\");
  EXPECT_EQ(TransferCall("IncludeCACertificateFromTransfer", Transfer("Other_CA", Other)), -107);
  Host.SetParam(E, 25, T + L"ca\\");

  // Without a certificates folder only the cache takes the certificate.
  Host.SetParam(E, 2, L"");
  ASSERT_EQ(TransferCall("IncludePublicKeyTransfer", Transfer("Eve", Str(K.Read("pub/eve.cer")))), 0);
  std::wstring Text;
  EXPECT_EQ(Report("GetReport", L"Eve", Text), 0);
  EXPECT_NE(Text.find(L"CN=Eve"), std::wstring::npos);
  EXPECT_NE(TransferCall("IncludePublicKeyTransfer", "bm90IHNpZ25lZA=="), 0) << "not a signed message";
}

TEST_F(MproCerts, RevocationListsAreNumberedAndReplacedByIssuer) {
  // An empty folder, made when missing: crl0.crl.
  ASSERT_EQ(Call("IncludeCRL", Copy("other_ca.crl", L"in\\a.crl")), 0);
  EXPECT_EQ(Files(L"crl"), Names{"crl0.crl"});
  EXPECT_FALSE(Exists(T + L"in\\a.crl"));
  // crl0..crl2 of one CA, crl3 of the test CA: a new list of the test CA
  // replaces crl3 and takes its number (highest left 2, plus 1).
  for (const wchar_t* N : {L"crl1.crl", L"crl2.crl"}) Copy("other_ca_der.crl", std::wstring(L"crl\\") + N);
  Copy("test_ca.crl", L"crl\\crl3.crl");
  ASSERT_TRUE(Put(T + L"in\\b.crl", Str(K.Read("test_ca.crl")) + "\n"));
  ASSERT_EQ(Call("IncludeCRL", T + L"in\\b.crl"), 0);
  EXPECT_EQ(Files(L"crl"), (Names{"crl0.crl", "crl1.crl", "crl2.crl", "crl3.crl"}));
  EXPECT_EQ(Read(T + L"crl\\crl3.crl"), Str(K.Read("test_ca.crl")) + "\n");
  // The other CA's list replaces the first of its lists, crl0.
  ASSERT_EQ(Call("IncludeCRL", Copy("other_ca.crl", L"in\\c.crl")), 0);
  EXPECT_EQ(Files(L"crl"), (Names{"crl1.crl", "crl2.crl", "crl3.crl", "crl4.crl"}));

  // A list that already lies in the folder is not taken for its own
  // predecessor (it would be deleted and lost): the first other list of its
  // issuer gives way, and it moves to the next number.
  const std::string Crl4 = Read(T + L"crl\\crl4.crl");
  ASSERT_EQ(Call("IncludeCRL", T + L"crl\\crl4.crl"), 0);
  EXPECT_EQ(Files(L"crl"), (Names{"crl2.crl", "crl3.crl", "crl5.crl"}));
  EXPECT_EQ(Read(T + L"crl\\crl5.crl"), Crl4);

  EXPECT_EQ(Call("IncludeCRL", T + L"in\\missing.crl"), -124);
  ASSERT_TRUE(Put(T + L"in\\junk.crl", "junk"));
  EXPECT_EQ(Call("IncludeCRL", T + L"in\\junk.crl"), -125);
  EXPECT_TRUE(Exists(T + L"in\\junk.crl"));
  Host.SetParam(E, 26, T + L"no\\such\\crl\\");
  EXPECT_EQ(Call("IncludeCRL", Copy("other_ca.crl", L"in\\d.crl")), -123);
}

TEST_F(MproCerts, CreateDirStructureSetsUpASubscriber) {
  Host.SetParam(E, 1, T + L"new\\self\\current.cer");
  Host.SetParam(E, 2, T + L"new\\pub");
  Host.SetParam(E, 3, T + L"new\\keys");
  const std::wstring Self = Copy("pub/alice.cer", L"in\\alice.cer");
  const std::wstring CAs = Copy("ca.cer", L"in\\ca.cer") + L";" + Copy("other.pem", L"in\\other.pem");
  CreateDirectoryW((T + L"new").c_str(), nullptr);
  CreateDirectoryW((T + L"new\\self").c_str(), nullptr);
  ASSERT_EQ(Host.Call<int32_t>("CreateDirStructure", E, Self.c_str(), CAs.c_str()), 0);
  EXPECT_EQ(Read(T + L"new\\self\\current.cer"), Str(K.Read("pub/alice.cer")));
  EXPECT_EQ(Files(L"new\\pub"), Names{"Alice.cer"});
  EXPECT_TRUE(Exists(Self)) << "copied, not moved";
  EXPECT_EQ(Files(L"new\\keys\\CA"), (Names{"ca1.cer", "ca2.cer"}));
  EXPECT_EQ(Read(T + L"new\\keys\\CA\\ca2.cer"), Str(K.Read("other.pem")));

  EXPECT_EQ(Host.Call<int32_t>("CreateDirStructure", E, (T + L"in\\missing.cer").c_str(), L""), -107);
  EXPECT_EQ(Host.Call<int32_t>("CreateDirStructure", E, Self.c_str(), (T + L"in\\missing.cer").c_str()), -107);
  // Without a key folder the CA folder is not made in the current folder.
  Host.SetParam(E, 3, L"");
  EXPECT_EQ(Host.Call<int32_t>("CreateDirStructure", E, Self.c_str(), L""), -107);
  EXPECT_EQ(GetFileAttributesW(L"CA"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(MproCerts, ReportsOfFilesTransfersAndTheRequestCopy) {
  std::wstring Text;
  // No request copy beside the current certificate.
  EXPECT_EQ(Report("GetReport", L"", Text), -109);
  EXPECT_EQ(Host.Call<int32_t>("GetReport", E, static_cast<wchar_t*>(nullptr), std::vector<wchar_t>(9000).data()),
            -109);
  Copy("carol.csr", L"self\\Tmp_cert.pem");
  ASSERT_EQ(Report("GetReport", L"", Text), 0);
  const std::wstring RequestReport = Text;
  EXPECT_NE(RequestReport.find(L"CN=Carol"), std::wstring::npos) << WideToAnsi(RequestReport);

  // A PEM request file: the request report; a DER certificate: the
  // certificate report, with its serial number and issuer.
  ASSERT_EQ(Report("GetPublicKeyPropertiesByFile", Copy("carol.csr", L"in\\r.pem"), Text), 0);
  EXPECT_EQ(Text, RequestReport);
  EXPECT_EQ(Text.find(L"SN="), std::wstring::npos);
  ASSERT_EQ(Report("GetPublicKeyPropertiesByFile", Copy("pub/carol.cer", L"in\\c.cer"), Text), 0);
  const std::wstring CertReport = Text;
  EXPECT_NE(CertReport.find(L"SN="), std::wstring::npos) << WideToAnsi(CertReport);
  EXPECT_NE(CertReport.find(L"CN=Carol"), std::wstring::npos);
  EXPECT_EQ(Report("GetPublicKeyPropertiesByFile", T + L"in\\none.cer", Text), -107);
  ASSERT_TRUE(Put(T + L"in\\big.cer", Str(K.Read("pub/carol.cer")) + std::string(16384, '\0')));
  EXPECT_EQ(Report("GetPublicKeyPropertiesByFile", T + L"in\\big.cer", Text), -107);
  EXPECT_EQ(Host.Call<int32_t>("GetPublicKeyPropertiesByFile", E, (T + L"in\\c.cer").c_str(),
                               static_cast<wchar_t*>(nullptr)),
            -101);

  // Transfers: the request text chooses the request report.
  std::vector<wchar_t> Buf(8449, L'#');
  std::string Tr = Transfer("Certificate Request", Str(K.Read("carol.csr")));
  ASSERT_EQ(Host.Call<int32_t>("GetPublicKeyPropertiesByTransfer", E, Tr.data(), Buf.data()), 0);
  EXPECT_EQ(std::wstring(Buf.data()), RequestReport);
  Tr = Transfer("Carol", Str(K.Read("pub/carol.cer")));
  ASSERT_EQ(Host.Call<int32_t>("GetPublicKeyPropertiesByTransfer", E, Tr.data(), Buf.data()), 0);
  EXPECT_EQ(std::wstring(Buf.data()), CertReport);
  EXPECT_EQ(Host.Call<int32_t>("GetPublicKeyPropertiesByTransfer", E, Tr.data(), static_cast<wchar_t*>(nullptr)),
            -101);
  // The cached certificate of a UID.
  ASSERT_EQ(Report("GetPublicKeyProperties", L"Alice", Text), 0);
  EXPECT_NE(Text.find(L"CN=Alice"), std::wstring::npos);
}

}  // namespace
