// Who is at the other end: the session and user of a process, and the owner
// of a loopback connection, found through the system's TCP table with its
// owning processes. On a terminal server every session shares the loopback
// ports; the bridge serves only programs of its own user in its own session.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The Remote Desktop session and the user of a process.
struct TProcessIdentity {
  DWORD Session = 0;
  std::string UserSid;  // text form, "S-1-5-21-..."
};

// False when the process cannot be opened or its token read.
bool ReadProcessIdentity(DWORD Pid, TProcessIdentity& Identity);
// This process's identity (read once).
const TProcessIdentity& CurrentProcessIdentity();

// One connection of the system's TCP table and the process that owns it.
struct TTcpOwnerRow {
  int Family = AF_INET;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> LocalAddr{};   // IPv4: the first four bytes
  uint16_t LocalPort = 0;                // host order
  std::array<uint8_t, 16> RemoteAddr{};
  uint16_t RemotePort = 0;
  DWORD Pid = 0;                         // 0: the system does not name it
  DWORD State = 0;                       // MIB_TCP_STATE_*
};

// The connections of one address family (GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_ALL), in every state; false when the table cannot be read.
bool ReadTcpOwnerTable(int Family, std::vector<TTcpOwnerRow>& Rows);

// Where the client of a connection belongs.
enum class TClientVerdict {
  Own,           // this user in this session: served
  OtherSession,  // refused
  OtherUser,     // refused
  Unidentified,  // the system names owners, but not this client's (or not its user): refused
  OwnerUnknown,  // the owner is not known (Cause says why): served
};

// Why a client's owner is not known.
enum class TUnknownCause {
  None,
  OwnersUnnamed,     // the system names no owners (Wine gives process 0 for our own end)
  AddressesUnknown,  // the connection's addresses are not known
  TableUnreadable,   // the table can not be read
  NotInTable,        // our own end is not in the table
  OwnEndElsewhere,   // our own end names another process
};
constexpr size_t kUnknownCauses = 6;

struct TClientCheck {
  TClientVerdict Verdict = TClientVerdict::OwnerUnknown;
  TUnknownCause Cause = TUnknownCause::None;  // for OwnerUnknown
  DWORD Pid = 0;
  TProcessIdentity Identity;  // of the client's process, where read
  std::string Reason;         // for the log
  bool Served() const { return Verdict == TClientVerdict::Own || Verdict == TClientVerdict::OwnerUnknown; }
};

using TTcpTableReader = std::function<bool(int Family, std::vector<TTcpOwnerRow>& Rows)>;

// Reads of the table shared by the checks that wait at once. A read of the
// whole machine's table is slow (under Wine hundreds of milliseconds on a busy
// machine) and a flood of connections each reading it would make every read
// slower still: a check waits for the next read of its address family to
// begin and end and takes its result, as every other check that was waiting
// when it began does. A read already under way when a check comes may predate
// the check's connection and does not serve it. One read of a family at a time.
class TSharedTcpTable {
 public:
  // The rows of one read; null when the table could not be read.
  using TRows = std::shared_ptr<const std::vector<TTcpOwnerRow>>;

  void SetReader(TTcpTableReader Reader);
  // The rows of a read of Family's table that begins after this call.
  TRows Read(int Family);
  // Calls of Read waiting for a read that another one makes (tests).
  size_t Waiting();

 private:
  struct TFamilyReads {
    uint64_t Begun = 0;     // reads begun
    uint64_t Finished = 0;  // the last read finished (the one before it begun, or Begun itself)
    bool Reading = false;
    TRows Last;  // the rows of read Finished
  };
  std::mutex FLock;
  std::condition_variable FFinished;
  std::shared_ptr<const TTcpTableReader> FReader;
  std::array<TFamilyReads, 2> FFamilies;  // AF_INET, AF_INET6
  size_t FWaiting = 0;
};

// Maps a connection's client port to its process, and the process to its
// session and user. The table and the identities come through two readers
// that tests replace.
class TClientSessionCheck {
 public:
  using TTableReader = TTcpTableReader;
  using TIdentityReader = std::function<bool(DWORD Pid, TProcessIdentity& Identity)>;

  TClientSessionCheck();

  // The client at Client connected to this process's Server endpoint.
  TClientCheck Check(const sockaddr_storage& Client, const sockaddr_storage& Server);
  // The same for an accepted socket.
  TClientCheck Check(SOCKET Accepted);

  // Other readers (tests); null keeps the system's. Forgets what was learnt.
  // The table reader's reads are shared by checks that wait at once, as the
  // system's are.
  void SetReaders(TTableReader Table, TIdentityReader Identity);
  // Checks waiting for a read of the table that another check makes (tests).
  size_t ChecksWaitingForTable() { return FTable.Waiting(); }
  // The system was found to name no owning process at all (process 0 for
  // our own end of the live connection; an earlier connection's row of the
  // same addresses does not count): later checks skip the table. Any other table that does not
  // tell the owner serves that one request only; the next is judged afresh.
  bool OwnersUnnamed() const { return FOwnersUnnamed.load(); }
  // True the first time only: the caller logs that owners are not known.
  bool FirstUnknownOwner() { return !FUnknownNoticed.exchange(true); }
  // Whether an unknown owner of this cause is to be logged now: the system
  // naming no owners once, every other cause at most once a minute.
  bool LogUnknownOwner(TUnknownCause Cause);
  static constexpr ULONGLONG kUnknownLogIntervalMs = 60000;

  DWORD OwnPid;
  TProcessIdentity Own;

 private:
  TSharedTcpTable FTable;
  std::mutex FReadersLock;  // guards FIdentityOf (the pointer; the reader is called outside it)
  std::shared_ptr<const TIdentityReader> FIdentityOf;
  // Our own end of a connection carries no owner: the system names none (a
  // process-wide property, so it is asked once).
  std::atomic<bool> FOwnersUnnamed{false};
  std::atomic<bool> FUnknownNoticed{false};
  // When each cause was last logged (0: never).
  std::array<std::atomic<ULONGLONG>, kUnknownCauses> FLoggedAt{};
};

// The check of the web server's connections (one per process).
TClientSessionCheck& ConnectionSessionCheck();
