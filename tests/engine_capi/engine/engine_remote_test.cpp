// Remote key generation of the CryptoAPI engine: the start in each of its
// step families (request itself, transfer, plain mode, subject from the
// parameters) for a user whose key the engine made, the request signed by
// the test CA with openssl during the test, and the finish with the issued certificate as a transfer and as plain
// text: the user's certificate file replaced with the old one kept, the
// folders rewritten, the engine signing with the new key at once; a
// certificate of another key changes no file.
//
// The finish links the certificate to its key (KP_CERTIFICATE), which
// Microsoft's providers and rsaenh do not keep (docs/wine.md): the binding
// object's slot answers that call as a provider that keeps it does, every
// other call goes to rsaenh.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestUtil.h"
#include "KeyGenHost.h"
#include "PubKeyTransfer.h"
#include "TestPki.h"
#include "ce_capi2.h"

namespace {

using namespace keygen_host;

std::vector<std::wstring> FilesIn(const std::wstring& Dir) {
  std::vector<std::wstring> Names;
  WIN32_FIND_DATAW D;
  HANDLE H = FindFirstFileW((Dir + L"*").c_str(), &D);
  if (H == INVALID_HANDLE_VALUE) return Names;
  do {
    if ((D.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) Names.push_back(D.cFileName);
  } while (FindNextFileW(H, &D));
  FindClose(H);
  std::sort(Names.begin(), Names.end());
  return Names;
}

std::string Narrow(const std::wstring& W) { return std::string(W.begin(), W.end()); }

BOOL WINAPI KeepsKeyCertificates(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  if (dwParam == KP_CERTIFICATE) return pbData != nullptr;
  return CryptSetKeyParam(hKey, dwParam, pbData, dwFlags);
}

// Parameters set on an engine object of this test; the binding object of
// its new parameters gets the key slot replaced.
void SetParams(TCryptoAPI20Engine& E, const std::vector<std::pair<int32_t, std::wstring>>& Params) {
  for (const auto& [Index, Value] : Params) {
    EXPECT_EQ(E.SetCryptoParamValue(Index + 1, Value.c_str()), 0) << Index;
  }
  TCryptoAPI20_DLL* B = nullptr;
  EXPECT_EQ(E.GetCryptoAPI(true, B, false), 0);
  if (B != nullptr) B->FCryptSetKeyParam = &KeepsKeyCertificates;
}
std::unique_ptr<TCryptoAPI20Engine> NewEngine(const std::vector<std::pair<int32_t, std::wstring>>& Params) {
  auto E = std::make_unique<TCryptoAPI20Engine>();
  SetParams(*E, Params);
  return E;
}

class CapiRemoteGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    const TTestPki& P = TestPki();
    ASSERT_TRUE(P.Ok) << P.Error;
    ASSERT_TRUE(CreateDirectoryPath(CADir) && CreateDirectoryPath(AbonentsDir) && CreateDirectoryPath(UserDir));
    ASSERT_TRUE(WriteBufferToFile(CADir + L"root.cer", P.RootDer.data(), static_cast<int32_t>(P.RootDer.size())));
    ASSERT_TRUE(WriteBufferToFile(CADir + L"inter.cer", P.InterDer.data(), static_cast<int32_t>(P.InterDer.size())));
    E = NewEngine({
        {iProvider, kRsaProvider},   {iUserUID, OldCN},           {iUserCertFile, UserFile},
        {iCADir, CADir},             {iAbonentsDir, AbonentsDir}, {iHash, L"SHA1"},
        {iKeyLength, L"1024"},       {iCN, NewCN},                {iCountry, L"RU"},
        {iRequestFile, RequestFile}, {iRequestType, L"RSA_SHA1RSA"}, {iUIDLocation, L"CN"},
        {iContainerLocation, L"CN"},
    });
  }
  void TearDown() override {
    DeleteContainer(NewCN);
    for (const std::wstring& N : Made) DeleteContainer(N);
  }
  // The current user of the engine holds a key that the engine made (in the
  // container OldUID) and a certificate of the test CA for it.
  std::string MakeCurrentUser(const std::wstring& OldUID) {
    Made.push_back(OldUID);
    SetParams(*E, {{iCN, OldUID}, {iUserUID, OldUID}});
    EXPECT_EQ(E->GenerateNewSEK(), 0);
    const std::string Old = Issue(PutRequest(Peer, ReadText(RequestFile), "old.req.pem"), "0A");
    EXPECT_TRUE(WriteText(UserFile, Old));
    SetParams(*E, {{iCN, NewCN}});
    return Old;
  }
  // openssl's text of a request (base64 lines), its signature checked.
  std::string RequestText(const std::string& Base64) {
    const std::string In = PutRequest(Peer, Base64, "start.req.pem");
    std::string Out;
    EXPECT_EQ(Peer.Run("req -in '" + In + "' -verify -noout -text -nameopt RFC2253", &Out), 0) << Out;
    EXPECT_TRUE(Contains(Out, "verify OK")) << Out;
    return Out;
  }
  std::vector<std::wstring> Made;

  // A certificate of the test CA for the request file of openssl's name, PEM.
  std::string Issue(const std::string& Request, const std::string& Serial) {
    const TTestPki& P = TestPki();
    std::string Out;
    EXPECT_EQ(Peer.Run("x509 -req -in '" + Request + "' -CA " + P.UnixDir + "inter.pem -CAkey " + P.UnixDir +
                           "inter.key -set_serial 0x" + std::to_string(GetCurrentProcessId()) + Serial +
                           " -days 30 -out issued.pem",
                       &Out),
              0)
        << Out;
    const TBuf Pem = Peer.Read("issued.pem");
    return std::string(Pem.begin(), Pem.end());
  }
  // A certificate of the test CA for a key that openssl makes (no container).
  std::string IssueForOpensslKey(const std::wstring& CN, const std::string& Serial) {
    std::string Out;
    // openssl's subject text takes a backslash as "\\".
    std::string Subject;
    for (char c : Narrow(CN)) Subject += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(Peer.Run("req -new -newkey rsa:1024 -nodes -keyout other.key -subj '/CN=" + Subject +
                           "' -out other.csr",
                       &Out),
              0)
        << Out;
    return Issue(Peer.UnixPath("other.csr"), Serial);
  }
  // The new key of the engine and the certificate issued for it.
  std::string NewKeyCertificate() {
    EXPECT_EQ(E->GenerateNewSEK(), 0);
    return Issue(PutRequest(Peer, ReadText(RequestFile), "new.req.pem"), "01");
  }
  int32_t FinishEx(std::string Certificate, int32_t& Step) {
    return E->RemoteGenerateFinishEx(Certificate.data(), Step);
  }
  std::wstring CurrentUID() {
    std::vector<wchar_t> Buf(300, L'\0');
    EXPECT_EQ(E->GetCurrentUID(Buf.data()), 0);
    return Buf.data();
  }
  // The engine signs with the key of the certificate: openssl verifies the
  // signature with that certificate as the signer.
  void ExpectSignsWith(const std::string& CertificatePem) {
    const std::string Data = "signed after the renewal";
    TBuf Signature(static_cast<size_t>(E->GetMaxSignatureLength()), 0);
    int32_t Size = static_cast<int32_t>(Signature.size());
    wchar_t Log[] = L"renewal";
    ASSERT_EQ(E->SignData(const_cast<char*>(Data.data()), static_cast<int32_t>(Data.size()), Signature.data(), Size,
                          Log),
              0);
    Signature.resize(static_cast<size_t>(Size));
    Peer.Write("sig.der", Signature);
    Peer.Write("data.bin", TBuf(Data.begin(), Data.end()));
    Peer.Write("signer.pem", TBuf(CertificatePem.begin(), CertificatePem.end()));
    std::string Out;
    EXPECT_EQ(Peer.Run("cms -verify -binary -inform DER -in sig.der -content data.bin -noverify -nointern -certfile "
                       "signer.pem -out /dev/null",
                       &Out),
              0)
        << Out;
  }

  std::unique_ptr<TCryptoAPI20Engine> E;
  OpensslPeer Peer;
  TScratch Scratch{L"remote_gen"};
  const std::wstring CADir = Scratch.Dir() + L"ca\\", AbonentsDir = Scratch.Dir() + L"ab\\",
                     UserDir = Scratch.Dir() + L"user\\", UserFile = UserDir + L"self.cer",
                     RequestFile = Scratch.Dir() + L"new.req";
  const std::wstring OldCN = L"sbrg_old_" + Pid(), NewCN = L"sbrg_new_" + Pid();
};

// The certificate text itself (step 20): the file replaced, the old one kept
// under its UID, the CA folder rewritten from the stores, and the engine
// signing with the new key.
TEST_F(CapiRemoteGenerate, FinishWithTheCertificateTextReplacesTheUserCertificate) {
  const std::string Old = IssueForOpensslKey(OldCN, "02");
  ASSERT_TRUE(WriteText(UserFile, Old));
  ASSERT_TRUE(WriteText(CADir + L"stray.txt", "not a certificate"));
  const std::string New = NewKeyCertificate();
  ASSERT_EQ(CurrentUID(), OldCN);

  int32_t Step = 20;
  ASSERT_EQ(FinishEx(New, Step), 0);
  EXPECT_EQ(Step, 1);
  EXPECT_EQ(ReadText(UserFile), New);
  EXPECT_EQ(ReadText(UserDir + OldCN + L".cer"), Old);
  EXPECT_EQ(FilesIn(UserDir).size(), 2u);
  // The CA folder holds what the stores hold, nothing else.
  const std::vector<std::wstring> CAFiles = FilesIn(CADir);
  EXPECT_FALSE(CAFiles.empty());
  EXPECT_EQ(std::count(CAFiles.begin(), CAFiles.end(), L"stray.txt"), 0);
  EXPECT_EQ(CurrentUID(), NewCN);
  ExpectSignsWith(New);
}

// The certificate as a transfer that a correspondent (the test PKI's user)
// signed: the same result as the text.
TEST_F(CapiRemoteGenerate, FinishWithATransferOfTheCertificate) {
  const TTestPki& P = TestPki();
  InstallUserCertInMyStore();
  ASSERT_TRUE(WriteBufferToFile(AbonentsDir + L"user.cer", P.UserDer.data(), static_cast<int32_t>(P.UserDer.size())));
  const std::string Old = IssueForOpensslKey(OldCN, "03");
  ASSERT_TRUE(WriteText(UserFile, Old));
  const std::string New = NewKeyCertificate();
  ASSERT_TRUE(WriteText(Scratch.Dir() + L"issued.pem", New));

  const auto Sender = NewEngine({
      // The PKI's user by common name, so that the certificate file's UID
      // is read at the same place as the receiver's.
      {iProvider, P.ProvName}, {iUserUID, L"\u0418\u0432\u0430\u043D\u043E\u0432 \u0418\u0432\u0430\u043D "
                                          L"\u0418\u0432\u0430\u043D\u043E\u0432\u0438\u0447"},          {iUserCertFile, P.Dir + L"user.cer"},
      {iCADir, CADir},         {iAbonentsDir, AbonentsDir},    {iHash, L"SHA1"},
      {iUIDLocation, L"CN"},   {iContainerLocation, L"SYS_REF"},
  });
  std::string Transfer(static_cast<size_t>(Sender->GetMaxPublicKeyTransferSize()), '\0');
  ASSERT_EQ(Sender->GetPublicKeyTransferByFile(Transfer.data(), (Scratch.Dir() + L"issued.pem").c_str()), 0);

  int32_t Step = 0;
  ASSERT_EQ(E->RemoteGenerateFinishEx(Transfer.data(), Step), 0);
  EXPECT_EQ(Step, 1);
  EXPECT_EQ(ReadText(UserFile), New);
  EXPECT_EQ(ReadText(UserDir + OldCN + L".cer"), Old);
  EXPECT_EQ(CurrentUID(), NewCN);
  ExpectSignsWith(New);
}

// Where the old certificate is kept: under its UID, with ".old" when the file
// already has that name, and inside the folder whatever the UID says.
TEST_F(CapiRemoteGenerate, TheOldCertificateIsKeptInsideItsFolder) {
  const std::string New = NewKeyCertificate();
  struct {
    const char* What;
    std::wstring OldUID;
    std::wstring File;
    std::wstring Kept;
  } const Cases[] = {
      {"named by its UID", OldCN, UserDir + OldCN + L".cer", UserDir + OldCN + L".old"},
      {"a UID that is no file name", L"..\\..\\escaped " + Pid(), UserDir + L"self.cer", UserDir + L"self.old"},
  };
  int Serial = 10;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    DeleteDirectoryRecursive(UserDir, false);
    const std::string Old = IssueForOpensslKey(C.OldUID, std::to_string(Serial++));
    ASSERT_TRUE(WriteText(C.File, Old));
    SetParams(*E, {{iUserCertFile, C.File}});
    int32_t Step = 20;
    ASSERT_EQ(FinishEx(New, Step), 0);
    EXPECT_EQ(ReadText(C.File), New);
    EXPECT_EQ(ReadText(C.Kept), Old);
    EXPECT_EQ(FilesIn(UserDir).size(), 2u) << testing::PrintToString(FilesIn(UserDir));
    // Nothing written beside the folders (the UID's "..\..\" leads there).
    EXPECT_TRUE(FilesIn(Scratch.Dir()).size() <= 1u);  // new.req only
    EXPECT_FALSE(FileExists(Scratch.Dir() + L"..\\escaped " + Pid() + L".cer"));
    EXPECT_FALSE(FileExists(Scratch.Dir() + L"escaped " + Pid() + L".cer"));
  }
}

// Each step family of the start: the request itself (20 to 29) or a
// transfer whose block holds it as "new.req" with the packed request beside
// it; the subject from the parameters for 10 and 30, else the current
// certificate's, each with the new UID. The step is 1 afterwards, and the
// report of the new key is written beside the correspondents' certificates.
TEST_F(CapiRemoteGenerate, StartStepFamilies) {
  MakeCurrentUser(OldCN);
  SetParams(*E, {{iCompany, L"Remote Company"}});
  struct {
    int32_t Step;
    bool Raw, ParamSubject;
  } const Cases[] = {{20, true, false}, {25, true, false}, {0, false, false}, {10, false, true}, {30, false, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Step);
    std::wstring NewUID = L"sbrg_s" + std::to_wstring(C.Step) + L"_" + Pid();
    Made.push_back(NewUID);
    std::string Buf(static_cast<size_t>(E->GetMaxPublicKeyTransferSize()), '\0');
    int32_t Step = C.Step;
    ASSERT_EQ(E->RemoteGenerateStartEx(NewUID.data(), Buf.data(), Step), 0);
    EXPECT_EQ(Step, 1);
    Buf.resize(std::strlen(Buf.c_str()));
    std::string Request = Buf;
    if (!C.Raw) {
      TCrProPublicKeyBlock Block;
      ASSERT_EQ(E->GetPublicKeyBlockByTransfer(Buf.c_str(), Block), 0);
      TPublicKeyBlockFields F;
      ASSERT_EQ(ReadCrProPublicKeyBlock(&Block, sizeof Block, F), TPublicKeyBlockError::None);
      EXPECT_EQ(F.FileName, "new.req");
      EXPECT_EQ(F.Name, Narrow(OldCN));
      EXPECT_FALSE(F.PackedRequest.empty());
      Request = F.Data;
    }
    const std::string Text = RequestText(Request);
    EXPECT_TRUE(Contains(Text, "CN=" + Narrow(NewUID))) << Text;
    EXPECT_EQ(Contains(Text, "O=Remote Company"), C.ParamSubject) << Text;
    EXPECT_TRUE(ContainerExists(NewUID));
    const std::string Report = ReadText(AbonentsDir + L"RG" + OldCN + L".txt");
    EXPECT_FALSE(Report.empty());
    EXPECT_EQ(Report.size() % 2, 0u);
  }
}

// The new key's report as the host reads it (GetReport without a UID): the
// subject lines, then the key lines of the key that the request carries
// (openssl reads the request's key; the report's "PKey=" is its
// RSAPublicKey), valid for the key's period from the start.
TEST_F(CapiRemoteGenerate, StartReportHoldsTheNewKeyOfTheRequest) {
  MakeCurrentUser(OldCN);
  std::wstring NewUID = L"sbrg_rep_" + Pid();
  Made.push_back(NewUID);
  std::string Buf(static_cast<size_t>(E->GetMaxPublicKeyTransferSize()), '\0');
  int32_t Step = 20;
  ASSERT_EQ(E->RemoteGenerateStartEx(NewUID.data(), Buf.data(), Step), 0);
  Buf.resize(std::strlen(Buf.c_str()));
  const std::string Text = RequestText(Buf);

  std::vector<wchar_t> Report(static_cast<size_t>(E->GetMaxReportSize()), L'#');
  ASSERT_EQ(E->GetReport(nullptr, Report.data()), 0);
  const std::string R = Narrow(Report.data());
  EXPECT_EQ(R.rfind("CN=" + Narrow(NewUID) + "\r\nC=RU\r\n", 0), 0u) << R;
  // The key lines follow the last subject line ("E=").
  const size_t ELine = R.find("\r\nE=");
  ASSERT_NE(ELine, std::string::npos) << R;
  EXPECT_EQ(R.find("\r\nPKeyAlg=", ELine + 2), R.find("\r\n", ELine + 2)) << R;
  EXPECT_TRUE(Contains(R, "1.2.840.113549.1.1.1")) << R;
  // The file as the start wrote it: the same text, two bytes a character.
  const std::string File = ReadText(AbonentsDir + L"RG" + OldCN + L".txt");
  ASSERT_EQ(File.size(), R.size() * 2);

  // The key: the hex after "PKey=" up to the empty line.
  const size_t At = R.find("\r\nPKey=\r\n");
  ASSERT_NE(At, std::string::npos) << R;
  const size_t End = R.find("\r\n\r\n", At + 9);
  ASSERT_NE(End, std::string::npos) << R;
  std::string KeyHex;
  for (char c : R.substr(At + 9, End - At - 9))
    if (std::isxdigit(static_cast<unsigned char>(c))) KeyHex += static_cast<char>(std::toupper(c));
  const std::string In = PutRequest(Peer, Buf, "rep.req.pem");
  std::string Out;
  ASSERT_EQ(Peer.Run("req -in '" + In + "' -pubkey -noout -out rep.pub", &Out), 0) << Out;
  ASSERT_EQ(Peer.Run("rsa -pubin -in rep.pub -RSAPublicKey_out -outform DER -out rep.der", &Out), 0) << Out;
  const std::string OpensslHex = engine_test::HexText(Peer.Read("rep.der"));
  EXPECT_FALSE(OpensslHex.empty());
  EXPECT_EQ(KeyHex, OpensslHex);
  // The modulus of "openssl req -text" lies inside it.
  const size_t Mod = Text.find("Modulus:");
  ASSERT_NE(Mod, std::string::npos) << Text;
  std::string Modulus;
  for (size_t i = Text.find('\n', Mod) + 1; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == 'E') break;  // "Exponent:"
    if (std::isxdigit(static_cast<unsigned char>(c))) Modulus += static_cast<char>(std::toupper(c));
  }
  EXPECT_GE(Modulus.size(), 256u) << Text;
  EXPECT_TRUE(Contains(KeyHex, Modulus)) << Modulus;

  // NotBefore is the start, NotAfter the default 365 days later.
  auto Date = [&](const std::string& Key) -> int64_t {
    const size_t P = R.find("\r\n" + Key + "=");
    if (P == std::string::npos) return -1;
    const std::string D = R.substr(P + Key.size() + 3, 8);  // dd-mm-yy
    SYSTEMTIME T{};
    T.wDay = static_cast<WORD>(std::stoi(D.substr(0, 2)));
    T.wMonth = static_cast<WORD>(std::stoi(D.substr(3, 2)));
    T.wYear = static_cast<WORD>(2000 + std::stoi(D.substr(6, 2)));
    FILETIME F{};
    if (!SystemTimeToFileTime(&T, &F)) return -1;
    return static_cast<int64_t>(((static_cast<uint64_t>(F.dwHighDateTime) << 32) | F.dwLowDateTime) /
                                864000000000ULL);
  };
  SYSTEMTIME Now{};
  GetSystemTime(&Now);
  const int64_t From = Date("NotBefore"), To = Date("NotAfter");
  ASSERT_GT(From, 0) << R;
  EXPECT_EQ(To - From, 365) << R;
  FILETIME Today{};
  SystemTimeToFileTime(&Now, &Today);
  const int64_t TodayDays =
      static_cast<int64_t>(((static_cast<uint64_t>(Today.dwHighDateTime) << 32) | Today.dwLowDateTime) / 864000000000ULL);
  EXPECT_LE(TodayDays - From, 1) << R;
}

// A current UID that is no plain file name: the report goes to "RG.txt" in
// the correspondents' folder, and GetReport finds it there.
TEST_F(CapiRemoteGenerate, TheReportOfAUIDThatIsNoFileNameIsFoundByGetReport) {
  const std::wstring Odd = L"sbrg:odd_" + Pid();
  ASSERT_TRUE(WriteText(UserFile, IssueForOpensslKey(Odd, "0C")));
  ASSERT_EQ(CurrentUID(), Odd);
  std::wstring NewUID = L"sbrg_odd_new_" + Pid();
  Made.push_back(NewUID);
  std::string Buf(static_cast<size_t>(E->GetMaxPublicKeyTransferSize()), '\0');
  int32_t Step = 20;
  ASSERT_EQ(E->RemoteGenerateStartEx(NewUID.data(), Buf.data(), Step), 0);
  EXPECT_EQ(FilesIn(AbonentsDir), std::vector<std::wstring>{L"RG.txt"});
  std::vector<wchar_t> Report(static_cast<size_t>(E->GetMaxReportSize()), L'#');
  ASSERT_EQ(E->GetReport(nullptr, Report.data()), 0);
  EXPECT_EQ(Narrow(Report.data()).rfind("CN=" + Narrow(NewUID) + "\r\n", 0), 0u) << Narrow(Report.data());
}

// Without a new UID the current one gets the present time in place of its
// date suffix; the renewed key, once its certificate is in, signs.
TEST_F(CapiRemoteGenerate, StartThenFinishRenewsTheKeyOfAUIDWithADateSuffix) {
  const std::wstring Base = L"sbrg_d_" + Pid();
  MakeCurrentUser(Base + L" (01-02-2020 03-04-05)");
  std::string Buf(static_cast<size_t>(E->GetMaxPublicKeyTransferSize()), '\0');
  int32_t Step = 20;
  wchar_t NoUID[] = L"";
  ASSERT_EQ(E->RemoteGenerateStartEx(NoUID, Buf.data(), Step), 0);
  Buf.resize(std::strlen(Buf.c_str()));
  const std::string Text = RequestText(Buf);
  const size_t At = Text.find("CN=" + Narrow(Base) + " (");
  ASSERT_NE(At, std::string::npos) << Text;
  const std::string NewUID = Text.substr(At + 3, Base.size() + 22);
  Made.push_back(std::wstring(NewUID.begin(), NewUID.end()));
  EXPECT_EQ(NewUID.back(), ')') << NewUID;
  EXPECT_FALSE(Contains(NewUID, "2020")) << NewUID;

  const std::string New = Issue(PutRequest(Peer, Buf, "renewed.pem"), "0B");
  Step = 20;
  ASSERT_EQ(FinishEx(New, Step), 0);
  EXPECT_EQ(CurrentUID(), std::wstring(NewUID.begin(), NewUID.end()));
  ExpectSignsWith(New);
}

// A certificate of another key (same name, a key openssl made), a null
// transfer, and text that is no certificate: refused, no file changed.
TEST_F(CapiRemoteGenerate, ACertificateOfAnotherKeyChangesNoFile) {
  const std::string Old = IssueForOpensslKey(OldCN, "04");
  ASSERT_TRUE(WriteText(UserFile, Old));
  ASSERT_EQ(E->GenerateNewSEK(), 0);
  const std::string Other = IssueForOpensslKey(NewCN, "05");
  const std::vector<std::wstring> CABefore = FilesIn(CADir);

  int32_t Step = 20;
  EXPECT_NE(FinishEx(Other, Step), 0);
  EXPECT_EQ(Step, 1);
  Step = 20;
  EXPECT_NE(FinishEx("no certificate", Step), 0);
  EXPECT_EQ(E->RemoteGenerateFinish(nullptr), 23);
  EXPECT_EQ(ReadText(UserFile), Old);
  EXPECT_EQ(FilesIn(UserDir).size(), 1u);
  EXPECT_EQ(FilesIn(CADir), CABefore);
  EXPECT_EQ(CurrentUID(), OldCN);
}

// Which container-name locations fall back to the common name when the
// subject comes from the parameters.
TEST(CapiRemoteGenerateStart, KeyGenAttributesByOID) {
  TKeyGenParameters Full;
  Full.CN = L"cn";
  Full.C = L"RU";
  Full.L = L"city";
  Full.S = L"state";
  Full.O = L"org";
  Full.OU = L"unit";
  Full.E = L"a@b.c";
  const TKeyGenParameters Empty;
  struct {
    const char* OID;
    bool EmptyWhenUnset;
  } const Cases[] = {
      {"2.5.4.3", true},  {"2.5.4.6", true},  {"2.5.4.7", true},  {"2.5.4.8", true},
      {"2.5.4.10", true}, {"2.5.4.11", true}, {"1.2.840.113549.1.9.1", true},
      {"2.5.4.12", false}, {"0.9.2342.19200300.100.1.1", false}, {"CCERT", false}, {"", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.OID);
    EXPECT_FALSE(IsKeyGenAttrEmpty(C.OID, Full));
    EXPECT_EQ(IsKeyGenAttrEmpty(C.OID, Empty), C.EmptyWhenUnset);
  }
}

}  // namespace
