#include "TestPki.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "OpensslPeer.h"

namespace {

const char kUidOid[] = "0.9.2342.19200300.100.1.1";
const char kP12Password[] = "Pki-Test-1";
// Change the number when the PKI changes: the next run makes it anew.
const wchar_t kPkiFolder[] = L"test_pki_v2";
constexpr int kWaitMs = 600000;

const char kReqHead[] =
    "[req]\nprompt = no\nutf8 = yes\nstring_mask = utf8only\ndistinguished_name = dn\nx509_extensions = ext\n";

const char kRootConf[] =
    "[dn]\nCN = SignBridge Test Root CA\nO = Norvik Test\n"
    "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n";
const char kInterConf[] =
    "[dn]\nCN = SignBridge Test Issuing CA\nO = Norvik Test\n"
    "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n";
// End entities: the subject name comes first ([dn], with the UID where the
// caller gives one), the extensions are the same for all.
const char kLeafExt[] =
    "[ext]\nbasicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n"
    "extendedKeyUsage = clientAuth,emailProtection\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";

// openssl ca for the expired certificate, the revocation and the lists.
std::string CaConf(const std::string& Name) {
  return "[ca]\ndefault_ca = ca_sect\n[ca_sect]\ndatabase = " + Name + "_index.txt\nnew_certs_dir = .\n" +
         "certificate = " + Name + ".pem\nprivate_key = " + Name + ".key\nserial = " + Name + "_serial\n" +
         "crlnumber = " + Name + "_crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\ndefault_days = 365\n" +
         "policy = pol\nunique_subject = no\ncopy_extensions = none\nx509_extensions = leaf\n"
         "[pol]\ncommonName = supplied\n[leaf]\nbasicConstraints = CA:FALSE\n"
         "keyUsage = digitalSignature,keyEncipherment\nauthorityKeyIdentifier = keyid\n"
         "[crlext]\nauthorityKeyIdentifier = keyid\n"
         "[deltaext]\nauthorityKeyIdentifier = keyid\n2.5.29.27 = critical,DER:02:01:01\n";
}

// All openssl work in one shell script: one process start from Wine.
const char kScript[] = R"(set -e
o() { openssl "$@"; }
o req -x509 -config root.cnf -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 -set_serial 1
leaf() { # name ca serial
  o req -new -config $1.cnf -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr
  o x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -set_serial $3 -days 365 -extfile $1.cnf -extensions ext -out $1.pem
}
leaf inter root 2
leaf user inter 0x1001
leaf corr inter 0x1002
leaf revoked inter 0x1003
o req -new -config expired.cnf -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr
touch inter_index.txt root_index.txt
echo 1004 >inter_serial; echo 01 >inter_crlnumber; echo 10 >root_serial; echo 01 >root_crlnumber
o ca -config inter_ca.cnf -batch -notext -preserveDN -in expired.csr -out expired.pem -startdate 20200101000000Z -enddate 20210101000000Z
o ca -config inter_ca.cnf -revoke revoked.pem -crl_reason keyCompromise
o ca -config inter_ca.cnf -gencrl -crlexts crlext -out inter_crl.pem
o ca -config root_ca.cnf -gencrl -crlexts crlext -out root_crl.pem
o ca -config inter_ca.cnf -gencrl -crlexts deltaext -out inter_delta_crl.pem
o ca -config inter_ca.cnf -gencrl -crlexts crlext -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z -out inter_old_crl.pem
for n in root inter user corr revoked expired; do o x509 -in $n.pem -outform DER -out $n.cer; done
for n in inter root inter_delta inter_old; do o crl -in ${n}_crl.pem -outform DER -out $n.crl; done
for n in user corr; do
  o rsa -in $n.key -outform MSBLOB -out $n.blob
  o pkcs12 -export -in $n.pem -inkey $n.key -certfile inter.pem -name $n -passout pass:$P12 -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -out $n.p12
done
)";

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }
std::string Narrow(const std::wstring& S) { return std::string(S.begin(), S.end()); }  // ASCII only
std::wstring Widen(const std::string& S) { return std::wstring(S.begin(), S.end()); }  // ASCII only

bool Exists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool WriteFileBytes(const std::wstring& Path, const TBytes& Data) {
  std::ofstream F(std::filesystem::path(Path), std::ios::binary);
  F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  return static_cast<bool>(F);
}

TBytes ReadFileBytes(const std::wstring& Path) {
  std::ifstream F(std::filesystem::path(Path), std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(F), {});
}

// The Linux path of a folder on Wine's Z: drive, with a trailing "/".
std::string UnixPathOf(const std::wstring& WinDir) {
  if (WinDir.size() < 3 || (WinDir[0] != L'Z' && WinDir[0] != L'z') || WinDir[1] != L':') return {};
  std::string U = Narrow(WinDir.substr(2));
  for (auto& C : U)
    if (C == '\\') C = '/';
  return U;
}

HCERTSTORE OpenSystemStore(const wchar_t* Name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, Name);
}

// Adds the certificate (with the key link to Container when given) to a
// system store of the current user; an existing copy is kept and gets the
// link.
bool AddToSystemStore(const wchar_t* Store, const TBytes& Der, const std::wstring& Container) {
  HCERTSTORE S = OpenSystemStore(Store);
  PCCERT_CONTEXT C = PkiCert(Der, Container);
  bool Ok = S && C && CertAddCertificateContextToStore(S, C, CERT_STORE_ADD_USE_EXISTING, nullptr);
  if (C) CertFreeCertificateContext(C);
  if (S) CertCloseStore(S, 0);
  return Ok;
}

// A container holding the key blob as the exchange key, made when it does not
// open yet. The key is kept only once the context is released.
bool EnsureContainer(const std::wstring& Name, const TBytes& Blob) {
  HCRYPTPROV H = 0;
  if (CryptAcquireContextW(&H, Name.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
    HCRYPTKEY K = 0;
    bool Has = CryptGetUserKey(H, AT_KEYEXCHANGE, &K) != FALSE;
    if (K) CryptDestroyKey(K);
    if (!Has) Has = CryptImportKey(H, Blob.data(), static_cast<DWORD>(Blob.size()), 0, CRYPT_EXPORTABLE, &K) != FALSE;
    if (K) CryptDestroyKey(K);
    CryptReleaseContext(H, 0);
    return Has;
  }
  if (!CryptAcquireContextW(&H, Name.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
    return GetLastError() == static_cast<DWORD>(NTE_EXISTS) && EnsureContainer(Name, Blob);
  HCRYPTKEY K = 0;
  bool Ok = CryptImportKey(H, Blob.data(), static_cast<DWORD>(Blob.size()), 0, CRYPT_EXPORTABLE, &K) != FALSE;
  if (K) CryptDestroyKey(K);
  CryptReleaseContext(H, 0);
  return Ok;
}

// The PKI is made once per build tree (in the folder of the test programs)
// and shared by every test process: the first process makes it under a lock
// folder, the others wait for it and read it. Containers, UIDs and system
// store entries are named with the tag of the making process.
struct TMaker {
  TTestPki P;
  std::mutex Lock;
  bool InstalledMy = false;

  bool Generate(const std::wstring& Tmp, const std::string& Tag) {
    std::string Out;
    const std::string UnixTmp = UnixPathOf(Tmp);
    const std::string UserUID = "SBU-" + Tag, CorrUID = "SBC-" + Tag;
    const std::string Head = kReqHead;
    struct { const char* Name; std::string Text; } Conf[] = {
        {"root.cnf", Head + kRootConf},
        {"inter.cnf", Head + kInterConf},
        {"user.cnf", Head + "[dn]\nCN = Иванов Иван Иванович\nO = Norvik Test\nUID = " + UserUID + "\n" + kLeafExt},
        {"corr.cnf", Head + "[dn]\nCN = Petrov Petr\nO = Partner Test\nUID = " + CorrUID + "\n" + kLeafExt},
        {"revoked.cnf", Head + "[dn]\nCN = Revoked Holder\nO = Norvik Test\n" + kLeafExt},
        {"expired.cnf", Head + "[dn]\nCN = Expired Holder\n" + kLeafExt},
        {"inter_ca.cnf", CaConf("inter")},
        {"root_ca.cnf", CaConf("root")},
        {"make.sh", "P12=" + std::string(kP12Password) + "\n" + kScript},
        {"tag.txt", Tag},
    };
    for (auto& C : Conf)
      if (!WriteFileBytes(Tmp + Widen(C.Name), Text(C.Text))) {
        P.Error = std::string("cannot write ") + C.Name;
        return false;
      }
    // The peer's run script uses its own folder: the work runs in a sub-shell.
    OpensslPeer Peer;
    if (Peer.Run("version >/dev/null 2>&1; (cd '" + UnixTmp + "' && sh make.sh)", &Out) != 0) {
      P.Error = "openssl: " + Out;
      return false;
    }
    return true;
  }

  bool Load(const std::wstring& Dir) {
    const TBytes TagBytes = ReadFileBytes(Dir + L"tag.txt");
    const std::string Tag(TagBytes.begin(), TagBytes.end());
    if (Tag.empty()) {
      P.Error = "test PKI without tag.txt";
      return false;
    }
    P.UidLocation = Widen(kUidOid);
    P.UserUID = Widen("SBU-" + Tag);
    P.CorrUID = Widen("SBC-" + Tag);
    P.UserContainer = Widen("SbTestPki-User-" + Tag);
    P.CorrContainer = Widen("SbTestPki-Corr-" + Tag);
    P.P12Password = kP12Password;
    P.ProvName = MS_ENHANCED_PROV_W;
    struct { const wchar_t* File; TBytes* To; } Files[] = {
        {L"root.cer", &P.RootDer},      {L"inter.cer", &P.InterDer},     {L"user.cer", &P.UserDer},
        {L"corr.cer", &P.CorrDer},      {L"revoked.cer", &P.RevokedDer}, {L"expired.cer", &P.ExpiredDer},
        {L"inter.crl", &P.InterCrlDer}, {L"root.crl", &P.RootCrlDer},   {L"inter_delta.crl", &P.InterDeltaCrlDer},
        {L"inter_old.crl", &P.InterOldCrlDer},
    };
    for (auto& F : Files)
      if ((*F.To = ReadFileBytes(Dir + F.File)).empty()) {
        P.Error = "test PKI file missing: " + Narrow(F.File);
        return false;
      }
    // Every test program of the prefix comes here, the first ones at once in a
    // new prefix. One at a time: under Wine a context released while another
    // program was storing the container would write back the half it had read,
    // the key without its export right (docs/wine.md).
    HANDLE Guard = CreateMutexW(nullptr, FALSE, L"Local\\SbTestPkiContainers");
    // Abandoned by a program that ended inside: taken all the same.
    const DWORD Waited = Guard ? WaitForSingleObject(Guard, kWaitMs) : WAIT_FAILED;
    if (Waited != WAIT_OBJECT_0 && Waited != WAIT_ABANDONED) {
      P.Error = "cannot take the lock of the test PKI's containers: " + std::to_string(GetLastError());
      if (Guard) CloseHandle(Guard);
      return false;
    }
    const bool Stored = EnsureContainer(P.UserContainer, ReadFileBytes(Dir + L"user.blob")) &&
                        EnsureContainer(P.CorrContainer, ReadFileBytes(Dir + L"corr.blob"));
    const DWORD Error = GetLastError();
    ReleaseMutex(Guard);
    CloseHandle(Guard);
    if (!Stored) {
      P.Error = "key import into rsaenh failed: " + std::to_string(Error);
      return false;
    }
    // A prefix made anew beside an old build tree lacks the CAs.
    if (!AddToSystemStore(L"ROOT", P.RootDer, L"") || !AddToSystemStore(L"CA", P.InterDer, L"")) {
      P.Error = "cannot add the test CAs to the system stores: " + std::to_string(GetLastError());
      return false;
    }
    P.Dir = Dir;
    P.UnixDir = UnixPathOf(Dir);
    return true;
  }

  bool Make() {
    wchar_t Exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, Exe, MAX_PATH);
    std::wstring Base(Exe, n);
    Base.resize(Base.find_last_of(L'\\') + 1);
    const std::wstring Dir = Base + kPkiFolder + L"\\", LockDir = Base + kPkiFolder + L".lock";
    if (UnixPathOf(Dir).empty()) {
      P.Error = "test programs are not on the Z: drive";
      return false;
    }
    for (int Waited = 0; !Exists(Dir + L"ready"); Waited += 100) {
      if (CreateDirectoryW(LockDir.c_str(), nullptr)) {
        bool Ok = Exists(Dir + L"ready") || MakeShared(Dir, Base);
        RemoveDirectoryW(LockDir.c_str());
        if (!Ok) return false;
        break;
      }
      if (!OpensslPeer::Available()) {
        P.Error = "no openssl command";
        return false;
      }
      if (Waited > kWaitMs) {
        P.Error = "timed out waiting for another test program to make the test PKI (remove " + Narrow(LockDir) +
                  " if it is left over)";
        return false;
      }
      Sleep(100);
    }
    return Load(Dir);
  }

  // Makes the PKI in a folder of its own, then renames the folder into place.
  // Load puts the root and the intermediate into the current user's "ROOT"
  // and "CA" stores of the test prefix for good.
  bool MakeShared(const std::wstring& Dir, const std::wstring& Base) {
    if (!OpensslPeer::Available()) {
      P.Error = "no openssl command";
      return false;
    }
    const std::string Tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64() % 100000000);
    const std::wstring Tmp = Base + kPkiFolder + L".tmp" + Widen(Tag) + L"\\";
    CreateDirectoryW(Tmp.c_str(), nullptr);
    if (!Generate(Tmp, Tag)) return false;
    WriteFileBytes(Tmp + L"ready", Text(Tag));
    if (!MoveFileW(Tmp.substr(0, Tmp.size() - 1).c_str(), Dir.substr(0, Dir.size() - 1).c_str())) {
      P.Error = "cannot rename the test PKI folder: " + std::to_string(GetLastError());
      return false;
    }
    return true;
  }
};

TMaker& Maker() {
  static std::unique_ptr<TMaker> M = [] {
    auto R = std::make_unique<TMaker>();
    R->P.Ok = R->Make();
    return R;
  }();
  return *M;
}

}  // namespace

const TTestPki& TestPki() { return Maker().P; }

void InstallUserCertInMyStore() {
  TMaker& M = Maker();
  std::lock_guard<std::mutex> G(M.Lock);
  if (!M.P.Ok || M.InstalledMy) return;
  M.InstalledMy = AddToSystemStore(L"MY", M.P.UserDer, M.P.UserContainer) &&
                  AddToSystemStore(L"MY", M.P.CorrDer, M.P.CorrContainer);
}

namespace {
// The trust folder's files, removed at process exit.
struct TTrustFolder {
  std::wstring Path;
  std::vector<std::wstring> Files;
  ~TTrustFolder() {
    for (const std::wstring& F : Files) DeleteFileW(F.c_str());
    if (!Path.empty()) RemoveDirectoryW(Path.c_str());
  }
};
}  // namespace

const std::wstring& PkiTrustFolder() {
  static const TTrustFolder Folder = [] {
    TTrustFolder F;
    const TTestPki& P = TestPki();
    if (!P.Ok) return F;
    // Beside the shared PKI folder, named after the process.
    const std::wstring Base = P.Dir.substr(0, P.Dir.size() - 1);
    const std::wstring Dir = Base + L"_trust_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(Dir.c_str(), nullptr);
    const struct { const wchar_t* Name; const TBytes* Der; } Parts[] = {
        {L"\\root.cer", &P.RootDer}, {L"\\inter.cer", &P.InterDer},
        {L"\\root.crl", &P.RootCrlDer}, {L"\\inter.crl", &P.InterCrlDer}};
    for (auto& Part : Parts) {
      F.Files.push_back(Dir + Part.Name);
      if (!WriteFileBytes(F.Files.back(), *Part.Der)) return F;
    }
    F.Path = Dir;
    return F;
  }();
  return Folder.Path;
}

PCCERT_CONTEXT PkiCert(const TBytes& Der, const std::wstring& Container) {
  PCCERT_CONTEXT C = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, Der.data(),
                                                  static_cast<DWORD>(Der.size()));
  if (C && !Container.empty()) {
    CRYPT_KEY_PROV_INFO Info{};
    Info.pwszContainerName = const_cast<wchar_t*>(Container.c_str());
    Info.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
    Info.dwProvType = PROV_RSA_FULL;
    Info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(C, CERT_KEY_PROV_INFO_PROP_ID, 0, &Info)) {
      CertFreeCertificateContext(C);
      return nullptr;
    }
  }
  return C;
}
