/*
 * Loads winscard.dll at run time and keeps it, with its bound entry points, in one process-wide
 * object guarded by a mutex. BindWinSCard loads and binds once, and WinSCardReady also needs the
 * five calls used to list readers and exchange data. SCardFillReaders opens a user-scope context,
 * fills the list through FillReadersList and releases the context. UnbindWinSCard, or static
 * destruction, clears the entry points and releases the library, and a later BindWinSCard loads it
 * again.
 */
#include "WinSCard.h"

#include <mutex>
#include <vector>

#include "Cryp_dll.h"
#include "DbugIntf.h"

// Protocol control blocks for T=0 and T=1 transmissions, each carrying its protocol and its own
// size.
const SCARD_IO_REQUEST SCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST SCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

namespace {
const wchar_t kLibraryName[] = L"winscard.dll";
const wchar_t kEstablishError[] = L"SCardFillReaders - Error %d on SCardEstablishContext";
const wchar_t kCalcLengthError[] = L"FillReadersList - Error %d on SCardListReaders (calc length)";
const wchar_t kListError[] = L"FillReadersList - Error %d on SCardListReaders";

// The process-wide binding: the unit lock, the library and its entry points.
struct TWinSCardUnit {
  // Guards binding and unbinding, but WinSCardFunctions reads the table without taking it.
  std::mutex Lock;
  TLibraryModule Library;
  TWinSCardFunctions Functions;

  ~TWinSCardUnit() { Unbind(); }
  void Unbind() {
    std::lock_guard<std::mutex> guard(Lock);
    // The entry points are cleared before the library is released.
    Functions = TWinSCardFunctions();
    Library.Reset();
  }
};

TWinSCardUnit& Unit() {
  static TWinSCardUnit unit;
  return unit;
}

void BindAll(HMODULE Module, TWinSCardFunctions& F) {
  // Every export is bound as optional, so callers test a pointer for null before they call it, as
  // WinSCardReady and FillReadersList do.
  const TBindKind opt = TBindKind::Optional;
  const TBindEntry table[] = {
      BindEntry("SCardEstablishContext", F.SCardEstablishContext, opt),
      BindEntry("SCardReleaseContext", F.SCardReleaseContext, opt),
      BindEntry("SCardListReaderGroupsA", F.SCardListReaderGroupsA, opt),
      BindEntry("SCardListReadersA", F.SCardListReadersA, opt),
      BindEntry("SCardListCardsA", F.SCardListCardsA, opt),
      BindEntry("SCardListInterfacesA", F.SCardListInterfacesA, opt),
      BindEntry("SCardGetProviderIdA", F.SCardGetProviderIdA, opt),
      BindEntry("SCardGetCardTypeProviderNameA", F.SCardGetCardTypeProviderNameA, opt),
      BindEntry("SCardIntroduceReaderGroupA", F.SCardIntroduceReaderGroupA, opt),
      BindEntry("SCardForgetReaderGroupA", F.SCardForgetReaderGroupA, opt),
      BindEntry("SCardIntroduceReaderA", F.SCardIntroduceReaderA, opt),
      BindEntry("SCardForgetReaderA", F.SCardForgetReaderA, opt),
      BindEntry("SCardAddReaderToGroupA", F.SCardAddReaderToGroupA, opt),
      BindEntry("SCardRemoveReaderFromGroupA", F.SCardRemoveReaderFromGroupA, opt),
      BindEntry("SCardIntroduceCardTypeA", F.SCardIntroduceCardTypeA, opt),
      BindEntry("SCardSetCardTypeProviderNameA", F.SCardSetCardTypeProviderNameA, opt),
      BindEntry("SCardForgetCardTypeA", F.SCardForgetCardTypeA, opt),
      BindEntry("SCardFreeMemory", F.SCardFreeMemory, opt),
      BindEntry("SCardLocateCardsA", F.SCardLocateCardsA, opt),
      BindEntry("SCardGetStatusChangeA", F.SCardGetStatusChangeA, opt),
      BindEntry("SCardCancel", F.SCardCancel, opt),
      BindEntry("SCardConnectA", F.SCardConnectA, opt),
      BindEntry("SCardReconnect", F.SCardReconnect, opt),
      BindEntry("SCardDisconnect", F.SCardDisconnect, opt),
      BindEntry("SCardBeginTransaction", F.SCardBeginTransaction, opt),
      BindEntry("SCardEndTransaction", F.SCardEndTransaction, opt),
      BindEntry("SCardStatusA", F.SCardStatusA, opt),
      BindEntry("SCardTransmit", F.SCardTransmit, opt),
      BindEntry("SCardControl", F.SCardControl, opt),
      BindEntry("SCardGetAttrib", F.SCardGetAttrib, opt),
      BindEntry("SCardSetAttrib", F.SCardSetAttrib, opt),
      BindEntry("SCardIsValidContext", F.SCardIsValidContext, opt),
      BindEntry("SCardLocateCardsByATRA", F.SCardLocateCardsByATRA, opt),
      BindEntry("SCardAccessStartedEvent", F.SCardAccessStartedEvent, opt),
      BindEntry("SCardReleaseStartedEvent", F.SCardReleaseStartedEvent, opt),
  };
  BindFunctions(Module, table);
}
}  // namespace

bool BindWinSCard() {
  TWinSCardUnit& unit = Unit();
  std::lock_guard<std::mutex> guard(unit.Lock);
  // Once loaded, the call returns true without binding again, until Unbind resets the library.
  if (unit.Library.IsLoaded()) return true;
  TLibraryModule library = TLibraryModule::Load(kLibraryName);
  // A failed load leaves the table untouched and returns false, so a later call tries again.
  if (!library.IsLoaded()) return false;
  // Bound before the library is seen as loaded.
  BindAll(library.Handle(), unit.Functions);
  unit.Library = std::move(library);
  return true;
}

const TWinSCardFunctions& WinSCardFunctions() { return Unit().Functions; }

bool WinSCardReady() {
  if (!BindWinSCard()) return false;
  const TWinSCardFunctions& f = WinSCardFunctions();
  // Only these five calls are required, and the other entry points may be missing.
  return f.SCardEstablishContext != nullptr && f.SCardListReadersA != nullptr &&
         f.SCardConnectA != nullptr && f.SCardTransmit != nullptr && f.SCardDisconnect != nullptr;
}

LONG FillReadersList(SCARDCONTEXT Context, TNvANSIStringList& List) {
  List.Clear();
  const TWinSCardFunctions& f = WinSCardFunctions();
  // Without the listing call, the result is SCARD_E_NO_SERVICE and the list stays empty.
  if (f.SCardListReadersA == nullptr) return static_cast<LONG>(SCARD_E_NO_SERVICE);
  DWORD length = 0;
  // With a null buffer the call only reports the needed length in characters, which counts the
  // final empty name.
  LONG rc = f.SCardListReadersA(Context, nullptr, nullptr, &length);
  if (rc != SCARD_S_SUCCESS) {
    SendDebugFmt(kCalcLengthError, static_cast<int>(rc));
    return rc;
  }
  // One extra zero after the reported length, so the last name ends inside the buffer even if the
  // data lacks its terminator.
  std::vector<char> buffer(length + 1, '\0');
  // filled holds the capacity on entry and the number written on return.
  DWORD filled = length;
  rc = f.SCardListReadersA(Context, nullptr, buffer.data(), &filled);
  if (rc != SCARD_S_SUCCESS) {
    SendDebugFmt(kListError, static_cast<int>(rc));
    return rc;
  }
  // Zero-terminated names ended by an empty one; never read past the buffer.
  const size_t end = filled < length ? filled : length;
  size_t pos = 0;
  // An empty name marks the end. For example, "A\0B\0\0" with length 5: pos 0 stops at 1 and adds
  // "A", pos 2 stops at 3 and adds "B", and at pos 4 the byte is zero, so the loop ends.
  while (pos < end && buffer[pos] != '\0') {
    size_t stop = pos;
    while (stop < end && buffer[stop] != '\0') ++stop;
    List.Add(std::string(buffer.data() + pos, stop - pos));
    pos = stop + 1;
  }
  return SCARD_S_SUCCESS;
}

bool SCardFillReaders(TNvANSIStringList& List) {
  if (!WinSCardReady()) return false;
  const TWinSCardFunctions& f = WinSCardFunctions();
  SCARDCONTEXT context = 0;
  LONG rc = f.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rc != SCARD_S_SUCCESS) {
    SendDebugFmt(kEstablishError, static_cast<int>(rc));
    return false;
  }
  // The context is released after listing, whether it worked or not, provided the release call was
  // bound.
  rc = FillReadersList(context, List);
  if (f.SCardReleaseContext != nullptr) f.SCardReleaseContext(context);
  // If the listing fails, the list is empty (cleared by FillReadersList). If the context fails,
  // the list is left as the caller passed it.
  return rc == SCARD_S_SUCCESS;
}

// The next BindWinSCard loads and binds the library again.
void UnbindWinSCard() { Unit().Unbind(); }
