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
// Quirk: Wine's CryptEncryptMessage writes NULL content-encryption parameters
// (no IV) and encrypts under an all-zero IV; opening an envelope it ignores
// the IV that the message carries. OpenSSL refuses Wine's envelopes and Wine
// garbles the first block of everybody else's. For the CBC ciphers DES and
// 3DES, EncryptMessage does the content encryption itself (a fresh key and a
// random IV, the key transported to each RSA recipient through a SIMPLEBLOB
// export) and writes the EnvelopedData with the DER codec; every other cipher
// or recipient key goes to crypt32 unchanged. The same arguments, result and
// two-call protocol as CryptEncryptMessage. The binding's encrypt slot holds
// it under Wine only; Windows writes and reads the IV itself.
BOOL WINAPI EncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                           PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                           BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob);
// The opening side of the same workaround: the content of an EnvelopedData
// under DES or 3DES CBC, for the recipient Cert whose private key is
// dwKeySpec in hKeyProv, decrypted under the IV of the message (an envelope
// without an IV, as Wine writes them, was encrypted under a zero IV). False
// when the message uses another cipher or cannot be read, so that the caller
// lets crypt32 open it; otherwise Ok tells the outcome, with the last error
// set on failure.
bool OpenEnvelopeContent(const BYTE* pbMsg, DWORD cbMsg, PCCERT_CONTEXT Cert, HCRYPTPROV hKeyProv, DWORD dwKeySpec,
                         std::vector<BYTE>& Content, BOOL& Ok);

// Quirk: Wine's CryptMsgOpenToEncode refuses a signer that names a
// HashEncryptionAlgorithm (the CMS form of CMSG_SIGNER_ENCODE_INFO), and with
// the older form it signs with the signer's provider, which a verify context
// cannot (NTE_NO_KEY); so it makes no template with the PKIX no-signature
// algorithm. EncodeNoSignatureTemplate writes that detached SignedData with
// the DER codec: one signer by issuer and serial number, the hash algorithm
// with NULL parameters (as crypt32 writes it), the content-type and
// message-digest attributes, the no-signature algorithm and, as signature
// value, the hash of the attributes made with hProv. Contract: what
// CryptMsgOpenToEncode, CryptMsgUpdate (final) and CryptMsgGetParam
// (CMSG_CONTENT_PARAM) give for that signer, with the same two-call protocol.
BOOL EncodeNoSignatureTemplate(HCRYPTPROV hProv, const CERT_INFO* Signer, LPCSTR HashOid, const BYTE* pbData,
                               DWORD cbData, BYTE* pbOut, DWORD* pcbOut);
// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER } of
// a certificate, DER-encoded.
std::vector<BYTE> IssuerAndSerialOf(const CERT_INFO& Info);

// Quirk: Wine's CryptMsgControl(CMSG_CTRL_VERIFY_SIGNATURE) checks the
// signature over the signed attributes but never compares their message
// digest with the content: an attached message whose content was changed
// still verifies. VerifySignerAndDigest makes that control call through the
// binding and then compares the message-digest attribute of the signer with
// the hash (made with hProv) of the message's content itself; a mismatch
// fails with CRYPT_E_HASH_VALUE, as Windows reports it. A signer without
// signed attributes is left to the control call. Correct on Windows too,
// where the comparison only repeats what crypt32 did.
BOOL VerifySignerAndDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwSignerIndex, PCERT_INFO pSignerCertInfo,
                           HCRYPTPROV hProv);
// (end of section)

}  // namespace CapiQuirks
