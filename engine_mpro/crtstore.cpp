/*
 * Implements the certificate store declared in crtstore.h. It keeps two vectors: the certificates
 * keyed by UID, and a serial-number-to-UID index. Both are guarded by one reader/writer lock.
 * Writers (AddCertificate, RemoveCertificate, Clear, ResetDirLoad) hold the write lock only for
 * the length of one call. The Lock* methods take the read lock and, on success, return still
 * holding it, so the returned pointer stays usable; UnLockCertificate ends that hold. StartDirLoad
 * and CommitDirLoad or RollBackDirLoad split one write lock across separate calls.
 */
#include "crtstore.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "mpro_h.h"

// Clear takes the write lock, so the lists are emptied under the same lock that readers use.
TCertificatesStore::~TCertificatesStore() { Clear(); }

// Linear scan that returns the first case-insensitive match. AddCertificate erases any old entry
// before appending, so each key appears at most once.
ptrdiff_t TCertificatesStore::Find(const std::wstring& Key, const std::vector<TCertEntry>& List) {
  for (size_t i = 0; i < List.size(); ++i)
    if (SameTextIgnoreCase(List[i].UID, Key)) return static_cast<ptrdiff_t>(i);
  return -1;
}

ptrdiff_t TCertificatesStore::Find(const std::wstring& Key, const std::vector<TIndexEntry>& List) {
  for (size_t i = 0; i < List.size(); ++i)
    if (SameTextIgnoreCase(List[i].SN, Key)) return static_cast<ptrdiff_t>(i);
  return -1;
}

// Example: Text "ab12" is not a UID. The index maps "AB12" to "u1", so RealUID becomes "u1" and
// the item stored under "u1" is returned. If the index entry's UID is empty, or that UID has since
// been removed, the result is null.
const TCertificatesStore::TCertItem* TCertificatesStore::Lookup(const std::wstring& Text,
                                                               std::wstring& RealUID) const {
  ptrdiff_t I = Find(Text, CertificatesList);
  if (I >= 0) {
    RealUID = CertificatesList[static_cast<size_t>(I)].UID;
    return CertificatesList[static_cast<size_t>(I)].Item.get();
  }
  ptrdiff_t J = Find(Text, CN_UID_list);
  if (J < 0) return nullptr;
  RealUID = CN_UID_list[static_cast<size_t>(J)].UID;
  if (RealUID.empty()) return nullptr;
  I = Find(RealUID, CertificatesList);
  return I >= 0 ? CertificatesList[static_cast<size_t>(I)].Item.get() : nullptr;
}

void TCertificatesStore::AddCertificate(const std::wstring& UID, const std::wstring& SN,
                                        const void* CertBuffer, int32_t CertSize) {
  auto Item = std::make_unique<TCertItem>();
  // A null buffer or a non-positive size stores an empty item, so CertSize -5 becomes Size 0.
  const int32_t Size = (CertBuffer != nullptr && CertSize > 0) ? CertSize : 0;
  // At least one byte is allocated, so even a zero-size item hands lockers a non-null pointer.
  Item->Buffer.reset(new uint8_t[Size > 0 ? Size : 1]);
  if (Size > 0) std::memcpy(Item->Buffer.get(), CertBuffer, static_cast<size_t>(Size));
  Item->Size = Size;
  // The copy is made before locking, so the write lock covers only the list edits.
  TWriteLock W(ListSyncronizer);
  ptrdiff_t I = Find(UID, CertificatesList);
  // Replacing erases and then appends, so a re-added certificate moves to the end and the indexes
  // of later entries shift down by one.
  if (I >= 0) CertificatesList.erase(CertificatesList.begin() + I);
  CertificatesList.push_back(TCertEntry{UID, std::move(Item)});
  if (!SN.empty()) {
    ptrdiff_t J = Find(SN, CN_UID_list);
    // Only the index entry is replaced; the certificate that the serial number named before stays
    // in CertificatesList.
    if (J >= 0) CN_UID_list.erase(CN_UID_list.begin() + J);
    CN_UID_list.push_back(TIndexEntry{SN, UID});
  }
}

bool TCertificatesStore::LockCertificateEx(const std::wstring& UID, const void*& CertBuffer,
                                           int32_t& CertSize, std::wstring& RealUID) {
  CertBuffer = nullptr;
  RealUID.clear();
  // The read lock is taken by hand rather than by a guard object, because on success it must
  // outlive this call.
  ListSyncronizer.BeginRead();
  const TCertItem* Item = nullptr;
  try {
    Item = Lookup(UID, RealUID);
  } catch (...) {
    ListSyncronizer.EndRead();
    throw;
  }
  if (Item == nullptr) {
    ListSyncronizer.EndRead();
    return false;
  }
  // This is the stored item itself, not a copy. Writers cannot erase it while the read lock is
  // held.
  CertBuffer = Item->Buffer.get();
  CertSize = Item->Size;
  return true;
}

bool TCertificatesStore::LockCertificate(const std::wstring& UID, const void*& CertBuffer,
                                         int32_t& CertSize) {
  std::wstring RealUID;
  return LockCertificateEx(UID, CertBuffer, CertSize, RealUID);
}

bool TCertificatesStore::LockCertificateByIndex(int32_t Index, const void*& CertBuffer,
                                                int32_t& CertSize) {
  CertBuffer = nullptr;
  ListSyncronizer.BeginRead();
  // Index is a position in CertificatesList, from 0 to Count()-1. Count runs under its own lock,
  // so the list may have changed between the two calls.
  if (Index >= 0 && static_cast<size_t>(Index) < CertificatesList.size()) {
    const TCertItem& Item = *CertificatesList[static_cast<size_t>(Index)].Item;
    CertBuffer = Item.Buffer.get();
    CertSize = Item.Size;
    return true;
  }
  ListSyncronizer.EndRead();
  return false;
}

// Call this once after each successful Lock* call, and never after a failed one, since a failure
// has already released the lock.
void TCertificatesStore::UnLockCertificate() { ListSyncronizer.EndRead(); }

bool TCertificatesStore::CopyCertificate(const std::wstring& UID, void*& CertBuffer,
                                         int32_t& CertSize) {
  CertBuffer = nullptr;
  CertSize = 0;
  const void* Stored = nullptr;
  int32_t Size = 0;
  if (!LockCertificate(UID, Stored, Size)) return false;
  // At least one byte is allocated, so a zero-size certificate still yields a non-null buffer for
  // the caller to free.
  void* Copy = std::malloc(Size > 0 ? static_cast<size_t>(Size) : 1);
  if (Copy != nullptr && Size > 0) std::memcpy(Copy, Stored, static_cast<size_t>(Size));
  // The lock is released before the allocation result is tested, so a failed malloc does not leave
  // it held.
  UnLockCertificate();
  if (Copy == nullptr) return false;
  CertBuffer = Copy;
  CertSize = Size;
  return true;
}

bool TCertificatesStore::IsCertificateExists(const std::wstring& UID) {
  TReadLock R(ListSyncronizer);
  std::wstring RealUID;
  return Lookup(UID, RealUID) != nullptr;
}

void TCertificatesStore::RemoveCertificate(const std::wstring& UID) {
  TWriteLock W(ListSyncronizer);
  ptrdiff_t I = Find(UID, CertificatesList);
  if (I >= 0) CertificatesList.erase(CertificatesList.begin() + I);
  // The UID text is looked up as a serial-number key.
  ptrdiff_t J = Find(UID, CN_UID_list);
  if (J >= 0) CN_UID_list.erase(CN_UID_list.begin() + J);
}

void TCertificatesStore::Clear() {
  TWriteLock W(ListSyncronizer);
  CertificatesList.clear();
  CN_UID_list.clear();
}

int32_t TCertificatesStore::Count() {
  TReadLock R(ListSyncronizer);
  // The count can change as soon as the read lock is released.
  return static_cast<int32_t>(CertificatesList.size());
}

void TCertificatesStore::LockRead() { ListSyncronizer.BeginRead(); }
void TCertificatesStore::UnlockRead() { ListSyncronizer.EndRead(); }
// Returns holding the write lock; CommitDirLoad or RollBackDirLoad must follow to release it.
void TCertificatesStore::StartDirLoad() { ListSyncronizer.BeginWrite(); }

void TCertificatesStore::CommitDirLoad() {
  // The flag is set before the write lock is released, so readers who get in afterwards see it.
  FDirLoaded = true;
  ListSyncronizer.EndWrite();
}

void TCertificatesStore::RollBackDirLoad() {
  FDirLoaded = false;
  ListSyncronizer.EndWrite();
}

void TCertificatesStore::ResetDirLoad() {
  // Waits for any load in progress, so the flag is not cleared in the middle of a load.
  TWriteLock W(ListSyncronizer);
  FDirLoaded = false;
}
