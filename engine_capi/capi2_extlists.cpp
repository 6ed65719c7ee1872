// Fixed-capacity lists of request extensions and alternative-name entries,
// laid out as CryptoAPI reads them, and the name-value byte helpers.
#include <cstdlib>
#include <cstring>

#include "DbugIntf.h"
#include "SysUtils.h"
#include "capi2_h.h"

namespace {

const char kOutOfIndex[] = "Out of index (%d of %d)";
const char kMaximumCount[] = "Maximum count exceed (%d)";
const char kUnknownChoice[] = "TCertAltNamesList.SetValue - unknown dwAltNameChoice=%d";
const wchar_t kExtAdd[] = L"TCertExtensionsList.Add %ls";
const wchar_t kExtReplace[] = L"TCertExtensionsList.Replace %ls";
const wchar_t kExtFind[] = L"TCertExtensionsList.Find - %ls";
const wchar_t kExtFound[] = L"TCertExtensionsList.Find - found %d";
const wchar_t kExtNotFound[] = L"TCertExtensionsList.Find - not found";
const wchar_t kAltStart[] =
    L"TCertAltNamesList.AddEntry - Start %ls: dwAltNameChoice=%d, pValue=%ls, pszObjId=%ls, dwValueType=%d";
const wchar_t kAltSkip[] = L"TCertAltNamesList.AddEntry - Skip empty entry";

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// An OID as wide text for log lines; null gives an empty string.
std::wstring OidW(const char* Oid) { return Oid ? AnsiToWide(Oid) : std::wstring(); }

}  // namespace

// ------------------------------------------------------------ TCAPIArray

template <class T>
TCAPIArray<T>::TCAPIArray(int32_t MaxCount) : FMaxCount(MaxCount < 0 ? 0 : MaxCount) {
  // Capacity is fixed here, and negative counts are clamped to 0. At least one zeroed element is
  // allocated, so FArray is never null; with capacity 0, AddItem always throws.
  FArray = static_cast<T*>(std::calloc(FMaxCount ? FMaxCount : 1, sizeof(T)));
  if (!FArray) throw EOutOfMemory("TCAPIArray.Create");
}

template <class T>
TCAPIArray<T>::~TCAPIArray() {
  std::free(FArray);
}

template <class T>
T* TCAPIArray<T>::GetItem(int32_t Index) {
  // Bounds are checked against the capacity, not FCount, so slots past the added items can be
  // returned; they are zero-filled from calloc.
  if (Index < 0 || Index >= FMaxCount) throw Exception(FormatA(kOutOfIndex, Index, FMaxCount));
  return &FArray[Index];
}

template <class T>
void TCAPIArray<T>::AddItem(const T& Record) {
  if (FCount >= FMaxCount) throw Exception(FormatA(kMaximumCount, FMaxCount));
  // Copies the record bitwise into the next slot; the list takes over its pointers only when this
  // does not throw.
  FArray[FCount++] = Record;
}

// Explicit instantiations for the two element types the lists use, since the member definitions
// are in this file.
template class TCAPIArray<CERT_EXTENSION>;
template class TCAPIArray<CERT_ALT_NAME_ENTRY>;

// ------------------------------------------------------------ blobs

bool IsAnsiValueType(DWORD dwValueType) {
  // These three string types hold single-byte text, so MakeNameValueBlob converts them with
  // WideToAnsi; every other type keeps wchar_t bytes.
  return dwValueType == CERT_RDN_NUMERIC_STRING || dwValueType == CERT_RDN_PRINTABLE_STRING ||
         dwValueType == CERT_RDN_IA5_STRING;
}

void CopyToBlob(const void* Data, DWORD Len, CRYPT_DATA_BLOB& Blob) {
  // A null pointer or zero length gives an empty blob without allocating; otherwise the blob owns
  // a malloc copy that FreeBlob releases.
  Blob = {0, nullptr};
  if (!Data || Len == 0) return;
  Blob.pbData = static_cast<BYTE*>(std::malloc(Len));
  if (!Blob.pbData) throw EOutOfMemory("CopyToBlob");
  std::memcpy(Blob.pbData, Data, Len);
  Blob.cbData = Len;
}

void FreeBlob(CRYPT_DATA_BLOB& Blob) {
  std::free(Blob.pbData);
  Blob = {0, nullptr};
}

void MakeNameValueBlob(DWORD dwValueType, const wchar_t* Value, CRYPT_DATA_BLOB& Blob) {
  // A null Value is treated as empty text, which CopyToBlob turns into an empty blob.
  const std::wstring Text = Value ? Value : L"";
  if (IsAnsiValueType(dwValueType)) {
    const std::string Ansi = WideToAnsi(Text);
    CopyToBlob(Ansi.data(), static_cast<DWORD>(Ansi.size()), Blob);
  } else {
    CopyToBlob(Text.data(), static_cast<DWORD>(Text.size() * sizeof(wchar_t)), Blob);
  }
}

// ------------------------------------------------------------ TCertExtensionsList

TCertExtensionsList::TCertExtensionsList(TCryptoAPI20_DLL* dll, int32_t MaxCount)
    : TCAPIArray<CERT_EXTENSION>(MaxCount), Fdll(dll) {}

TCertExtensionsList::~TCertExtensionsList() {
  // Only the value blobs are owned. pszObjId is stored as given, so OID strings passed to Add must
  // outlive the list.
  for (int32_t i = 0; i < FCount; ++i) FreeBlob(FArray[i].Value);
}

void TCertExtensionsList::Add(const char* pszObjId, BOOL fCritical, DWORD cbData, const void* pbData, bool bReplace) {
  // With bReplace an entry with the same OID is overwritten in place; a new entry is appended only
  // when none exists.
  if (bReplace && Replace(pszObjId, fCritical, cbData, pbData)) return;
  SendDebugFmt(kExtAdd, OidW(pszObjId).c_str());
  CERT_EXTENSION Ext{};
  Ext.pszObjId = const_cast<char*>(pszObjId);
  Ext.fCritical = fCritical;
  CopyToBlob(pbData, cbData, Ext.Value);
  // The length is kept also when there are no bytes.
  Ext.Value.cbData = cbData;
  // AddItem throws when the list is full; the copied blob is freed before rethrowing.
  try {
    AddItem(Ext);
  } catch (...) {
    FreeBlob(Ext.Value);
    throw;
  }
}

void TCertExtensionsList::Add(const CERT_EXTENSION* pExt, bool bReplace) {
  if (!pExt) return;
  Add(pExt->pszObjId, pExt->fCritical, pExt->Value.cbData, pExt->Value.pbData, bReplace);
}

bool TCertExtensionsList::Replace(const char* pszObjId, BOOL fCritical, DWORD cbData, const void* pbData) {
  CERT_EXTENSION* Ext = Find(pszObjId);
  if (!Ext) return false;
  SendDebugFmt(kExtReplace, OidW(pszObjId).c_str());
  // The new bytes are copied before the old blob is freed. A throwing copy therefore leaves the
  // entry intact, and pbData may even point into the old value.
  CRYPT_DATA_BLOB Copy{};
  CopyToBlob(pbData, cbData, Copy);
  FreeBlob(Ext->Value);
  Ext->pszObjId = const_cast<char*>(pszObjId);
  Ext->fCritical = fCritical;
  Ext->Value = Copy;
  Ext->Value.cbData = cbData;
  return true;
}

CERT_EXTENSION* TCertExtensionsList::Find(const char* pszObjId) {
  SendDebugFmt(kExtFind, OidW(pszObjId).c_str());
  // A null OID matches nothing; otherwise the first entry with an equal OID is returned.
  for (int32_t i = 0; pszObjId && i < FCount; ++i) {
    if (FArray[i].pszObjId && std::strcmp(FArray[i].pszObjId, pszObjId) == 0) {
      SendDebugFmt(kExtFound, i);
      return &FArray[i];
    }
  }
  SendDebug(kExtNotFound);
  return nullptr;
}

int32_t TCertExtensionsList::Encode(void* Value, DWORD& ValLen) {
  // An empty list encodes to nothing: size 0 and success, without calling the encoder.
  if (FCount == 0) {
    ValLen = 0;
    return 0;
  }
  return Fdll->EncodeExtension(Value, ValLen, X509_EXTENSIONS, &Extensions());
}

// ------------------------------------------------------------ TCertAltNamesList

TCertAltNamesList::TCertAltNamesList(TCryptoAPI20_DLL* dll, int32_t MaxCount)
    : TCAPIArray<CERT_ALT_NAME_ENTRY>(MaxCount), Fdll(dll) {}

TCertAltNamesList::~TCertAltNamesList() {
  for (int32_t i = 0; i < FCount; ++i) {
    // Only other-name entries own memory: the CERT_OTHER_NAME block and its value blob from
    // SetValue. The OID pointer is not freed.
    if (FArray[i].dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !FArray[i].pOtherName) continue;
    FreeBlob(FArray[i].pOtherName->Value);
    std::free(FArray[i].pOtherName);
  }
}

int32_t TCertAltNamesList::Add(const std::wstring& Info, DWORD dwAltNameChoice, const wchar_t* pValue,
                               const char* pszObjId, DWORD dwValueType) {
  SendDebugFmt(kAltStart, Info.c_str(), static_cast<int>(dwAltNameChoice), pValue ? pValue : L"",
               OidW(pszObjId).c_str(), static_cast<int>(dwValueType));
  // A null or empty value is skipped with success and adds no entry.
  if (!pValue || !*pValue) {
    SendDebug(kAltSkip);
    return 0;
  }
  CERT_ALT_NAME_ENTRY Entry{};
  const int32_t Result = SetValue(Entry, dwAltNameChoice, pValue, pszObjId, dwValueType);
  if (Result != 0) return Result;
  // SetValue succeeded, so pOtherName is set; if the list is full its allocations are released
  // before rethrowing.
  try {
    AddItem(Entry);
  } catch (...) {
    FreeBlob(Entry.pOtherName->Value);
    std::free(Entry.pOtherName);
    throw;
  }
  return 0;
}

int32_t TCertAltNamesList::SetValue(CERT_ALT_NAME_ENTRY& Entry, DWORD dwAltNameChoice, const wchar_t* pValue,
                                    const char* pszObjId, DWORD dwValueType) {
  // Only other-names are supported; any other choice throws instead of returning a code.
  if (dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME)
    throw Exception(FormatA(kUnknownChoice, static_cast<int>(dwAltNameChoice)));
  DWORD Size = 0;
  // EncodeCertName runs twice: first with a null buffer for the size, then to fill Encoded.
  int32_t Result = Fdll->EncodeCertName(pValue, dwValueType, nullptr, Size);
  if (Result != 0) return Result;
  std::vector<BYTE> Encoded(Size);
  Result = Fdll->EncodeCertName(pValue, dwValueType, Encoded.data(), Size);
  if (Result != 0) return Result;
  // Entry is written only after every allocation succeeded, so on failure the caller's entry stays
  // zeroed.
  auto* Other = static_cast<CERT_OTHER_NAME*>(std::calloc(1, sizeof(CERT_OTHER_NAME)));
  if (!Other) throw EOutOfMemory("TCertAltNamesList.SetValue");
  Other->pszObjId = const_cast<char*>(pszObjId);
  try {
    CopyToBlob(Encoded.data(), Size, Other->Value);
  } catch (...) {
    std::free(Other);
    throw;
  }
  Entry.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  Entry.pOtherName = Other;
  return 0;
}

int32_t TCertAltNamesList::Encode(const char* pszAltNameOID, void* Value, DWORD& ValLen) {
  // FCertAltNameInfo is a member, so the structure outlives this call. It points straight at
  // FArray, and unlike the extensions list, an empty list is still encoded.
  FCertAltNameInfo = {static_cast<DWORD>(FCount), FArray};
  return Fdll->EncodeExtension(Value, ValLen, pszAltNameOID, &FCertAltNameInfo);
}
