#include "U_Settings.h"

#include <algorithm>
#include <mutex>

#include "NvText.h"
#include "U_LogFile.h"
#include "U_ThreadDialogs.h"

namespace {

// Keys and sections of the INI file.
const char kSecServer[] = "Server";
const char kSecLog[] = "Log";
const char kSecHttp[] = "Server_HTTP";
const char kSecHttps[] = "Server_HTTPS";
const char kKeyDevMode[] = "DevMode";
const char kKeyIdleTime[] = "IdleTime";
const char kKeyProxyMonitor[] = "ProxyMonitor";
const char kKeyDomains[] = "Domains";
const char kKeyFileName[] = "FileName";
const char kKeyPort[] = "Port";

constexpr int32_t kDefaultIdleTime = 300;
constexpr bool kDefaultProxyMonitor = true;
constexpr int32_t kDefaultHttpPort = 11754;
constexpr int32_t kDefaultHttpsPort = 11755;

// Removes the first occurrence of Word, ASCII case ignored.
void RemoveFirstText(std::string& S, std::string_view Word) {
  const std::string L = LowerCaseAscii(S);
  size_t p = L.find(Word);
  if (p != std::string::npos) S.erase(p, Word.size());
}

bool StartsWithText(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && SameTextAscii(S.substr(0, Prefix.size()), Prefix);
}

}  // namespace

// ---- TDomainList -----------------------------------------------------------

TDomainList::TDomainList() { FOrigins.Add(BridgeHostName); }

size_t TDomainList::HostLength(std::string_view HostPort) {
  // An IPv6 literal is bracketed and full of colons: its port follows "]:".
  if (!HostPort.empty() && HostPort[0] == '[') {
    const size_t Close = HostPort.find(']');
    return Close == std::string_view::npos ? HostPort.size() : Close + 1;
  }
  return std::min(HostPort.find(':'), HostPort.size());
}

std::string TDomainList::NormalizeDomain(std::string_view Text, bool KeepPort) {
  std::string S = TrimCtl(Text);
  RemoveFirstText(S, "http://");
  RemoveFirstText(S, "https://");
  S = S.substr(0, S.find('/'));
  if (!KeepPort) S.resize(HostLength(S));
  return LowerCaseAscii(S);
}

bool TDomainList::HasHost(std::string_view Page) {
  const std::string S = TrimCtl(Page);
  size_t Start;
  if (StartsWithText(S, "http://"))
    Start = 7;
  else if (StartsWithText(S, "https://"))
    Start = 8;
  else
    return false;
  const std::string_view HostPort = std::string_view(S).substr(Start, S.find('/', Start) - Start);
  const size_t HostLen = HostLength(HostPort);
  const std::string_view Host = HostPort.substr(0, HostLen);
  if (Host.empty() || Host == "[]") return false;
  // A bracketed host is closed, and only a port may follow it.
  if (Host[0] == '[' && (Host.back() != ']' || (HostLen < HostPort.size() && HostPort[HostLen] != ':')))
    return false;
  for (char c : HostPort)
    if (static_cast<unsigned char>(c) <= 32) return false;
  return true;
}

void TDomainList::ResetOriginsLocked() {
  FOrigins.Clear();
  FOrigins.Add(BridgeHostName);
}

void TDomainList::RemoveBlankEntriesLocked() {
  for (int i = Count() - 1; i >= 0; --i)
    if (TrimCtl(FItems[static_cast<size_t>(i)]).empty()) Delete(i);
}

void TDomainList::ResetOrigins() {
  std::unique_lock Guard(FListLock);
  ResetOriginsLocked();
}

void TDomainList::RemoveBlankEntries() {
  std::unique_lock Guard(FListLock);
  RemoveBlankEntriesLocked();
}

void TDomainList::RebuildOrigins() {
  std::unique_lock Guard(FListLock);
  ResetOriginsLocked();
  RemoveBlankEntriesLocked();
  for (const std::string& Entry : FItems) {
    std::string Host = TrimCtl(NormalizeDomain(Entry, false));
    if (!Host.empty()) FOrigins.Add(std::move(Host));
  }
}

bool TDomainList::InOrigins(std::string_view Page) const {
  return FOrigins.IndexOf(NormalizeDomain(Page, false)) >= 0;
}

bool TDomainList::CheckTrusted(const std::string& Origin, const std::string& Referer) const {
  for (const std::string* Page : {&Origin, &Referer})
    if (!Page->empty() && (!HasHost(*Page) || !InOrigins(*Page))) return false;
  return true;
}

bool TDomainList::IsTrusted(const std::string& Origin, const std::string& Referer) {
  std::shared_lock Guard(FListLock);
  return CheckTrusted(Origin, Referer);
}

void TDomainList::AddTrusted(const std::string& Domain) {
  std::unique_lock Guard(FListLock);
  Add(Domain);
  FOrigins.Add(NormalizeDomain(Domain, false));
}

std::string TDomainList::GetDomains() const {
  std::shared_lock Guard(FListLock);
  return GetDelimitedText();
}

void TDomainList::SetDomains(std::string_view Text) {
  {
    std::unique_lock Guard(FListLock);
    if (Text == GetDelimitedText()) return;
    SetDelimitedText(Text);
  }
  RebuildOrigins();
}

std::vector<std::string> TDomainList::Entries() const {
  std::shared_lock Guard(FListLock);
  return FItems;
}

std::vector<std::string> TDomainList::OriginsList() const {
  std::shared_lock Guard(FListLock);
  return FOrigins.Items();
}

// ---- TDomainListPlus -------------------------------------------------------

TDomainListPlus::TDomainListPlus() { InitializeCriticalSection(&FPendingLock); }

TDomainListPlus::~TDomainListPlus() { DeleteCriticalSection(&FPendingLock); }

bool TDomainListPlus::IsTrusted(const std::string& Origin, const std::string& Referer) {
  if (Origin.empty() && Referer.empty()) return false;
  if (TDomainList::IsTrusted(Origin, Referer)) return true;
  if (!OnConfirmDomain) return false;
  // Pages without a host share one normalized word: one yes would admit them all.
  if ((!Origin.empty() && !HasHost(Origin)) || (!Referer.empty() && !HasHost(Referer))) return false;

  // Ask about a page that is not trusted yet, so that a yes never admits a
  // request whose other header stays untrusted: the Referer's when it is not
  // trusted, else the Origin's.
  std::string Page;
  {
    std::shared_lock Guard(FListLock);
    Page = !Referer.empty() && !InOrigins(Referer) ? Referer : Origin;
  }
  const std::string Domain = NormalizeDomain(Page, true);
  // A request whose page has gone already (its client closed, or the bridge
  // ended the connection at its deadline) takes no question from another.
  if (TAskerWatch::AskerGone()) return false;
  if (!WaitForOpenQuestion(Domain)) return TDomainList::IsTrusted(Origin, Referer);

  bool Withdrawn = false;
  const bool Yes = AskForDomain(Page, Domain, &Withdrawn);
  if (Yes)
    LogMessage(this, "Trusted domain ADDED: " + Domain, llInfo);
  else if (Withdrawn)
    LogMessage(this, "Trusted domain question WITHDRAWN (the page has gone): " + Domain, llWarning);
  else
    LogMessage(this, "Trusted domain CANCELED: " + Domain, llWarning);
  return Yes && TDomainList::IsTrusted(Origin, Referer);
}

bool TDomainListPlus::WaitForOpenQuestion(const std::string& Domain) {
  // One question a host: its other ports and pages wait for that answer,
  // which decides for the host on every port.
  const std::string Key = NormalizeDomain(Domain, false);
  EnterCriticalSection(&FPendingLock);
  auto It = FOpenQuestions.find(Key);
  if (It == FOpenQuestions.end()) {
    const bool Full = FOpenQuestions.size() >= kMaxOpenQuestions;
    if (!Full) FOpenQuestions[Key].Serial = ++FQuestionSerial;
    LeaveCriticalSection(&FPendingLock);
    if (!Full) return true;
    // A page that opens many hosts at once gets no more questions than the
    // user can see through.
    LogMessage(this, "Trusted domain question REFUSED (too many open questions): " + Domain, llWarning);
    return false;
  }
  const uint64_t Serial = It->second.Serial;
  It->second.Waiting++;
  LeaveCriticalSection(&FPendingLock);
  while (true) {
    Sleep(100);
    const bool Gone = TAskerWatch::AskerGone();
    EnterCriticalSection(&FPendingLock);
    It = FOpenQuestions.find(Key);
    if (It == FOpenQuestions.end() || It->second.Serial != Serial) {
      // Answered: the answer decides (this request is no longer counted).
      LeaveCriticalSection(&FPendingLock);
      return false;
    }
    TOpenQuestion& Q = It->second;
    if (Gone) {
      // A waiting request whose page has gone waits no longer; the last one
      // to leave a withdrawn question ends it.
      Q.Waiting--;
      if (Q.Vacant && Q.Waiting == 0) FOpenQuestions.erase(It);
      LeaveCriticalSection(&FPendingLock);
      return false;
    }
    if (Q.Vacant) {
      // Withdrawn: this request asks in its place; the others wait on.
      Q.Waiting--;
      Q.Vacant = false;
      LeaveCriticalSection(&FPendingLock);
      return true;
    }
    LeaveCriticalSection(&FPendingLock);
  }
}

size_t TDomainListPlus::OpenQuestionCount() {
  EnterCriticalSection(&FPendingLock);
  const size_t N = FOpenQuestions.size();
  LeaveCriticalSection(&FPendingLock);
  return N;
}

size_t TDomainListPlus::WaitingRequestCount() {
  EnterCriticalSection(&FPendingLock);
  size_t N = 0;
  for (const auto& Q : FOpenQuestions) N += Q.second.Waiting;
  LeaveCriticalSection(&FPendingLock);
  return N;
}

void TDomainListPlus::CloseQuestion(const std::string& Key, bool Withdrawn) {
  EnterCriticalSection(&FPendingLock);
  const auto It = FOpenQuestions.find(Key);
  if (It != FOpenQuestions.end()) {
    if (Withdrawn && It->second.Waiting > 0)
      It->second.Vacant = true;
    else
      FOpenQuestions.erase(It);
  }
  LeaveCriticalSection(&FPendingLock);
}

bool TDomainListPlus::AskForDomain(const std::string& Page, const std::string& Domain, bool* Withdrawn) {
  // The question ends (or is left to a waiting request) in every case, an
  // exception included; a yes trusts the domain before.
  struct TLeave {
    TDomainListPlus* List;
    const std::string Key;
    bool Withdrawn = false;
    ~TLeave() { List->CloseQuestion(Key, Withdrawn); }
  } Leave{this, NormalizeDomain(Domain, false)};

  if (Withdrawn != nullptr) *Withdrawn = false;
  const unsigned WithdrawnBefore = TAskerWatch::WithdrawnCalls();
  if (!OnConfirmDomain || !OnConfirmDomain(Page, Domain)) {
    // The box's own word: withdrawn only when it was closed, never shown, or
    // its turn dropped because the page had gone. A No clicked as the page
    // goes (gone when the box returns) is the user's No.
    Leave.Withdrawn = TAskerWatch::WithdrawnCalls() != WithdrawnBefore;
    if (Withdrawn != nullptr) *Withdrawn = Leave.Withdrawn;
    return false;
  }
  AddTrusted(Domain);
  if (OnNewDomain) OnNewDomain();
  return true;
}

// ---- Settings groups -------------------------------------------------------

void TDaemonSettings::LoadFrom(const TIniFile& Ini, const std::string& Section) {
  Port = Ini.ReadInteger(Section, kKeyPort, DefaultPort);
}

void TDaemonSettings::SaveTo(TIniFile& Ini, const std::string& Section) {
  Ini.WriteInteger(Section, kKeyPort, Port);
}

std::string TDaemonSettings::Describe() const { return "Port: " + std::to_string(Port); }

bool TDaemonSettings::DiffersFromFile(const TIniFile& Ini, const std::string& Section) const {
  return Ini.ReadInteger(Section, kKeyPort, DefaultPort) != Port;
}

void TCommonSettings::LoadFrom(const TIniFile& Ini, const std::string& Section) {
  SetDomains(Ini.ReadString(Section, kKeyDomains, ""));
}

void TCommonSettings::SaveTo(TIniFile& Ini, const std::string& Section) {
  Ini.WriteString(Section, kKeyDomains, Domains());
}

std::string TCommonSettings::Describe() const { return "Domains: " + Domains(); }

bool TCommonSettings::DiffersFromFile(const TIniFile& Ini, const std::string& Section) const {
  return Ini.ReadString(Section, kKeyDomains, "") != Domains();
}

// ---- THostSettings ---------------------------------------------------------

THostSettings::THostSettings(const std::string& IniFileName)
    : FIniFile(std::make_unique<TIniFile>(IniFileName.empty() ? GetIniFileName() : IniFileName)) {
  SetDefaults();
}

void THostSettings::SetDefaults() {
  DevMode = false;
  IdleTime = kDefaultIdleTime;
  LogFileName.clear();
  ProxyMonitor = kDefaultProxyMonitor;
  Server_RPC.InitPort(kDefaultHttpPort);
  Server_SSL.InitPort(kDefaultHttpsPort);
}

void THostSettings::Load() {
  const TIniFile& Ini = *FIniFile;
  DevMode = Ini.ReadBool(kSecServer, kKeyDevMode, false);
  IdleTime = Ini.ReadInteger(kSecServer, kKeyIdleTime, kDefaultIdleTime);
  LogFileName = Ini.ReadString(kSecLog, kKeyFileName, "");
  ProxyMonitor = Ini.ReadBool(kSecServer, kKeyProxyMonitor, kDefaultProxyMonitor);
  Server_RPC.LoadFrom(Ini, kSecHttp);
  Server_SSL.LoadFrom(Ini, kSecHttps);
  Server.LoadFrom(Ini, kSecServer);
}

bool THostSettings::DiffersFromFile() const {
  const TIniFile& Ini = *FIniFile;
  return Ini.ReadBool(kSecServer, kKeyDevMode, false) != DevMode ||
         Ini.ReadInteger(kSecServer, kKeyIdleTime, kDefaultIdleTime) != IdleTime ||
         Ini.ReadString(kSecLog, kKeyFileName, "") != LogFileName ||
         Ini.ReadBool(kSecServer, kKeyProxyMonitor, kDefaultProxyMonitor) != ProxyMonitor ||
         Server_RPC.DiffersFromFile(Ini, kSecHttp) || Server_SSL.DiffersFromFile(Ini, kSecHttps) ||
         Server.DiffersFromFile(Ini, kSecServer);
}

bool THostSettings::Save(uint8_t Flags) {
  // The file object's content is what the file holds plus what was written
  // since; a write that did not reach the disk is tried again.
  if (!DiffersFromFile() && !FIniFile->Modified()) return true;
  const bool All = Flags == 0;
  try {
    TIniFile& Ini = *FIniFile;
    if (All || (Flags & sfCommon)) {
      Ini.WriteInteger(kSecServer, kKeyIdleTime, IdleTime);
      Ini.WriteString(kSecLog, kKeyFileName, LogFileName);
      Ini.WriteBool(kSecServer, kKeyProxyMonitor, ProxyMonitor);
    }
    if (All || (Flags & sfHttpPort)) Server_RPC.SaveTo(Ini, kSecHttp);
    if (All || (Flags & sfHttpsPort)) Server_SSL.SaveTo(Ini, kSecHttps);
    if (All || (Flags & sfDomains)) Server.SaveTo(Ini, kSecServer);
    Ini.UpdateFile();
    return true;
  } catch (const std::exception& E) {
    LogException(this, "THostSettings.Save", E);
    return false;
  }
}

bool THostSettings::DiffersFromDefault() const {
  return IdleTime != kDefaultIdleTime || ProxyMonitor != kDefaultProxyMonitor ||
         Server_RPC.DiffersFromDefault() || Server_SSL.DiffersFromDefault();
}

void THostSettings::LogCurrent() {
  std::string Details = "HTTP " + Server_RPC.Describe() + "\r\nHTTPS " + Server_SSL.Describe() + "\r\n" +
                        Server.Describe() + "\r\nIdle time: " + std::to_string(IdleTime) +
                        " сек.\r\nProxy Monitor: " + (ProxyMonitor ? "True" : "False");
  if (!LogFileName.empty()) Details += "\r\nLog File Name: " + LogFileName;
  if (DevMode) Details += "\r\nDeveloper mode ON!";
  LogMessage(this, "Current settings", llInfo, Details);
}
