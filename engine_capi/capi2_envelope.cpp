// Message encryption and decryption: CMS EnvelopedData messages for one or
// more recipients named by their UIDs, and their content back with the user's
// key; both in place in the caller's buffer. Methods of TCryptoAPI20_DLL.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"

namespace {

// Encoding for the messages and for the in-memory certificate store.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Result codes of this unit.
constexpr int32_t kNoRecipient = 11;       // no recipient UID, or a UID without a certificate
constexpr int32_t kNoAlgorithm = 12;       // DecryptBuffer without an algorithm OID
constexpr int32_t kNothingDecrypted = 36;  // decryption failed, reported no size and no error

// The recipient table holds this many certificates; a longer list is refused.
constexpr size_t kMaxRecipients = 64;
// Added per recipient to the first size when a provider under-reports it.
constexpr DWORD kSizeReservePerRecipient = 1024;

// The provider whose envelopes are made with the user's own key context.
const wchar_t kTumarProviderName[] = L"Tumar CSP";
constexpr DWORD kTumarProviderType = 25;

// Log and failure texts.
const wchar_t kEncrypt1[] = L"EncryptBuffer - CryptEncryptMessage1";
const wchar_t kEncrypt2[] = L"EncryptBuffer - CryptEncryptMessage2";
const wchar_t kTooManyRecipients[] = L"EncryptBuffer - too many recipients (%d>%d)";
const wchar_t kEncryptTooSmall[] = L"EncryptBuffer - buffer for message too small (%d<%d)";
const wchar_t kStoreNil[] = L"InitDecryptParam - aDecryptParams.aDecrStore = Nil";
const wchar_t kAddToStore[] = L"InitDecryptParam - CertAddCertificateContextToStore";
const wchar_t kCertInStoreNil[] = L"InitDecryptParam - DecryptCertInStore = Nil";
const wchar_t kSetKeyContext[] = L"InitDecryptParam - CertSetCertificateContextProperty";
const wchar_t kNoSize[] = L"DecryptBuffer - cbDecryptedMessage = 0";
const wchar_t kDecrypt[] = L"DecryptBuffer - CryptDecryptMessage";

}  // namespace

// Decodes the UID list, finds and checks each recipient's certificate, opens the user's key
// context only for one provider, then builds the message in place. Any lookup or validity failure
// ends before encryption.
int32_t TCryptoAPI20_DLL::EncryptBuffer(void* aBuffer, DWORD& aBufSize, DWORD aBufSizeTotal,
                                        const std::string& EncryptAlg, const std::wstring& aSubjectNameFor,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool bInstallCert) {
  std::vector<std::wstring> UIDs;
  DecodeUIDsList(aSubjectNameFor.c_str(), UIDs);
  if (UIDs.empty()) return kNoRecipient;
  if (UIDs.size() > kMaxRecipients) {
    SendDebugFmt(kTooManyRecipients, static_cast<int>(UIDs.size()), static_cast<int>(kMaxRecipients));
    return kNoRecipient;
  }

  // Owned frees every certificate found on every return; Recipients borrows the same pointers for
  // the encrypt call.
  std::vector<TCapiCert> Owned;
  std::vector<PCCERT_CONTEXT> Recipients;
  for (const std::wstring& UID : UIDs) {
    PCCERT_CONTEXT pCert = nullptr;
    const int32_t Found = GetPublicKeyObjects(PubKeyIdent, UID, pCert, false);
    // Stored before Found is checked, so a certificate returned together with an error is still
    // freed.
    if (pCert) Owned.emplace_back(pCert, FCertFreeCertificateContext);
    if (Found != 0) return Found;
    // A successful lookup without a certificate counts as no recipient.
    if (!pCert) return kNoRecipient;
    Recipients.push_back(pCert);
    const int32_t Valid = CheckCertValidity(pCert, PubKeyIdent);
    if (Valid != 0) return Valid;
  }

  // Tumar CSP makes envelopes with the user's key context.
  HCRYPTPROV hProv = FProviderHandle.Get();
  TSignCertParam UserKey;
  TCapiCert UserCert;
  bool KeyOpened = false, bNewKey = false;
  int32_t Result = 0;
  if (FProviderName == kTumarProviderName && FProviderType == kTumarProviderType) {
    PCCERT_CONTEXT pUser = nullptr;
    // Looks up with an empty UID and true as the last argument; the certificate returned becomes
    // aSignCert for InitSignParam.
    Result = GetPublicKeyObjects(PubKeyIdent, std::wstring(), pUser, true);
    if (pUser) UserCert.Reset(pUser, FCertFreeCertificateContext);
    if (Result != 0) return Result;
    UserKey.aSignCert = pUser;
    Result = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, UserKey, bNewKey);
    if (Result != 0) return Result;
    KeyOpened = true;
    // The message is then made with the provider of the opened user key instead of the object's
    // own.
    hProv = UserKey.aSignProv.hProv;
  }

  Result = EncryptForRecipients(aBuffer, aBufSize, aBufSizeTotal, EncryptAlg, hProv, Recipients);
  // Released only when opened above; the third argument tells ReleaseSignParam whether encryption
  // succeeded.
  if (KeyOpened) ReleaseSignParam(UserKey, bNewKey, Result == 0);
  return Result;
}

// The algorithm OID is copied into a local string because pszObjId needs a non-const pointer; the
// copy outlives every encrypt call.
int32_t TCryptoAPI20_DLL::EncryptForRecipients(void* aBuffer, DWORD& aBufSize, DWORD aBufSizeTotal,
                                               const std::string& EncryptAlg, HCRYPTPROV hProv,
                                               std::vector<PCCERT_CONTEXT>& Recipients) {
  std::string AlgOID = EncryptAlg;
  CRYPT_ENCRYPT_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = kEncoding;
  Para.hCryptProv = hProv;
  Para.ContentEncryptionAlgorithm.pszObjId = AlgOID.data();
  const DWORD Count = static_cast<DWORD>(Recipients.size());
  const BYTE* Data = static_cast<const BYTE*>(aBuffer);

  // First call only reports the size.
  DWORD FirstSize = 0;
  if (!FCryptEncryptMessage(&Para, Count, Recipients.data(), Data, aBufSize, nullptr, &FirstSize))
    return LastErrorOrCode(kEncrypt1, CapiDefaultErrorCode);
  std::vector<BYTE> Message(FirstSize);
  DWORD Size = FirstSize;
  if (!FCryptEncryptMessage(&Para, Count, Recipients.data(), Data, aBufSize, Message.data(), &Size)) {
    const int32_t Failed = LastErrorOrCode(kEncrypt2, CapiDefaultErrorCode);
    // Any error other than ERROR_MORE_DATA ends here with the reported size in aBufSize.
    if (Failed != ERROR_MORE_DATA) {
      aBufSize = Size;
      return Failed;
    }
    // A provider that under-reported the size on the first call.
    const DWORD Third = Size > FirstSize ? Size : FirstSize + kSizeReservePerRecipient * Count;
    Message.assign(Third, 0);
    Size = Third;
    if (!FCryptEncryptMessage(&Para, Count, Recipients.data(), Data, aBufSize, Message.data(), &Size))
      return LastErrorOrCode(kEncrypt2, CapiDefaultErrorCode);
  }
  // The message is always longer than the data: it replaces the data only
  // when the caller's buffer holds it.
  if (Size > aBufSizeTotal) {
    SendDebugFmt(kEncryptTooSmall, static_cast<int>(aBufSizeTotal), static_cast<int>(Size));
    aBufSize = Size;
    return CapiBufferTooSmall;
  }
  // Safe to overwrite the input in place: Message is a separate buffer and encryption has
  // finished.
  std::memcpy(aBuffer, Message.data(), Size);
  aBufSize = Size;
  return 0;
}

// Opens the user's certificate, its key context and a store that links them. Each failure undoes
// the earlier steps. On success the caller owns all three, and DecryptBuffer releases them.
int32_t TCryptoAPI20_DLL::InitDecryptParam(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq,
                                           int32_t InLastLoad, const char* EncryptAlgOID,
                                           TDecryptKeyParam& aDecryptParams, bool& bNewKey, bool bInstallCert) {
  // A missing or empty OID is refused before anything is opened.
  if (!EncryptAlgOID || !*EncryptAlgOID) return kNoAlgorithm;
  aDecryptParams.aDecrStore = nullptr;
  TSignCertParam& KeyParam = aDecryptParams.aKeyParam;
  int32_t Result = GetPublicKeyObjects(PubKeyIdent, std::wstring(), KeyParam.aSignCert, true);
  auto FreeCert = [&] {
    if (KeyParam.aSignCert) FCertFreeCertificateContext(KeyParam.aSignCert);
    KeyParam.aSignCert = nullptr;
  };
  if (Result != 0) {
    FreeCert();
    return Result;
  }
  Result = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, bInstallCert, KeyParam, bNewKey);
  if (Result != 0) {
    FreeCert();
    return Result;
  }
  Result = PrepareDecryptStore(aDecryptParams);
  if (Result != 0) {
    {
      // The key context is released under the CryptoApiKeyOperation lock, as a failed decrypt
      // setup.
      std::lock_guard<std::recursive_mutex> Lock(CryptoApiKeyOperation);
      ReleaseSignParam(KeyParam, bNewKey, false);
    }
    FreeCert();
  }
  return Result;
}

// Builds a memory store holding one copy of the user's certificate with the key context attached,
// so the message decryption finds the private key through the certificate.
int32_t TCryptoAPI20_DLL::PrepareDecryptStore(TDecryptKeyParam& aDecryptParams) {
  TSignCertParam& KeyParam = aDecryptParams.aKeyParam;
  TCapiStore Store(FCertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, KeyParam.aSignProv.hProv,
                                  CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_UPDATE_KEYID_FLAG |
                                      CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                  nullptr),
                   FCertCloseStore);
  if (!Store) return LastErrorOrCode(kStoreNil, CapiDefaultErrorCode);
  if (!FCertAddCertificateContextToStore(Store.Get(), KeyParam.aSignCert, CERT_STORE_ADD_ALWAYS, nullptr))
    return LastErrorOrCode(kAddToStore, CapiDefaultErrorCode);
  // The store is new and holds only the added copy, so the first certificate enumerated is that
  // copy.
  TCapiCert InStore(FCertEnumCertificatesInStore(Store.Get(), nullptr), FCertFreeCertificateContext);
  if (!InStore) return LastErrorOrCode(kCertInStoreNil, CapiDefaultErrorCode);
  // The property carries CERT_STORE_NO_CRYPT_RELEASE_FLAG, so the provider handle stays owned by
  // the key parameters, not the store.
  if (!FCertSetCertificateContextProperty(InStore.Get(), CERT_KEY_CONTEXT_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                          &KeyParam.aSignKeyContext))
    return LastErrorOrCode(kSetKeyContext, CapiDefaultErrorCode);
  // Ownership passes to aDecrStore only here; on any earlier return TCapiStore closes the store.
  aDecryptParams.aDecrStore = Store.Release();
  aDecryptParams.aDecrParam = CRYPT_DECRYPT_MESSAGE_PARA{};
  aDecryptParams.aDecrParam.cbSize = sizeof(CRYPT_DECRYPT_MESSAGE_PARA);
  aDecryptParams.aDecrParam.dwMsgAndCertEncodingType = kEncoding;
  aDecryptParams.aDecrParam.cCertStore = 1;
  // Points at the aDecrStore member of the same object, so aDecrParam is valid only while that
  // object stays where it is.
  aDecryptParams.aDecrParam.rghCertStore = &aDecryptParams.aDecrStore;
  return 0;
}

// After decryption the store is closed, the key context released with the success flag, then the
// certificate freed.
int32_t TCryptoAPI20_DLL::DecryptBuffer(void* aBuffer, DWORD& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                                        int32_t InLastReq, int32_t InLastLoad, const std::string& EncryptAlgOID) {
  TDecryptKeyParam Param;
  bool bNewKey = false;
  int32_t Result = InitDecryptParam(PubKeyIdent, InLastReq, InLastLoad, EncryptAlgOID.c_str(), Param, bNewKey, false);
  if (Result != 0) return Result;
  Result = DecryptWithParam(aBuffer, aBufSize, Param);
  FCertCloseStore(Param.aDecrStore, 0);
  Param.aDecrStore = nullptr;
  ReleaseSignParam(Param.aKeyParam, bNewKey, Result == 0);
  FCertFreeCertificateContext(Param.aKeyParam.aSignCert);
  Param.aKeyParam.aSignCert = nullptr;
  return Result;
}

// First try uses a buffer the size of the message, because the content is shorter than the
// envelope. If that fails with a reported size, one retry uses that size.
int32_t TCryptoAPI20_DLL::DecryptWithParam(void* aBuffer, DWORD& aBufSize, TDecryptKeyParam& aDecryptParams) {
  const BYTE* Message = static_cast<const BYTE*>(aBuffer);
  const DWORD MessageSize = aBufSize;
  std::vector<BYTE> Content(MessageSize);
  DWORD Size = MessageSize;
  BOOL Ok = FCryptDecryptMessage(&aDecryptParams.aDecrParam, Message, MessageSize, Content.data(), &Size, nullptr);
  if (!Ok) {
    // A failure that reports size 0 gives the last error or, when there is none,
    // kNothingDecrypted.
    if (Size == 0) return LastErrorOrCode(kNoSize, kNothingDecrypted);
    Content.assign(Size, 0);
    Ok = FCryptDecryptMessage(&aDecryptParams.aDecrParam, Message, MessageSize, Content.data(), &Size, nullptr);
    if (!Ok) return LastErrorOrCode(kDecrypt, CapiDefaultErrorCode);
  }
  // The content of an envelope is shorter than the envelope; a size above
  // it would run past the caller's buffer.
  if (Size > MessageSize) {
    aBufSize = Size;
    return CapiBufferTooSmall;
  }
  // The content overwrites the message in the caller's buffer, and aBufSize becomes its length.
  std::memcpy(aBuffer, Content.data(), Size);
  aBufSize = Size;
  return 0;
}
