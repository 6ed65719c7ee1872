#include "U_SessionCheck.h"

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "NvText.h"

namespace {

struct THandleCloser {
  void operator()(HANDLE H) const {
    if (H != nullptr && H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
};
using THandle = std::unique_ptr<void, THandleCloser>;

std::string TokenUserSidText(HANDLE Token) {
  DWORD Size = 0;
  GetTokenInformation(Token, TokenUser, nullptr, 0, &Size);
  if (Size == 0) return "";
  std::vector<BYTE> Buf(Size);
  if (!GetTokenInformation(Token, TokenUser, Buf.data(), Size, &Size)) return "";
  LPWSTR Text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(Buf.data())->User.Sid, &Text)) return "";
  std::string Result = WideToUtf8(Text);
  LocalFree(Text);
  return Result;
}

// The endpoint of a socket address: family, address bytes, port (host order).
struct TEndpoint {
  int Family = 0;
  std::array<uint8_t, 16> Addr{};
  uint16_t Port = 0;
};

bool ToEndpoint(const sockaddr_storage& S, TEndpoint& E) {
  E = TEndpoint{};
  E.Family = S.ss_family;
  if (S.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&S);
    std::memcpy(E.Addr.data(), &a->sin_addr, 4);
    E.Port = ntohs(a->sin_port);
    return true;
  }
  if (S.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&S);
    std::memcpy(E.Addr.data(), &a->sin6_addr, 16);
    E.Port = ntohs(a->sin6_port);
    return true;
  }
  return false;
}

bool RowIs(const TTcpOwnerRow& R, const TEndpoint& Local, const TEndpoint& Remote) {
  return R.Family == Local.Family && R.LocalPort == Local.Port && R.RemotePort == Remote.Port &&
         R.LocalAddr == Local.Addr && R.RemoteAddr == Remote.Addr;
}

uint16_t TablePort(DWORD P) { return ntohs(static_cast<u_short>(P & 0xffff)); }

// How well a row of the connection's addresses tells about one of its ends:
// 0 not at all. The system keeps a closed connection's row for a while
// (TIME_WAIT, with no owner) and a client port is used again, so a row of
// the same addresses may be an earlier connection's. The established row is
// this connection's; failing it, a row in a state that only this very
// connection can be in: the client has sent all it will send (our own end in
// CLOSE_WAIT, the client's in FIN_WAIT), while this program still holds its
// socket open, so no earlier connection of the same addresses can be left
// in such a state.
int RowWeight(const TTcpOwnerRow& R, bool OwnEnd) {
  if (R.State == MIB_TCP_STATE_ESTAB) return 2;
  if (OwnEnd) return R.State == MIB_TCP_STATE_CLOSE_WAIT ? 1 : 0;
  return R.State == MIB_TCP_STATE_FIN_WAIT1 || R.State == MIB_TCP_STATE_FIN_WAIT2 ? 1 : 0;
}

// The row that tells about the end at Local of the connection between Local
// and Remote; null when none does.
const TTcpOwnerRow* EndRow(const std::vector<TTcpOwnerRow>& Rows, const TEndpoint& Local, const TEndpoint& Remote,
                           bool OwnEnd) {
  const TTcpOwnerRow* Best = nullptr;
  int BestWeight = 0;
  for (const TTcpOwnerRow& Row : Rows) {
    if (!RowIs(Row, Local, Remote)) continue;
    const int Weight = RowWeight(Row, OwnEnd);
    if (Weight > BestWeight) {
      Best = &Row;
      BestWeight = Weight;
    }
  }
  return Best;
}

}  // namespace

bool ReadProcessIdentity(DWORD Pid, TProcessIdentity& Identity) {
  THandle Process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, Pid));
  if (!Process) return false;
  HANDLE Token = nullptr;
  if (!OpenProcessToken(Process.get(), TOKEN_QUERY, &Token)) return false;
  THandle TokenGuard(Token);
  DWORD Session = 0, Size = 0;
  if (!GetTokenInformation(Token, TokenSessionId, &Session, sizeof Session, &Size)) return false;
  std::string Sid = TokenUserSidText(Token);
  if (Sid.empty()) return false;
  Identity.Session = Session;
  Identity.UserSid = std::move(Sid);
  return true;
}

const TProcessIdentity& CurrentProcessIdentity() {
  static const TProcessIdentity Own = [] {
    TProcessIdentity I;
    ReadProcessIdentity(GetCurrentProcessId(), I);
    return I;
  }();
  return Own;
}

bool ReadTcpOwnerTable(int Family, std::vector<TTcpOwnerRow>& Rows) {
  Rows.clear();
  std::vector<BYTE> Buf;
  // Each call costs as much as a read (under Wine, seconds on a busy machine:
  // it looks up the owner of every row), so the first call is a read into
  // room for what the last read of the family needed (at first, for a few
  // thousand rows), not a size query.
  static std::array<std::atomic<DWORD>, 2> LastSize{};
  std::atomic<DWORD>& Last = LastSize[Family == AF_INET6 ? 1 : 0];
  DWORD Size = std::max<DWORD>(Last.load(), 128 * 1024);
  DWORD Result = ERROR_INSUFFICIENT_BUFFER;
  // The table is the whole machine's and may grow between the size query and
  // the read (a busy machine opens hundreds of connections a second): each try
  // leaves half as much again as the last answer asked for.
  for (int Attempt = 0; Attempt < 10 && Result == ERROR_INSUFFICIENT_BUFFER; Attempt++) {
    Buf.resize(Size + Size / 2 + 4096);
    Size = static_cast<DWORD>(Buf.size());
    Result = GetExtendedTcpTable(Buf.data(), &Size, FALSE, static_cast<ULONG>(Family), TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (Result != NO_ERROR) return false;
  if (Family == AF_INET) {
    const auto* T = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(Buf.data());
    for (DWORD i = 0; i < T->dwNumEntries; i++) {
      const MIB_TCPROW_OWNER_PID& R = T->table[i];
      TTcpOwnerRow Row;
      Row.Family = AF_INET;
      std::memcpy(Row.LocalAddr.data(), &R.dwLocalAddr, 4);
      std::memcpy(Row.RemoteAddr.data(), &R.dwRemoteAddr, 4);
      Row.LocalPort = TablePort(R.dwLocalPort);
      Row.RemotePort = TablePort(R.dwRemotePort);
      Row.Pid = R.dwOwningPid;
      Row.State = R.dwState;
      Rows.push_back(Row);
    }
    Last = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                              T->dwNumEntries * sizeof(MIB_TCPROW_OWNER_PID));
  } else {
    const auto* T = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(Buf.data());
    for (DWORD i = 0; i < T->dwNumEntries; i++) {
      const MIB_TCP6ROW_OWNER_PID& R = T->table[i];
      TTcpOwnerRow Row;
      Row.Family = AF_INET6;
      std::memcpy(Row.LocalAddr.data(), R.ucLocalAddr, 16);
      std::memcpy(Row.RemoteAddr.data(), R.ucRemoteAddr, 16);
      Row.LocalPort = TablePort(R.dwLocalPort);
      Row.RemotePort = TablePort(R.dwRemotePort);
      Row.Pid = R.dwOwningPid;
      Row.State = R.dwState;
      Rows.push_back(Row);
    }
    Last = static_cast<DWORD>(offsetof(MIB_TCP6TABLE_OWNER_PID, table) +
                              T->dwNumEntries * sizeof(MIB_TCP6ROW_OWNER_PID));
  }
  return true;
}

void TSharedTcpTable::SetReader(TTcpTableReader Reader) {
  auto Shared = std::make_shared<const TTcpTableReader>(std::move(Reader));
  std::lock_guard<std::mutex> G(FLock);
  FReader = std::move(Shared);
}

TSharedTcpTable::TRows TSharedTcpTable::Read(int Family) {
  std::unique_lock<std::mutex> G(FLock);
  TFamilyReads& F = FFamilies[Family == AF_INET6 ? 1 : 0];
  // The first read to begin from now on; one under way now is not it.
  const uint64_t Wanted = F.Begun + 1;
  while (F.Finished < Wanted) {
    if (F.Reading) {
      FWaiting++;
      FFinished.wait(G);
      FWaiting--;
      continue;
    }
    // Nobody reads: this check reads for itself and for those that come while it does.
    F.Reading = true;
    const uint64_t This = ++F.Begun;
    const std::shared_ptr<const TTcpTableReader> Reader = FReader;
    G.unlock();
    TRows Rows;
    try {
      auto Read = std::make_shared<std::vector<TTcpOwnerRow>>();
      if ((*Reader)(Family, *Read)) Rows = std::move(Read);
    } catch (...) {
      // The checks waiting on this read take it as unreadable; this one gets the exception.
      G.lock();
      F.Reading = false;
      F.Finished = This;
      F.Last = nullptr;
      FFinished.notify_all();
      throw;
    }
    G.lock();
    F.Reading = false;
    F.Finished = This;
    F.Last = std::move(Rows);
    FFinished.notify_all();
  }
  // Read Finished began after this call did (Finished >= Wanted).
  return F.Last;
}

size_t TSharedTcpTable::Waiting() {
  std::lock_guard<std::mutex> G(FLock);
  return FWaiting;
}

TClientSessionCheck::TClientSessionCheck()
    : OwnPid(GetCurrentProcessId()), Own(CurrentProcessIdentity()) {
  SetReaders(nullptr, nullptr);
}

void TClientSessionCheck::SetReaders(TTableReader Table, TIdentityReader Identity) {
  FTable.SetReader(Table ? std::move(Table) : TTableReader(ReadTcpOwnerTable));
  auto IdentityOf = std::make_shared<const TIdentityReader>(Identity ? std::move(Identity)
                                                                     : TIdentityReader(ReadProcessIdentity));
  {
    std::lock_guard<std::mutex> G(FReadersLock);
    FIdentityOf = std::move(IdentityOf);
  }
  FOwnersUnnamed = false;
  FUnknownNoticed = false;
  for (auto& T : FLoggedAt) T = 0;
}

bool TClientSessionCheck::LogUnknownOwner(TUnknownCause Cause) {
  if (Cause == TUnknownCause::OwnersUnnamed) return FirstUnknownOwner();
  std::atomic<ULONGLONG>& Last = FLoggedAt[static_cast<size_t>(Cause) % kUnknownCauses];
  const ULONGLONG Now = GetTickCount64();
  ULONGLONG Seen = Last.load();
  do {
    if (Seen != 0 && Now - Seen < kUnknownLogIntervalMs) return false;
  } while (!Last.compare_exchange_weak(Seen, Now));
  return true;
}

TClientCheck TClientSessionCheck::Check(const sockaddr_storage& Client, const sockaddr_storage& Server) {
  TClientCheck R;
  if (FOwnersUnnamed) {
    R.Cause = TUnknownCause::OwnersUnnamed;
    R.Reason = "the system's table of connections names no owning processes";
    return R;
  }
  TEndpoint C, S;
  if (!ToEndpoint(Client, C) || !ToEndpoint(Server, S) || C.Family != S.Family) {
    R.Cause = TUnknownCause::AddressesUnknown;
    R.Reason = "the connection's addresses are not known";
    return R;
  }
  // A read shared with the checks that wait beside this one, begun after this
  // connection was accepted. A slow read is waited for, however long.
  const TSharedTcpTable::TRows Table = FTable.Read(C.Family);
  if (!Table) {
    R.Cause = TUnknownCause::TableUnreadable;
    R.Reason = "the system's table of connections can not be read";
    return R;
  }
  const std::vector<TTcpOwnerRow>& Rows = *Table;
  // Our own end of the connection tells whether the table names owners at
  // all. Only rows of this connection count (see RowWeight): an earlier
  // connection's row of the same addresses names no owner, whatever the
  // system does for live ones.
  const TTcpOwnerRow* Ours = EndRow(Rows, S, C, true);
  const TTcpOwnerRow* Theirs = EndRow(Rows, C, S, false);
  if (Ours == nullptr) {
    R.Cause = TUnknownCause::NotInTable;
    R.Reason = "the connection is not in the system's table of connections";
    return R;
  }
  if (Ours->Pid == 0) {
    // The system names no owners at all (as under Wine): a property of the
    // system, so later checks do not read the table.
    FOwnersUnnamed = true;
    R.Cause = TUnknownCause::OwnersUnnamed;
    R.Reason = "the system's table of connections names no owning processes (process 0 for this program's own end)";
    return R;
  }
  if (Ours->Pid != OwnPid) {
    // A table that contradicts itself this once says nothing about the next
    // one: this request is not judged, the next one is.
    R.Cause = TUnknownCause::OwnEndElsewhere;
    R.Reason = "the system's table of connections names process " + std::to_string(Ours->Pid) +
               " for this program's own end";
    return R;
  }
  if (Theirs == nullptr || Theirs->Pid == 0) {
    R.Verdict = TClientVerdict::Unidentified;
    R.Reason = Theirs == nullptr ? "the client's end is not in the table" : "the client's end has no owner";
    return R;
  }
  R.Pid = Theirs->Pid;
  if (R.Pid == OwnPid) {
    R.Verdict = TClientVerdict::Own;
    R.Identity = Own;
    return R;
  }
  std::shared_ptr<const TIdentityReader> IdentityOf;
  {
    std::lock_guard<std::mutex> G(FReadersLock);
    IdentityOf = FIdentityOf;
  }
  if (!(*IdentityOf)(R.Pid, R.Identity)) {
    R.Verdict = TClientVerdict::Unidentified;
    R.Reason = "process " + std::to_string(R.Pid) + ": its session and user can not be read";
    return R;
  }
  const std::string Who = "process " + std::to_string(R.Pid) + ", session " + std::to_string(R.Identity.Session) +
                          ", user " + R.Identity.UserSid;
  if (R.Identity.Session != Own.Session) {
    R.Verdict = TClientVerdict::OtherSession;
    R.Reason = Who;
  } else if (Own.UserSid.empty() || R.Identity.UserSid != Own.UserSid) {
    R.Verdict = TClientVerdict::OtherUser;
    R.Reason = Who;
  } else {
    R.Verdict = TClientVerdict::Own;
  }
  return R;
}

TClientCheck TClientSessionCheck::Check(SOCKET Accepted) {
  sockaddr_storage Client{}, Server{};
  int ClientLen = sizeof Client, ServerLen = sizeof Server;
  if (getpeername(Accepted, reinterpret_cast<sockaddr*>(&Client), &ClientLen) != 0 ||
      getsockname(Accepted, reinterpret_cast<sockaddr*>(&Server), &ServerLen) != 0) {
    TClientCheck R;
    R.Verdict = TClientVerdict::Unidentified;
    R.Reason = "the connection's addresses can not be read (" + std::to_string(WSAGetLastError()) + ")";
    return R;
  }
  return Check(Client, Server);
}

TClientSessionCheck& ConnectionSessionCheck() {
  static TClientSessionCheck* Check = new TClientSessionCheck;
  return *Check;
}
