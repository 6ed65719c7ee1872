// Key generation and remote generation of engine_mpro.dll through its
// exports over the toolkit stand-in: a new key pair with its request (to a
// file and as ExportObject type 11), the step rules of a remote generation,
// and full runs in which the test CA issues the requested certificate with
// openssl during the test and the finish makes it the current one.
#include <algorithm>
#include <atomic>

#include "MproTransferHost.h"

namespace {

using namespace mprotransfer;

std::string Pid() { return std::to_string(GetCurrentProcessId()); }

// The subject of a request or certificate as openssl prints it.
std::string SubjectLine(const std::string& OpensslText) {
  const size_t At = OpensslText.find("subject=");
  if (At == std::string::npos) return std::string();
  return OpensslText.substr(At, OpensslText.find('\n', At) - At);
}

class MproKeyGen : public MproTransferTest {
 protected:
  // A folder of this test under the peer's folder: its Windows path (with
  // "\") and the name openssl knows it by.
  std::wstring Folder(const std::string& Tag, std::string& Unix) {
    static std::atomic<int> N{0};
    Unix = Tag + "_" + Pid() + "_" + std::to_string(++N);
    const std::wstring Dir = K.At(Unix + "\\");
    EXPECT_TRUE(CreateDirectoryPath(Dir));
    return Dir;
  }
  // openssl req -verify over a request file of the peer's folder (DER or
  // PEM): its subject line, empty when the request does not verify.
  std::string VerifiedSubject(const std::string& Name, const char* Form) {
    std::string Out;
    if (K.Peer->Run(std::string("req -inform ") + Form + " -in " + Name + " -verify -noout -subject", &Out) != 0)
      return "refused: " + Out;
    if (Out.find("verify OK") == std::string::npos && Out.find("self-signature ok") == std::string::npos)
      return "refused: " + Out;
    return SubjectLine(Out);
  }
  // The test CA's certificate (DER) for a request file of the peer's folder.
  Bytes Issue(const std::string& Request, const char* Form, const std::string& Out) {
    static std::atomic<int> Serial{1};
    if (!K.Openssl("x509 -req -inform " + std::string(Form) + " -in " + Request +
                   " -CA ca.pem -CAkey ca.key -set_serial " + std::to_string(1000 * (GetCurrentProcessId() % 100000) + ++Serial) +
                   " -days 2 -extfile user.ext -outform DER -out " + Out))
      return Bytes();
    return K.Read(Out);
  }
};

// The user of a remote generation: a key the engine generated, a
// certificate of the test CA for it as the current certificate, and a
// certificates folder that knows Alice (who signs the certificate transfers).
struct TUser {
  std::string Unix;      // folder name for openssl
  std::wstring Dir;      // its Windows path
  std::wstring KeyDir;   // the key container
  std::wstring Current;  // current certificate (DER)
  std::wstring Pub;      // certificates folder
  std::wstring CN;
  Bytes Cert;
};

class MproRemoteGenerate : public MproKeyGen {
 protected:
  // Generates the user's key with GenerateNewSEK and has the CA certify it.
  void MakeUser(TUser& U, const std::string& Name) {
    U.Dir = Folder(Name, U.Unix);
    U.KeyDir = U.Dir + L"key";
    U.Pub = U.Dir + L"pub\\";
    U.Current = U.Dir + L"cur\\user.cer";
    const std::string Id = Name + "_" + Pid();
    U.CN = std::wstring(Id.begin(), Id.end());
    ASSERT_TRUE(CreateDirectoryPath(U.Pub) && CreateDirectoryPath(U.Dir + L"cur"));
    Engine G = AliceEngine();
    Host.SetParam(G, pNewKeysPath, U.KeyDir);
    Host.SetParam(G, pRequestFile, U.Dir + L"user.req");
    Host.SetParam(G, pCountry, L"RU");
    Host.SetParam(G, pCommonName, U.CN);
    ASSERT_EQ(Host.Call<int32_t>("GenerateNewSEK", G), 0);
    U.Cert = Issue(U.Unix + "/user.req", "PEM", U.Unix + "/user.cer");
    ASSERT_FALSE(U.Cert.empty()) << K.Error;
    ASSERT_TRUE(WriteBufferToFile(U.Current, U.Cert.data(), static_cast<int32_t>(U.Cert.size())));
    const Bytes Alice = FileBytes(K.AliceCert);
    ASSERT_TRUE(WriteBufferToFile(U.Pub + L"alice.cer", Alice.data(), static_cast<int32_t>(Alice.size())));
    const Bytes Carol = FileBytes(K.PubDir + L"carol.cer");
    ASSERT_TRUE(WriteBufferToFile(U.Pub + L"carol.cer", Carol.data(), static_cast<int32_t>(Carol.size())));
  }
  Engine UserEngine(const TUser& U) {
    Engine X = AliceEngine();
    Host.SetParam(X, pCurrentCert, U.Current);
    Host.SetParam(X, pCertDir, U.Pub);
    Host.SetParam(X, pPrivateDir, U.KeyDir);
    return X;
  }
  int32_t Start(Engine X, int32_t& Step, std::string& Transfer) {
    Transfer.assign(kTransferSize, '\0');
    wchar_t NewUID[] = L"not used";
    const int32_t R = Host.Call<int32_t>("RemoteGenerateStartEx", X, NewUID, Transfer.data(), &Step);
    Transfer.resize(std::strlen(Transfer.c_str()));
    return R;
  }
  int32_t Finish(Engine X, std::string Transfer, int32_t& Step) {
    Transfer.resize(std::max<size_t>(Transfer.size() + 1, kTransferSize), '\0');
    return Host.Call<int32_t>("RemoteGenerateFinishEx", X, Transfer.data(), &Step);
  }
  std::wstring CurrentUID(Engine X) {
    std::vector<wchar_t> UID(800, 0);
    const int32_t R = Host.Call<int32_t>("GetCurrentUserUID", X, UID.data());
    return R == 0 ? std::wstring(UID.data()) : L"error " + std::to_wstring(R);
  }
  // The engine signs data, and openssl verifies the signature against the
  // certificate file Cert (DER) issued by the test CA.
  void ExpectSignsWith(Engine X, const Bytes& Cert, const std::string& Tag) {
    Bytes Data = K.Data, Sig(9216, 0);
    int32_t SigSize = 0;
    ASSERT_EQ(Host.Call<int32_t>("SignData", X, static_cast<void*>(Data.data()), static_cast<int32_t>(Data.size()),
                                 static_cast<void*>(Sig.data()), &SigSize, static_cast<wchar_t*>(nullptr)),
              0);
    Sig.resize(static_cast<size_t>(SigSize));
    K.Peer->Write(Tag + ".p7", Sig);
    K.Peer->Write(Tag + ".cer", Cert);
    ASSERT_TRUE(K.Openssl("x509 -inform DER -in " + Tag + ".cer -out " + Tag + ".pem && openssl cms -verify -binary "
                          "-inform DER -in " + Tag + ".p7 -content data.txt -CAfile ca.pem -nointern -certfile " +
                          Tag + ".pem -out /dev/null"))
        << K.Error;
  }
};

TEST_F(MproKeyGen, FixedAnswersOfTheRemoteGenerationFamily) {
  EXPECT_EQ(Host.Call<int32_t>("GetRemoteGenType", E), 1);
  std::string T(kTransferSize, '\0');
  EXPECT_EQ(Host.Call<int32_t>("RemoteGenerateStart", E, T.data()), -1);
  EXPECT_EQ(Host.Call<int32_t>("RemoteGenerateFinish", E, T.data()), -1);
  EXPECT_EQ(Host.Call<int32_t>("TransPrivateKeyFromFileToTM", E), 0);
  EXPECT_EQ(Host.Call<int32_t>("TransSignatureFromFileToTM", E), 0);
}

// GenerateNewSEK writes the request of a new key pair with the subject of
// the parameters to the request file; openssl verifies it.
TEST_F(MproKeyGen, NewKeyPairAndRequestFile) {
  std::string Unix;
  const std::wstring Dir = Folder("gen", Unix);
  Host.SetParam(E, pNewKeysPath, Dir + L"keys");
  Host.SetParam(E, pRequestFile, Dir + L"new.req");
  Host.SetParam(E, pCountry, L"RU");
  Host.SetParam(E, pOrganization, L"Keygen Org");
  Host.SetParam(E, pCommonName, L"Dave");
  ASSERT_EQ(Host.Call<int32_t>("GenerateNewSEK", E), 0) << ErrorText(0);
  const std::string Subject = VerifiedSubject(Unix + "/new.req", "PEM");
  EXPECT_NE(Subject.find("CN = Dave"), std::string::npos) << Subject;
  EXPECT_NE(Subject.find("O = Keygen Org"), std::string::npos) << Subject;
  EXPECT_FALSE(FileNames(Dir + L"keys\\").empty()) << "the key file is in the new keys folder";
  // GenerateNewSSK is the same operation.
  Host.SetParam(E, pRequestFile, Dir + L"ssk.req");
  Host.SetParam(E, pNewKeysPath, Dir + L"keys2");
  ASSERT_EQ(Host.Call<int32_t>("GenerateNewSSK", E), 0);
  EXPECT_NE(VerifiedSubject(Unix + "/ssk.req", "PEM").find("CN = Dave"), std::string::npos);
}

// ExportObject type 11: the size protocol (12352 bytes), the request itself
// (openssl verifies it) and, with flag bit 1, the token's identifier and the
// request as two base64 lines.
TEST_F(MproKeyGen, RequestForNewKeyExport) {
  int32_t Size = 0;
  ASSERT_EQ(Host.Call<int32_t>("ExportObject", E, 11, static_cast<void*>(nullptr), 0, 0, static_cast<void*>(nullptr),
                               &Size),
            0);
  EXPECT_EQ(Size, 12352);
  Bytes Buf(12352 + 8, 0xEE);
  Size = 12351;
  EXPECT_EQ(Host.Call<int32_t>("ExportObject", E, 11, static_cast<void*>(nullptr), 0, 0,
                               static_cast<void*>(Buf.data()), &Size),
            -117);
  EXPECT_EQ(Size, 12352);
  EXPECT_EQ(Buf[0], 0xEE) << "nothing generated or written";

  std::string Unix;
  const std::wstring Dir = Folder("export", Unix);
  Host.SetParam(E, pNewKeysPath, Dir + L"keys");
  Host.SetParam(E, pCountry, L"RU");
  Host.SetParam(E, pCommonName, L"Erin");
  Host.SetParam(E, pTokenID, L" TOKEN-42 ");
  Size = 12352;
  ASSERT_EQ(Host.Call<int32_t>("ExportObject", E, 11, static_cast<void*>(nullptr), 0, 0,
                               static_cast<void*>(Buf.data()), &Size),
            0)
      << ErrorText(Size);
  ASSERT_GT(Size, 0);
  ASSERT_LT(Size, 8192);
  EXPECT_EQ(Buf[static_cast<size_t>(Size)], 0) << "a terminating zero after the request";
  const Bytes Request(Buf.begin(), Buf.begin() + Size);
  K.Peer->Write(Unix + "/export.req", Request);
  const char* Form = Text(Request).rfind("-----BEGIN", 0) == 0 ? "PEM" : "DER";
  EXPECT_NE(VerifiedSubject(Unix + "/export.req", Form).find("CN = Erin"), std::string::npos);

  // Flag bit 1: base64(token id) CR LF base64(request), no terminating zero.
  std::fill(Buf.begin(), Buf.end(), 0xEE);
  Size = 12352;
  ASSERT_EQ(Host.Call<int32_t>("ExportObject", E, 11, static_cast<void*>(nullptr), 0, 2,
                               static_cast<void*>(Buf.data()), &Size),
            0);
  const std::string Pair(Buf.begin(), Buf.begin() + Size);
  EXPECT_EQ(Buf[static_cast<size_t>(Size)], 0xEE);
  const size_t Break = Pair.find("\r\n");
  ASSERT_NE(Break, std::string::npos) << Pair;
  EXPECT_EQ(Text(Unbase64(Pair.substr(0, Break))), "TOKEN-42");
  const Bytes Second = Unbase64(Pair.substr(Break + 2));
  K.Peer->Write(Unix + "/pair.req", Second);
  EXPECT_NE(VerifiedSubject(Unix + "/pair.req", Form).find("CN = Erin"), std::string::npos);
}

// Without an own certificate the first step of each family is skipped (2
// added, result 0); a later step reports why there is no own UID. The finish
// skips a configured current certificate that is missing and writes nothing.
TEST_F(MproRemoteGenerate, StepRulesWithoutAnOwnCertificate) {
  std::string Unix;
  const std::wstring Dir = Folder("nocert", Unix);
  const std::wstring Pub = Dir + L"pub\\";
  ASSERT_TRUE(CreateDirectoryPath(Pub));
  const struct {
    const wchar_t* Current;  // under Dir
  } kMissing[] = {{L"cur\\user.cer"}, {L"user.cer"}};
  for (const auto& M : kMissing) {
    SCOPED_TRACE(mprotest::Narrow(M.Current));
    Engine X = AliceEngine();
    Host.SetParam(X, pCurrentCert, Dir + M.Current);
    Host.SetParam(X, pCertDir, Pub);
    std::vector<wchar_t> UID(800);
    const int32_t NoUID = Host.Call<int32_t>("GetCurrentUserUID", X, UID.data());
    ASSERT_NE(NoUID, 0);
    const struct {
      int32_t Step, StartWant, StepAfter;
    } kStart[] = {{0, 0, 2}, {10, 0, 12}, {20, 0, 22}, {5, NoUID, 5}, {12, NoUID, 12}};
    for (const auto& S : kStart) {
      SCOPED_TRACE(S.Step);
      int32_t Step = S.Step;
      std::string T;
      EXPECT_EQ(Start(X, Step, T), S.StartWant);
      EXPECT_EQ(Step, S.StepAfter);
      EXPECT_TRUE(T.empty());
    }
    int32_t CarolR = -1;
    const std::string Carol = TransferOf(E, L"Carol", CarolR);
    ASSERT_EQ(CarolR, 0);
    for (int32_t From : {0, 20}) {
      int32_t Step = From;
      EXPECT_EQ(Finish(X, From == 0 ? Carol : Text(K.Read("carol.pem")), Step), 0);
      EXPECT_EQ(Step, From + 2);
    }
    EXPECT_TRUE(FileNames(Pub).empty()) << "nothing written";
    EXPECT_FALSE(Exists(Dir + M.Current));
  }
}

// A full run with transfers: the start hands over a transfer of a new
// request (the subject of the current certificate with a new date suffix),
// signed so that openssl verifies it; the test CA issues the certificate;
// Alice sends it back as a transfer; the finish makes it the current
// certificate and the engine signs with the new key at once.
TEST_F(MproRemoteGenerate, FullRunWithTransfers) {
  TUser U;
  MakeUser(U, "Bob");
  Engine X = UserEngine(U);
  ASSERT_EQ(CurrentUID(X), U.CN);

  int32_t Step = 0;
  std::string T;
  ASSERT_EQ(Start(X, Step, T), 0) << mprotest::Narrow(Host.ErrorText(X, Step));
  EXPECT_EQ(Step, 1);
  ASSERT_FALSE(T.empty());
  const Bytes Block = SignedContent(T, U.Unix + "/start");
  ASSERT_EQ(Block.size(), static_cast<size_t>(PKB_MPRO1_SIZE)) << K.Error;

  int32_t R = -1;
  const std::wstring NewUID = UIDOf(X, T, R);
  ASSERT_EQ(R, 0);
  EXPECT_EQ(NewUID.rfind(U.CN + L" (", 0), 0u) << mprotest::Narrow(NewUID);
  const Bytes Request = ContentOf(X, T, R);
  ASSERT_EQ(R, 0);
  EXPECT_EQ(FileBytes(U.Dir + L"cur\\Tmp_cert.pem"), Request) << "the request copy beside the current certificate";
  const char* Form = Text(Request).rfind("-----BEGIN", 0) == 0 ? "PEM" : "DER";
  K.Peer->Write(U.Unix + "/new.req", Request);
  EXPECT_NE(VerifiedSubject(U.Unix + "/new.req", Form).find("CN = " + mprotest::Narrow(NewUID)), std::string::npos);

  const Bytes NewCert = Issue(U.Unix + "/new.req", Form, U.Unix + "/new.cer");
  ASSERT_FALSE(NewCert.empty()) << K.Error;
  const std::string CertTransfer = TransferOfBuffer(E, NewCert, R);
  ASSERT_EQ(R, 0);

  Step = 0;
  ASSERT_EQ(Finish(X, CertTransfer, Step), 0) << mprotest::Narrow(Host.ErrorText(X, Step));
  EXPECT_EQ(Step, 1);
  EXPECT_EQ(FileBytes(U.Current), NewCert);
  EXPECT_EQ(FileBytes(U.Pub + NewUID + L".cer"), NewCert) << "the copy named by the block";
  EXPECT_EQ(CurrentUID(X), NewUID);
  ExpectSignsWith(X, NewCert, U.Unix + "/after");
  // A second engine object of the same settings sees the new certificate.
  EXPECT_EQ(CurrentUID(UserEngine(U)), NewUID);
}

// Step 20: the request as plain text beside the current certificate, the
// certificate handed back as PEM text; the copy in the certificates folder
// is named by the certificate's UID. The host points the key location at the
// new keys before it finishes.
TEST_F(MproRemoteGenerate, PlainTextRun) {
  TUser U;
  MakeUser(U, "Fay");
  Engine X = UserEngine(U);
  Host.SetParam(X, pNewKeysPath, U.Dir + L"newkeys");
  int32_t Step = 20;
  std::string T;
  ASSERT_EQ(Start(X, Step, T), 0) << mprotest::Narrow(Host.ErrorText(X, Step));
  EXPECT_EQ(Step, 1);
  const Bytes Request = FileBytes(U.Dir + L"cur\\Tmp_cert.pem");
  ASSERT_FALSE(Request.empty());
  const char* Form = Text(Request).rfind("-----BEGIN", 0) == 0 ? "PEM" : "DER";
  if (std::string(Form) == "PEM") {
    EXPECT_EQ(NoTrailingBreaks(BytesOf(T)), NoTrailingBreaks(Request));
  } else {
    EXPECT_EQ(Text(Request).substr(0, T.size()), T) << "the request up to its first zero byte";
  }
  EXPECT_FALSE(FileNames(U.Dir + L"newkeys\\").empty()) << "the new key is where the parameter says";

  K.Peer->Write(U.Unix + "/plain.req", Request);
  const Bytes NewCert = Issue(U.Unix + "/plain.req", Form, U.Unix + "/plain.cer");
  ASSERT_FALSE(NewCert.empty()) << K.Error;
  ASSERT_TRUE(K.Openssl("x509 -inform DER -in " + U.Unix + "/plain.cer -out " + U.Unix + "/plain.pem"));
  const std::string Pem = Text(K.Read(U.Unix + "/plain.pem"));

  // Still the old key location: the certificate is not of that key.
  Step = 20;
  EXPECT_EQ(Finish(X, Pem, Step), -119);
  EXPECT_EQ(FileBytes(U.Current), U.Cert) << "the current certificate stays";

  Host.SetParam(X, pPrivateDir, U.Dir + L"newkeys");
  Step = 20;
  ASSERT_EQ(Finish(X, Pem, Step), 0);
  EXPECT_EQ(Step, 1);
  EXPECT_EQ(NoTrailingBreaks(FileBytes(U.Current)), NoTrailingBreaks(BytesOf(Pem)));
  const std::wstring NewUID = CurrentUID(X);
  EXPECT_EQ(NewUID.rfind(U.CN + L" (", 0), 0u) << mprotest::Narrow(NewUID);
  EXPECT_TRUE(Exists(U.Pub + NewUID + L".cer")) << "the copy named by the certificate's UID";
  ExpectSignsWith(X, NewCert, U.Unix + "/plain_after");
}

// Names that would leave the certificates folder are refused with -116
// before anything is written; a certificate of another key gives -119 and
// leaves the current certificate as it was.
TEST_F(MproRemoteGenerate, FinishRefusesNamesOutsideTheFolderAndOtherKeys) {
  TUser U;
  MakeUser(U, "Gus");
  Engine X = UserEngine(U);
  const Bytes Carol = FileBytes(K.PubDir + L"carol.cer");
  const std::vector<std::wstring> Before = FileNames(U.Pub);

  // Transfers that openssl signs with Carol's key, named to leave the folder.
  for (const char* Name : {"..\\evil", "../evil", "C:\\evil", "sub\\evil", "..", ""}) {
    SCOPED_TRACE(Name);
    TMPro1PublicKeyBlock B{};
    ASSERT_TRUE(BuildMPro1PublicKeyBlock(Name, Carol.data(), static_cast<int32_t>(Carol.size()), B));
    const std::string T = PeerTransfer(BlockBytes(B), U.Unix + "/evil");
    ASSERT_FALSE(T.empty()) << K.Error;
    int32_t Step = 0;
    EXPECT_EQ(Finish(X, T, Step), -116);
    EXPECT_EQ(Step, 0);
  }
  // A plain certificate whose common name leaves the folder.
  ASSERT_TRUE(K.Openssl("req -new -key carol.key -subj '/CN=..\\\\evil2' -out " + U.Unix + "/evil2.csr && openssl "
                        "x509 -req -in " + U.Unix + "/evil2.csr -CA ca.pem -CAkey ca.key -set_serial 77 -days 2 -out " +
                        U.Unix + "/evil2.pem"));
  int32_t Step = 20;
  EXPECT_EQ(Finish(X, Text(K.Read(U.Unix + "/evil2.pem")), Step), -116);
  EXPECT_FALSE(Exists(U.Dir + L"evil.cer"));
  EXPECT_FALSE(Exists(U.Dir + L"evil2.cer"));
  EXPECT_FALSE(Exists(U.Dir + L"cur\\evil.cer"));
  EXPECT_EQ(FileNames(U.Pub), Before);

  // Carol's certificate under her own name: copied, then refused by the key check.
  Step = 20;
  EXPECT_EQ(Finish(X, Text(K.Read("carol.pem")), Step), -119);
  EXPECT_EQ(FileBytes(U.Current), U.Cert);
  EXPECT_EQ(CurrentUID(X), U.CN);
}

}  // namespace
