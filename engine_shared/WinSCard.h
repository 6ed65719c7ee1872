#pragma once
// The smart-card API (PC/SC, "winscard.dll"), bound at run time once per
// process, and the list of reader names. Without the library the engines work
// on; only the reader list is not available.
#include <windows.h>
#include <winscard.h>

#include "NvStrings.h"

// Entry points of winscard.dll, 8-bit forms where the API has two; an entry
// point that the library lacks stays null.
struct TWinSCardFunctions {
  decltype(&::SCardEstablishContext) SCardEstablishContext = nullptr;
  decltype(&::SCardReleaseContext) SCardReleaseContext = nullptr;
  decltype(&::SCardListReaderGroupsA) SCardListReaderGroupsA = nullptr;
  decltype(&::SCardListReadersA) SCardListReadersA = nullptr;
  decltype(&::SCardListCardsA) SCardListCardsA = nullptr;
  decltype(&::SCardListInterfacesA) SCardListInterfacesA = nullptr;
  decltype(&::SCardGetProviderIdA) SCardGetProviderIdA = nullptr;
  decltype(&::SCardGetCardTypeProviderNameA) SCardGetCardTypeProviderNameA = nullptr;
  decltype(&::SCardIntroduceReaderGroupA) SCardIntroduceReaderGroupA = nullptr;
  decltype(&::SCardForgetReaderGroupA) SCardForgetReaderGroupA = nullptr;
  decltype(&::SCardIntroduceReaderA) SCardIntroduceReaderA = nullptr;
  decltype(&::SCardForgetReaderA) SCardForgetReaderA = nullptr;
  decltype(&::SCardAddReaderToGroupA) SCardAddReaderToGroupA = nullptr;
  decltype(&::SCardRemoveReaderFromGroupA) SCardRemoveReaderFromGroupA = nullptr;
  decltype(&::SCardIntroduceCardTypeA) SCardIntroduceCardTypeA = nullptr;
  decltype(&::SCardSetCardTypeProviderNameA) SCardSetCardTypeProviderNameA = nullptr;
  decltype(&::SCardForgetCardTypeA) SCardForgetCardTypeA = nullptr;
  decltype(&::SCardFreeMemory) SCardFreeMemory = nullptr;
  decltype(&::SCardLocateCardsA) SCardLocateCardsA = nullptr;
  decltype(&::SCardGetStatusChangeA) SCardGetStatusChangeA = nullptr;
  decltype(&::SCardCancel) SCardCancel = nullptr;
  decltype(&::SCardConnectA) SCardConnectA = nullptr;
  decltype(&::SCardReconnect) SCardReconnect = nullptr;
  decltype(&::SCardDisconnect) SCardDisconnect = nullptr;
  decltype(&::SCardBeginTransaction) SCardBeginTransaction = nullptr;
  decltype(&::SCardEndTransaction) SCardEndTransaction = nullptr;
  decltype(&::SCardStatusA) SCardStatusA = nullptr;
  decltype(&::SCardTransmit) SCardTransmit = nullptr;
  decltype(&::SCardControl) SCardControl = nullptr;
  decltype(&::SCardGetAttrib) SCardGetAttrib = nullptr;
  decltype(&::SCardSetAttrib) SCardSetAttrib = nullptr;
  decltype(&::SCardIsValidContext) SCardIsValidContext = nullptr;
  decltype(&::SCardLocateCardsByATRA) SCardLocateCardsByATRA = nullptr;
  decltype(&::SCardAccessStartedEvent) SCardAccessStartedEvent = nullptr;
  decltype(&::SCardReleaseStartedEvent) SCardReleaseStartedEvent = nullptr;
};

// Preferred protocols when connecting to a card: SCARD_PROTOCOL_Tx (3, T=0 or
// T=1) of the SDK headers.
static_assert(SCARD_PROTOCOL_Tx == 3, "T=0 or T=1");
// Protocol control information of T=0 and T=1 for SCardTransmit.
extern const SCARD_IO_REQUEST SCardT0Pci;
extern const SCARD_IO_REQUEST SCardT1Pci;

// Loads "winscard.dll" once (under the unit lock) and binds its entry points;
// true when the library is loaded, whether or not every entry point exists.
bool BindWinSCard();
// The bound entry points (all null until BindWinSCard succeeded). Written only
// while binding, so they may be read without the lock afterwards.
const TWinSCardFunctions& WinSCardFunctions();
// BindWinSCard succeeded and SCardEstablishContext, SCardListReadersA,
// SCardConnectA, SCardTransmit and SCardDisconnect are all present.
bool WinSCardReady();
// Clears List and fills it with the reader names of Context, in the order
// given. Returns 0 or the failing call's PC/SC result (with a debug line).
LONG FillReadersList(SCARDCONTEXT Context, TNvANSIStringList& List);
// Reader names through a context of its own; true when listed without error
// (no readers attached is an error of the listing call).
bool SCardFillReaders(TNvANSIStringList& List);
// Frees the library (under the unit lock); the entry points become null.
void UnbindWinSCard();
