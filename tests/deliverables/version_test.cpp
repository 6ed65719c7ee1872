// The deliverables in bin/ each carry a version resource with the one project
// version: fixed file and product version, FileVersion, ProductVersion,
// ProductName, OriginalFilename and a FileDescription of their own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Widens by copying each char into one wchar_t with no code-page conversion, so it is meant for
// the plain-text macro values it is given.
std::wstring Widen(const char* S) { return std::wstring(S, S + strlen(S)); }

// Ok turns true only once the whole block was read and its root held a full VS_FIXEDFILEINFO; Data
// keeps the raw block, which Text queries again for each string.
struct TVersionInfo {
  bool Ok = false;
  VS_FIXEDFILEINFO Fixed{};
  std::vector<BYTE> Data;
  std::wstring Text(const wchar_t* Name) const {
    wchar_t* Value = nullptr;
    UINT Len = 0;
    const std::wstring Path = std::wstring(L"\\StringFileInfo\\040904B0\\") + Name;
    if (!VerQueryValueW(Data.data(), Path.c_str(), reinterpret_cast<void**>(&Value), &Len) || !Value) return L"<none>";
    // Len may count the terminating null, so the loop strips every trailing null before the text
    // is compared.
    std::wstring V(Value, Len);
    while (!V.empty() && V.back() == L'\0') V.pop_back();
    return V;
  }
};

TVersionInfo ReadVersion(const std::wstring& File) {
  TVersionInfo I;
  DWORD Dummy = 0;
  const DWORD Size = GetFileVersionInfoSizeW(File.c_str(), &Dummy);
  if (Size == 0) return I;
  I.Data.resize(Size);
  if (!GetFileVersionInfoW(File.c_str(), 0, Size, I.Data.data())) return I;
  VS_FIXEDFILEINFO* F = nullptr;
  UINT Len = 0;
  // The root block "\\" is the VS_FIXEDFILEINFO, and a block shorter than that structure counts as
  // missing.
  if (!VerQueryValueW(I.Data.data(), L"\\", reinterpret_cast<void**>(&F), &Len) || !F || Len < sizeof *F) return I;
  I.Fixed = *F;
  I.Ok = true;
  return I;
}

std::wstring FixedText(DWORD Ms, DWORD Ls) {
  return std::to_wstring(HIWORD(Ms)) + L"." + std::to_wstring(LOWORD(Ms)) + L"." + std::to_wstring(HIWORD(Ls)) +
         L"." + std::to_wstring(LOWORD(Ls));
}

TEST(Deliverables, EachCarriesTheProjectVersion) {
  const std::wstring Version = Widen(SB_VERSION), Product = Widen(SB_PRODUCT_NAME);
  std::wstring Descriptions;
  for (const wchar_t* Name : {L"signbridge.exe", L"engine_capi.dll", L"engine_mpro.dll"}) {
    SCOPED_TRACE(testing::Message() << "file " << testing::PrintToString(std::wstring(Name)));
    const TVersionInfo I = ReadVersion(std::wstring(L"" SB_BIN_DIR_W L"\\") + Name);
    // An ASSERT ends the whole test, so the files after one without a resource go unchecked.
    ASSERT_TRUE(I.Ok) << "no version resource, error " << GetLastError();
    EXPECT_EQ(FixedText(I.Fixed.dwFileVersionMS, I.Fixed.dwFileVersionLS), Version);
    EXPECT_EQ(FixedText(I.Fixed.dwProductVersionMS, I.Fixed.dwProductVersionLS), Version);
    EXPECT_EQ(I.Text(L"FileVersion"), Version);
    EXPECT_EQ(I.Text(L"ProductVersion"), Version);
    EXPECT_EQ(I.Text(L"ProductName"), Product);
    EXPECT_EQ(I.Text(L"OriginalFilename"), Name);
    const std::wstring Description = I.Text(L"FileDescription");
    EXPECT_FALSE(Description.empty() || Description == L"<none>");
    // Descriptions joins the earlier values with '|', and find searches that joined text, so a
    // description contained in an earlier one also fails.
    EXPECT_EQ(Descriptions.find(Description), std::wstring::npos) << "a description of its own";
    Descriptions += Description + L"|";
  }
}

}  // namespace
