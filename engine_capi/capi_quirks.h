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
// (end of section)

// ---- passwords, container names and disk keys
// CryptExportKey and CryptImportKey of the disk keys, with the same
// arguments, results and last-error protocol.
// Quirk: Wine's rsaenh exports a PRIVATEKEYBLOB under an export key in the
// clear and ignores the key when such a blob is imported (a blob encrypted as
// Windows does it fails with NTE_BAD_DATA). Windows encrypts everything after
// the BLOBHEADER with the export key. Under Wine the blob is exported in the
// clear and encrypted here with CryptEncrypt (one final block), and decrypted
// here before a plain import.
// Quirk: Wine's rsaenh cannot wrap a session key under another session key:
// the SIMPLEBLOB export writes past its buffer (the process dies) and the
// import answers NTE_BAD_PUBLIC_KEY. Under Wine such a blob is made here:
// BLOBHEADER (SIMPLEBLOB, the key's algorithm), the wrapping key's ALG_ID,
// then, encrypted with the wrapping key, a check text, the key bytes and the
// salt (each with a length byte); a wrong wrapping key fails with
// NTE_BAD_DATA.
BOOL ExportKeyBlob(TCryptoAPI20_DLL& Binding, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, BYTE* pbData,
                   DWORD* pdwDataLen);
BOOL ImportKeyBlob(TCryptoAPI20_DLL& Binding, HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                   HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
// (end of section)

// ---- key cache and tokens
// (end of section)

// ---- CMS signing, verification, hashing
// (end of section)

// ---- envelopes, two-phase signing and signature removal
// (end of section)

}  // namespace CapiQuirks
