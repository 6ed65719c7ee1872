#pragma once
// The engine's side of key generation: the "Key gen" parameters turned into
// the binding's key-generation record, and the retry over container names
// that the provider reports as taken. The record is filled through a
// template so that the field table can be used (and tested) by any record
// with the key-generation fields.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <string>

#include "SysUtils.h"
#include "ce_capi2.h"

// Indexes of the key-generation parameters (0-based, full table).
enum TCapiKeyGenParamIndex : int32_t {
  kParKeyLength = 10,
  kParKeyGenCN = 11,
  kParKeyGenEmail = 12,
  kParKeyGenCompany = 13,
  kParKeyGenDepartment = 14,
  kParKeyGenCity = 15,
  kParKeyGenState = 16,
  kParKeyGenCountry = 17,
  kParKeyGenRequestFile = 18,
  kParKeyGenExpirePeriod = 20,
  kParKeyUsageOIDs = 24,
  kParSecretKeyUsageTypes = 25,
  kParKeyGenTitle = 29,
  kParKeyGenOGRN = 30,
  kParKeyGenSNILS = 31,
  kParKeyGenINN = 32,
  kParKeyGenOGRNIP = 34,
  kParKeyGenStreet = 36,
  kParKeyGenFIO = 37,
  kParKeyGenSurName = 38,
  kParKeyGenRequestValidity = 39,
  kParKeyGenRequestPKeyValidity = 40,
  kParKeyGenBlankKarty = 41,
  kParKeyGenTemplateName = 42,
  kParKeyGenGivenName = 43,
  kParKeyGenSMIMECapabilities = 44,
  kParKeyGenCertTemplate = 46,
  kParKeyGenCertPolicies = 47,
  kParKeyGenSignTool = 48,
  kParKeyGenINNLE = 49,
  kParKeyGenAltNames = 50,
  kParKeyGenRSAKeyUsageOIDs = 51,
};

// The days of "Key gen - Expire period" when it is empty.
constexpr int32_t kDefaultExpirePeriod = 365;

// List of enhanced key usages (";"-separated; OIDs, CryptoAPI names, or
// "name (oid)") as OIDs joined by ";"; List trimmed when CryptoAPI has no
// usage names.
void ResolveEKUOIDs(TCryptoAPI20Engine& Engine, const std::wstring& List, std::string& Res);

namespace CapiKeyGen {
inline void AssignText(std::wstring& Field, const std::wstring& Value) { Field = Value; }
inline void AssignText(std::string& Field, const std::wstring& Value) { Field = WideToAnsi(Value); }
inline void AssignText(std::wstring& Field, const std::string& Value) { Field = AnsiToWide(Value); }
inline void AssignText(std::string& Field, const std::string& Value) { Field = Value; }
}  // namespace CapiKeyGen

// FillKeyGenParameters over any record with the key-generation fields: 0, 13
// ("Key gen - Key Length" not an integer, unless aIgnoreKeyLengthError keeps
// the old length) or 22 ("Key gen - Expire period" not an integer).
// TokenErrorCode and IssuersSKI stay as the caller set them.
template <class TKG>
int32_t FillKeyGenFields(TCryptoAPI20Engine& Engine, TKG& KG, bool aIgnoreKeyLengthError) {
  using CapiKeyGen::AssignText;
  auto Text = [&Engine](int32_t Index) { return ParamOf(Engine, Index); };
  auto Trimmed = [&Engine](int32_t Index) { return CapiTrim(ParamOf(Engine, Index)); };

  int32_t Number = 0;
  if (CapiTryStrToInt(Trimmed(kParKeyLength), Number))
    KG.KeyLength = static_cast<decltype(KG.KeyLength)>(Number);
  else if (!aIgnoreKeyLengthError)
    return TCryptoAPI20Engine::kBadKeyLength;

  const std::wstring Period = Trimmed(kParKeyGenExpirePeriod);
  if (Period.empty()) {
    KG.Period = kDefaultExpirePeriod;
  } else if (CapiTryStrToInt(Period, Number)) {
    KG.Period = Number;
  } else {
    return TCryptoAPI20Engine::kBadExpirePeriod;
  }

  AssignText(KG.CN, Text(kParKeyGenCN));
  AssignText(KG.C, Text(kParKeyGenCountry));
  AssignText(KG.L, Text(kParKeyGenCity));
  AssignText(KG.S, Text(kParKeyGenState));
  AssignText(KG.O, Text(kParKeyGenCompany));
  AssignText(KG.OU, Text(kParKeyGenDepartment));
  AssignText(KG.E, Text(kParKeyGenEmail));
  AssignText(KG.T, Text(kParKeyGenTitle));
  AssignText(KG.OGRN, Text(kParKeyGenOGRN));
  AssignText(KG.SNILS, Text(kParKeyGenSNILS));
  AssignText(KG.INN, Text(kParKeyGenINN));
  AssignText(KG.INNLE, Text(kParKeyGenINNLE));
  AssignText(KG.OGRNIP, Text(kParKeyGenOGRNIP));
  AssignText(KG.AltNames, Trimmed(kParKeyGenAltNames));
  AssignText(KG.ST, Text(kParKeyGenStreet));
  AssignText(KG.FIO, Text(kParKeyGenFIO));
  AssignText(KG.SurName, Text(kParKeyGenSurName));
  AssignText(KG.GivenName, Text(kParKeyGenGivenName));
  // The two validity texts cross over: "Request PKey Validity" is the key's.
  AssignText(KG.PKPeriod, Text(kParKeyGenRequestPKeyValidity));
  AssignText(KG.PPKPeriod, Text(kParKeyGenRequestValidity));
  AssignText(KG.BKart, Text(kParKeyGenBlankKarty));
  AssignText(KG.aEnrollCertType, Text(kParKeyGenTemplateName));
  AssignText(KG.RequestType, GetRequestTypeOID(Engine));

  std::string Usages;
  ResolveEKUOIDs(Engine, Text(kParKeyUsageOIDs), Usages);
  AssignText(KG.aKeyUsageOIDs, Usages);
  ResolveEKUOIDs(Engine, Text(kParKeyGenRSAKeyUsageOIDs), Usages);
  AssignText(KG.aRSAKeyUsageOIDs, Usages);
  AssignText(KG.aSecretKeyUsages, Trimmed(kParSecretKeyUsageTypes));
  AssignText(KG.aSMIMECapabilities, Trimmed(kParKeyGenSMIMECapabilities));
  AssignText(KG.aCertificateTemplate, Trimmed(kParKeyGenCertTemplate));

  KG.MakeExportableKey = IsTrueText(Text(kParExportableKey));
  KG.UseHardwareDigest = CapiTryStrToInt(Trimmed(kParUseHardwareDigest), Number) ? Number : 0;
  AssignText(KG.TokenID, Trimmed(kParTokenID));
  AssignText(KG.aCertPolicies, Trimmed(kParKeyGenCertPolicies));
  AssignText(KG.aSignTool, Trimmed(kParKeyGenSignTool));
  return 0;
}

// True when the container-name location names one fixed container
// ("ZUX_NAME..."), so that a taken name is not retried under another number.
bool IsFixedContainerLocation(const std::wstring& aContainerNameLocation);

// Calls Generate(Iterator) and moves Iterator on while the result is
// NTE_EXISTS, the location is not a fixed name, Iterator stays below
// 2147483647, and fewer than CapiMaxContainerExistsTries names were tried. The
// last result is returned.
template <class Fn>
int32_t GenerateWhileContainerExists(int32_t& Iterator, const std::wstring& aContainerNameLocation, Fn Generate) {
  const bool FixedName = IsFixedContainerLocation(aContainerNameLocation);
  int32_t Result = 0;
  for (int32_t Tries = 1;; ++Tries) {
    Result = Generate(Iterator);
    if (Iterator == INT_MAX) break;
    ++Iterator;
    if (Result != static_cast<int32_t>(NTE_EXISTS) || FixedName || Iterator >= INT_MAX ||
        Tries >= CapiMaxContainerExistsTries)
      break;
  }
  return Result;
}
