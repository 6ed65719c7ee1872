#pragma once
// capi_quirks: the one place of engine_capi's platform workarounds. Each is
// correct on Windows too; those that Windows does not need are switched on
// only under Wine (ntdll exports wine_get_version). docs/wine.md lists each
// with the test that shows it.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "SysUtils.h"

#include "cng_h.h"

class TCryptoAPI20_DLL;

namespace CapiQuirks {

// True when the process runs under Wine (engine_shared).
using ::IsWine;

// Called by the binding object right after its functions are bound, before
// it decides on FCNGLoaded and FIsAllFunctionInited.
void AdjustNcryptBinding(TNCryptTranslateHandle& Translate);
void AdjustCrypt32Binding(TCryptoAPI20_DLL& Binding);

// Quirk: Wine's crypt32 does not decode a policy user notice
// (szOID_PKIX_POLICY_QUALIFIER_USERNOTICE) whose notice reference gives its
// organization as a VisibleString, openssl's default (an IA5String decodes).
// Under Wine the binding's decode slot hands such a notice that crypt32
// refuses to this decoder: CERT_POLICY_QUALIFIER_USER_NOTICE in one block,
// the CryptDecodeObject size protocol, the organization in the ANSI code
// page. Every DisplayText form (IA5, Visible, BMP, UTF-8) is read.
BOOL DecodeUserNotice(const BYTE* pbEncoded, DWORD cbEncoded, void* pvInfo, DWORD* pcbInfo);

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
// CryptGetUserKey of the key that CryptAcquireCertificatePrivateKey found
// for a certificate of an imported PFX. Quirk: Wine's PFXImportCertStore
// records key spec 3 (both slots) with the key, and CryptGetUserKey refuses
// that spec (NTE_NO_KEY); the key lies in one of the two slots. For a spec
// that names no single slot the exchange slot is tried, then the signature
// slot, and dwKeySpec becomes the slot that held the key. A spec of one slot
// goes to CryptGetUserKey unchanged.
BOOL GetImportedUserKey(TCryptoAPI20_DLL& Binding, HCRYPTPROV hProv, DWORD& dwKeySpec, HCRYPTKEY* phKey);
// Quirk: Wine's PFXImportCertStore links the imported key (its key-provider
// information) to the last certificate of the key's chain, not to the
// certificate of the key, and leaves out the certificates outside that chain
// (a self-signed root among them). Under Wine this moves each key link of the
// store to the certificate whose public key is the key's; on Windows the
// links are right and nothing is done.
void RelinkImportedKeys(TCryptoAPI20_DLL& Binding, HCERTSTORE Store);
// (end of section)

// ---- key cache and tokens
// (end of section)

// ---- CMS signing, verification, hashing

// CRYPT_SIGN_MESSAGE_PARA in its CMS form (mingw declares the two last fields
// only under CRYPT_SIGN_MESSAGE_PARA_HAS_CMS_FIELDS).
struct TCmsSignMessagePara {
  CRYPT_SIGN_MESSAGE_PARA Para;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  void* pvHashEncryptionAuxInfo;
};

// Quirk: Wine's CryptSignMessage refuses the CMS-sized record (E_INVALIDARG).
// The cbSize to pass: the CMS size, or under Wine the short size when the CMS
// fields are empty (which means the same to CryptSignMessage).
DWORD SignMessageParaSize(const TCmsSignMessagePara& P);

// Quirk: Wine's CryptHashMessage with a null size pointer for the hashed blob
// answers TRUE and a computed-hash length of 0. This detached hash (no hashed
// blob wanted) passes a size of its own for the blob.
BOOL HashMessageDetached(decltype(&::CryptHashMessage) HashMessage, PCRYPT_HASH_MESSAGE_PARA pHashPara,
                         DWORD cToBeHashed, const BYTE* rgpbToBeHashed[], DWORD rgcbToBeHashed[],
                         BYTE* pbComputedHash, DWORD* pcbComputedHash);

// Quirk: Wine's CryptVerifyMessageSignature and
// CryptVerifyDetachedMessageSignature release the hCryptProv of the
// verification record once they have reached the signer (Windows does not).
// A provider that holds one reference is then freed while the call still
// needs it: an attached message that carries the signer's certificate fails
// with ERROR_INVALID_PARAMETER. Under Wine these add a reference first. On
// messages that Wine rejects before (not decodable, not signed data, no such
// signer) that reference stays: a verify context that lives on rather than
// one released twice.
BOOL VerifyDetachedMessageSignature(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                    DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                    DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                    PCCERT_CONTEXT* ppSignerCert);
BOOL VerifyMessageSignature(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                            const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                            PCCERT_CONTEXT* ppSignerCert);

// Quirk: Wine's CryptMsgGetParam has no CMSG_ENCRYPTED_DIGEST. The signature
// value of signer dwIndex, in the byte order of the message: that parameter,
// or the EncryptedHash of CMSG_SIGNER_INFO_PARAM where it is missing. False
// with the last error of the failed call.
BOOL GetEncryptedDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwIndex, std::vector<BYTE>& Digest);

// Quirk: for a signer with authenticated attributes, Wine's
// CryptVerifyDetachedMessageSignature, CryptVerifyMessageSignature and
// CMSG_CTRL_VERIFY_SIGNATURE check the signature over the attributes but do
// not compare the messageDigest attribute with the content: changed content
// still verifies. Under Wine, these wrappers compare it themselves and fail
// with CRYPT_E_HASH_VALUE, as Windows does.
// True when signer dwIndex of the decoded hMsg has no signed attributes, or a
// messageDigest attribute equal to the hash of the content
// (pbContent/cbContent) made with the binding's verify context (an AES-type
// verify context for the SHA-2 hashes that a PROV_RSA_FULL provider lacks);
// false with the last error set otherwise.
BOOL ContentMatchesSignedDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwIndex, const BYTE* pbContent,
                                DWORD cbContent);
// CMSG_CTRL_VERIFY_SIGNATURE of signer 0 against pCertInfo for a decoded
// detached message whose content is pbContent/cbContent.
BOOL VerifyDecodedSignature(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, PCERT_INFO pCertInfo, const BYTE* pbContent,
                            DWORD cbContent);
// The same for a decoded attached message: its digest is compared with the
// content that it carries.
BOOL VerifyDecodedSignature(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, PCERT_INFO pCertInfo);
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
// set on failure. The content goes out by crypt32's protocol (pbOut null asks
// for the size, a short block gets ERROR_MORE_DATA and the size); a block at
// least as long as the encrypted content is decrypted in place.
bool OpenEnvelopeContent(const BYTE* pbMsg, DWORD cbMsg, PCCERT_CONTEXT Cert, HCRYPTPROV hKeyProv, DWORD dwKeySpec,
                         BYTE* pbOut, DWORD* pcbOut, BOOL& Ok);
// The recipient of such an envelope read with the DER codec: Cert is the
// certificate (found in the stores with CERT_FIND_SUBJECT_CERT, freed by the
// caller) of the first key-transport entry that one of them holds, or null.
// False when the message is no EnvelopedData under DES or 3DES CBC whose
// entries all name their recipient by issuer and serial number: crypt32
// decodes it then.
bool FindEnvelopeRecipient(const BYTE* pbMsg, DWORD cbMsg, DWORD Encoding, DWORD cStores, HCERTSTORE* rghStores,
                           PCCERT_CONTEXT& Cert);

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
// (end of section)

}  // namespace CapiQuirks
