/*
 * Shows a settings group's domains one per line in a memo, with a save button at the bottom right;
 * the group holds them as one ';'-delimited string. Refresh fills the memo from Group, and Store
 * writes the memo back to Group. A click on the button stores the memo and then calls OnSave.
 * WndProc finds the frame through the window's user data, which is set right after creation and
 * cleared before destruction; while it is unset, messages get only default handling.
 */
#include "Frm_CommonSettings.h"

#include "NvStringList.h"
#include "NvText.h"
#include "U_Settings.h"

namespace {

const wchar_t kFrameClass[] = L"TFrmCommonSettings";
const char kSaveCaption[] = "Сохранить";
const int kIdSave = WM_APP + 0x40;
const int kIdMemo = WM_APP + 0x41;
constexpr int kButtonsHeight = 25;

}  // namespace

// Scales a size given at 96 DPI to the screen's vertical DPI, which is read once on the first
// call. For example, 16 at 120 DPI gives 20. It falls back to 96 when no screen DC is available or
// the DPI is not positive.
int DesignToPixels(int Value) {
  static const int Dpi = [] {
    HDC Dc = GetDC(nullptr);
    const int D = Dc != nullptr ? GetDeviceCaps(Dc, LOGPIXELSY) : 96;
    if (Dc != nullptr) ReleaseDC(nullptr, Dc);
    return D > 0 ? D : 96;
  }();
  return MulDiv(Value, Dpi, 96);
}

// The buffer has room for the terminator; if the read fails (Got is 0 or less), the result is an
// empty string.
std::string WindowTextOf(HWND Wnd) {
  const int Len = GetWindowTextLengthW(Wnd);
  std::wstring Text(static_cast<size_t>(Len) + 1, L'\0');
  const int Got = GetWindowTextW(Wnd, Text.data(), Len + 1);
  Text.resize(static_cast<size_t>(Got > 0 ? Got : 0));
  return WideToUtf8(Text);
}

// Turns the memo's lines into the ';'-delimited form that Store hands to the group; DomainsToLines
// does the reverse for Refresh.
std::string TFrmCommonSettings::LinesToDomains(const std::string& MemoText) {
  TStringList Lines;
  Lines.Delimiter = ';';
  Lines.SetText(MemoText);
  return Lines.GetDelimitedText();
}

std::string TFrmCommonSettings::DomainsToLines(const std::string& Domains) {
  TStringList Lines;
  Lines.Delimiter = ';';
  Lines.SetDelimitedText(Domains);
  return Lines.GetText();
}

TFrmCommonSettings::TFrmCommonSettings(HWND Parent, const RECT& Bounds, HFONT Font) {
  HINSTANCE Inst = GetModuleHandleW(nullptr);
  WNDCLASSW Wc{};
  Wc.lpfnWndProc = WndProc;
  Wc.hInstance = Inst;
  Wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  Wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  Wc.lpszClassName = kFrameClass;
  // When a second frame is constructed, registration fails because the class already exists, but
  // the window is still created from that class.
  RegisterClassW(&Wc);
  FWnd = CreateWindowExW(WS_EX_CONTROLPARENT, kFrameClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, Bounds.left,
                         Bounds.top, Bounds.right - Bounds.left, Bounds.bottom - Bounds.top, Parent, nullptr, Inst,
                         nullptr);
  SetWindowLongPtrW(FWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  FMemo = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                              ES_AUTOHSCROLL | ES_WANTRETURN,
                          0, 0, 10, 10, FWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdMemo)), Inst, nullptr);
  FSave = CreateWindowExW(0, L"BUTTON", Utf8ToWide(kSaveCaption).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                          0, 0, 10, 10, FWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdSave)), Inst, nullptr);
  for (HWND H : {FMemo, FSave}) SendMessageW(H, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
  Layout();
}

TFrmCommonSettings::~TFrmCommonSettings() {
  if (FWnd != nullptr && IsWindow(FWnd)) {
    // Clearing the pointer first keeps messages sent during destruction from reaching the object
    // being destroyed.
    SetWindowLongPtrW(FWnd, GWLP_USERDATA, 0);
    DestroyWindow(FWnd);
  }
}

void TFrmCommonSettings::SetBounds(const RECT& Bounds) {
  MoveWindow(FWnd, Bounds.left, Bounds.top, Bounds.right - Bounds.left, Bounds.bottom - Bounds.top, TRUE);
  Layout();
}

void TFrmCommonSettings::Layout() {
  RECT R;
  GetClientRect(FWnd, &R);
  const int H = DesignToPixels(kButtonsHeight);
  // The button is as wide as its caption needs (auto size), at the right.
  HDC Dc = GetDC(FSave);
  // Measures with the button's own font so the width fits the caption as it is drawn.
  HFONT Old = reinterpret_cast<HFONT>(SelectObject(Dc, reinterpret_cast<HFONT>(SendMessageW(FSave, WM_GETFONT, 0, 0))));
  SIZE Sz{};
  const std::wstring Caption = Utf8ToWide(kSaveCaption);
  GetTextExtentPoint32W(Dc, Caption.c_str(), static_cast<int>(Caption.size()), &Sz);
  SelectObject(Dc, Old);
  ReleaseDC(FSave, Dc);
  // The button gets 16 design pixels of padding, and the memo takes all the height above the
  // button row.
  const int W = Sz.cx + DesignToPixels(16);
  MoveWindow(FMemo, 0, 0, R.right, R.bottom - H, TRUE);
  MoveWindow(FSave, R.right - W, R.bottom - H, W, H, TRUE);
}

void TFrmCommonSettings::Refresh() {
  if (Group == nullptr) return;
  SetWindowTextW(FMemo, Utf8ToWide(DomainsToLines(Group->Domains())).c_str());
}

void TFrmCommonSettings::Store() {
  if (Group == nullptr) return;
  Group->SetDomains(LinesToDomains(WindowTextOf(FMemo)));
}

void TFrmCommonSettings::EOnClick() {
  Store();
  if (OnSave) OnSave();
}

LRESULT CALLBACK TFrmCommonSettings::WndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  auto* Self = reinterpret_cast<TFrmCommonSettings*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
  // Only a click on the save button is handled here; other commands fall through to
  // DefWindowProcW.
  if (Self != nullptr && Msg == WM_COMMAND && LOWORD(W) == kIdSave && HIWORD(W) == BN_CLICKED) {
    Self->EOnClick();
    return 0;
  }
  // Relayouts the children and still passes WM_SIZE on for default handling.
  if (Self != nullptr && Msg == WM_SIZE) Self->Layout();
  return DefWindowProcW(Wnd, Msg, W, L);
}
