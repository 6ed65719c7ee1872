#pragma once
// mpro_quirks: the one place of engine_mpro's platform workarounds. Each is
// correct on Windows too; those that Windows does not need are switched on
// only under Wine (ntdll exports wine_get_version). docs/wine.md lists each
// with the test that shows it.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "SysUtils.h"

class TIntelProvider;

namespace MProQuirks {

// True when the process runs under Wine (engine_shared).
using ::IsWine;

// Called by the certificate parser right after its functions are bound.
// Quirk: Wine's crypt32 has no codec for PKCS#10 request information, CMC
// data, content-info sequences and key attributes (2.5.29.2), and none for
// other-name entries of alternative names. Under Wine the parser's decode
// slot sends these types to the DER codec (engine_shared/DerCodec), every
// other type to crypt32.
void AdjustParserBinding(TIntelProvider& Parser);

// Quirk: Wine's CryptMsgGetParam(CMSG_CONTENT_PARAM) of a signed message whose
// content type is not id-data (a CMC message) hands out the content still
// wrapped in its OCTET STRING; Windows hands out the inner bytes. A Content
// that is one whole OCTET STRING holding a SEQUENCE is unwrapped, which leaves
// the Windows form as it is.
void UnwrapSequenceContent(std::vector<BYTE>& Content);

}  // namespace MProQuirks
