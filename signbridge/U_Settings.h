// The bridge's configuration (ports, trusted domains, idle time, proxy
// monitor, log file, developer mode) backed by its INI file, and the
// trusted-domain lists with the user's consent to a new domain.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "NvIniFile.h"
#include "NvStringList.h"

// The host name under which pages reach the bridge; always trusted.
inline constexpr char BridgeHostName[] = "signbridge.localhost";

// ---- Trusted domains -------------------------------------------------------

// Unsorted texts, ";" delimited, duplicates allowed.
class TBaseDomainList : public TStringList {
 public:
  NV_CLASS_NAME(TBaseDomainList)
  TBaseDomainList() { Delimiter = ';'; }
};

// The trusted domains as entered or accepted (an entry may carry a port), and
// `Origins`: BridgeHostName followed by the entries' normalized hosts.
// The entries and Origins are read by request threads and changed by the GUI
// thread and by accepted questions: use the members below, which hold the
// list's lock, not the string list's own operations.
class TDomainList : public TBaseDomainList {
 public:
  NV_CLASS_NAME(TDomainList)
  TDomainList();

  // Trimmed, "http://" and "https://" removed, cut at the first "/" (and
  // without the port: cut after the host, see HostLength), ASCII lower case.
  static std::string NormalizeDomain(std::string_view Text, bool KeepPort);
  // The length of the host at the start of "host[:port]": up to the first
  // ":", or a bracketed IPv6 literal whole ("[2001:db8::1]:8443" gives 13);
  // an unclosed bracket takes the whole text.
  static size_t HostLength(std::string_view HostPort);
  // Whether a page address names a host: "http://" or "https://" followed by
  // a host of printable characters. Pages without one ("null", "file:",
  // extension pages) all normalize to one word and are never trusted.
  static bool HasHost(std::string_view Page);

  void ResetOrigins();
  void RemoveBlankEntries();
  void RebuildOrigins();
  // Each of origin and referer that is not empty names a trusted host; two
  // empty texts are trusted here.
  virtual bool IsTrusted(const std::string& Origin, const std::string& Referer);

  std::string GetDomains() const;
  // Replaces the entries by those of the delimited text (when it differs) and
  // rebuilds Origins.
  void SetDomains(std::string_view Text);
  std::vector<std::string> Entries() const;
  std::vector<std::string> OriginsList() const;

 protected:
  // The host of a page is in Origins; the caller holds the lock.
  bool InOrigins(std::string_view Page) const;
  bool CheckTrusted(const std::string& Origin, const std::string& Referer) const;
  void AddTrusted(const std::string& Domain);

  TBaseDomainList FOrigins;
  mutable std::shared_mutex FListLock;

 private:
  void ResetOriginsLocked();
  void RemoveBlankEntriesLocked();
};

// Questions about new domains open at once (on screen or waiting for their
// turn); a request about yet another host is refused without a question.
inline constexpr size_t kMaxOpenQuestions = 4;

// The settings' list: asks the user about a domain not trusted yet, one
// question a host at a time and at most kMaxOpenQuestions at once. A question
// withdrawn because its asking thread's page went (TAskerWatch: its box was
// closed or never shown for that) decides nothing: one of the host's requests
// still waiting for it asks in its place. A No the user gave decides, though
// the page went as it was given.
class TDomainListPlus : public TDomainList {
 public:
  NV_CLASS_NAME(TDomainListPlus)
  using TOnConfirmDomain = std::function<bool(const std::string& APage, const std::string& ADomain)>;
  using TOnNewDomain = std::function<void()>;

  TDomainListPlus();
  ~TDomainListPlus() override;

  // Asks the user (on the GUI thread, the handler's business); null: nobody can be asked.
  TOnConfirmDomain OnConfirmDomain;
  // Told after a domain was added (the handler saves the settings on the GUI thread).
  TOnNewDomain OnNewDomain;

  bool IsTrusted(const std::string& Origin, const std::string& Referer) override;
  // True when the caller is to ask: no question about the domain's host was
  // open (it is open now), or the one the caller waited for was withdrawn and
  // the caller takes it over. False once the question waited for is answered
  // (its answer decides), when kMaxOpenQuestions are open, or when the
  // caller's page has gone.
  bool WaitForOpenQuestion(const std::string& Domain);
  // Questions open now (a withdrawn one that a waiting request is about to
  // take over included).
  size_t OpenQuestionCount();
  // Requests waiting for the answer to an open question now.
  size_t WaitingRequestCount();
  // Asks about a domain whose question the caller holds and, on yes, trusts
  // it. The question ends in every case but one: when the question was
  // withdrawn, its box closed or its turn dropped because the caller's page
  // had gone (TAskerWatch::WithdrawnCalls; Withdrawn, when given, says so),
  // and requests of the host wait for it, it stays open for one of them to ask.
  bool AskForDomain(const std::string& Page, const std::string& Domain, bool* Withdrawn = nullptr);

 private:
  // The open question about a host: one request asks, Waiting others wait for
  // its answer. Withdrawn while some wait, it is Vacant until one takes it.
  struct TOpenQuestion {
    uint64_t Serial = 0;
    size_t Waiting = 0;
    bool Vacant = false;
  };
  // Ends the question about the host, or leaves it vacant (withdrawn while
  // requests wait for it).
  void CloseQuestion(const std::string& Key, bool Withdrawn);

  std::map<std::string, TOpenQuestion> FOpenQuestions;  // by host (without port)
  uint64_t FQuestionSerial = 0;
  CRITICAL_SECTION FPendingLock;  // guards the two above
};

// ---- Settings --------------------------------------------------------------

class TBasicSettings : public TObject {
 public:
  NV_CLASS_NAME(TBasicSettings)
  virtual void LoadFrom(const TIniFile& Ini, const std::string& Section) = 0;
  virtual void SaveTo(TIniFile& Ini, const std::string& Section) = 0;
  virtual std::string Describe() const = 0;
  virtual bool DiffersFromFile(const TIniFile& Ini, const std::string& Section) const = 0;
  virtual bool DiffersFromDefault() const = 0;
};

class TDaemonSettings : public TBasicSettings {
 public:
  NV_CLASS_NAME(TDaemonSettings)
  int32_t Port = 0;
  int32_t DefaultPort = 0;
  void InitPort(int32_t Value) { Port = DefaultPort = Value; }

  void LoadFrom(const TIniFile& Ini, const std::string& Section) override;
  void SaveTo(TIniFile& Ini, const std::string& Section) override;
  std::string Describe() const override;
  bool DiffersFromFile(const TIniFile& Ini, const std::string& Section) const override;
  bool DiffersFromDefault() const override { return Port != DefaultPort; }
};

class TCommonSettings : public TBasicSettings {
 public:
  NV_CLASS_NAME(TCommonSettings)
  TDomainListPlus& DomainList() { return FDomainList; }
  std::string Domains() const { return FDomainList.GetDomains(); }
  void SetDomains(std::string_view Text) { FDomainList.SetDomains(Text); }

  void LoadFrom(const TIniFile& Ini, const std::string& Section) override;
  void SaveTo(TIniFile& Ini, const std::string& Section) override;
  std::string Describe() const override;
  bool DiffersFromFile(const TIniFile& Ini, const std::string& Section) const override;
  bool DiffersFromDefault() const override { return false; }

 private:
  TDomainListPlus FDomainList;
};

// Groups a Save writes (0 writes everything).
enum : uint8_t {
  sfDomains = 1,
  sfHttpPort = 2,
  sfHttpsPort = 4,
  sfCommon = 8,  // idle time, log file name, proxy monitor
};

class THostSettings : public TObject {
 public:
  NV_CLASS_NAME(THostSettings)
  // Opens the INI file (GetIniFileName unless another is given) and sets the defaults.
  explicit THostSettings(const std::string& IniFileName = "");

  const std::string& IniFileName() const { return FIniFile->FileName(); }
  TIniFile& IniFile() { return *FIniFile; }

  bool DevMode = false;
  int32_t IdleTime = 300;
  std::string LogFileName;
  bool ProxyMonitor = true;
  TDaemonSettings Server_RPC;  // "Server_HTTP"
  TDaemonSettings Server_SSL;  // "Server_HTTPS"
  TCommonSettings Server;      // "Server": the trusted domains

  void SetDefaults();
  void Load();
  // Writes the groups the flags select when something differs from the file
  // (or an earlier write did not reach it). False, after logging the
  // failure, when the file could not be written; the changes stay pending.
  bool Save(uint8_t Flags);
  bool DiffersFromFile() const;
  bool DiffersFromDefault() const;
  void LogCurrent();

 private:
  std::unique_ptr<TIniFile> FIniFile;
};
