/*
 * Supplies replacement entry points for a crypt32 binding and wrappers that route around gaps in
 * Wine's crypt32 and advapi32, as reported by IsWine, while Windows calls mostly pass through
 * unchanged. AdjustCrypt32Binding and AdjustNcryptBinding swap function pointers in the caller's
 * binding in place. Each replacement either forwards to the real export, looked up by name at call
 * time in a module that is already loaded, or does the work itself with the DER codec in Der.
 * Message decryption is taken over on every platform, and on Wine a DES or 3DES envelope is first
 * read by this file's own envelope layer before crypt32's low-level message calls are used.
 * Failures follow the CryptoAPI convention: FALSE with the reason in the thread's last error, and
 * size queries through a null output buffer.
 */
#include "capi_quirks.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "DerCodec.h"
#include "capi2_h.h"

namespace CapiQuirks {

namespace {

// crypt32's own entry point, for the wrappers below (the binding that
// installed them keeps crypt32 loaded).
template <class Fn>
Fn Crypt32(const char* Name) {
  // GetModuleHandleW neither loads the module nor adds a reference, so this gives null when
  // crypt32 is not already loaded; nothing is cached, and every call looks the export up again.
  HMODULE M = GetModuleHandleW(L"crypt32.dll");
  return M ? reinterpret_cast<Fn>(GetProcAddress(M, Name)) : nullptr;
}

// Quirk: Wine's crypt32 has no codec for PKCS#10 request info, CMC data,
// content-info sequences, key attributes (2.5.29.2) and the certificate
// template extension (encode and decode fail with ERROR_FILE_NOT_FOUND), and
// none for other-name entries of alternative names (encode fails, decode gives
// CRYPT_E_ASN1_BADTAG). Under Wine these types go through the DER codec; for
// alternative names without other names its output is the same as Wine's.
bool NeedsOwnCodec(LPCSTR StructType) {
  // The comparison is by pointer value, so only the integer form X509_CERT is excluded; that type
  // keeps crypt32's encoding here, while SignAndEncodeOnWine calls the DER codec for it directly.
  return Der::HandlesStructType(StructType) && StructType != X509_CERT;
}

BOOL WINAPI EncodeObjectOnWine(DWORD Encoding, LPCSTR StructType, const void* Info, BYTE* Out, DWORD* OutSize) {
  // Types the own codec takes never reach crypt32; every other type is forwarded to crypt32's
  // export, and FALSE is returned when that export cannot be found.
  if (NeedsOwnCodec(StructType)) return DerEncodeObject(Encoding, StructType, Info, Out, OutSize);
  auto Real = Crypt32<decltype(&::CryptEncodeObject)>("CryptEncodeObject");
  return Real ? Real(Encoding, StructType, Info, Out, OutSize) : FALSE;
}

bool IsUserNoticeType(LPCSTR StructType) {
  // A struct type is either a small integer in pointer form or an OID string, and each form is
  // checked against its own user-notice constant; a null pointer counts as the integer 0, which
  // does not match.
  if (IS_INTRESOURCE(StructType)) return StructType == X509_PKIX_POLICY_QUALIFIER_USERNOTICE;
  return StructType && strcmp(StructType, szOID_PKIX_POLICY_QUALIFIER_USERNOTICE) == 0;
}

BOOL WINAPI DecodeObjectOnWine(DWORD Encoding, LPCSTR StructType, const BYTE* In, DWORD InSize, DWORD Flags,
                               void* Info, DWORD* InfoSize) {
  // Under Wine the own-codec types go to the DER codec; everything else goes to crypt32, and a
  // failed user-notice decode gets a second attempt through DecodeUserNotice.
  if (NeedsOwnCodec(StructType)) return DerDecodeObject(Encoding, StructType, In, InSize, Flags, Info, InfoSize);
  auto Real = Crypt32<decltype(&::CryptDecodeObject)>("CryptDecodeObject");
  if (!Real) return FALSE;
  // The caller's buffer size is saved here so that the fallback below starts from the size the
  // caller offered, whatever crypt32 wrote into *InfoSize on its way to failing.
  const DWORD Have = InfoSize ? *InfoSize : 0;
  if (Real(Encoding, StructType, In, InSize, Flags, Info, InfoSize)) return TRUE;
  // Only a user-notice type gets the second attempt; without a size pointer there is nothing to
  // report, so crypt32's failure stands.
  if (!IsUserNoticeType(StructType) || !InfoSize) return FALSE;
  // crypt32's error is kept so that, if DecodeUserNotice fails as well, the caller sees the first
  // reason rather than the fallback's.
  const DWORD Error = GetLastError();
  *InfoSize = Have;
  if (DecodeUserNotice(In, InSize, Info, InfoSize)) return TRUE;
  SetLastError(Error);
  return FALSE;
}

// Quirk: Wine's CryptSignAndEncodeCertificate cannot encode a request
// (X509_CERT_REQUEST_TO_BE_SIGNED). Under Wine a request is encoded by the DER
// codec, signed with CryptSignCertificate and wrapped as a signed structure.
BOOL WINAPI SignAndEncodeOnWine(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE Prov, DWORD KeySpec, DWORD Encoding,
                                LPCSTR StructType, const void* Info, PCRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm,
                                const void* HashAuxInfo, BYTE* Out, DWORD* OutSize) {
  auto Real = Crypt32<decltype(&::CryptSignAndEncodeCertificate)>("CryptSignAndEncodeCertificate");
  // This is a pointer comparison, so only the integer constant X509_CERT_REQUEST_TO_BE_SIGNED
  // takes the own path; any other type, an OID string included, goes to crypt32.
  if (StructType != X509_CERT_REQUEST_TO_BE_SIGNED)
    return Real ? Real(Prov, KeySpec, Encoding, StructType, Info, SignatureAlgorithm, HashAuxInfo, Out, OutSize) : FALSE;
  auto Sign = Crypt32<decltype(&::CryptSignCertificate)>("CryptSignCertificate");
  // OutSize is required because the final encode reports a size through it, and SignatureAlgorithm
  // is copied by value into the signed structure below.
  if (!Sign || !SignatureAlgorithm || !OutSize) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  DWORD TbsSize = 0;
  // The to-be-signed request is DER-encoded in two calls: the first gets the size, the second
  // writes into a buffer of that size.
  if (!DerEncodeObject(Encoding, StructType, Info, nullptr, &TbsSize)) return FALSE;
  std::vector<BYTE> Tbs(TbsSize);
  if (!DerEncodeObject(Encoding, StructType, Info, Tbs.data(), &TbsSize)) return FALSE;
  DWORD SigSize = 0;
  // The encoded request is signed with the provider's key and the given algorithm, again with a
  // size query first and the signature written second.
  if (!Sign(Prov, KeySpec, Encoding, Tbs.data(), TbsSize, SignatureAlgorithm, HashAuxInfo, nullptr, &SigSize))
    return FALSE;
  std::vector<BYTE> Sig(SigSize);
  if (!Sign(Prov, KeySpec, Encoding, Tbs.data(), TbsSize, SignatureAlgorithm, HashAuxInfo, Sig.data(), &SigSize))
    return FALSE;
  // The signed structure is the encoded request, the algorithm and the signature as a bit string
  // with no unused bits; it points into Tbs and Sig, which stay alive until the encode returns.
  CERT_SIGNED_CONTENT_INFO Signed{{TbsSize, Tbs.data()}, *SignatureAlgorithm, {SigSize, Sig.data(), 0}};
  // A signed request has the same outer shape as a signed certificate, so it is encoded as
  // X509_CERT; Out and OutSize pass straight through, which means a null Out returns only the
  // size, after the signing has already been done.
  return DerEncodeObject(Encoding, X509_CERT, &Signed, Out, OutSize);
}

}  // namespace

void AdjustNcryptBinding(TNCryptTranslateHandle& Translate) {
  // Quirk: Wine's NCryptTranslateHandle is a stub that aborts the process.
  if (IsWine()) Translate = nullptr;
}

// UserNotice ::= SEQUENCE { noticeRef NoticeReference OPTIONAL, explicitText DisplayText OPTIONAL }
// NoticeReference ::= SEQUENCE { organization DisplayText, noticeNumbers SEQUENCE OF INTEGER }
// DisplayText ::= CHOICE { IA5String, VisibleString, BMPString, UTF8String }
BOOL DecodeUserNotice(const BYTE* pbEncoded, DWORD cbEncoded, void* pvInfo, DWORD* pcbInfo) {
  // pcbInfo serves both the size query and the result, so it is required; a null input is accepted
  // only together with a zero length.
  if (!pcbInfo || (!pbEncoded && cbEncoded)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  try {
    // Turns one DisplayText element into a wide string. IA5String and VisibleString are copied
    // byte by byte and any byte above 0x7F is rejected; a BMPString is read as big-endian 16-bit
    // units; a UTF8String is converted; any other tag fails with CRYPT_E_ASN1_BADTAG.
    auto DisplayText = [](const Der::Element& E) {
      std::wstring Text;
      switch (E.Tag) {
        case Der::TagIa5String:
        case 0x1A:  // VisibleString
          for (uint8_t c : E.Content) {
            if (c > 0x7F) throw Der::EDerError("display text: not 7-bit", CRYPT_E_ASN1_CORRUPT);
            Text += static_cast<wchar_t>(c);
          }
          break;
        case Der::TagBmpString:
          if (E.Content.size() % 2) throw Der::EDerError("display text: odd BMPString", CRYPT_E_ASN1_CORRUPT);
          for (size_t i = 0; i < E.Content.size(); i += 2)
            Text += static_cast<wchar_t>((E.Content[i] << 8) | E.Content[i + 1]);
          break;
        case Der::TagUtf8String:
          // An empty UTF8String gives an empty text; it is skipped here because
          // MultiByteToWideChar fails when it is given a zero length.
          if (!E.Content.empty()) {
            // The first call only measures. MB_ERR_INVALID_CHARS makes an invalid sequence return
            // 0, which is then reported as corrupt; the second call writes into a string sized to
            // that count.
            const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                              reinterpret_cast<const char*>(E.Content.data()),
                                              static_cast<int>(E.Content.size()), nullptr, 0);
            if (n <= 0) throw Der::EDerError("display text: not UTF-8", CRYPT_E_ASN1_CORRUPT);
            Text.resize(static_cast<size_t>(n));
            MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(E.Content.data()),
                                static_cast<int>(E.Content.size()), Text.data(), n);
          }
          break;
        default:
          throw Der::EDerError("display text: unknown string type", CRYPT_E_ASN1_BADTAG);
      }
      return Text;
    };
    Der::Reader Top(Der::ByteSpan(pbEncoded, cbEncoded));
    Der::Reader Notice = Top.Enter(Der::TagSequence);
    // The whole input must be a single SEQUENCE with nothing after it.
    Top.ExpectEnd();
    bool HasRef = false, HasText = false;
    std::string Organization;
    std::vector<int> Numbers;
    std::wstring Text;
    // noticeRef is recognised by its SEQUENCE tag, which no DisplayText choice carries. An empty
    // SEQUENCE gives a notice whose two pointers are both null.
    if (Notice.PeekTag() == Der::TagSequence) {
      HasRef = true;
      Der::Reader Ref = Notice.Enter(Der::TagSequence);
      const std::wstring Org = DisplayText(Ref.Read());
      // The output structure holds the organization as a narrow string, so the decoded wide text
      // is converted with WideToAnsi.
      Organization = WideToAnsi(Org);
      Der::Reader Nums = Ref.Enter(Der::TagSequence);
      while (!Nums.AtEnd()) Numbers.push_back(static_cast<int>(Nums.ReadUInt32()));
      // Anything after noticeNumbers inside the reference fails the decode.
      Ref.ExpectEnd();
    }
    // Whatever follows the optional reference is taken as explicitText; a second trailing element
    // then fails at ExpectEnd below.
    if (!Notice.AtEnd()) {
      HasText = true;
      Text = DisplayText(Notice.Read());
    }
    Notice.ExpectEnd();
    // One block: the notice, the reference, the numbers, then the texts.
    auto Align = [](size_t n) { return (n + 7) & ~size_t{7}; };
    const size_t RefAt = Align(sizeof(CERT_POLICY_QUALIFIER_USER_NOTICE));
    const size_t NumsAt = Align(RefAt + (HasRef ? sizeof(CERT_POLICY_QUALIFIER_NOTICE_REFERENCE) : 0));
    const size_t TextAt = Align(NumsAt + Numbers.size() * sizeof(int));
    // The wide text needs 2-byte alignment and the narrow organization none, so the organization
    // goes last. On 64-bit Windows the notice is 16 bytes and the reference 24; with two numbers,
    // the text "Hi" and the organization "Org", the offsets are RefAt 16, NumsAt 40, TextAt 48 and
    // OrgAt 54, and Need is 58.
    const size_t OrgAt = TextAt + (HasText ? (Text.size() + 1) * sizeof(wchar_t) : 0);
    const size_t Need = OrgAt + (HasRef ? Organization.size() + 1 : 0);
    const DWORD Have = *pcbInfo;
    *pcbInfo = static_cast<DWORD>(Need);
    if (!pvInfo) return TRUE;
    if (Have < Need) {
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    BYTE* Base = static_cast<BYTE*>(pvInfo);
    auto* Out = reinterpret_cast<CERT_POLICY_QUALIFIER_USER_NOTICE*>(Base);
    *Out = CERT_POLICY_QUALIFIER_USER_NOTICE{};
    if (HasText) {
      Out->pszDisplayText = reinterpret_cast<LPWSTR>(Base + TextAt);
      memcpy(Base + TextAt, Text.c_str(), (Text.size() + 1) * sizeof(wchar_t));
    }
    if (HasRef) {
      auto* Ref = reinterpret_cast<CERT_POLICY_QUALIFIER_NOTICE_REFERENCE*>(Base + RefAt);
      Ref->pszOrganization = reinterpret_cast<LPSTR>(Base + OrgAt);
      memcpy(Base + OrgAt, Organization.c_str(), Organization.size() + 1);
      Ref->cNoticeNumbers = static_cast<DWORD>(Numbers.size());
      // An empty noticeNumbers gets a null array pointer rather than a pointer to a zero-length
      // slot.
      Ref->rgNoticeNumbers = Numbers.empty() ? nullptr : reinterpret_cast<int*>(Base + NumsAt);
      if (!Numbers.empty()) memcpy(Base + NumsAt, Numbers.data(), Numbers.size() * sizeof(int));
      // Every pointer written here points inside the caller's single block, so the whole result
      // lives and is freed with that block.
      Out->pNoticeReference = Ref;
    }
    return TRUE;
  } catch (const Der::EDerError& E) {
    // Errors from the reader and from DisplayText come back as their own CRYPT_E_ASN1 codes.
    SetLastError(static_cast<DWORD>(E.Code()));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return FALSE;
}

// A slot is replaced only when the binding already resolved it, so a function the binding lacks
// stays null rather than turning into a wrapper.
void AdjustCrypt32Binding(TCryptoAPI20_DLL& B) {
  // Quirk: Wine's CryptDecryptMessage is a stub that aborts the process. The
  // message functions decrypt the same way on every platform, so the system
  // function is never called.
  if (B.FCryptDecryptMessage) B.FCryptDecryptMessage = &DecryptMessage;
  // Everything below is replaced only under Wine; on Windows the binding keeps crypt32's own
  // functions for encrypting, encoding, decoding and signing.
  if (!IsWine()) return;
  if (B.FCryptEncryptMessage) B.FCryptEncryptMessage = &EncryptMessage;
  if (B.FCryptEncodeObject) B.FCryptEncodeObject = &EncodeObjectOnWine;
  if (B.FCryptDecodeObject) B.FCryptDecodeObject = &DecodeObjectOnWine;
  if (B.FCryptSignAndEncodeCertificate) B.FCryptSignAndEncodeCertificate = &SignAndEncodeOnWine;
}

namespace {

// Closes the decode message on every return from DecryptMessage. Close is looked up once at setup,
// and H stays null until DecodeForRecipient opens a message.
struct TMsgGuard {
  HCRYPTMSG H = nullptr;
  decltype(&::CryptMsgClose) Close = nullptr;
  ~TMsgGuard() {
    if (H && Close) Close(H);
  }
};

}  // namespace

// Decrypts an enveloped message for the first recipient whose certificate is in the caller's
// stores, using crypt32's low-level message calls; under Wine the envelope layer gets the first
// chance to find the recipient and to open the content.
BOOL WINAPI DecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA Para, const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                           BYTE* pbDecrypted, DWORD* pcbDecrypted, PCCERT_CONTEXT* ppXchgCert) {
  // The out certificate is cleared first, so every failure path leaves the caller holding null.
  if (ppXchgCert) *ppXchgCert = nullptr;
  auto Open = Crypt32<decltype(&::CryptMsgOpenToDecode)>("CryptMsgOpenToDecode");
  auto Update = Crypt32<decltype(&::CryptMsgUpdate)>("CryptMsgUpdate");
  auto GetParam = Crypt32<decltype(&::CryptMsgGetParam)>("CryptMsgGetParam");
  auto Control = Crypt32<decltype(&::CryptMsgControl)>("CryptMsgControl");
  auto Find = Crypt32<decltype(&::CertFindCertificateInStore)>("CertFindCertificateInStore");
  auto AcquireKey = Crypt32<decltype(&::CryptAcquireCertificatePrivateKey)>("CryptAcquireCertificatePrivateKey");
  auto FreeCert = Crypt32<decltype(&::CertFreeCertificateContext)>("CertFreeCertificateContext");
  auto GetProperty = Crypt32<decltype(&::CertGetCertificateContextProperty)>("CertGetCertificateContextProperty");
  TMsgGuard Msg{nullptr, Crypt32<decltype(&::CryptMsgClose)>("CryptMsgClose")};
  // Every required crypt32 function is looked up before anything is decoded, and a missing one
  // fails the whole call. GetProperty is optional: without it, the key is always acquired.
  if (!Open || !Update || !GetParam || !Control || !Find || !AcquireKey || !FreeCert || !Msg.Close) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  // cbSize must reach past rghCertStore, the last field read here, so a shorter structure is
  // rejected before any field beyond its end is read.
  if (!Para || Para->cbSize < offsetof(CRYPT_DECRYPT_MESSAGE_PARA, rghCertStore) + sizeof(Para->rghCertStore) ||
      (Para->cCertStore && !Para->rghCertStore) || !pcbDecrypted) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  const DWORD Encoding = Para->dwMsgAndCertEncodingType;
  PCCERT_CONTEXT Cert = nullptr;
  DWORD Recipient = 0;
  // crypt32 decodes the message: its type, then the first recipient whose
  // certificate is in one of the stores.
  auto DecodeForRecipient = [&](PCCERT_CONTEXT& Found) -> BOOL {
    // The blob is passed in a single final Update, so the whole message must be present.
    Msg.H = Open(Encoding, 0, 0, 0, nullptr, nullptr);
    if (!Msg.H || !Update(Msg.H, pbEncryptedBlob, cbEncryptedBlob, TRUE)) return FALSE;
    DWORD Type = 0, Size = sizeof Type;
    if (!GetParam(Msg.H, CMSG_TYPE_PARAM, 0, &Type, &Size)) return FALSE;
    if (Type != CMSG_ENVELOPED) {
      SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
      return FALSE;
    }
    DWORD Count = 0;
    Size = sizeof Count;
    if (!GetParam(Msg.H, CMSG_RECIPIENT_COUNT_PARAM, 0, &Count, &Size)) return FALSE;
    // Recipients are tried in message order and, for each one, the stores in the caller's order;
    // the first certificate found ends both loops.
    for (DWORD i = 0; i < Count && !Found; ++i) {
      Size = 0;
      if (!GetParam(Msg.H, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &Size)) return FALSE;
      // The buffer is made of uint64_t so that the structure crypt32 writes, with pointers into
      // the same buffer, starts 8-byte aligned; the extra element covers a size that is not a
      // multiple of 8, so 100 bytes give 13 elements, or 104 bytes.
      std::vector<uint64_t> Info(Size / sizeof(uint64_t) + 1);
      if (!GetParam(Msg.H, CMSG_RECIPIENT_INFO_PARAM, i, Info.data(), &Size)) return FALSE;
      for (DWORD s = 0; s < Para->cCertStore && !Found; ++s) {
        // The recipient info is a CERT_INFO carrying the issuer and serial number, the fields that
        // CERT_FIND_SUBJECT_CERT compares.
        Found = Find(Para->rghCertStore[s], Encoding, 0, CERT_FIND_SUBJECT_CERT, Info.data(), nullptr);
        Recipient = i;
      }
    }
    return TRUE;
  };
  // Under Wine the envelope layer reads the DES and 3DES envelopes it opens
  // itself: crypt32's decoding of the whole message (a copy of all of the
  // content) is left out for them.
  const bool OwnRead = IsWine() && FindEnvelopeRecipient(pbEncryptedBlob, cbEncryptedBlob, Encoding,
                                                         Para->cCertStore, Para->rghCertStore, Cert);
  // Without the layer, Msg.H holds a decoded message after this; with it, Msg.H stays null, which
  // the decrypt step below checks.
  if (!OwnRead && !DecodeForRecipient(Cert)) {
    if (Cert) FreeCert(Cert);
    return FALSE;
  }
  // Both ways can end with no matching certificate in any store, which is reported as
  // CRYPT_E_NO_DECRYPT_CERT.
  if (!Cert) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
    return FALSE;
  }
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE Key = 0;
  DWORD KeySpec = 0;
  BOOL CallerFree = FALSE;
  // Quirk: Wine's CryptAcquireCertificatePrivateKey ignores a key context
  // property on the certificate (CRYPT_E_NO_KEY_PROPERTY unless the key link is
  // there too). The property is read first here, as Windows does.
  CERT_KEY_CONTEXT KeyContext{};
  DWORD KeyContextSize = sizeof KeyContext;
  BOOL Ok;
  // A key context property with a provider handle is used as it is; because that handle belongs to
  // the certificate, CallerFree stays FALSE and the handle is not released below.
  if (GetProperty && GetProperty(Cert, CERT_KEY_CONTEXT_PROP_ID, &KeyContext, &KeyContextSize) && KeyContext.hCryptProv) {
    Key = KeyContext.hCryptProv;
    KeySpec = KeyContext.dwKeySpec;
    Ok = TRUE;
  } else {
    // Otherwise the key comes from the certificate's key provider info, and CallerFree says
    // whether this function must release the handle.
    Ok = AcquireKey(Cert, 0, nullptr, &Key, &KeySpec, &CallerFree);
  }
  if (Ok) {
    CMSG_CTRL_DECRYPT_PARA Decrypt{};
    Decrypt.cbSize = sizeof Decrypt;
    Decrypt.hCryptProv = Key;
    Decrypt.dwKeySpec = KeySpec;
    Decrypt.dwRecipientIndex = Recipient;
    // Under Wine the envelope layer tries first. It returns false when it does not take the
    // message (an unknown cipher, an NCrypt key, or no entry for Cert), and crypt32 then decrypts;
    // when it returns true, Ok carries its outcome, success or failure.
    if (IsWine() && OpenEnvelopeContent(pbEncryptedBlob, cbEncryptedBlob, Cert, Key, KeySpec, pbDecrypted,
                                        pcbDecrypted, Ok)) {
      // The IV workaround of the envelope section opened the content.
    } else {
      if (!Msg.H) {
        // Read by the layer, which then could not open it: crypt32 decodes
        // it for the recipient's index (the same certificate, found in the
        // same order).
        PCCERT_CONTEXT Same = nullptr;
        Ok = DecodeForRecipient(Same);
        if (Ok && !Same) {
          SetLastError(static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
          Ok = FALSE;
        }
        if (Same) FreeCert(Same);
        // The index found by this decode replaces the earlier one, which was still 0 because the
        // layer found the certificate itself.
        Decrypt.dwRecipientIndex = Recipient;
      }
      // CMSG_CTRL_DECRYPT decrypts the content for the chosen recipient index with the key's
      // provider and key spec.
      if (Ok) Ok = Control(Msg.H, 0, CMSG_CTRL_DECRYPT, &Decrypt);
      if (Ok) {
        // A null output buffer asks crypt32 for the size only, so 0 is passed as the size in that
        // case; the size crypt32 reports is handed back either way.
        DWORD Have = pbDecrypted ? *pcbDecrypted : 0;
        Ok = GetParam(Msg.H, CMSG_CONTENT_PARAM, 0, pbDecrypted, &Have);
        *pcbDecrypted = Have;
      }
    }
  }
  // The error of the step that failed is saved before the cleanup calls below can change it, and
  // it is restored just before returning.
  DWORD Error = GetLastError();
  // The key is released by its kind: CERT_NCRYPT_KEY_SPEC marks an NCrypt handle, freed with
  // NCryptFreeObject, and any other spec a legacy provider, released with CryptReleaseContext.
  // Both functions are looked up only in modules that are already loaded.
  if (CallerFree && Key) {
    auto Release = reinterpret_cast<decltype(&::CryptReleaseContext)>(
        GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "CryptReleaseContext"));
    if (KeySpec == CERT_NCRYPT_KEY_SPEC) {
      auto FreeObject = reinterpret_cast<TNCryptFreeObject>(
          GetProcAddress(GetModuleHandleW(L"ncrypt.dll"), "NCryptFreeObject"));
      if (FreeObject) FreeObject(Key);
    } else if (Release) {
      Release(Key, 0);
    }
  }
  // On success with an out pointer the caller takes over Cert; otherwise the reference the find
  // took is dropped here.
  if (Ok && ppXchgCert) {
    *ppXchgCert = Cert;
  } else {
    FreeCert(Cert);
  }
  SetLastError(Error);
  return Ok;
}

void UnwrapSequenceContent(std::vector<BYTE>& Content) { Der::UnwrapSequenceInOctetString(Content); }

}  // namespace CapiQuirks

// ---- certificate stores, chains and revocation lists

PCCRL_CONTEXT CapiQuirks::GetCRLFromStore(TCryptoAPI20_DLL& Binding, HCERTSTORE hStore, PCCERT_CONTEXT pIssuer,
                                          PCCRL_CONTEXT pPrevCrl, DWORD* pdwFlags) {
  constexpr DWORD kKinds = CERT_STORE_BASE_CRL_FLAG | CERT_STORE_DELTA_CRL_FLAG;
  // Asked holds the caller's request; every crypt32 call rewrites *pdwFlags, so the flags are
  // reset to Asked before each call.
  const DWORD Asked = *pdwFlags;
  PCCRL_CONTEXT Crl = pPrevCrl;
  for (;;) {
    *pdwFlags = Asked;
    Crl = Binding.FCertGetCRLFromStore(hStore, pIssuer, Crl, pdwFlags);
    // A null result ends the enumeration; when neither base nor delta lists were asked for,
    // crypt32's answer is returned unfiltered.
    if (!Crl || (Asked & kKinds) == 0) return Crl;
    bool Delta = false;
    // A list counts as delta when any of its extensions is szOID_DELTA_CRL_INDICATOR; extensions
    // with a null OID are passed over.
    for (DWORD i = 0; i < Crl->pCrlInfo->cExtension; ++i)
      Delta = Delta || (Crl->pCrlInfo->rgExtension[i].pszObjId &&
                        strcmp(Crl->pCrlInfo->rgExtension[i].pszObjId, szOID_DELTA_CRL_INDICATOR) == 0);
    const DWORD Kind = Delta ? CERT_STORE_DELTA_CRL_FLAG : CERT_STORE_BASE_CRL_FLAG;
    if (Asked & Kind) {
      *pdwFlags = (*pdwFlags & ~kKinds) | (Asked & kKinds & ~Kind);
      return Crl;
    }
    // A list of the kind not asked for: the next call releases it.
  }
}
// (end of section)

// ---- passwords, container names and disk keys

namespace CapiQuirks {
namespace {

// Key material in memory is wiped before it is freed.
struct TSecretBytes {
  std::vector<BYTE> Data;
  ~TSecretBytes() { SecureZeroMemory(Data.data(), Data.size()); }
};

// The first bytes of a wrapped session key once decrypted: a wrong wrapping
// key gives other bytes.
const BYTE kWrapCheck[8] = {'N', 'v', 'K', 'e', 'y', 'W', 'r', '1'};

ALG_ID KeyAlgorithm(TCryptoAPI20_DLL& B, HCRYPTKEY hKey) {
  ALG_ID Alg = 0;
  DWORD Size = sizeof Alg;
  // 0 stands for both a null handle and an algorithm that cannot be read.
  return hKey && B.FCryptGetKeyParam(hKey, KP_ALGID, reinterpret_cast<BYTE*>(&Alg), &Size, 0) ? Alg : 0;
}

bool IsSessionKey(TCryptoAPI20_DLL& B, HCRYPTKEY hKey) {
  // A session key is one whose algorithm class is data encryption; 0 has class 0, so it never
  // counts as one.
  return GET_ALG_CLASS(KeyAlgorithm(B, hKey)) == ALG_CLASS_DATA_ENCRYPT;
}

// The two-call output protocol of CryptExportKey.
BOOL HandOut(const std::vector<BYTE>& Blob, BYTE* pbData, DWORD* pdwDataLen) {
  // A null pbData only reports the size. A given buffer must hold Size bytes, or the call fails
  // with ERROR_MORE_DATA and the needed size; pdwDataLen must not be null.
  const DWORD Size = static_cast<DWORD>(Blob.size());
  if (pbData && *pdwDataLen < Size) {
    *pdwDataLen = Size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  if (pbData) memcpy(pbData, Blob.data(), Size);
  *pdwDataLen = Size;
  return TRUE;
}

// Data encrypted with Key in one final block (the buffer grows as a block
// cipher needs).
bool EncryptInPlace(TCryptoAPI20_DLL& B, HCRYPTKEY Key, std::vector<BYTE>& Data, size_t From) {
  // Bytes before From stay in the clear, and only the tail from From on is encrypted. The
  // null-buffer call reports the ciphertext length, and the tail is grown to the larger of that
  // and the plaintext length, so 21 bytes under an 8-byte block cipher report 24 and the tail
  // grows to 24.
  DWORD Len = static_cast<DWORD>(Data.size() - From);
  DWORD Need = Len;
  if (!B.FCryptEncrypt(Key, 0, TRUE, 0, nullptr, &Need, 0)) return false;
  Data.resize(From + std::max(Need, Len));
  if (!B.FCryptEncrypt(Key, 0, TRUE, 0, Data.data() + From, &Len, static_cast<DWORD>(Data.size() - From)))
    return false;
  Data.resize(From + Len);
  return true;
}

bool DecryptInPlace(TCryptoAPI20_DLL& B, HCRYPTKEY Key, std::vector<BYTE>& Data, size_t From) {
  DWORD Len = static_cast<DWORD>(Data.size() - From);
  // Removing the padding can only shrink the tail, so decryption needs no larger buffer; the
  // vector is then cut to the plaintext length.
  if (!B.FCryptDecrypt(Key, 0, TRUE, 0, Data.data() + From, &Len)) return false;
  Data.resize(From + Len);
  return true;
}

bool PlainBlob(TCryptoAPI20_DLL& B, HCRYPTKEY hKey, DWORD Type, std::vector<BYTE>& Blob) {
  DWORD Size = 0;
  if (!B.FCryptExportKey(hKey, 0, Type, 0, nullptr, &Size)) return false;
  Blob.resize(Size);
  if (!B.FCryptExportKey(hKey, 0, Type, 0, Blob.data(), &Size)) return false;
  Blob.resize(Size);
  // The key is exported without a wrapping key, and callers read a BLOBHEADER from the start of
  // the result, so anything shorter is rejected.
  if (Blob.size() < sizeof(BLOBHEADER)) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return false;
  }
  return true;
}

// Builds a blob laid out like a SIMPLEBLOB but wrapped with a session key: the header and the
// wrapping key's ALG_ID in the clear, then, encrypted with hExpKey, the check bytes, a length
// byte, the key, a length byte and the salt. A 24-byte key with no salt gives 8 + 1 + 24 + 1 = 34
// bytes to encrypt after the 12 clear bytes.
BOOL ExportWrappedSessionKey(TCryptoAPI20_DLL& B, HCRYPTKEY hKey, HCRYPTKEY hExpKey, BYTE* pbData, DWORD* pdwDataLen) {
  TSecretBytes Plain, Payload;
  if (!PlainBlob(B, hKey, PLAINTEXTKEYBLOB, Plain.Data)) return FALSE;
  const BLOBHEADER Header = *reinterpret_cast<const BLOBHEADER*>(Plain.Data.data());
  DWORD KeyLen = 0;
  // A PLAINTEXTKEYBLOB holds the key length as a DWORD right after the header and then the key
  // bytes; a blob too short for that length leaves KeyLen at 0.
  if (Plain.Data.size() >= sizeof(BLOBHEADER) + sizeof(DWORD))
    memcpy(&KeyLen, Plain.Data.data() + sizeof(BLOBHEADER), sizeof KeyLen);
  std::vector<BYTE> Salt;
  DWORD SaltLen = 0;
  // The salt is optional: a failed or empty KP_SALT query means no salt, and only a failure after
  // a nonzero size is reported as an error.
  if (B.FCryptGetKeyParam(hKey, KP_SALT, nullptr, &SaltLen, 0) && SaltLen > 0) {
    Salt.resize(SaltLen);
    if (!B.FCryptGetKeyParam(hKey, KP_SALT, Salt.data(), &SaltLen, 0)) return FALSE;
    Salt.resize(SaltLen);
  }
  const size_t KeyAt = sizeof(BLOBHEADER) + sizeof(DWORD);
  // Both lengths must fit the single length bytes of the layout, and the key must lie wholly
  // inside the exported blob.
  if (KeyLen > 255 || Salt.size() > 255 || Plain.Data.size() < KeyAt + KeyLen) {
    SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
    return FALSE;
  }
  // The clear header keeps the wrapped key's algorithm, so that the import can rebuild the
  // plaintext blob from it.
  BLOBHEADER Out{SIMPLEBLOB, CUR_BLOB_VERSION, 0, Header.aiKeyAlg};
  const ALG_ID WrapAlg = KeyAlgorithm(B, hExpKey);
  Payload.Data.assign(reinterpret_cast<const BYTE*>(&Out), reinterpret_cast<const BYTE*>(&Out) + sizeof Out);
  Payload.Data.insert(Payload.Data.end(), reinterpret_cast<const BYTE*>(&WrapAlg),
                      reinterpret_cast<const BYTE*>(&WrapAlg) + sizeof WrapAlg);
  // Secret marks where encryption starts: 12 bytes in, past the 8-byte header and the 4-byte
  // wrapping ALG_ID.
  const size_t Secret = Payload.Data.size();
  Payload.Data.insert(Payload.Data.end(), std::begin(kWrapCheck), std::end(kWrapCheck));
  Payload.Data.push_back(static_cast<BYTE>(KeyLen));
  Payload.Data.insert(Payload.Data.end(), Plain.Data.begin() + KeyAt, Plain.Data.begin() + KeyAt + KeyLen);
  Payload.Data.push_back(static_cast<BYTE>(Salt.size()));
  Payload.Data.insert(Payload.Data.end(), Salt.begin(), Salt.end());
  if (!EncryptInPlace(B, hExpKey, Payload.Data, Secret)) return FALSE;
  return HandOut(Payload.Data, pbData, pdwDataLen);
}

// Reverses ExportWrappedSessionKey: it decrypts everything after the 12 clear bytes with hPubKey,
// checks the check bytes, rebuilds a PLAINTEXTKEYBLOB for the key and then sets the salt on the
// new key.
BOOL ImportWrappedSessionKey(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                             HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  const size_t Secret = sizeof(BLOBHEADER) + sizeof(ALG_ID);
  TSecretBytes Data, Plain;
  Data.Data.assign(pbData, pbData + dwDataLen);
  // A decryption failure keeps the provider's error; only a blob shorter than the clear part gets
  // NTE_BAD_DATA.
  if (dwDataLen < Secret || !DecryptInPlace(B, hPubKey, Data.Data, Secret)) {
    if (dwDataLen < Secret) SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return FALSE;
  }
  const std::vector<BYTE>& D = Data.Data;
  size_t At = Secret + sizeof kWrapCheck;
  // After the check bytes there must be at least the key length byte.
  if (D.size() < At + 1 || memcmp(D.data() + Secret, kWrapCheck, sizeof kWrapCheck) != 0) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return FALSE;
  }
  const size_t KeyLen = D[At++];
  // The lengths must add up exactly, with the key, the salt length byte and that many salt bytes
  // ending the blob. For a 16-byte key the length byte is at 20, the key at 21 to 36 and the salt
  // length at 37, and a salt length of 11 requires exactly 49 bytes in all.
  if (D.size() < At + KeyLen + 1 || D.size() != At + KeyLen + 1 + D[At + KeyLen]) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return FALSE;
  }
  const BLOBHEADER In = *reinterpret_cast<const BLOBHEADER*>(D.data());
  // Only the key algorithm is taken from the blob's header; the type becomes PLAINTEXTKEYBLOB and
  // the version CUR_BLOB_VERSION, whatever the blob said.
  const BLOBHEADER Header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, In.aiKeyAlg};
  const DWORD Len = static_cast<DWORD>(KeyLen);
  Plain.Data.assign(reinterpret_cast<const BYTE*>(&Header), reinterpret_cast<const BYTE*>(&Header) + sizeof Header);
  // The key length goes in as a 4-byte DWORD, as the PLAINTEXTKEYBLOB layout has it.
  Plain.Data.insert(Plain.Data.end(), reinterpret_cast<const BYTE*>(&Len), reinterpret_cast<const BYTE*>(&Len) + 4);
  Plain.Data.insert(Plain.Data.end(), D.begin() + At, D.begin() + At + KeyLen);
  const size_t SaltAt = At + KeyLen + 1;
  // The plaintext blob is imported without an exchange key, and the caller's flags pass through.
  if (!B.FCryptImportKey(hProv, Plain.Data.data(), static_cast<DWORD>(Plain.Data.size()), 0, dwFlags, phKey))
    return FALSE;
  // A salt is present exactly when the salt length byte is nonzero. If setting it fails, the new
  // key is destroyed and *phKey cleared, so the caller never holds a key without its salt.
  if (SaltAt < D.size() && !B.FCryptSetKeyParam(*phKey, KP_SALT, D.data() + SaltAt, 0)) {
    const DWORD Error = GetLastError();
    B.FCryptDestroyKey(*phKey);
    *phKey = 0;
    SetLastError(Error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL ExportKeyBlob(TCryptoAPI20_DLL& B, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, BYTE* pbData,
                   DWORD* pdwDataLen) {
  // On Windows, for exports without a wrapping key, and for types other than PRIVATEKEYBLOB and
  // SIMPLEBLOB, the binding's CryptExportKey is called unchanged.
  if (!IsWine() || hExpKey == 0 || (dwBlobType != PRIVATEKEYBLOB && dwBlobType != SIMPLEBLOB))
    return B.FCryptExportKey(hKey, hExpKey, dwBlobType, 0, pbData, pdwDataLen);
  if (dwBlobType == SIMPLEBLOB) {
    // A SIMPLEBLOB wrapped by a key that is not a session key, such as an exchange key pair, still
    // goes to the provider.
    if (!IsSessionKey(B, hExpKey)) return B.FCryptExportKey(hKey, hExpKey, dwBlobType, 0, pbData, pdwDataLen);
    return ExportWrappedSessionKey(B, hKey, hExpKey, pbData, pdwDataLen);
  }
  // The private key is exported in the clear, and its body after the BLOBHEADER is encrypted with
  // hExpKey; the header stays readable, so ImportKeyBlob can tell the blob type from its first
  // byte.
  TSecretBytes Blob;
  if (!PlainBlob(B, hKey, PRIVATEKEYBLOB, Blob.Data)) return FALSE;
  if (!EncryptInPlace(B, hExpKey, Blob.Data, sizeof(BLOBHEADER))) return FALSE;
  return HandOut(Blob.Data, pbData, pdwDataLen);
}

BOOL ImportKeyBlob(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                   DWORD dwFlags, HCRYPTKEY* phKey) {
  // The type is the first byte, bType of the BLOBHEADER; a blob shorter than a header gets type 0
  // and goes to the provider unchanged.
  const BYTE Type = dwDataLen >= sizeof(BLOBHEADER) ? pbData[0] : 0;
  if (!IsWine() || hPubKey == 0 || (Type != PRIVATEKEYBLOB && Type != SIMPLEBLOB))
    return B.FCryptImportKey(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
  if (Type == SIMPLEBLOB) {
    if (!IsSessionKey(B, hPubKey)) return B.FCryptImportKey(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
    return ImportWrappedSessionKey(B, hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
  }
  TSecretBytes Blob;
  Blob.Data.assign(pbData, pbData + dwDataLen);
  // The reverse of the private key export: the body after the header is decrypted with hPubKey,
  // and the resulting clear blob is imported without an exchange key.
  if (!DecryptInPlace(B, hPubKey, Blob.Data, sizeof(BLOBHEADER))) return FALSE;
  return B.FCryptImportKey(hProv, Blob.Data.data(), static_cast<DWORD>(Blob.Data.size()), 0, dwFlags, phKey);
}

BOOL GetImportedUserKey(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, DWORD& dwKeySpec, HCRYPTKEY* phKey) {
  // Any spec other than the two standard ones means either slot: the exchange slot is tried first,
  // then the signature slot, and dwKeySpec is set to the slot that answered.
  if (dwKeySpec == AT_KEYEXCHANGE || dwKeySpec == AT_SIGNATURE) return B.FCryptGetUserKey(hProv, dwKeySpec, phKey);
  for (DWORD Slot : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
    if (B.FCryptGetUserKey(hProv, Slot, phKey)) {
      dwKeySpec = Slot;
      return TRUE;
    }
  }
  return FALSE;  // with the last error of the signature slot
}

void RelinkImportedKeys(TCryptoAPI20_DLL& B, HCERTSTORE Store) {
  if (!IsWine()) return;
  const DWORD Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  std::vector<PCCERT_CONTEXT> Certs;
  PCCERT_CONTEXT C = nullptr;
  // The find frees the context it is given as the previous one, so each certificate is duplicated
  // to keep it beyond the loop; the duplicates are freed at the end.
  while ((C = B.FCertFindCertificateInStore(Store, Encoding, 0, CERT_FIND_ANY, nullptr, C)) != nullptr)
    Certs.push_back(B.FCertDuplicateCertificateContext(C));
  for (PCCERT_CONTEXT Linked : Certs) {
    DWORD Size = 0;
    // Only certificates with provider info are considered, and the info is copied raw so that it
    // can be set unchanged on another certificate.
    if (!B.FCertGetCertificateContextProperty(Linked, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &Size)) continue;
    std::vector<BYTE> Info(Size);
    if (!B.FCertGetCertificateContextProperty(Linked, CERT_KEY_PROV_INFO_PROP_ID, Info.data(), &Size)) continue;
    HCRYPTPROV Prov = 0;
    DWORD KeySpec = 0;
    BOOL CallerFree = FALSE;
    if (!B.FCryptAcquireCertificatePrivateKey(Linked, 0, nullptr, &Prov, &KeySpec, &CallerFree)) continue;
    // Any spec other than exchange or signature is checked as the exchange slot.
    if (KeySpec != AT_KEYEXCHANGE && KeySpec != AT_SIGNATURE) KeySpec = AT_KEYEXCHANGE;
    DWORD Spec = KeySpec;
    // When CertMatchKey reports nonzero for the certificate that carries the info, the first other
    // certificate for which it reports zero takes over the provider info and the original loses
    // it; Spec is reset before each check, so every candidate is tested with the linked key's
    // spec.
    if (B.CertMatchKey(Prov, Linked, Spec) != 0) {
      for (PCCERT_CONTEXT Other : Certs) {
        Spec = KeySpec;
        if (Other == Linked || B.CertMatchKey(Prov, Other, Spec) != 0) continue;
        B.FCertSetCertificateContextProperty(Other, CERT_KEY_PROV_INFO_PROP_ID, 0, Info.data());
        // Setting the property with null data deletes it from the original certificate.
        B.FCertSetCertificateContextProperty(Linked, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
        break;
      }
    }
    // The provider is released only when the acquire call said the caller owns the handle.
    if (CallerFree) B.FCryptReleaseContext(Prov, 0);
  }
  for (PCCERT_CONTEXT Cert : Certs) B.FCertFreeCertificateContext(Cert);
}

}  // namespace CapiQuirks
// (end of section)

// ---- key cache and tokens
// (end of section)

// ---- CMS signing, verification, hashing
#include <cstring>

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows these asserts pin the sizes of the structures the code hands over, so a change
// in layout fails the build.
static_assert(sizeof(CapiQuirks::TCmsSignMessagePara) == 84);
static_assert(sizeof(CRYPT_VERIFY_MESSAGE_PARA) == 20);
static_assert(sizeof(CRYPT_HASH_MESSAGE_PARA) == 28);
#endif
namespace CapiQuirks {

// Gives the structure size to report: under Wine, when every CMS-only field is empty, the smaller
// CRYPT_SIGN_MESSAGE_PARA size, otherwise the full size of TCmsSignMessagePara.
DWORD SignMessageParaSize(const TCmsSignMessagePara& P) {
  const bool CmsFieldsEmpty = P.HashEncryptionAlgorithm.pszObjId == nullptr &&
                              P.HashEncryptionAlgorithm.Parameters.cbData == 0 && P.pvHashEncryptionAuxInfo == nullptr;
  if (IsWine() && CmsFieldsEmpty) return sizeof(CRYPT_SIGN_MESSAGE_PARA);
  return sizeof(TCmsSignMessagePara);
}

BOOL HashMessageDetached(decltype(&::CryptHashMessage) HashMessage, PCRYPT_HASH_MESSAGE_PARA pHashPara,
                         DWORD cToBeHashed, const BYTE* rgpbToBeHashed[], DWORD rgcbToBeHashed[],
                         BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  DWORD HashedBlobSize = 0;
  // Detached hashing with no buffer for the hashed blob, so only the computed hash is written;
  // HashedBlobSize takes the blob size, which is then dropped.
  return HashMessage(pHashPara, TRUE, cToBeHashed, rgpbToBeHashed, rgcbToBeHashed, nullptr, &HashedBlobSize,
                     pbComputedHash, pcbComputedHash);
}

namespace {
// Under Wine, one more reference on the provider that the call will release.
void KeepVerifyProvider(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA P) {
  // The reference is taken before the verify call, whether that call then succeeds or fails.
  if (IsWine() && P && P->hCryptProv && B.FCryptContextAddRef) B.FCryptContextAddRef(P->hCryptProv, nullptr, 0);
}

// The content that a decoded attached message carries (in the Windows form).
bool CarriedContent(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, std::vector<BYTE>& Content) {
  // The content is read in two calls, size first, then passed through UnwrapSequenceContent in
  // place before it is hashed.
  DWORD Size = 0;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, nullptr, &Size)) return false;
  Content.resize(Size);
  if (!B.FCryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, Content.data(), &Size)) return false;
  Content.resize(Size);
  UnwrapSequenceContent(Content);
  return true;
}
}  // namespace

// The messageDigest check after a verification that succeeded: the signed
// blob decoded again (detached with Content, or attached with the content it
// carries). On a mismatch the signer certificate handed out is freed.
// Content is the detached content (pbContent may be null when it is empty);
// without it (HasContent false) the content the message carries is checked.
static BOOL CheckSignedDigest(TCryptoAPI20_DLL& B, DWORD OpenFlags, const BYTE* pbBlob, DWORD cbBlob, DWORD Index,
                              bool HasContent, const BYTE* pbContent, DWORD cbContent,
                              PCCERT_CONTEXT* ppSignerCert) {
  BOOL Ok = FALSE;
  // The blob is decoded again with the binding's provider; OpenFlags is CMSG_DETACHED_FLAG for a
  // detached signature and 0 for an attached one.
  HCRYPTMSG Msg = B.FCryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, OpenFlags, 0,
                                          B.FProviderHandle.Get(), nullptr, nullptr);
  if (Msg && B.FCryptMsgUpdate(Msg, pbBlob, cbBlob, TRUE)) {
    std::vector<BYTE> Carried;
    // Without detached content, the content the message carries is checked; if it cannot be read,
    // Ok stays FALSE.
    if (!HasContent && CarriedContent(B, Msg, Carried)) {
      HasContent = true;
      pbContent = Carried.data();
      cbContent = static_cast<DWORD>(Carried.size());
    }
    Ok = HasContent && ContentMatchesSignedDigest(B, Msg, Index, pbContent, cbContent);
  }
  // The error is taken before the close and the free can change it; when no error is set, a
  // mismatch is reported as CRYPT_E_HASH_VALUE.
  const DWORD Error = GetLastError();
  if (Msg) B.FCryptMsgClose(Msg);
  if (!Ok && ppSignerCert && *ppSignerCert) {
    B.FCertFreeCertificateContext(*ppSignerCert);
    *ppSignerCert = nullptr;
  }
  if (!Ok) SetLastError(Error ? Error : static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  return Ok;
}

BOOL VerifyDetachedMessageSignature(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                    DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                    DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                    PCCERT_CONTEXT* ppSignerCert) {
  KeepVerifyProvider(B, pVerifyPara);
  if (!B.FCryptVerifyDetachedMessageSignature(pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob,
                                              cToBeSigned, rgpbToBeSigned, rgcbToBeSigned, ppSignerCert))
    return FALSE;
  if (!IsWine()) return TRUE;
  // One part (the usual case) is hashed where it lies, several joined first.
  if (cToBeSigned == 1)
    return CheckSignedDigest(B, CMSG_DETACHED_FLAG, pbDetachedSignBlob, cbDetachedSignBlob, dwSignerIndex, true,
                             rgpbToBeSigned[0], rgcbToBeSigned[0], ppSignerCert);
  // Several parts are joined in order, because the signature covers their concatenation; zero
  // parts give empty content.
  std::vector<BYTE> Content;
  for (DWORD i = 0; i < cToBeSigned; ++i)
    Content.insert(Content.end(), rgpbToBeSigned[i], rgpbToBeSigned[i] + rgcbToBeSigned[i]);
  return CheckSignedDigest(B, CMSG_DETACHED_FLAG, pbDetachedSignBlob, cbDetachedSignBlob, dwSignerIndex, true,
                           Content.data(), static_cast<DWORD>(Content.size()), ppSignerCert);
}

BOOL VerifyMessageSignature(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                            const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                            PCCERT_CONTEXT* ppSignerCert) {
  KeepVerifyProvider(B, pVerifyPara);
  if (!B.FCryptVerifyMessageSignature(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob, pbDecoded, pcbDecoded,
                                      ppSignerCert))
    return FALSE;
  if (!IsWine()) return TRUE;
  // Attached form: no content is passed, so the check reads the content from the message itself.
  return CheckSignedDigest(B, 0, pbSignedBlob, cbSignedBlob, dwSignerIndex, false, nullptr, 0, ppSignerCert);
}

BOOL GetEncryptedDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwIndex, std::vector<BYTE>& Digest) {
  DWORD Size = 0;
  if (B.FCryptMsgGetParam(hMsg, CMSG_ENCRYPTED_DIGEST, dwIndex, nullptr, &Size)) {
    Digest.assign(Size, 0);
    if (!B.FCryptMsgGetParam(hMsg, CMSG_ENCRYPTED_DIGEST, dwIndex, Digest.data(), &Size)) return FALSE;
    Digest.resize(Size);
    return TRUE;
  }
  // The fallback reads the encrypted hash out of the signer info; if that query fails too, the
  // first query's error is restored, so the caller sees why the direct read failed.
  const DWORD Error = GetLastError();
  Size = 0;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, nullptr, &Size)) {
    SetLastError(Error);
    return FALSE;
  }
  // This is the same 8-byte-aligned buffer as for recipient info; EncryptedHash points into it, so
  // its bytes are copied out before the buffer goes away.
  std::vector<uint64_t> Info(Size / sizeof(uint64_t) + 1);
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, Info.data(), &Size)) return FALSE;
  const CMSG_SIGNER_INFO* Signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(Info.data());
  Digest.assign(Signer->EncryptedHash.pbData, Signer->EncryptedHash.pbData + Signer->EncryptedHash.cbData);
  return TRUE;
}


namespace {
BOOL Fail(DWORD Error) {
  SetLastError(Error);
  return FALSE;
}

// The hash of Data with the algorithm of HashOid, made with hProv; a
// provider of the RSA family without the SHA-2 hashes (PROV_RSA_FULL) leaves
// them to the AES provider type, as crypt32 does.
BOOL HashWith(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, LPCSTR HashOid, const BYTE* Data, DWORD Size,
              std::vector<BYTE>& Hash) {
  // The OID is mapped to an ALG_ID through crypt32's OID table, searching the hash group only; an
  // unknown OID gives NTE_BAD_ALGID.
  PCCRYPT_OID_INFO Info =
      B.FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(HashOid), CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!Info) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
  HCRYPTHASH H = 0;
  HCRYPTPROV Aes = 0;
  if (!B.FCryptCreateHash(hProv, Info->Algid, 0, 0, &H)) {
    const DWORD Error = GetLastError();
    // Only NTE_BAD_ALGID from hProv triggers the fallback, which acquires a verify-only
    // PROV_RSA_AES context for this one hash and releases it afterwards; any failure along that
    // way reports hProv's original error.
    if (Error != static_cast<DWORD>(NTE_BAD_ALGID) ||
        !B.FCryptAcquireContext(&Aes, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
        !B.FCryptCreateHash(Aes, Info->Algid, 0, 0, &H)) {
      if (Aes) B.FCryptReleaseContext(Aes, 0);
      return Fail(Error);
    }
  }
  // 64 bytes is the size of a SHA-512 value; HP_HASHVAL reports the real length, which trims the
  // vector below.
  Hash.assign(64, 0);
  DWORD HashSize = static_cast<DWORD>(Hash.size());
  const BOOL Ok = B.FCryptHashData(H, Data, Size, 0) && B.FCryptGetHashParam(H, HP_HASHVAL, Hash.data(), &HashSize, 0);
  const DWORD Error = GetLastError();
  B.FCryptDestroyHash(H);
  if (Aes) B.FCryptReleaseContext(Aes, 0);
  if (!Ok) return Fail(Error);
  Hash.resize(HashSize);
  return TRUE;
}
}  // namespace

BOOL ContentMatchesSignedDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwIndex, const BYTE* pbContent,
                                DWORD cbContent) {
  DWORD Size = 0;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, nullptr, &Size)) return FALSE;
  std::vector<uint64_t> Info(Size / sizeof(uint64_t) + 1);
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, Info.data(), &Size)) return FALSE;
  const CMSG_SIGNER_INFO* Signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(Info.data());
  // A signer without authenticated attributes has no messageDigest to compare, so the check
  // passes.
  if (Signer->AuthAttrs.cAttr == 0) return TRUE;
  const CRYPT_ATTRIBUTE* Digest = nullptr;
  // The first messageDigest attribute is taken, and any later ones are ignored.
  for (DWORD i = 0; i < Signer->AuthAttrs.cAttr && !Digest; ++i) {
    const CRYPT_ATTRIBUTE& A = Signer->AuthAttrs.rgAttr[i];
    if (A.pszObjId && std::strcmp(A.pszObjId, szOID_RSA_messageDigest) == 0) Digest = &A;
  }
  // messageDigest ::= OCTET STRING, the one value of the attribute.
  Der::Bytes Signed;
  try {
    // The attribute must have exactly one value, and it must be an OCTET STRING; anything else,
    // undecodable DER included, gives CRYPT_E_HASH_VALUE.
    if (!Digest || Digest->cValue != 1) return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
    const Der::Element Value = Der::ReadSingle(Der::ByteSpan(Digest->rgValue[0].pbData, Digest->rgValue[0].cbData));
    if (Value.Tag != Der::TagOctetString) return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
    Signed.assign(Value.Content.begin(), Value.Content.end());
  } catch (const Der::EDerError&) {
    return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  }
  std::vector<BYTE> Hash;
  // The content is hashed with the signer's digest algorithm through the binding's provider and
  // compared byte for byte with the signed value.
  if (!HashWith(B, B.FProviderHandle.Get(), Signer->HashAlgorithm.pszObjId, pbContent, cbContent, Hash)) return FALSE;
  if (Hash.size() != Signed.size() || !std::equal(Hash.begin(), Hash.end(), Signed.begin()))
    return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  return TRUE;
}

// crypt32 verifies the signature for pCertInfo; under Wine the given content is then also compared
// with the messageDigest of signer 0.
BOOL VerifyDecodedSignature(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, PCERT_INFO pCertInfo, const BYTE* pbContent,
                            DWORD cbContent) {
  if (!B.FCryptMsgControl(hMsg, 0, CMSG_CTRL_VERIFY_SIGNATURE, pCertInfo)) return FALSE;
  return !IsWine() || ContentMatchesSignedDigest(B, hMsg, 0, pbContent, cbContent);
}

// The form for attached messages: under Wine the content compared is the one the message carries.
BOOL VerifyDecodedSignature(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, PCERT_INFO pCertInfo) {
  if (!B.FCryptMsgControl(hMsg, 0, CMSG_CTRL_VERIFY_SIGNATURE, pCertInfo)) return FALSE;
  if (!IsWine()) return TRUE;
  std::vector<BYTE> Carried;
  if (!CarriedContent(B, hMsg, Carried)) return FALSE;
  return ContentMatchesSignedDigest(B, hMsg, 0, Carried.data(), static_cast<DWORD>(Carried.size()));
}

}  // namespace CapiQuirks
// (end of section)

// ---- envelopes, two-phase signing and signature removal
namespace CapiQuirks {

namespace {

template <class Fn>
Fn Advapi32(const char* Name) {
  // This is the same lookup as Crypt32, in advapi32: no load, no reference, and null when the
  // module or the export is absent.
  HMODULE M = GetModuleHandleW(L"advapi32.dll");
  return M ? reinterpret_cast<Fn>(GetProcAddress(M, Name)) : nullptr;
}

// A failed CryptoAPI call inside the envelope layer, with the error taken at
// the call (before any handle is closed).
struct TApiFailure {
  DWORD Error;
};
[[noreturn]] void ThrowLastError() {
  // A last error of 0 becomes NTE_FAIL, so a failure can never read as success through
  // LayerError's return of 0.
  DWORD E = GetLastError();
  throw TApiFailure{E ? E : static_cast<DWORD>(NTE_FAIL)};
}

// Runs Work; the Windows error of its failure, or 0.
template <class Fn>
DWORD LayerError(Fn&& Work) {
  try {
    Work();
    return 0;
  } catch (const TApiFailure& F) {
    return F.Error;
  } catch (const Der::EDerError& E) {
    return static_cast<DWORD>(E.Code());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// crypt32's protocol for a result that the layer built: a failure sets the
// last error; a null buffer asks for the size; a short one gets
// ERROR_MORE_DATA and the size.
BOOL HandOut(DWORD Error, const std::vector<uint8_t>& Result, BYTE* pbOut, DWORD* pcbOut) {
  // An error wins over any result. Otherwise pcbOut is always rewritten to the result size, also
  // when the buffer is short and ERROR_MORE_DATA is set, and a null buffer gets just the size with
  // TRUE.
  if (Error) {
    SetLastError(Error);
    return FALSE;
  }
  const DWORD Have = *pcbOut;
  *pcbOut = static_cast<DWORD>(Result.size());
  if (!pbOut) return TRUE;
  if (Have < Result.size()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(Result.begin(), Result.end(), pbOut);
  return TRUE;
}

// The legacy CryptoAPI entry points that the envelope layer uses.
struct TEnvelopeApi {
  // The entry points are resolved when the object is constructed; a missing module or export
  // leaves that member null.
  decltype(&::CryptAcquireContextW) AcquireContext = Advapi32<decltype(&::CryptAcquireContextW)>("CryptAcquireContextW");
  decltype(&::CryptReleaseContext) ReleaseContext = Advapi32<decltype(&::CryptReleaseContext)>("CryptReleaseContext");
  decltype(&::CryptGenKey) GenKey = Advapi32<decltype(&::CryptGenKey)>("CryptGenKey");
  decltype(&::CryptGenRandom) GenRandom = Advapi32<decltype(&::CryptGenRandom)>("CryptGenRandom");
  decltype(&::CryptSetKeyParam) SetKeyParam = Advapi32<decltype(&::CryptSetKeyParam)>("CryptSetKeyParam");
  decltype(&::CryptEncrypt) Encrypt = Advapi32<decltype(&::CryptEncrypt)>("CryptEncrypt");
  decltype(&::CryptDecrypt) Decrypt = Advapi32<decltype(&::CryptDecrypt)>("CryptDecrypt");
  decltype(&::CryptExportKey) ExportKey = Advapi32<decltype(&::CryptExportKey)>("CryptExportKey");
  decltype(&::CryptImportKey) ImportKey = Advapi32<decltype(&::CryptImportKey)>("CryptImportKey");
  decltype(&::CryptGetUserKey) GetUserKey = Advapi32<decltype(&::CryptGetUserKey)>("CryptGetUserKey");
  decltype(&::CryptDestroyKey) DestroyKey = Advapi32<decltype(&::CryptDestroyKey)>("CryptDestroyKey");
  decltype(&::CryptImportPublicKeyInfo) ImportPublicKeyInfo =
      Crypt32<decltype(&::CryptImportPublicKeyInfo)>("CryptImportPublicKeyInfo");
  // The layer is used only when every member resolved; otherwise callers leave the message to
  // crypt32.
  bool Complete() const {
    return AcquireContext && ReleaseContext && GenKey && GenRandom && SetKeyParam && Encrypt && Decrypt && ExportKey &&
           ImportKey && GetUserKey && DestroyKey && ImportPublicKeyInfo;
  }
};

// A key handle of the layer, destroyed on every path.
struct TEnvKey {
  // Api is held by reference, so the TEnvelopeApi must outlive every key; H stays 0 until a
  // generate or import call fills it.
  const TEnvelopeApi& Api;
  HCRYPTKEY H = 0;
  ~TEnvKey() {
    if (H) Api.DestroyKey(H);
  }
};

struct TEnvCipher {
  const char* Oid;
  ALG_ID Alg;
};
// The two CBC ciphers the layer handles, matched by OID string; any other content cipher is left
// to crypt32.
const TEnvCipher kEnvCiphers[] = {{szOID_RSA_DES_EDE3_CBC, CALG_3DES}, {szOID_OIWSEC_desCBC, CALG_DES}};
constexpr size_t kCbcBlock = 8;  // block and IV size of both ciphers

// Exact string comparison: the OID must match character for character.
const TEnvCipher* EnvCipherOf(std::string_view Oid) {
  for (const TEnvCipher& C : kEnvCiphers)
    if (Oid == C.Oid) return &C;
  return nullptr;
}

// A SIMPLEBLOB is BLOBHEADER, the ALG_ID of the exchange key, then the
// PKCS#1 v1.5 encrypted key least significant byte first; CMS carries the
// same value most significant byte first.
constexpr size_t kSimpleBlobHeader = sizeof(BLOBHEADER) + sizeof(ALG_ID);

Der::ByteSpan SpanOf(const CRYPT_INTEGER_BLOB& B) { return {B.pbData, B.cbData}; }

// The INTEGER content of a certificate's serial number (CryptoAPI keeps it
// least significant byte first).
Der::Bytes SerialContent(const CERT_INFO& Info) {
  // Reversing the stored bytes gives the big-endian order that DER uses, so stored 0x01 0x02 gives
  // the content 0x02 0x01.
  return Der::Bytes(std::make_reverse_iterator(Info.SerialNumber.pbData + Info.SerialNumber.cbData),
                    std::make_reverse_iterator(Info.SerialNumber.pbData));
}

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }
Der::Bytes IssuerAndSerial(const CERT_INFO& Info) {
  // Info.Issuer already holds the encoded Name, so it is added as raw bytes.
  Der::Writer W;
  W.Begin(Der::TagSequence);
  W.AddRaw(SpanOf(Info.Issuer));
  W.Add(Der::TagInteger, SerialContent(Info));
  W.End();
  return W.Take();
}

bool IsRsaRecipient(PCCERT_CONTEXT Cert) {
  // Only certificates whose public key algorithm is szOID_RSA_RSA qualify; a null certificate or
  // missing info does not.
  return Cert && Cert->pCertInfo && Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId &&
         std::string_view(Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId) == szOID_RSA_RSA;
}

// The length of an RSA recipient's modulus in bytes (the length of a key
// wrapped for it); 0 when its public key does not read.
size_t RsaModulusBytes(PCCERT_CONTEXT Cert) {
  const CRYPT_BIT_BLOB& Key = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  try {
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    Der::Reader Fields(Der::ReadSingle(Der::ByteSpan(Key.pbData, Key.cbData)).Content);
    Der::ByteSpan N = Fields.Read(Der::TagInteger).Content;
    size_t Lead = 0;
    while (Lead < N.size() && N[Lead] == 0) ++Lead;
    return N.size() - Lead;
  } catch (const Der::EDerError&) {
    return 0;
  }
}

// ContentInfo ::= SEQUENCE { contentType envelopedData, content [0] EXPLICIT EnvelopedData }
// EnvelopedData ::= SEQUENCE { version INTEGER (0), recipientInfos SET OF RecipientInfo,
//   encryptedContentInfo SEQUENCE { contentType data,
//     contentEncryptionAlgorithm SEQUENCE { algorithm, IV OCTET STRING },
//     encryptedContent [0] IMPLICIT OCTET STRING } }
// RecipientInfo: a KeyTransRecipientInfo (Der::EncodeKeyTransRecipient).
// The envelope is written as one prefix (every header and field up to the
// tag and length of encryptedContent) followed by the encrypted content, which
// comes last in every enclosing element: its size is known before anything is
// encrypted, and the content is encrypted once, in the caller's block.
// With SizeOnly no key is made or wrapped (the wrapped keys are taken as long
// as the recipients' moduli): Size() only, for a size query.
class TEnvelopeWriter {
 public:
  TEnvelopeWriter(const TEnvelopeApi& Api, HCRYPTPROV Prov, const TEnvCipher& Cipher, DWORD Count,
                  PCCERT_CONTEXT Recipients[], DWORD DataSize, bool SizeOnly = false)
      : FApi(Api), FKey{Api} {
    // In a size-only writer the IV stays all zero; only its length matters for Size().
    Der::Bytes Iv(kCbcBlock);
    if (!SizeOnly) {
      // A fresh content key is generated in Prov for the cipher, exportable because it must be
      // wrapped for each recipient, and a random IV is set on it.
      if (!Api.GenKey(Prov, Cipher.Alg, CRYPT_EXPORTABLE, &FKey.H)) ThrowLastError();
      if (!Api.GenRandom(Prov, static_cast<DWORD>(Iv.size()), Iv.data())) ThrowLastError();
      if (!Api.SetKeyParam(FKey.H, KP_IV, Iv.data(), 0)) ThrowLastError();
    }

    std::vector<Der::Bytes> Infos;
    for (DWORD i = 0; i < Count; ++i) {
      if (SizeOnly) {
        // Zero bytes of modulus length are encoded where the wrapped key would go, and a wrapped
        // key has that same length, so the size matches a full envelope.
        Infos.push_back(Der::EncodeKeyTransRecipient(IssuerAndSerial(*Recipients[i]->pCertInfo),
                                                     Der::Bytes(RsaModulusBytes(Recipients[i]), 0)));
        continue;
      }
      TEnvKey Public{Api};
      // The recipient's public key is imported into Prov so that the content key can be exported
      // as a SIMPLEBLOB under it.
      if (!Api.ImportPublicKeyInfo(Prov, X509_ASN_ENCODING, &Recipients[i]->pCertInfo->SubjectPublicKeyInfo,
                                   &Public.H))
        ThrowLastError();
      DWORD BlobSize = 0;
      if (!Api.ExportKey(FKey.H, Public.H, SIMPLEBLOB, 0, nullptr, &BlobSize)) ThrowLastError();
      Der::Bytes Blob(BlobSize);
      if (!Api.ExportKey(FKey.H, Public.H, SIMPLEBLOB, 0, Blob.data(), &BlobSize)) ThrowLastError();
      // The blob must carry key bytes after its 12-byte header.
      if (BlobSize <= kSimpleBlobHeader) throw TApiFailure{static_cast<DWORD>(NTE_BAD_KEY)};
      Blob.resize(BlobSize);
      // The encrypted key is the blob after its header, reversed into CMS byte order: iteration
      // starts at the last byte and stops before the 12 header bytes, which are left out.
      Der::Bytes Wrapped(Blob.rbegin(), Blob.rend() - kSimpleBlobHeader);
      Infos.push_back(Der::EncodeKeyTransRecipient(IssuerAndSerial(*Recipients[i]->pCertInfo), Wrapped));
    }
    // CBC with PKCS#5 padding: one to eight bytes more, up to whole blocks.
    FBodySize = (static_cast<size_t>(DataSize) / kCbcBlock + 1) * kCbcBlock;

    Der::Writer Head;  // version and recipientInfos
    // The EnvelopedData version is 0.
    Head.AddUInt32(0);
    Head.AddSetOf(Der::TagSet, std::move(Infos));
    const Der::Bytes EdHead = Head.Take();
    Der::Writer Alg;  // contentType and contentEncryptionAlgorithm
    Alg.AddOid(szOID_RSA_data);
    Alg.Begin(Der::TagSequence);
    Alg.AddOid(Cipher.Oid);
    Alg.Add(Der::TagOctetString, Iv);
    Alg.End();
    const Der::Bytes EciHead = Alg.Take();
    Der::Writer Type;
    Type.AddOid(szOID_RSA_envelopedData);
    const Der::Bytes TypeOid = Type.Take();

    // Sizes are built from the inside out, starting with FBodySize, which is (DataSize / 8 + 1) *
    // 8, so 20 bytes give 24 and 16 bytes give 24 as well, a whole block of padding. Eci holds
    // EciHead and the [0] body, Ed holds EdHead and Eci, Explicit wraps Ed, and Ci holds the type
    // OID and Explicit.
    const size_t Eci = EciHead.size() + ElementSize(FBodySize);
    const size_t Ed = EdHead.size() + ElementSize(Eci);
    const size_t Explicit = ElementSize(Ed);
    const size_t Ci = TypeOid.size() + ElementSize(Explicit);
    // The prefix ends with the [0] tag and length of the body, so the encrypted bytes can follow
    // it directly.
    AddHeader(Der::TagSequence, Ci);
    Append(TypeOid);
    AddHeader(Der::ContextConstructed(0), Explicit);
    AddHeader(Der::TagSequence, Ed);
    Append(EdHead);
    AddHeader(Der::TagSequence, Eci);
    Append(EciHead);
    AddHeader(Der::ContextTag(0), FBodySize);
  }

  size_t Size() const { return FPrefix.size() + FBodySize; }

  // Writes the envelope into Out (Size() bytes).
  void Write(const BYTE* Data, DWORD DataSize, BYTE* Out) {
    BYTE* Body = Out + FPrefix.size();
    if (DataSize) std::memmove(Body, Data, DataSize);
    DWORD BodySize = DataSize;
    if (!FApi.Encrypt(FKey.H, 0, TRUE, 0, Body, &BodySize, static_cast<DWORD>(FBodySize))) ThrowLastError();
    // The ciphertext length must equal the padded size computed earlier, because the prefix
    // already encodes that length.
    if (BodySize != FBodySize) throw TApiFailure{static_cast<DWORD>(NTE_BAD_LEN)};
    std::copy(FPrefix.begin(), FPrefix.end(), Out);
  }

 private:
  // One tag byte, then the length's encoding, then the content; every tag used here fits in one
  // byte.
  static size_t ElementSize(size_t Content) { return 1 + Der::EncodeLength(Content).size() + Content; }
  void AddHeader(uint8_t Tag, size_t Content) {
    FPrefix.push_back(Tag);
    Append(Der::EncodeLength(Content));
  }
  void Append(const Der::Bytes& B) { FPrefix.insert(FPrefix.end(), B.begin(), B.end()); }

  const TEnvelopeApi& FApi;
  TEnvKey FKey;
  Der::Bytes FPrefix;
  size_t FBodySize = 0;
};

// The parts of an EnvelopedData that opening its content needs.
struct TEnvelopeParts {
  std::string CipherOid;
  Der::ByteSpan Parameters;  // whole element; empty when absent
  Der::ByteSpan EncryptedKey;
  Der::ByteSpan Body;    // the encrypted content, in the message or in Joined
  Der::Bytes Joined;     // the content given in parts, joined
};

// The fields of a ContentInfo's EnvelopedData from recipientInfos on (version
// and originatorInfo read); none when the message is of another type.
std::optional<Der::Reader> EnvelopedDataFields(Der::ByteSpan Msg) {
  // Every caller wraps this in a handler for Der::EDerError.
  Der::Reader Ci(Der::ReadSingle(Msg).Content);
  if (Ci.ReadOid() != szOID_RSA_envelopedData) return std::nullopt;
  Der::Reader Ed = Ci.Enter(Der::ContextConstructed(0)).Enter(Der::TagSequence);
  // The version is read but not checked.
  Ed.Read(Der::TagInteger);
  Der::Element Skipped;
  Ed.ReadOptional(Der::ContextConstructed(0), Skipped);  // originatorInfo
  return Ed;
}

// Reads the envelope and the key-transport entry of Cert (issuer and serial
// number); false when it is not an EnvelopedData or names no such entry.
bool ReadEnvelope(Der::ByteSpan Msg, const CERT_INFO& Cert, TEnvelopeParts& Out) {
  try {
    std::optional<Der::Reader> Fields = EnvelopedDataFields(Msg);
    if (!Fields) return false;
    Der::Reader& Ed = *Fields;
    const Der::Bytes Wanted = IssuerAndSerial(Cert);
    Der::Reader Infos = Ed.Enter(Der::TagSet);
    bool Found = false;
    while (!Infos.AtEnd()) {
      Der::Element Info = Infos.Read();
      // An entry that is not a SEQUENCE is another kind of recipient and is skipped.
      if (Info.Tag != Der::TagSequence) continue;  // not key transport
      Der::Reader One(Info.Content);
      One.Read(Der::TagInteger);
      Der::Element Rid = One.Read();
      One.Read(Der::TagSequence);
      Der::Element Key = One.Read(Der::TagOctetString);
      // The rid is compared as whole encoded bytes with the issuer and serial built from Cert, so
      // the two encodings must match byte for byte. The first match wins, but every entry is still
      // parsed, so a malformed later entry fails the read.
      if (!Found && std::equal(Rid.Whole.begin(), Rid.Whole.end(), Wanted.begin(), Wanted.end())) {
        Out.EncryptedKey = Key.Content;
        Found = true;
      }
    }
    if (!Found) return false;
    Der::Reader Eci = Ed.Enter(Der::TagSequence);
    Eci.ReadOid();
    Der::Reader Alg = Eci.Enter(Der::TagSequence);
    Out.CipherOid = Alg.ReadOid();
    // Parameters are optional: when absent the span stays empty, and more than one element fails
    // the read.
    if (!Alg.AtEnd()) Out.Parameters = Alg.Read().Whole;
    Alg.ExpectEnd();
    Der::Element Body = Eci.Read();
    // The content comes either as one primitive [0] or, in constructed form, as a run of OCTET
    // STRING parts; any other form is not read here.
    if (Body.Tag == Der::ContextTag(0)) {
      Out.Body = Body.Content;
    } else if (Body.Tag == Der::ContextConstructed(0)) {  // the content in parts
      Der::Reader Parts(Body.Content);
      while (!Parts.AtEnd()) {
        Der::Element Part = Parts.Read(Der::TagOctetString);
        Out.Joined.insert(Out.Joined.end(), Part.Content.begin(), Part.Content.end());
      }
      // In this case Body points into Joined of the same object.
      Out.Body = Der::ByteSpan(Out.Joined.data(), Out.Joined.size());
    } else {
      return false;
    }
    return true;
  } catch (const Der::EDerError&) {
    return false;
  }
}

}  // namespace

BOOL WINAPI EncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA Para, DWORD cRecipientCert, PCCERT_CONTEXT rgpRecipientCert[],
                           const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob,
                           DWORD* pcbEncryptedBlob) {
  // cbSize must reach dwFlags, so every field before it is present, and each pointer that a count
  // or size calls for must be non-null.
  if (!Para || !pcbEncryptedBlob || (cRecipientCert && !rgpRecipientCert) || (cbToBeEncrypted && !pbToBeEncrypted) ||
      Para->cbSize < offsetof(CRYPT_ENCRYPT_MESSAGE_PARA, dwFlags)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  const TEnvCipher* Cipher =
      Para->ContentEncryptionAlgorithm.pszObjId ? EnvCipherOf(Para->ContentEncryptionAlgorithm.pszObjId) : nullptr;
  // The layer writes the envelope itself only for DES or 3DES and only when every recipient has an
  // RSA key; with zero recipients, either cipher qualifies.
  bool Own = Cipher != nullptr;
  for (DWORD i = 0; Own && i < cRecipientCert; ++i) Own = IsRsaRecipient(rgpRecipientCert[i]);
  TEnvelopeApi Api;
  if (!Own || !Api.Complete()) {
    // Every other case goes to crypt32's own CryptEncryptMessage, looked up by name.
    auto Real = Crypt32<decltype(&::CryptEncryptMessage)>("CryptEncryptMessage");
    if (!Real) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return FALSE;
    }
    return Real(Para, cRecipientCert, rgpRecipientCert, pbToBeEncrypted, cbToBeEncrypted, pbEncryptedBlob,
                pcbEncryptedBlob);
  }
  HCRYPTPROV Prov = static_cast<HCRYPTPROV>(Para->hCryptProv);
  HCRYPTPROV OwnProv = 0;
  // crypt32's protocol: a null block asks for the size (answered without
  // encrypting anything), a short one gets ERROR_MORE_DATA and the size.
  const DWORD Have = *pcbEncryptedBlob;
  // All work that can fail runs inside LayerError, so a provider acquired here is released below
  // on every path.
  DWORD Error = LayerError([&] {
    // Without a provider from the caller, a verify-only context of the enhanced RSA provider is
    // acquired and used for this one message.
    if (!Prov) {
      if (!Api.AcquireContext(&OwnProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        ThrowLastError();
      Prov = OwnProv;
    }
    // A size query makes no key when every recipient's modulus reads.
    bool SizeOnly = !pbEncryptedBlob;
    // A size query makes no key only when every modulus reads; a single unreadable modulus means a
    // full build with real keys, just to learn the size.
    for (DWORD i = 0; SizeOnly && i < cRecipientCert; ++i) SizeOnly = RsaModulusBytes(rgpRecipientCert[i]) > 0;
    TEnvelopeWriter Envelope(Api, Prov, *Cipher, cRecipientCert, rgpRecipientCert, cbToBeEncrypted, SizeOnly);
    // A size beyond a DWORD cannot be reported, so it is rejected.
    if (Envelope.Size() > MAXDWORD) throw TApiFailure{static_cast<DWORD>(E_INVALIDARG)};
    *pcbEncryptedBlob = static_cast<DWORD>(Envelope.Size());
    if (!pbEncryptedBlob) return;
    // A short buffer leaves *pcbEncryptedBlob at the needed size written above.
    if (Have < Envelope.Size()) throw TApiFailure{ERROR_MORE_DATA};
    Envelope.Write(pbToBeEncrypted, cbToBeEncrypted, pbEncryptedBlob);
  });
  if (OwnProv) Api.ReleaseContext(OwnProv, 0);
  if (Error) {
    // On other failures the caller's size is restored; with ERROR_MORE_DATA the needed size stays.
    if (Error != ERROR_MORE_DATA) *pcbEncryptedBlob = Have;
    SetLastError(Error);
    return FALSE;
  }
  return TRUE;
}

// The return value says whether the layer took the message, and Ok whether opening it succeeded.
// It returns false, and the caller must decrypt by other means, for an NCrypt key, a message with
// no entry for Cert, an unknown cipher, missing entry points or a null size pointer.
bool OpenEnvelopeContent(const BYTE* pbMsg, DWORD cbMsg, PCCERT_CONTEXT Cert, HCRYPTPROV hKeyProv, DWORD dwKeySpec,
                         BYTE* pbOut, DWORD* pcbOut, BOOL& Ok) {
  TEnvelopeParts Parts;
  if (!pbMsg || !Cert || !Cert->pCertInfo || dwKeySpec == CERT_NCRYPT_KEY_SPEC ||
      !ReadEnvelope(Der::ByteSpan(pbMsg, cbMsg), *Cert->pCertInfo, Parts))
    return false;
  const TEnvCipher* Cipher = EnvCipherOf(Parts.CipherOid);
  TEnvelopeApi Api;
  if (!Cipher || !Api.Complete() || !pcbOut) return false;
  const DWORD Have = *pcbOut;
  const DWORD Error = LayerError([&] {
    // The IV: an OCTET STRING of one block; none (or NULL) in Wine's envelopes.
    Der::Bytes Iv(kCbcBlock, 0);
    // A NULL or missing parameter means an all-zero IV; any other parameter must be an OCTET
    // STRING of exactly 8 bytes.
    if (!Parts.Parameters.empty() && Parts.Parameters[0] != Der::TagNull) {
      Der::Element Given = Der::ReadSingle(Parts.Parameters);
      if (Given.Tag != Der::TagOctetString || Given.Content.size() != kCbcBlock)
        throw TApiFailure{static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)};
      Iv.assign(Given.Content.begin(), Given.Content.end());
    }
    TEnvKey Exchange{Api};
    // The recipient's exchange key is taken from hKeyProv by dwKeySpec, and ImportKey uses it to
    // unwrap the content key.
    if (!Api.GetUserKey(hKeyProv, dwKeySpec, &Exchange.H)) ThrowLastError();
    // A SIMPLEBLOB is rebuilt around the CMS key: a header for the content cipher, CALG_RSA_KEYX,
    // then the encrypted key reversed into least significant byte first order.
    Der::Bytes Blob(kSimpleBlobHeader);
    auto* Header = reinterpret_cast<BLOBHEADER*>(Blob.data());
    Header->bType = SIMPLEBLOB;
    Header->bVersion = CUR_BLOB_VERSION;
    Header->reserved = 0;
    Header->aiKeyAlg = Cipher->Alg;
    const ALG_ID KeyExchange = CALG_RSA_KEYX;
    std::memcpy(Blob.data() + sizeof(BLOBHEADER), &KeyExchange, sizeof KeyExchange);
    Blob.insert(Blob.end(), Parts.EncryptedKey.rbegin(), Parts.EncryptedKey.rend());
    TEnvKey Key{Api};
    if (!Api.ImportKey(hKeyProv, Blob.data(), static_cast<DWORD>(Blob.size()), Exchange.H, 0, &Key.H))
      ThrowLastError();
    if (!Api.SetKeyParam(Key.H, KP_IV, Iv.data(), 0)) ThrowLastError();
    const DWORD BodySize = static_cast<DWORD>(Parts.Body.size());
    // This path needs Have to cover the whole ciphertext, not just the plaintext.
    if (pbOut && Have >= BodySize) {
      // Decrypted in the caller's block: the content is never longer than
      // its encryption.
      if (BodySize) std::memmove(pbOut, Parts.Body.data(), BodySize);
      DWORD Size = BodySize;
      if (!Api.Decrypt(Key.H, 0, TRUE, 0, pbOut, &Size)) ThrowLastError();
      *pcbOut = Size;
      return;
    }
    // Otherwise a private copy is decrypted, so a size query, or a buffer between the plaintext
    // and ciphertext lengths, still gets the exact result or its size: 24 ciphertext bytes that
    // hold 20 plaintext bytes succeed with a 20-byte buffer.
    Der::Bytes Plain(Parts.Body.begin(), Parts.Body.end());
    DWORD Size = BodySize;
    if (!Api.Decrypt(Key.H, 0, TRUE, 0, Plain.data(), &Size)) ThrowLastError();
    *pcbOut = Size;
    if (!pbOut) return;
    if (Have < Size) throw TApiFailure{ERROR_MORE_DATA};
    std::copy(Plain.begin(), Plain.begin() + Size, pbOut);
  });
  // The message counts as taken even on failure: Ok is FALSE with the error set, and *pcbOut is
  // restored except for ERROR_MORE_DATA.
  Ok = Error == 0;
  if (Error) {
    if (Error != ERROR_MORE_DATA) *pcbOut = Have;
    SetLastError(Error);
  }
  return true;
}

// true means the layer takes the message: every recipient is key transport by issuer and serial,
// and the cipher is DES or 3DES. Cert is then the first certificate found, or null; every other
// shape returns false with Cert null, so that crypt32 handles the message.
bool FindEnvelopeRecipient(const BYTE* pbMsg, DWORD cbMsg, DWORD Encoding, DWORD cStores, HCERTSTORE* rghStores,
                           PCCERT_CONTEXT& Cert) {
  Cert = nullptr;
  auto Find = Crypt32<decltype(&::CertFindCertificateInStore)>("CertFindCertificateInStore");
  if (!pbMsg || !Find || (cStores && !rghStores)) return false;
  try {
    std::optional<Der::Reader> Fields = EnvelopedDataFields(Der::ByteSpan(pbMsg, cbMsg));
    if (!Fields) return false;
    Der::Reader& Ed = *Fields;
    std::vector<Der::Element> Rids;
    Der::Reader Infos = Ed.Enter(Der::TagSet);
    while (!Infos.AtEnd()) {
      Der::Element Info = Infos.Read();
      if (Info.Tag != Der::TagSequence) return false;  // not key transport: crypt32's
      Der::Reader One(Info.Content);
      One.Read(Der::TagInteger);
      Der::Element Rid = One.Read();
      if (Rid.Tag != Der::TagSequence) return false;  // a key identifier: crypt32's
      Rids.push_back(Rid);
    }
    Der::Reader Eci = Ed.Enter(Der::TagSequence);
    Eci.ReadOid();
    Der::Reader Alg = Eci.Enter(Der::TagSequence);
    if (!EnvCipherOf(Alg.ReadOid())) return false;
    for (const Der::Element& Rid : Rids) {
      Der::Reader Ias(Rid.Content);
      const Der::Element Issuer = Ias.Read(Der::TagSequence);
      const Der::Element Serial = Ias.Read(Der::TagInteger);
      // CryptoAPI keeps the serial number least significant byte first.
      std::vector<BYTE> SerialLE(Serial.Content.rbegin(), Serial.Content.rend());
      // Only Issuer and SerialNumber are filled, the fields that CERT_FIND_SUBJECT_CERT matches,
      // and both point into buffers that stay alive for the find.
      CERT_INFO Wanted{};
      Wanted.Issuer.cbData = static_cast<DWORD>(Issuer.Whole.size());
      Wanted.Issuer.pbData = const_cast<BYTE*>(Issuer.Whole.data());
      Wanted.SerialNumber.cbData = static_cast<DWORD>(SerialLE.size());
      Wanted.SerialNumber.pbData = SerialLE.data();
      // Recipients in message order, then stores in the caller's order, the same order as
      // DecodeForRecipient, so both ways pick the same certificate.
      for (DWORD s = 0; s < cStores && !Cert; ++s)
        Cert = Find(rghStores[s], Encoding, 0, CERT_FIND_SUBJECT_CERT, &Wanted, nullptr);
      if (Cert) break;
    }
    return true;
  } catch (const Der::EDerError&) {
    if (Cert) Crypt32<decltype(&::CertFreeCertificateContext)>("CertFreeCertificateContext")(Cert);
    Cert = nullptr;
    return false;
  }
}

namespace {

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF ANY }, one value.
Der::Bytes SingleValueAttribute(std::string_view Oid, const Der::Bytes& Value) {
  // The value is already encoded and goes in raw as the only member of the SET.
  Der::Writer W;
  W.Begin(Der::TagSequence);
  W.AddOid(Oid);
  W.Begin(Der::TagSet);
  W.AddRaw(Value);
  W.End();
  W.End();
  return W.Take();
}

// AlgorithmIdentifier with NULL parameters.
void AddAlgorithmWithNull(Der::Writer& W, std::string_view Oid) {
  W.Begin(Der::TagSequence);
  W.AddOid(Oid);
  W.AddNull();
  W.End();
}

}  // namespace

std::vector<BYTE> IssuerAndSerialOf(const CERT_INFO& Info) { return IssuerAndSerial(Info); }

// Builds a SignedData whose single signer uses szOID_PKIX_NO_SIGNATURE and carries the hash of its
// signed attributes where a signature would be; the attributes are contentType data and the
// messageDigest of pbData.
BOOL EncodeNoSignatureTemplate(HCRYPTPROV hProv, const CERT_INFO* Signer, LPCSTR HashOid, const BYTE* pbData,
                               DWORD cbData, BYTE* pbOut, DWORD* pcbOut) {
  auto FindOid = Crypt32<decltype(&::CryptFindOIDInfo)>("CryptFindOIDInfo");
  auto CreateHash = Advapi32<decltype(&::CryptCreateHash)>("CryptCreateHash");
  auto HashData = Advapi32<decltype(&::CryptHashData)>("CryptHashData");
  auto GetHashParam = Advapi32<decltype(&::CryptGetHashParam)>("CryptGetHashParam");
  auto DestroyHash = Advapi32<decltype(&::CryptDestroyHash)>("CryptDestroyHash");
  if (!FindOid || !CreateHash || !HashData || !GetHashParam || !DestroyHash) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  // cbData may be 0 with a null pbData, in which case the hash is taken over no bytes.
  if (!Signer || !HashOid || !pcbOut || (cbData && !pbData)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  PCCRYPT_OID_INFO Info = FindOid(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(HashOid), CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!Info) {
    SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return FALSE;
  }
  // One hash of the given bytes with hProv.
  auto Hash = [&](const BYTE* Data, DWORD Size) {
    HCRYPTHASH H = 0;
    if (!CreateHash(hProv, Info->Algid, 0, 0, &H)) ThrowLastError();
    struct TDrop {
      decltype(&::CryptDestroyHash) D;
      HCRYPTHASH H;
      ~TDrop() { D(H); }
    } Drop{DestroyHash, H};
    if (!HashData(H, Data, Size, 0)) ThrowLastError();
    DWORD Len = 0;
    if (!GetHashParam(H, HP_HASHVAL, nullptr, &Len, 0)) ThrowLastError();
    Der::Bytes Value(Len);
    if (!GetHashParam(H, HP_HASHVAL, Value.data(), &Len, 0)) ThrowLastError();
    Value.resize(Len);
    return Value;
  };
  Der::Bytes Msg;
  const DWORD Error = LayerError([&] {
    const Der::Bytes Digest = Hash(pbData, cbData);
    std::vector<Der::Bytes> Attrs;
    Der::Writer Type;
    Type.AddOid(szOID_RSA_data);
    Attrs.push_back(SingleValueAttribute(szOID_RSA_contentType, Type.Take()));
    Attrs.push_back(SingleValueAttribute(szOID_RSA_messageDigest, Der::EncodeElement(Der::TagOctetString, Digest)));
    // The signature covers the attributes as a SET OF; the signer carries the
    // same content under [0].
    Der::Writer Set;
    Set.AddSetOf(Der::TagSet, Attrs);
    Der::Bytes SignedAttrs = Set.Take();
    // The hash is taken over the SET-tagged encoding, before the tag is changed.
    const Der::Bytes Placeholder = Hash(SignedAttrs.data(), static_cast<DWORD>(SignedAttrs.size()));
    // Only the first byte changes: the SET tag becomes [0] constructed, the form the SignerInfo
    // stores, and the lengths stay as they are.
    SignedAttrs[0] = Der::ContextConstructed(0);

    // ContentInfo { signedData, [0] SignedData { version 1, SET { digestAlgorithm },
    //   EncapsulatedContentInfo { data }, SET { SignerInfo { version 1, IssuerAndSerialNumber,
    //   digestAlgorithm, [0] signedAttrs, noSignature, OCTET STRING hash } } } }
    Der::Writer W;
    W.Begin(Der::TagSequence);
    W.AddOid(szOID_RSA_signedData);
    W.Begin(Der::ContextConstructed(0));
    W.Begin(Der::TagSequence);
    // Version 1 is used in both SignedData and SignerInfo, together with an issuer-and-serial
    // signer.
    W.AddUInt32(1);
    W.Begin(Der::TagSet);
    AddAlgorithmWithNull(W, HashOid);
    W.End();
    W.Begin(Der::TagSequence);
    W.AddOid(szOID_RSA_data);
    W.End();
    W.Begin(Der::TagSet);
    W.Begin(Der::TagSequence);
    W.AddUInt32(1);
    W.AddRaw(IssuerAndSerial(*Signer));
    AddAlgorithmWithNull(W, HashOid);
    W.AddRaw(SignedAttrs);
    W.Begin(Der::TagSequence);
    W.AddOid(szOID_PKIX_NO_SIGNATURE);
    W.End();
    // The signature field holds the hash of the signed attributes.
    W.Add(Der::TagOctetString, Placeholder);
    W.End();
    W.End();
    W.End();
    W.End();
    W.End();
    Msg = W.Take();
  });
  // A failure inside the build returns its error; otherwise the result goes out through the usual
  // size-query and ERROR_MORE_DATA protocol.
  return HandOut(Error, Msg, pbOut, pcbOut);
}

}  // namespace CapiQuirks
// (end of section)
