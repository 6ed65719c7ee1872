// Temporary: routines of the certificate units that land with them; removed
// when they do.
#include "ce_mpro.h"

bool TMPro2xCryptoEngine::IsRequestText(const std::string& Text) {
  // Only the text before the first zero byte is searched, so marker bytes inside binary data after
  // a zero are not seen.
  const std::string Head = Text.substr(0, Text.find('\0'));
  const size_t At = Head.find("-----BEGIN ");
  if (At == std::string::npos) return false;
  // Only the first "-----BEGIN " is tested against the three prefixes; for example, "-----BEGIN
  // CERTIFICATE-----" matches none of them and gives false.
  return Head.compare(At, 30, "-----BEGIN CERTIFICATE REQUEST") == 0 ||
         Head.compare(At, 34, "-----BEGIN NEW CERTIFICATE REQUEST") == 0 ||
         Head.compare(At, 16, "-----BEGIN PKCS7") == 0;
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByBuffer(const void* CertBuffer, int32_t CertSize) {
  TMProDLL* B = nullptr;
  const int32_t R = GetBinding(B, false);
  // A nonzero binding code is returned unchanged, and the binding is then never called.
  if (R != 0) return R;
  return B->ReloadCertificate(CertBuffer, CertSize);
}

int32_t TMPro2xCryptoEngine::GetUIDByCertFile(const std::wstring& FileName, std::wstring& UID) {
  TMProDLL* B = nullptr;
  const int32_t R = GetBinding(B, false);
  if (R != 0) return R;
  return B->GetUIDByCertFile(FileName, UID);
}
