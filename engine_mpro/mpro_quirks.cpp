/*
 * Under Wine, the certificate parser's CryptDecodeObject slot is replaced by a dispatcher. Types
 * the DER codec handles, except X509_CERT, go to that codec, and every other type goes to
 * crypt32's own export. UnwrapSequenceContent only forwards to the DER codec.
 */
#include "mpro_quirks.h"

#include "DerCodec.h"
#include "crtinfo.h"

namespace MProQuirks {

namespace {

// Types that Wine's crypt32 cannot decode (X509_CERT it can).
bool NeedsOwnCodec(LPCSTR StructType) { return Der::HandlesStructType(StructType) && StructType != X509_CERT; }

BOOL WINAPI DecodeObjectOnWine(DWORD Encoding, LPCSTR StructType, const BYTE* In, DWORD InSize, DWORD Flags,
                               void* Info, DWORD* InfoSize) {
  if (NeedsOwnCodec(StructType)) return DerDecodeObject(Encoding, StructType, In, InSize, Flags, Info, InfoSize);
  // crypt32's export is looked up on every call, and only among modules already loaded; if crypt32
  // is absent or lacks the export, the decode fails with ERROR_PROC_NOT_FOUND.
  HMODULE Crypt32 = GetModuleHandleW(L"crypt32.dll");
  auto Real = Crypt32 ? reinterpret_cast<decltype(&::CryptDecodeObject)>(
                            reinterpret_cast<void (*)()>(GetProcAddress(Crypt32, "CryptDecodeObject")))
                      : nullptr;
  if (!Real) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return Real(Encoding, StructType, In, InSize, Flags, Info, InfoSize);
}

}  // namespace

void AdjustParserBinding(TIntelProvider& Parser) {
  // Only a bound slot is replaced; a null slot stays null.
  if (IsWine() && Parser.FCryptDecodeObject) Parser.FCryptDecodeObject = &DecodeObjectOnWine;
}

void UnwrapSequenceContent(std::vector<BYTE>& Content) { Der::UnwrapSequenceInOctetString(Content); }

}  // namespace MProQuirks
