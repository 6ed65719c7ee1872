/*
 * Builds certificates, a certificate request and a CMC message once per process by running the
 * openssl command through OpensslPeer, then reads the resulting files back as bytes. TMaker owns
 * the peer and the TCertFixtures it fills. Make runs the steps in a fixed order: three self-signed
 * CAs, three end certificates each signed with a CA's key file, a PEM copy of the user
 * certificate, a request in DER and PEM, and finally a PKIData structure that is encoded locally
 * and then signed by openssl cms. The first failing step stops the chain and leaves that command
 * and its output in Error. CertFixtures keeps one TMaker in a function-local static, so every
 * caller sees the same result, including a failed one.
 */
#include "CertFixtures.h"

#include <memory>

#include "DerCodec.h"
#include "OpensslPeer.h"

namespace {

// Field names in name sections lose a leading "N." (openssl's way of giving
// one attribute twice), so attribute OIDs there are written as "0.<oid>".
const char kReqHead[] =
    "[req]\nprompt = no\nutf8 = yes\nstring_mask = utf8only\ndistinguished_name = dn\n"
    "x509_extensions = v3ca\n[v3ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign, cRLSign\nsubjectKeyIdentifier = none\n";

// The three CA names differ, so certificates issued under them have different issuer names.
const char kCaDn[] = "[dn]\nCN = Тестовый УЦ\nO = Норвик\n";
const char kCa2Dn[] = "[dn]\nCN = Второй УЦ\nO = Норвик\n";
const char kCa3Dn[] = "[dn]\nCN = Чужой УЦ\nO = Другие\n";

// The user: SKI holding the UTF-16 text "ABC-K1", a container extension of 18
// bytes, an other-name 2.5.4.12 as BMPString, and a first directory name
// without the container attribute (the second has it).
const char kUser[] =
    "[dn]\nCN = Иванов Иван Иванович\nO = Норвик\n0.OU = Первый отдел\n1.OU = Второй отдел\ntitle = Директор\n"
    "[ext]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = 41:00:42:00:43:00:2D:00:4B:00:31:00\n"
    "subjectAltName = @alt\n"
    "1.3.6.1.4.1.10244.4.3 = DER:04:10:43:4F:4E:54:41:49:4E:45:52:2D:30:30:30:30:30:31\n"
    "[alt]\notherName.1 = 2.5.4.12;FORMAT:UTF8,BMPSTRING:Контейнер-1\ndirName.1 = dir1\ndirName.2 = dir2\n"
    "[dir1]\nCN = First\n[dir2]\n0.1.2.643.4.14.3.1.2 = HIDDEN\n";

// Other: SKI "ABC", a container extension of 15 bytes, a first directory
// name with the container attribute, an other-name as UTF8String.
const char kOther[] =
    "[dn]\nCN = Петров Пётр\nO = Норвик\n"
    "[ext]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = 41:00:42:00:43:00\nsubjectAltName = @alt\n"
    "1.3.6.1.4.1.10244.4.3 = DER:04:0D:31:32:33:34:35:36:37:38:39:30:31:32:33\n"
    "[alt]\ndirName.1 = dir1\notherName.1 = 2.5.4.12;UTF8:CONT-UTF8\n"
    "[dir1]\nCN = Petrov\n0.1.2.643.4.14.3.1.2 = DIR-CONT\n";

// The ext section holds only basicConstraints, so this certificate carries none of the
// container-name extensions or alternative names.
const char kStranger[] = "[dn]\nCN = Чужой\n[ext]\nbasicConstraints = CA:FALSE\n";
// The request has no ext section; its title attribute is the value the CMC case in the decode
// tests reads by 2.5.4.12.
const char kRequest[] = "[dn]\nCN = Сидоров Сидор\nO = Норвик\ntitle = Инженер\n";

// Copies the string's bytes unchanged, so the UTF-8 Cyrillic text reaches the config files as
// UTF-8.
TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

// F lives inside the object that the static in CertFixtures owns, so the reference handed out
// there stays valid until the program exits.
struct TMaker {
  OpensslPeer Peer;
  TCertFixtures F;

  // Only exit status 0 counts as success. Every chain below joins Run calls with &&, so Error
  // describes the first command that failed and no later command runs.
  bool Run(const std::string& Args) {
    std::string Out;
    if (Peer.Run(Args, &Out) == 0) return true;
    F.Error = "openssl " + Args + ": " + Out;
    return false;
  }
  // P("") gives the scratch directory itself, which Make turns into ScratchDir.
  std::string P(const std::string& Name) { return Peer.UnixPath(Name); }

  // Creates a self-signed CA with a new unencrypted 1024-bit RSA key and serial 1, then converts
  // its PEM to DER. The final condition stores the DER bytes and fails if the file read back is
  // empty. The .pem and .key files stay in the scratch directory because MakeCert signs with them.
  bool MakeCa(const std::string& Name, const char* Dn, TBytes* Der) {
    Peer.Write(Name + ".cnf", Text(std::string(kReqHead) + Dn));
    return Run("req -x509 -config " + P(Name + ".cnf") + " -newkey rsa:1024 -nodes -keyout " + P(Name + ".key") +
               " -out " + P(Name + ".pem") + " -days 30 -set_serial 1") &&
           Run("x509 -in " + P(Name + ".pem") + " -outform DER -out " + P(Name + ".der")) &&
           !(*Der = Peer.Read(Name + ".der")).empty();
  }
  // The same .cnf is read twice: req uses its [req]/[dn] part for the CSR, and x509 -extfile
  // applies only its [ext] section, so the CA extensions in kReqHead never reach end certificates.
  // Ca must name a CA already made by MakeCa.
  bool MakeCert(const std::string& Name, const char* Conf, const std::string& Ca, const std::string& Serial,
                TBytes* Der) {
    Peer.Write(Name + ".cnf", Text(std::string(kReqHead) + Conf));
    return Run("req -new -config " + P(Name + ".cnf") + " -newkey rsa:1024 -nodes -keyout " + P(Name + ".key") +
               " -out " + P(Name + ".csr")) &&
           Run("x509 -req -in " + P(Name + ".csr") + " -CA " + P(Ca + ".pem") + " -CAkey " + P(Ca + ".key") +
               " -set_serial " + Serial + " -days 30 -extfile " + P(Name + ".cnf") + " -extensions ext" +
               " -outform DER -out " + P(Name + ".der")) &&
           !(*Der = Peer.Read(Name + ".der")).empty();
  }

  bool Make() {
    if (!OpensslPeer::Available()) {
      F.Error = "no openssl command";
      return false;
    }
    // The CAs must exist before the certificates they sign. CA3's DER is not kept; only its key is
    // needed, to sign the stranger certificate.
    if (!MakeCa("ca", kCaDn, &F.CaDer) || !MakeCa("ca2", kCa2Dn, &F.Ca2Der)) return false;
    TBytes Ca3;
    if (!MakeCa("ca3", kCa3Dn, &Ca3)) return false;
    F.CaPem = Peer.Read("ca.pem");
    // Serials are passed to openssl as hex. Other and stranger share 0x7F11 but have different
    // issuers, so their issuer-and-serial pairs still differ.
    if (!MakeCert("user", kUser, "ca", "0x01000A", &F.UserDer) ||
        !MakeCert("other", kOther, "ca2", "0x7F11", &F.OtherDer) ||
        !MakeCert("stranger", kStranger, "ca3", "0x7F11", &F.StrangerDer))
      return false;
    // The PEM is converted from the signed DER, so UserPem and UserDer hold the same certificate.
    if (!Run("x509 -inform DER -in " + P("user.der") + " -out " + P("user.pem"))) return false;
    F.UserPem = Peer.Read("user.pem");

    Peer.Write("req.cnf", Text(std::string(kReqHead) + kRequest));
    // The request is written as DER first and then converted, so ReqDer and ReqPem carry the same
    // key and subject.
    if (!Run("req -new -config " + P("req.cnf") + " -newkey rsa:1024 -nodes -keyout " + P("req.key") +
             " -outform DER -out " + P("req.der")) ||
        !Run("req -inform DER -in " + P("req.der") + " -out " + P("req.pem")))
      return false;
    F.ReqDer = Peer.Read("req.der");
    F.ReqPem = Peer.Read("req.pem");

    // A CMC message: PKIData with the request as its one tagged request,
    // signed by openssl with the PKIData content type.
    CMC_TAGGED_CERT_REQUEST Tagged{1, {static_cast<DWORD>(F.ReqDer.size()), F.ReqDer.data()}};
    // The single tagged request is wrapped in the request choice, with body part ID 1.
    CMC_TAGGED_REQUEST Choice{CMC_TAGGED_CERT_REQUEST_CHOICE, {&Tagged}};
    // Counts and arrays in field order: no tagged attributes, one tagged request, no content
    // infos, no other messages.
    CMC_DATA_INFO Cmc{0, nullptr, 1, &Choice, 0, nullptr, 0, nullptr};
    DWORD Size = 0;
    // Size query with a null buffer, then a second call that encodes into a buffer of that size.
    if (!DerEncodeObject(X509_ASN_ENCODING, CMC_DATA, &Cmc, nullptr, &Size)) return false;
    TBytes PkiData(Size);
    if (!DerEncodeObject(X509_ASN_ENCODING, CMC_DATA, &Cmc, PkiData.data(), &Size)) return false;
    Peer.Write("pki.der", PkiData);
    // -nodetach embeds the PKIData in the signed message, -binary keeps its bytes unchanged, and
    // -econtent_type marks it as PKIData instead of plain data.
    if (!Run("cms -sign -nodetach -binary -econtent_type 1.3.6.1.5.5.7.12.2 -outform DER -in " + P("pki.der") +
             " -signer " + P("ca.pem") + " -inkey " + P("ca.key") + " -out " + P("cmc.der")))
      return false;
    F.CmcDer = Peer.Read("cmc.der");

    // Each byte of the Unix path is widened to one wide character, prefixed with Z:, and every
    // slash is turned into a backslash; for example "/tmp/s/" becomes "Z:\tmp\s\".
    const std::string Unix = P("");
    std::wstring Dir = L"Z:" + std::wstring(Unix.begin(), Unix.end());
    for (auto& C : Dir)
      if (C == L'/') C = L'\\';
    F.ScratchDir = Dir;
    // Every earlier failure has already returned, so this check only covers the last read.
    return !F.CmcDer.empty();
  }
};

}  // namespace

const TCertFixtures& CertFixtures() {
  // The lambda runs once, on the first call. A failed Make is cached as well, so later calls do
  // not retry.
  static std::unique_ptr<TMaker> Maker = [] {
    auto M = std::make_unique<TMaker>();
    M->F.Ok = M->Make();
    return M;
  }();
  return Maker->F;
}

// Returns null when the bytes do not decode as a certificate.
PCCERT_CONTEXT CertOf(const TBytes& Der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, Der.data(),
                                      static_cast<DWORD>(Der.size()));
}

// Two-call conversion: the first call counts the wide characters, the second writes them. Because
// the length is explicit, no terminator is counted, and empty input gives an empty string.
std::wstring Utf8ToWide(const std::string& S) {
  int n = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring R(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), R.data(), n);
  return R;
}
