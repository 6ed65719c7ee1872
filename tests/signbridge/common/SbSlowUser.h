// A scripted user who keeps every consent question open until released and
// then answers them all alike.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SbWait.h"
#include "U_Settings.h"

struct TSlowUser {
  std::mutex M;
  std::vector<std::string> Domains;  // asked about, in order
  HANDLE Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool Answer = false;
  ~TSlowUser() { CloseHandle(Release); }
  // Records the question and waits for the release.
  bool Ask(const std::string& Domain) {
    {
      std::lock_guard G(M);
      Domains.push_back(Domain);
    }
    WaitForSingleObject(Release, INFINITE);
    return Answer;
  }
  void Attach(TDomainListPlus& L) {
    L.OnConfirmDomain = [this](const std::string&, const std::string& Domain) { return Ask(Domain); };
  }
  size_t Asked() {
    std::lock_guard G(M);
    return Domains.size();
  }
};
