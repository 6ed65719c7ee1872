#pragma once
// Result codes and name checks of the engine's certificate, CRL and transfer
// files (ce_mpro_certs.cpp, ce_mpro_transfers.cpp).
#include <cstdint>
#include <string>

namespace mprofiles {

constexpr int32_t kFileError = -107;          // a file could not be read, written, moved or deleted
constexpr int32_t kNoTempCertificate = -109;  // no "Tmp_cert.pem" beside the current certificate
constexpr int32_t kBadUIDName = -110;         // a UID that cannot name a file of its folder
constexpr int32_t kNoCertificateFile = -111;  // the certificate file is missing
constexpr int32_t kNoTransferFile = -112;     // the transfer's content did not reach its file
constexpr int32_t kOwnCertificate = -120;     // the own certificate is not removed
constexpr int32_t kNoCRLDir = -123;
constexpr int32_t kNoCRLFile = -124;
constexpr int32_t kBadCRL = -125;

// True when UID + an extension names a file inside its folder: not empty, not
// "." or "..", and without path separators, drive or stream colons, wildcards,
// characters that no file name holds, or control characters.
bool IsFileNameUID(const std::wstring& UID);

}  // namespace mprofiles
