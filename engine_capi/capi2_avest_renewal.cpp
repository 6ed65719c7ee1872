// One key-renewal attempt for the Avest providers: the new container's name
// and the Avest request of the new key (GenerateNewKeysAvest): a method of
// TCryptoAPI20_DLL.
#include "capi2_h.h"

int32_t TCryptoAPI20_DLL::InternalGenerateNewKeysForAvestUser(
    const std::wstring& /*aNewUID*/, const TSignCertParam& SignCertParam, int32_t Iterator,
    TKeyGenParameters& aKGParam, const wchar_t* /*aCurrentUserCertificate*/, const wchar_t* aContainerNameLocation,
    const FILETIME* pNow, const FILETIME* pEnd, const void* pSubject, DWORD SubjectLen, std::string& RequestStr,
    std::wstring& /*NextKeyReportStr*/) {
  if (!SignCertParam.aSignCert || !pNow || !pEnd) return CapiDefaultErrorCode;
  const FILETIME ValidFrom = *pNow, ValidTo = *pEnd;
  const CERT_INFO* Info = SignCertParam.aSignCert->pCertInfo;

  // The alternative name is read (a certificate whose extension does not
  // decode is refused) but nothing of it goes into the request.
  DWORD AltSize = 0;
  int32_t r = GetCertSubjectAltNameExt(Info, nullptr, AltSize);
  if (r != 0) return r;
  if (AltSize > 0) {
    std::vector<BYTE> Alt(AltSize);
    GetCertSubjectAltNameExt(Info, Alt.data(), AltSize);
  }

  const std::wstring Location = aContainerNameLocation ? aContainerNameLocation : L"";
  std::wstring ContainerName;
  r = RenewalContainerName(Info, Location, pSubject, SubjectLen, Iterator, ContainerName);
  if (r != 0) return r;

  const char* AlgOID = Info->SubjectPublicKeyInfo.Algorithm.pszObjId;
  const DWORD KeySpec = GetKeySpecByKeyAlgOID(AlgOID ? AlgOID : "");
  return GenerateNewKeysAvest(aKGParam, KeySpec, Iterator, Location.c_str(), pSubject, SubjectLen, ContainerName,
                              ValidFrom, ValidTo, RequestStr);
}
