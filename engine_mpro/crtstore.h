#pragma once
// In-memory certificate store of a binding object: raw certificate buffers
// keyed by UID, with an index from serial number to UID. Keys are compared
// without regard to case. Many threads may read at once; items are never
// changed in place, so a locked item stays valid until it is unlocked.
//
// Directory loads: the loader holds the read lock (LockRead), tests
// IsDirLoaded, and when false calls StartDirLoad (write lock on top of its
// read lock), adds the certificates, then CommitDirLoad or, when loading
// fails, RollBackDirLoad; finally UnlockRead. Only one thread at a time may
// start a load (two readers that both ask for the write lock would wait for
// each other).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RWSyncs.h"

class TCertificatesStore {
 public:
  TCertificatesStore() = default;
  ~TCertificatesStore();
  TCertificatesStore(const TCertificatesStore&) = delete;
  TCertificatesStore& operator=(const TCertificatesStore&) = delete;

  // A copy of the buffer under UID (replacing one stored before); with a
  // non-empty SN also SN -> UID in the index.
  void AddCertificate(const std::wstring& UID, const std::wstring& SN, const void* CertBuffer,
                      int32_t CertSize);
  // By UID, else by serial number. On true the buffer is the stored item
  // itself, RealUID the UID it is stored under, and the read lock stays held
  // until UnLockCertificate. On false no lock is held and CertSize is left
  // as it was.
  bool LockCertificateEx(const std::wstring& UID, const void*& CertBuffer, int32_t& CertSize,
                         std::wstring& RealUID);
  bool LockCertificate(const std::wstring& UID, const void*& CertBuffer, int32_t& CertSize);
  bool LockCertificateByIndex(int32_t Index, const void*& CertBuffer, int32_t& CertSize);
  void UnLockCertificate();
  // A new heap copy (free with std::free); null and 0 when not found.
  bool CopyCertificate(const std::wstring& UID, void*& CertBuffer, int32_t& CertSize);
  bool IsCertificateExists(const std::wstring& UID);
  // Removes the UID's certificate and the index entry keyed by the same text.
  void RemoveCertificate(const std::wstring& UID);
  // Empties both lists; the directory-load state stays.
  void Clear();
  int32_t Count();

  void LockRead();
  void UnlockRead();
  void StartDirLoad();
  void CommitDirLoad();
  void RollBackDirLoad();
  void ResetDirLoad();
  bool IsDirLoaded() const { return FDirLoaded; }
  // Threads that wait for the write lock at this moment (tests see a
  // writer's wait by it).
  int32_t WaitingWriters() { return ListSyncronizer.WaitingWriters(); }

 private:
  struct TCertItem {
    std::unique_ptr<uint8_t[]> Buffer;
    int32_t Size = 0;
  };
  struct TCertEntry {
    std::wstring UID;
    std::unique_ptr<TCertItem> Item;
  };
  struct TIndexEntry {
    std::wstring SN;
    std::wstring UID;
  };

  // Position of Key, -1 when absent (case ignored, linear search).
  static ptrdiff_t Find(const std::wstring& Key, const std::vector<TCertEntry>& List);
  static ptrdiff_t Find(const std::wstring& Key, const std::vector<TIndexEntry>& List);
  // The item stored under UID or, failing that, under the UID that the serial
  // number Text names; the caller holds a lock.
  const TCertItem* Lookup(const std::wstring& Text, std::wstring& RealUID) const;

  TRWCriticalSection ListSyncronizer;
  std::vector<TCertEntry> CertificatesList;
  std::vector<TIndexEntry> CN_UID_list;
  volatile bool FDirLoaded = false;
};
