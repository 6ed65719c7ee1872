// The domains frame of the settings page: a memo with one trusted domain a
// line and a "Сохранить" button under it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "NvObject.h"

class TCommonSettings;

// Pixels of the designed 96-dpi layout in pixels of the screen.
int DesignToPixels(int Value);
// Text of a window as UTF-8.
std::string WindowTextOf(HWND Wnd);

class TFrmCommonSettings : public TObject {
 public:
  NV_CLASS_NAME(TFrmCommonSettings)
  // A child window of Parent covering Bounds.
  TFrmCommonSettings(HWND Parent, const RECT& Bounds, HFONT Font);
  ~TFrmCommonSettings() override;

  // The group the frame edits; null until the main window sets it.
  TCommonSettings* Group = nullptr;
  // Saves the settings' domains (the main window's business).
  std::function<void()> OnSave;

  HWND Handle() const { return FWnd; }
  HWND Memo() const { return FMemo; }
  HWND SaveButton() const { return FSave; }
  void SetBounds(const RECT& Bounds);

  // Memo lines := the group's domains; nothing without a group.
  void Refresh();
  // The group's domains := the memo lines; nothing without a group.
  void Store();
  // "Сохранить": Store, then save the domains.
  void EOnClick();

  // The memo's text as ";" delimited domains, and back.
  static std::string LinesToDomains(const std::string& MemoText);
  static std::string DomainsToLines(const std::string& Domains);

 private:
  static LRESULT CALLBACK WndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L);
  void Layout();

  HWND FWnd = nullptr;
  HWND FMemo = nullptr;
  HWND FSave = nullptr;
};
