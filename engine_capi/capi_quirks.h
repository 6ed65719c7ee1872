#pragma once
// capi_quirks: the one place of engine_capi's platform workarounds. Each is
// correct on Windows too; those that Windows does not need are switched on
// only under Wine (ntdll exports wine_get_version). docs/wine.md lists each
// with the test that shows it.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "cng_h.h"

class TCryptoAPI20_DLL;

namespace CapiQuirks {

// True when the process runs under Wine.
bool IsWine();

// Called by the binding object right after its functions are bound, before
// it decides on FCNGLoaded and FIsAllFunctionInited.
void AdjustNcryptBinding(TNCryptTranslateHandle& Translate);
void AdjustCrypt32Binding(TCryptoAPI20_DLL& Binding);

// CryptDecryptMessage done through the low-level message functions
// (CryptMsgOpenToDecode, CMSG_CTRL_DECRYPT, CMSG_CONTENT_PARAM): same
// arguments, same result and last-error protocol. The recipient's certificate
// is looked up in the stores of pDecryptPara; its key is the key context
// property of the certificate when it has one (left open), else the key that
// CryptAcquireCertificatePrivateKey finds.
BOOL WINAPI DecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                           DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                           PCCERT_CONTEXT* ppXchgCert);

// Quirk: Wine's CryptRegisterOIDInfo refuses a CRYPT_OID_INFO whose cbSize
// lacks the two CNG fields (ERROR_INVALID_PARAMETER), which mingw's header
// leaves out. Registrations pass this full record; Windows takes it as well.
struct TFullCryptOidInfo {
  CRYPT_OID_INFO Info;
  LPCWSTR pwszCNGAlgid;
  LPCWSTR pwszCNGExtraAlgid;
};

// Quirk: Wine's CryptMsgGetParam(CMSG_CONTENT_PARAM) of a signed message
// whose content type is not id-data (a CMC message) hands out the content
// still wrapped in its OCTET STRING; Windows hands out the inner bytes. For
// content that is a SEQUENCE, a Content that is one whole OCTET STRING is
// unwrapped, which leaves the Windows form as it is.
void UnwrapSequenceContent(std::vector<BYTE>& Content);

// ---- certificate stores, chains and revocation lists
// CertGetCRLFromStore with the documented flag protocol: of
// CERT_STORE_BASE_CRL_FLAG and CERT_STORE_DELTA_CRL_FLAG, the one that names
// the kind of the list handed out is cleared (a delta list carries the delta
// CRL indicator 2.5.29.27), and when only one of them is asked for, lists of
// the other kind are passed over. Quirk: Wine's crypt32 leaves both flags set
// and hands out lists of either kind.
PCCRL_CONTEXT GetCRLFromStore(TCryptoAPI20_DLL& Binding, HCERTSTORE hStore, PCCERT_CONTEXT pIssuer,
                              PCCRL_CONTEXT pPrevCrl, DWORD* pdwFlags);
// (end of section)

// ---- passwords, container names and disk keys
// (end of section)

// ---- key cache and tokens
// (end of section)

// ---- CMS signing, verification, hashing
// (end of section)

// ---- envelopes, two-phase signing and signature removal
// (end of section)

}  // namespace CapiQuirks
