// The certificate selection dialog on a Wine desktop (run by on_display.sh):
// a thread of the test acts for the user, picks a certificate in the
// dialog's list and presses OK, or closes it. A decoy Cryptui.dll lies beside
// this program: the system's library must be the one that shows the dialog.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InstallFixtures.h"

namespace {

struct TFindWindow {
  const wchar_t* Class;
  HWND Found = nullptr;
};

bool HasClass(HWND W, const wchar_t* ClassName) {
  wchar_t Class[64] = {};
  GetClassNameW(W, Class, 64);
  return wcscmp(Class, ClassName) == 0;
}

BOOL CALLBACK FindOwnTopLevel(HWND W, LPARAM P) {
  auto* F = reinterpret_cast<TFindWindow*>(P);
  DWORD Pid = 0;
  GetWindowThreadProcessId(W, &Pid);
  if (Pid == GetCurrentProcessId() && IsWindowVisible(W) && HasClass(W, F->Class)) {
    F->Found = W;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK FindChild(HWND W, LPARAM P) {
  auto* F = reinterpret_cast<TFindWindow*>(P);
  if (!HasClass(W, F->Class)) return TRUE;
  F->Found = W;
  return FALSE;
}

// The dialog of this process: a visible top-level dialog window.
HWND FindOwnDialog() {
  TFindWindow F{L"#32770"};
  EnumWindows(FindOwnTopLevel, reinterpret_cast<LPARAM>(&F));
  return F.Found;
}

HWND FindChildOfClass(HWND Parent, const wchar_t* ClassName) {
  TFindWindow F{ClassName};
  EnumChildWindows(Parent, FindChild, reinterpret_cast<LPARAM>(&F));
  return F.Found;
}

struct TOwnDialogs {
  bool VisibleOnly;
  std::vector<HWND> Windows;
};

BOOL CALLBACK CollectOwnDialog(HWND W, LPARAM P) {
  auto* F = reinterpret_cast<TOwnDialogs*>(P);
  DWORD Pid = 0;
  GetWindowThreadProcessId(W, &Pid);
  if (Pid == GetCurrentProcessId() && (!F->VisibleOnly || IsWindowVisible(W)) && HasClass(W, L"#32770"))
    F->Windows.push_back(W);
  return TRUE;
}

// The top-level dialog windows of this process: those that are up, or all.
std::vector<HWND> OwnDialogs(bool VisibleOnly = true) {
  TOwnDialogs Found{VisibleOnly, {}};
  EnumWindows(CollectOwnDialog, reinterpret_cast<LPARAM>(&Found));
  return Found.Windows;
}

// A message to a window of the dialog's thread that gives up after a while
// (a thread that serves no messages must not hold the user up for ever).
LRESULT Ask(HWND W, UINT Msg, WPARAM Wp, LPARAM Lp, bool& Answered) {
  DWORD_PTR Result = 0;
  Answered = SendMessageTimeoutW(W, Msg, Wp, Lp, SMTO_NORMAL, 30000, &Result) != 0;
  return static_cast<LRESULT>(Result);
}

std::wstring WindowText(HWND W) {
  wchar_t Text[512] = {};
  GetWindowTextW(W, Text, 512);
  return Text;
}

// True once Done holds; false when it does not within Ms, or when Stop does.
bool WaitUntil(const std::function<bool()>& Done, DWORD Ms, const std::atomic<bool>& Stop) {
  for (const ULONGLONG End = GetTickCount64() + Ms; !Done(); Sleep(50))
    if (Stop || GetTickCount64() > End) return Done();
  return true;
}

// Acts for the user once the dialog is up and its list holds Items
// certificates: selects list item Item (when not negative), reads its first
// column, and sends Command (IDOK or IDCANCEL). A dialog that does not go
// then (a question of its own on top, say) is recorded and closed, so that
// the call returns and the test fails instead of waiting for ever.
class TUser {
 public:
  // Returns once the user's thread has made its first window calls, so that
  // they never meet the dialog's own start (see SetUpTestSuite).
  TUser(int Item, WPARAM Command, int Items) {
    FThread = std::thread([this, Item, Command, Items] { Act(Item, Command, Items); });
    for (const ULONGLONG End = GetTickCount64() + 120000; !FLooking && GetTickCount64() < End;) Sleep(10);
  }
  ~TUser() { Join(); }
  // The dialog's call has returned: a user still looking for the dialog stops.
  void Join() {
    FCallReturned = true;
    if (FThread.joinable()) FThread.join();
  }
  bool SawDialog() const { return FDialog != nullptr; }
  int Items() const { return FItems; }
  const std::wstring& ItemText() const { return FText; }
  // What was left up after the command: empty when the dialog went.
  const std::wstring& LeftUp() const { return FLeftUp; }

 private:
  void Act(int Item, WPARAM Command, int Items) {
    // A slow desktop may take long to show it.
    WaitUntil(
        [&] {
          FDialog = FindOwnDialog();
          FLooking = true;
          return FDialog != nullptr;
        },
        180000, FCallReturned);
    if (!FDialog) {
      // One that never showed is closed, so that the call returns.
      for (HWND W : OwnDialogs(false)) FLeftUp += L"[never shown: " + WindowText(W) + L"] ";
      CloseOwnDialogs(false);
      return;
    }
    HWND List = nullptr;
    bool Answered = true;
    WaitUntil(
        [&] {
          List = FindChildOfClass(FDialog, WC_LISTVIEWW);
          FItems = List ? static_cast<int>(Ask(List, LVM_GETITEMCOUNT, 0, 0, Answered)) : -1;
          return FItems >= Items || !Answered;
        },
        60000, FCallReturned);
    if (List && Answered && Item >= 0 && Item < FItems) {
      LVITEMW State{};
      State.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
      State.state = LVIS_SELECTED | LVIS_FOCUSED;
      Ask(List, LVM_SETITEMSTATE, static_cast<WPARAM>(Item), reinterpret_cast<LPARAM>(&State), Answered);
      WaitUntil(
          [&] {
            return Ask(List, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED, Answered) == Item || !Answered;
          },
          60000, FCallReturned);
      wchar_t Text[256] = {};
      LVITEMW Get{};
      Get.iSubItem = 0;
      Get.pszText = Text;
      Get.cchTextMax = 256;
      Ask(List, LVM_GETITEMTEXTW, static_cast<WPARAM>(Item), reinterpret_cast<LPARAM>(&Get), Answered);
      FText = Text;
    }
    if (!Answered) FLeftUp += L"[its list did not answer] ";
    PostMessageW(FDialog, WM_COMMAND, MAKEWPARAM(Command, BN_CLICKED), 0);
    if (WaitUntil([&] { return OwnDialogs().empty(); }, 60000, FCallReturned)) return;
    for (HWND W : OwnDialogs()) FLeftUp += L"[" + WindowText(W) + L"] ";
    CloseOwnDialogs(true);
  }

  // Until the call returns: Cancel to every dialog of this process.
  void CloseOwnDialogs(bool VisibleOnly) {
    while (!FCallReturned) {
      for (HWND W : OwnDialogs(VisibleOnly)) PostMessageW(W, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      Sleep(500);
    }
  }

  std::thread FThread;
  std::atomic<bool> FCallReturned{false};
  std::atomic<bool> FLooking{false};
  HWND FDialog = nullptr;
  int FItems = -1;
  std::wstring FText;
  std::wstring FLeftUp;
};

class CapiSelectDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Under Wine, this thread's first window calls (which load the display
    // driver) and the simulated user's first ones, made at the same time,
    // could deadlock on the loader lock: the window machinery starts here,
    // and the user's thread starts before the dialog's call (TUser).
    if (HWND W = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr))
      DestroyWindow(W);
    One = new TContainerCert(MakeContainerCert(L"dlg_one", AT_KEYEXCHANGE));
    Two = new TContainerCert(MakeContainerCert(L"dlg_two", AT_KEYEXCHANGE));
    StoreName = L"capi_dlg_" + std::to_wstring(GetCurrentProcessId());
    // A run killed before its clean-up left its store behind, and Wine gives
    // the same process ids again after a restart of its server.
    EmptyStore();
    HCERTSTORE S = CertOpenSystemStoreW(0, StoreName.c_str());
    for (TContainerCert* C : {One, Two})
      if (S && C->Ok)
        CertAddEncodedCertificateToStore(S, X509_ASN_ENCODING, C->Der.data(), static_cast<DWORD>(C->Der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (S) CertCloseStore(S, 0);
  }
  static void EmptyStore() {
    HCERTSTORE S = CertOpenSystemStoreW(0, StoreName.c_str());
    if (S) {
      while (PCCERT_CONTEXT C = CertEnumCertificatesInStore(S, nullptr)) CertDeleteCertificateFromStore(C);
      CertControlStore(S, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(S, 0);
    }
  }
  static void TearDownTestSuite() {
    EmptyStore();
    CertUnregisterSystemStore(StoreName.c_str(), CERT_SYSTEM_STORE_CURRENT_USER);
    for (TContainerCert* C : {One, Two}) {
      DeleteContainer(C->Name);
      delete C;
    }
  }
  void SetUp() override {
    ASSERT_TRUE(One->Ok && Two->Ok);
    wchar_t Temp[MAX_PATH];
    GetTempPathW(MAX_PATH, Temp);
    Marker = std::wstring(Temp) + L"cryptui_decoy_" + std::to_wstring(GetCurrentProcessId());
    DeleteFileW(Marker.c_str());
    SetEnvironmentVariableW(L"CRYPTUI_DECOY_MARKER", Marker.c_str());
  }
  void TearDown() override { DeleteFileW(Marker.c_str()); }
  int32_t Select(std::string& Text) {
    TSelectCertParams P;
    P.bSelectOneCert = true;
    return B.SelectCertificate(TPubKeyIdentifiers{}, nullptr, P, TCertSelectCriteria{}, StoreName, L"Pick one",
                               L"Certificates of the test", Text);
  }
  std::string PemOf(const TBytes& Der) {
    PCCERT_CONTEXT C = CertOf(Der);
    std::string Pem;
    B.CertContextToPem(C, Pem);
    CertFreeCertificateContext(C);
    Pem.pop_back();
    return Pem;
  }

  static TContainerCert *One, *Two;
  static std::wstring StoreName;
  std::wstring Marker;
  TCryptoAPI20_DLL B{kRsaProvider, 0, 0};
};
TContainerCert *CapiSelectDialog::One, *CapiSelectDialog::Two;
std::wstring CapiSelectDialog::StoreName;

TEST_F(CapiSelectDialog, TheUserPicksTheSecondCertificate) {
  std::string Text = "old";
  TUser User(1, IDOK, 2);
  const int32_t r = Select(Text);
  User.Join();
  ASSERT_TRUE(User.SawDialog()) << "no dialog came up " << User.LeftUp();
  EXPECT_EQ(User.LeftUp(), L"") << "up after OK";
  EXPECT_EQ(GetFileAttributesW(Marker.c_str()), INVALID_FILE_ATTRIBUTES) << "the decoy library was loaded";
  EXPECT_EQ(User.Items(), 2);
  EXPECT_EQ(r, 0);
  // The picked certificate, named by its subject in the list.
  const TContainerCert* Picked = User.ItemText() == One->Name ? One : Two;
  EXPECT_TRUE(User.ItemText() == One->Name || User.ItemText() == Two->Name)
      << testing::PrintToString(User.ItemText());
  const std::string Pem = PemOf(Picked->Der);
  // No key link in this store: two empty parts, then the certificate.
  EXPECT_EQ(Text, "\r\n\r\n" + Pem);
}

TEST_F(CapiSelectDialog, ClosingTheDialogGivesNothingAndNoFailure) {
  std::string Text = "old";
  TUser User(-1, IDCANCEL, 2);
  EXPECT_EQ(Select(Text), 0);
  User.Join();
  EXPECT_TRUE(User.SawDialog());
  EXPECT_EQ(User.LeftUp(), L"") << "up after Cancel";
  EXPECT_TRUE(Text.empty());
  EXPECT_EQ(GetFileAttributesW(Marker.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
