// Password cache and its wiping list.
#include <gtest/gtest.h>

#include <cstring>

#include "../DebugLines.h"
#include "PasswordCache.h"
#include "mpro_h.h"

using namespace mprotest;

namespace {

// Copies freed by the lists: whether each was all zeros when released.
struct Released {
  // A function-local static, so the vector exists before any list can report a release to it.
  static std::vector<bool>& AllZero() {
    static std::vector<bool> V;
    return V;
  }
  // Records true only when all Length characters of the released copy are zero, meaning the copy
  // was wiped before it was freed.
  static void Observe(const wchar_t* Text, size_t Length) {
    bool Zero = true;
    for (size_t i = 0; i < Length; ++i) Zero = Zero && Text[i] == L'\0';
    AllZero().push_back(Zero);
  }
};

// The release observer is process-wide. TearDown removes it so lists in other tests do not write
// into this vector.
class ReleaseObserved : public ::testing::Test {
 protected:
  void SetUp() override {
    Released::AllZero().clear();
    TRefStringList::SetReleaseObserver(&Released::Observe);
  }
  void TearDown() override { TRefStringList::SetReleaseObserver(nullptr); }
};

}  // namespace

// Identifiers are compared without case. "KEY" replaces the value stored under "Key", so one entry
// remains, and removing an absent identifier is a no-op.
TEST(RefStringList, MapsIdentifiersWithoutRegardToCase) {
  TRefStringList L(true);
  L.AddRef(L"Key", L"one");
  L.AddRef(L"KEY", L"two");
  std::wstring V;
  EXPECT_TRUE(L.GetRefID(L"key", V));
  EXPECT_EQ(V, L"two");
  EXPECT_EQ(L.Count(), 1);
  L.RemoveRef(L"kEy");
  EXPECT_FALSE(L.GetRefID(L"Key", V));
  L.RemoveRef(L"absent");
  EXPECT_EQ(L.Count(), 0);
}

// Traced: the equal text frees nothing; "secret-b" frees "secret-a"; removing "b" frees
// "secret-c"; destruction frees "secret-b" and "secret-d". That makes four releases, each all
// zeros.
TEST_F(ReleaseObserved, SafeListWipesEveryCopyBeforeFreeingIt) {
  {
    TRefStringList L(true);
    L.AddRef(L"a", L"secret-a");
    L.AddRef(L"a", L"secret-a");  // equal text: nothing freed
    EXPECT_TRUE(Released::AllZero().empty());
    L.AddRef(L"a", L"secret-b");  // replaced
    L.AddRef(L"b", L"secret-c");
    L.RemoveRef(L"b");
    L.AddRef(L"c", L"secret-d");
  }  // destroyed with two entries left
  // Destruction releases the remaining entries as well, so this vector counts every copy.
  EXPECT_EQ(Released::AllZero(), std::vector<bool>({true, true, true, true}));
}

TEST_F(ReleaseObserved, DisableWipesEveryPassword) {
  DebugLines Log;
  TPasswordCache C;
  C.Enable();
  C.SetPassword(true, L"c:\\keys\\a", L"pw1");
  C.SetPassword(false, L"ETOKEN:\\a", L"pw2");
  // Disable releases both stored passwords, container and token kind alike, each wiped.
  C.Disable();
  EXPECT_EQ(Released::AllZero(), std::vector<bool>({true, true}));
  std::wstring P;
  C.Enable();
  EXPECT_FALSE(C.GetPassword(true, L"c:\\keys\\a", P));
  // No debug line may contain the password texts. The paths used here do not contain "pw", so any
  // hit would be a password.
  for (const std::wstring& L : Log.Lines()) EXPECT_EQ(L.find(L"pw"), std::wstring::npos) << Narrow(L);
}

// Keys ignore case and slash direction, and container passwords sit apart from token ones.
// MakeCacheKey upper-cases the path, turns "/" into "\\" and, for the container kind, adds a
// "PSE:" prefix, so "a/b" becomes "PSE:A\\B".
TEST(PasswordCache, KeysIgnoreCaseAndSlashesAndSeparateContainerFromToken) {
  TPasswordCache C;
  C.Enable();
  C.SetPassword(true, L"c:/Keys/User", L"container");
  C.SetPassword(false, L"C:\\KEYS\\USER", L"token");
  std::wstring P;
  EXPECT_TRUE(C.GetPassword(true, L"C:\\keys\\user", P));
  EXPECT_EQ(P, L"container");
  EXPECT_TRUE(C.GetPassword(false, L"c:/keys/user", P));
  EXPECT_EQ(P, L"token");
  C.RemovePassword(true, L"c:\\keys\\USER");
  // A miss also empties the output string.
  EXPECT_FALSE(C.GetPassword(true, L"c:\\keys\\user", P));
  EXPECT_TRUE(P.empty());
  EXPECT_TRUE(C.GetPassword(false, L"c:\\keys\\user", P));
  EXPECT_EQ(TPasswordCache::MakeCacheKey(true, L"a/b"), L"PSE:A\\B");
}

// While disabled, SetPassword stores nothing, GetPassword returns false and empties its output,
// and none of the three calls writes a log line.
TEST(PasswordCache, DisabledCacheNeitherStoresNorAnswersNorLogs) {
  DebugLines Log;
  TPasswordCache C;
  C.SetPassword(true, L"x", L"pw");
  std::wstring P = L"junk";
  EXPECT_FALSE(C.GetPassword(true, L"x", P));
  EXPECT_TRUE(P.empty());
  C.RemovePassword(true, L"x");
  EXPECT_TRUE(Log.Lines().empty());
  C.Enable();
  EXPECT_FALSE(C.GetPassword(true, L"x", P)) << "nothing was stored while disabled";
  EXPECT_TRUE(Log.Has(L"Cache.GetPassword - not found x"));
  C.SetPassword(true, L"x", L"pw");
  EXPECT_TRUE(C.GetPassword(true, L"x", P));
  // The exact line sequence shows that each lookup and store logs the normalized key, never the
  // password.
  EXPECT_EQ(Log.Lines(), std::vector<std::wstring>({L"Cache.GetPassword - not found x",
                                                    L"Cache.SetPassword x",
                                                    L"Cache.GetPassword - found x"}));
  C.RemoveAllPasswords();
  EXPECT_TRUE(Log.Has(L"Cache.RemoveAllPasswords"));
}

// Names are kept outside the enabled state: Enable and Disable leave them alone. Paths are matched
// with the same case and slash rules as passwords, a second SetName replaces the first, and a miss
// empties the output.
TEST(PasswordCache, NamesStayRegisteredWhetherEnabledOrNot) {
  TPasswordCache C;
  C.SetName(L"c:/keys/a", L"First");
  C.SetName(L"C:\\KEYS\\A", L"Second");
  std::wstring N;
  EXPECT_TRUE(C.GetName(L"c:\\keys\\a", N));
  EXPECT_EQ(N, L"Second");
  C.Enable();
  C.Disable();
  EXPECT_TRUE(C.GetName(L"c:\\keys\\a", N));
  EXPECT_FALSE(C.GetName(L"c:\\keys\\b", N));
  EXPECT_TRUE(N.empty());
}

TEST(PasswordCache, ProcessWideCacheStartsDisabled) {
  EXPECT_FALSE(MProPasswordCache().IsEnabled());
}
