#pragma once
// A small PKI made with the Linux openssl command: root CA -> intermediate CA
// -> user, correspondent, revoked and expired certificates, the CAs'
// revocation lists, and rsaenh key containers that hold the user's and
// correspondent's RSA keys.
//
// It is made once per build tree (folder "test_pki_v2" beside the test
// programs) by the first test process that asks for it, and shared by every
// other test process of the build, also those running at the same time. So
// treat it as read-only: do not delete its containers or its certificates
// from the system stores; copy what a test must change. The root is in the
// current user's "ROOT" store of the test prefix and the intermediate in
// "CA" for good: chains built by the system's default engine end in a trusted
// root. A test that needs an untrusted root makes its own certificate.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

struct TTestPki {
  bool Ok = false;
  std::string Error;
  std::wstring Dir;     // Windows folder of the files, trailing "\"
  std::string UnixDir;  // the same folder as a Linux path (for the openssl peer), trailing "/"
  // DER certificates: Root (self-signed CA) -> Inter (CA) -> User, Corr
  // (correspondent), Revoked; Expired is issued by Inter and no longer valid.
  TBytes RootDer, InterDer, UserDer, CorrDer, RevokedDer, ExpiredDer;
  TBytes InterCrlDer, RootCrlDer;  // InterCrl revokes Revoked
  // Further lists of Inter: a delta list (delta CRL indicator 1, number 2)
  // that also revokes Revoked, and a base list valid only in January 2020.
  TBytes InterDeltaCrlDer, InterOldCrlDer;
  // Files in Dir: root.cer inter.cer user.cer corr.cer revoked.cer expired.cer
  // (DER), the same as *.pem, inter.crl root.crl
  // inter_delta.crl inter_old.crl (DER), user.key corr.key
  // (PEM private keys), user.p12 corr.p12 (PFX under P12Password, 3DES).
  // rsaenh containers (MS_ENHANCED_PROV, PROV_RSA_FULL) with the RSA keys as
  // AT_KEYEXCHANGE.
  std::wstring UserContainer, CorrContainer;
  std::wstring UserUID, CorrUID;  // UIDs at UidLocation (a subject attribute OID)
  std::wstring UidLocation;
  std::string P12Password;
  std::wstring ProvName;  // MS_ENHANCED_PROV_W
  DWORD ProvType = PROV_RSA_FULL;
};

// Makes the PKI on first use; Ok is false (with Error) when openssl is
// missing or failed.
const TTestPki& TestPki();

// The user's (and correspondent's) certificate with its key link into the
// current user's "MY" store (kept there; a copy already there keeps its
// place and gets the link).
void InstallUserCertInMyStore();

// A folder of this test process (removed when it ends) holding only the
// root and the intermediate (root.cer, inter.cer) and their revocation lists
// (root.crl, inter.crl): aCACertificate and aCRLPath of identifiers that
// verify chains against the test PKI. Empty when the PKI is not there.
const std::wstring& PkiTrustFolder();

// A certificate context of DER bytes (freed by the caller); with a container,
// the context carries the key link to it (AT_KEYEXCHANGE in rsaenh).
PCCERT_CONTEXT PkiCert(const TBytes& Der, const std::wstring& Container = L"");
