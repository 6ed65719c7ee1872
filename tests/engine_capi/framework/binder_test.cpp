// The binder fills function-pointer members from a table of names.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cryp_dll.h"
#include "DbugIntf.h"

namespace {

// Collects each debug line in arrival order so a test can compare the whole sequence; SetUp clears
// it before every test.
std::vector<std::wstring> gLines;
void CO_STDCALL Collect(const wchar_t* Text) { gLines.emplace_back(Text); }

// Every member starts null, so a name the binder does not find leaves its pointer null.
struct TKernelFunctions {
  decltype(&::GetTickCount) GetTickCount = nullptr;
  decltype(&::GetCurrentProcessId) GetCurrentProcessId = nullptr;
  void(WINAPI* NoSuchRequired)() = nullptr;
  void(WINAPI* NoSuchOptional)() = nullptr;
};

class TKernelBinding : public TCrypto_DLL {
 public:
  TKernelBinding(const wchar_t* Library, bool WithMissingRequired) {
    Module = TLibraryModule::Load(Library);
    FIsLibraryLoaded = Module.IsLoaded();
    // Each entry pairs an export name with the member it fills. The optional entry never counts
    // against the binding, while the required one appended when WithMissingRequired is true does.
    std::vector<TBindEntry> Table = {
        BindEntry("GetTickCount", F.GetTickCount),
        BindEntry("GetCurrentProcessId", F.GetCurrentProcessId),
        BindEntry("NoSuchOptional", F.NoSuchOptional, TBindKind::Optional),
    };
    if (WithMissingRequired) Table.push_back(BindEntry("NoSuchRequired", F.NoSuchRequired));
    // The last argument is the prefix of each "can not find function" debug line, as the first
    // test expects.
    Result = BindFunctions(Module.Handle(), Table, L"TKernelBinding.Create");
    // Both a loaded module and no missing required name are needed.
    FIsAllFunctionInited = FIsLibraryLoaded && Result.AllRequiredFound();
  }
  TLibraryModule Module;
  TKernelFunctions F;
  TBindResult Result;
};

// Installs the collector before each test and removes it afterwards, so no later test writes into
// gLines.
class Binder : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptDebugCallBack(&Collect);
    gLines.clear();
  }
  void TearDown() override { SetCryptDebugCallBack(nullptr); }
};

TEST_F(Binder, BindsEveryNameAndReportsMissingOnesByKind) {
  TKernelBinding B(L"kernel32.dll", true);
  EXPECT_TRUE(B.IsLibraryLoaded());
  EXPECT_FALSE(B.IsAllFunctionInited());
  ASSERT_NE(B.F.GetCurrentProcessId, nullptr);
  EXPECT_EQ(B.F.GetCurrentProcessId(), GetCurrentProcessId());
  EXPECT_NE(B.F.GetTickCount, nullptr);
  EXPECT_EQ(B.F.NoSuchOptional, nullptr);
  EXPECT_EQ(B.F.NoSuchRequired, nullptr);
  ASSERT_EQ(B.Result.MissingRequired.size(), 1u);
  EXPECT_STREQ(B.Result.MissingRequired[0], "NoSuchRequired");
  ASSERT_EQ(B.Result.MissingOptional.size(), 1u);
  // Lines follow table order: the optional entry comes before the required one that was pushed
  // last.
  EXPECT_EQ(gLines, (std::vector<std::wstring>{
                        L"TKernelBinding.Create - can not find function NoSuchOptional",
                        L"TKernelBinding.Create - can not find function NoSuchRequired"}));
}

TEST_F(Binder, AMissingOptionalNameLeavesTheBindingUsable) {
  TKernelBinding B(L"kernel32.dll", false);
  EXPECT_TRUE(B.IsAllFunctionInited());
}

TEST_F(Binder, ALibraryThatDoesNotLoadBindsNothing) {
  DWORD Error = 0;
  TLibraryModule M = TLibraryModule::Load(L"no_such_library_here.dll", &Error);
  EXPECT_FALSE(M.IsLoaded());
  EXPECT_EQ(Error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  TKernelBinding B(L"no_such_library_here.dll", false);
  EXPECT_FALSE(B.IsLibraryLoaded());
  EXPECT_FALSE(B.IsAllFunctionInited());
  EXPECT_EQ(B.F.GetTickCount, nullptr);
  // With no module, GetTickCount and GetCurrentProcessId both count as missing required, hence 2.
  // The optional entry is not counted.
  EXPECT_EQ(B.Result.MissingRequired.size(), 2u);
}

// Moving leaves the source not loaded. Reset then frees the module, so looking it up by name gives
// null, because nothing else in the program holds it.
TEST(LibraryModule, OwnsTheModuleAndMovesIt) {
  // A library that nothing else in the program loads.
  TLibraryModule A = TLibraryModule::Load(L"engine_capi.dll");
  ASSERT_TRUE(A.IsLoaded());
  HMODULE H = A.Handle();
  TLibraryModule B(std::move(A));
  EXPECT_FALSE(A.IsLoaded());
  EXPECT_EQ(B.Handle(), H);
  B.Reset();
  EXPECT_EQ(GetModuleHandleW(L"engine_capi.dll"), nullptr);
}

}  // namespace
