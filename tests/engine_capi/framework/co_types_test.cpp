// Algorithm families are recognised by exact OID text.
#include <gtest/gtest.h>

#include "Co_types.h"

namespace {

// One row per OID, with the answer each of the four family tests must give.
struct FamilyCase {
  const char* Oid;
  bool Rsa, GostCp, Gost2001, Gost2012;
};

TEST(AlgorithmFamilies, OidsMatchExactlyOneFamilyOrNone) {
  // Matching is on the whole text: a trailing blank or dot, or an empty string, belongs to no
  // family. A neighbouring OID such as the one ending in 1.1.5 belongs to none either.
  const FamilyCase Cases[] = {
      {"1.2.840.113549.1.1.1", true, false, false, false},
      {"1.2.840.113549.1.1.4", true, false, false, false},
      {"1.2.840.113549.1.1.5", false, false, false, false},  // SHA-1 with RSA
      {"1.3.6.1.4.1.5849.1.1.5", false, true, false, false},
      {"1.3.6.1.4.1.5849.1.6.2", false, true, false, false},
      {"1.2.643.2.2.19", false, false, true, false},
      {"1.2.643.2.2.20", false, false, true, false},
      {"1.2.643.7.1.1.1.1", false, false, false, true},
      {"1.2.643.7.1.1.1.2", false, false, false, true},
      {"1.2.643.2.2.19 ", false, false, false, false},
      {"1.2.643.2.2.19.", false, false, false, false},
      {"1.2.840.113549.1.1.1 ", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const FamilyCase& C : Cases) {
    // Puts the OID text into any failure message so the failing row can be identified.
    SCOPED_TRACE(C.Oid);
    EXPECT_EQ(IsRsaAlgOid(C.Oid), C.Rsa);
    EXPECT_EQ(IsGostCpAlgOid(C.Oid), C.GostCp);
    EXPECT_EQ(IsGost2001AlgOid(C.Oid), C.Gost2001);
    EXPECT_EQ(IsGost2012AlgOid(C.Oid), C.Gost2012);
  }
}

}  // namespace
