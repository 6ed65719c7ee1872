#include "MessagesFixture.h"

#include <cstring>
#include <mutex>

#include "RGenUtil.h"

namespace mprotest {

namespace {

std::string Ansi(const std::wstring& W) { return WideToAnsi(W); }

// Maps the peer's Unix folder onto drive Z: with backslashes, widening each char on its own; e.g.
// "/tmp/w/" becomes "Z:\tmp\w\".
std::wstring PeerFolder(const OpensslPeer& P) {
  std::wstring W = L"Z:";
  for (char C : P.UnixPath("")) W += C == '/' ? L'\\' : static_cast<wchar_t>(C);
  return W;
}

void WriteBytes(const std::wstring& Path, const Bytes& Data) {
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD W = 0;
  WriteFile(H, Data.data(), static_cast<DWORD>(Data.size()), &W, nullptr);
  CloseHandle(H);
}

const char kUserExt[] = "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\n";

// The peer must exist before Work, and Work before every other path, since all of them are built
// from it. AliceDir has no trailing backslash while PubDir and CADir do, so AliceCert is PubDir
// plus the file name.
bool MakePki(TTestPki& K) {
  if (!OpensslPeer::Available()) {
    K.Error = "the openssl command is missing";
    return false;
  }
  K.Peer = std::make_unique<OpensslPeer>();
  K.Work = PeerFolder(*K.Peer);
  K.AliceDir = K.At("alice");
  K.PubDir = K.At("pub\\");
  K.CADir = K.At("ca\\");
  K.AliceCert = K.PubDir + L"alice.cer";
  CreateDirectoryW(K.PubDir.c_str(), nullptr);
  CreateDirectoryW(K.CADir.c_str(), nullptr);
  const std::string Text = "Payment order 17, amount 1000.00\r\nline two\r\n";
  K.Data.assign(Text.begin(), Text.end());
  K.Peer->Write("data.txt", K.Data);
  K.Peer->Write("user.ext", Bytes(kUserExt, kUserExt + sizeof(kUserExt) - 1));

  // Alice's key container and request, made by the toolkit itself.
  TMProDLL Loader(TMProSecKeysParams{});
  // The MPro calls below go through the loaded function table, so the load and set-up are checked
  // before any of them runs.
  if (!Loader.IsAllFunctionInited()) {
    K.Error = "the toolkit stand-in did not load";
    return false;
  }
  int32_t Status = 0;
  if (!Loader.CheckInitialized(Status)) {
    K.Error = "toolkit set-up " + std::to_string(Status);
    return false;
  }
  const std::string Dir = Ansi(K.AliceDir);
  if (MPro.FPSE_Generation(Dir.c_str(), 0, 0, 1) != 0 ||
      MPro.FNewKeysGenerationEx(Dir.c_str(), K.AlicePassword.c_str(), nullptr, nullptr, 0) != 0) {
    K.Error = "Alice's key generation";
    return false;
  }
  MPro.FResetDistinguishedName();
  MPro.FSetCountry("RU");
  MPro.FSetOrganization("Test Org");
  MPro.FSetCommonName("Alice");
  // The request goes to alice.req in the peer's folder, where the third openssl step reads it.
  if (MPro.FMakePSECertificateRequestEx(Ansi(K.At("alice.req")).c_str(), Dir.c_str(), nullptr, nullptr,
                                        nullptr, 0, nullptr, nullptr) != 0) {
    K.Error = "Alice's request";
    return false;
  }
  const char* Steps[] = {
      "req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -subj /CN=Test_CA -days 2",
      "x509 -in ca.pem -outform DER -out ca.cer",
      "x509 -req -in alice.req -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile user.ext -out alice.pem",
      "x509 -in alice.pem -outform DER -out pub/alice.cer",
      "req -newkey rsa:1024 -nodes -keyout carol.key -subj /CN=Carol -out carol.csr",
      "x509 -req -in carol.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile user.ext -out carol.pem",
      "x509 -in carol.pem -outform DER -out pub/carol.cer",
      "req -x509 -newkey rsa:1024 -nodes -keyout other.key -out other.pem -subj /CN=Other_CA -days 2",
      "req -newkey rsa:1024 -nodes -keyout eve.key -subj /CN=Eve -out eve.csr",
      "x509 -req -in eve.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2 -extfile user.ext -out eve.pem",
      "x509 -in eve.pem -outform DER -out pub/eve.cer",
      "cms -sign -binary -nodetach -in data.txt -signer carol.pem -inkey carol.key -outform DER -out carol_attached.p7",
      "cms -sign -binary -in data.txt -signer carol.pem -inkey carol.key -outform DER -out carol_detached.p7",
      "cms -sign -binary -nodetach -in data.txt -signer eve.pem -inkey eve.key -outform DER -out eve_attached.p7",
      "cms -sign -binary -nodetach -in data.txt -signer ca.pem -inkey ca.key -outform DER -out ca_attached.p7",
      "cms -encrypt -binary -des3 -in data.txt -outform DER -out openssl_env.p7 alice.pem carol.pem",
  };
  // One shell run for all steps (each run of a Unix program from Wine costs
  // a process start and a wait for its files).
  std::string Chain;
  // The peer's run supplies the first "openssl", so the first step gets no prefix; two steps give
  // "req ... && openssl x509 ...". Through && the chain stops at the first failing step.
  for (const char* Step : Steps) Chain += (Chain.empty() ? "" : " && openssl ") + std::string(Step);
  if (!K.Openssl(Chain)) return false;
  // The CA certificate is copied from the peer's folder into CADir, the folder the binding
  // searches for CAs.
  WriteBytes(K.CADir + L"ca.cer", K.Read("ca.cer"));
  return true;
}

std::mutex& PasswordLock() {
  static std::mutex M;
  return M;
}
std::string& CurrentPassword() {
  static std::string P;
  return P;
}
std::vector<THostPasswords::TRequest>& RequestList() {
  static std::vector<THostPasswords::TRequest> R;
  return R;
}

// The request is recorded before any answer, so Requests also lists the questions that were
// refused; an empty password is never answered.
LongBool CO_STDCALL HostEx2(const wchar_t* KeyName, wchar_t* Buff, int32_t Size, int32_t Flags) {
  std::lock_guard<std::mutex> G(PasswordLock());
  RequestList().push_back({KeyName ? KeyName : L"", Size, Flags, GetCurrentThreadId()});
  const std::string& P = CurrentPassword();
  if (P.empty() || static_cast<int32_t>(P.size()) > Size) return 0;
  for (size_t I = 0; I < P.size(); ++I) Buff[I] = static_cast<wchar_t>(P[I]);
  Buff[P.size()] = 0;
  return 1;
}

template <class Fn>
Fn StandIn(const char* Name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(MProDLLHandle(), Name)));
}

}  // namespace

TTestPki::~TTestPki() {
  if (!Work.empty()) DeleteDirectoryRecursive(Work, true);
}

// Error keeps both the arguments and openssl's output.
bool TTestPki::Openssl(const std::string& Args) {
  std::string Out;
  if (Peer->Run(Args, &Out) == 0) return true;
  Error = "openssl " + Args + ": " + Out;
  return false;
}

// The static lambda runs MakePki only once, even when it fails, so every later call gets the same
// object and the same Error.
TTestPki& TestPki() {
  static TTestPki K;
  static bool Made = [] { return MakePki(K); }();
  (void)Made;
  return K;
}

TMProSecKeysParams AliceParams() {
  const TTestPki& K = TestPki();
  TMProSecKeysParams P;
  P.SelfCert = K.AliceCert;
  P.IniSecDir = K.AliceDir;
  P.PubDir = K.PubDir;
  P.CADir = K.CADir;
  P.CipherAlg = L"DES-EDE3-CBC";
  P.DigestAlg = L"SHA256";
  P.UIDType = L"CN";
  P.IncludeCertInSign = true;
  return P;
}

// The password is set and old requests cleared before the callback is installed, so the first
// recorded request belongs to this binding.
void THostPasswords::Install(TMProDLL& Binding, const std::string& Password) {
  SetPassword(Password);
  Clear();
  Binding.SetInternalPasswordCallback(nullptr, nullptr, &HostEx2);
}

void THostPasswords::SetPassword(const std::string& Password) {
  std::lock_guard<std::mutex> G(PasswordLock());
  CurrentPassword() = Password;
}

std::vector<THostPasswords::TRequest> THostPasswords::Requests() {
  std::lock_guard<std::mutex> G(PasswordLock());
  return RequestList();
}

void THostPasswords::Clear() {
  std::lock_guard<std::mutex> G(PasswordLock());
  RequestList().clear();
}

// Two calls: the first, with no buffer, gets the size; the second fills the text, which is then
// cut at its first NUL. An absent export or a failing call gives an empty string.
std::string StandInCallLog() {
  auto F = StandIn<int32_t(__stdcall*)(char*, int32_t*)>("MP3Test_CallLog");
  if (F == nullptr) return std::string();
  int32_t Size = 0;
  if (F(nullptr, &Size) != 0 || Size <= 0) return std::string();
  std::string Text(static_cast<size_t>(Size), '\0');
  if (F(Text.data(), &Size) != 0) return std::string();
  Text.resize(std::strlen(Text.c_str()));
  return Text;
}

int32_t StandInCallCount(const char* Name) {
  auto F = StandIn<int32_t(__stdcall*)(const char*)>("MP3Test_CallCount");
  return F ? F(Name) : -1;
}

int32_t StandInDelayCall(const char* Name, int32_t Milliseconds) {
  auto F = StandIn<int32_t(__stdcall*)(const char*, int32_t)>("MP3Test_DelayCall");
  return F ? F(Name, Milliseconds) : -1;
}

}  // namespace mprotest
