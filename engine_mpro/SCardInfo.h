#pragma once
// The smart-card readers of the machine and the key tokens in them: for each
// reader its PC/SC attributes and, for a token the toolkit knows, the serial
// number, device name and the toolkit path of the token. eToken-family tokens
// that the toolkit does not answer for are identified by reading their serial
// number from the card with APDU commands.
#include <windows.h>
#include <winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NvStrings.h"
#include "mpro_h.h"

// PC/SC attribute identifiers: class shifted left by 16 bits, or-ed with the tag.
constexpr DWORD SCardAttrValue(DWORD Class, DWORD Tag) { return (Class << 16) | Tag; }
const DWORD kSCardAttrVendorName = SCardAttrValue(1, 0x0100);
const DWORD kSCardAttrVendorIfdType = SCardAttrValue(1, 0x0101);
const DWORD kSCardAttrDeviceFriendlyNameA = SCardAttrValue(0x7FFF, 3);
const DWORD kSCardAttrDeviceSystemNameA = SCardAttrValue(0x7FFF, 4);

// One reader with its token.
class TSCard {
 public:
  std::string FSlotName;      // the reader name as PC/SC lists it
  std::string FVendorName;
  std::string FDeviceType;    // the reader's IFD type
  std::string FSystemName;
  std::string FFriendlyName;
  std::string FDeviceName;    // the toolkit's device name of the token
  std::string FReaderName;    // FSlotName without its trailing blank and number
  std::string FSerialNo;
  int32_t FSlotID = -1;       // toolkit slot, or the number ending the reader name
  std::string FDevicePath;    // the toolkit path of the token
  std::string FReadFrom;      // "mespro2.dll", "apdu <applet>" or "unknown"
};

// The readers and tokens of one listing. Binds its own toolkit entry points,
// over the module it is given or over one it loads (and then owns) itself.
class TSCardList {
 public:
  explicit TSCardList(HMODULE inMProDllHandle);
  TSCardList();
  ~TSCardList();
  TSCardList(const TSCardList&) = delete;
  TSCardList& operator=(const TSCardList&) = delete;

  // The toolkit's token information of the given kind (1 device name, 2 serial
  // number, 3 reader name), trimmed; empty on any failure.
  std::string GetTokenInfo(const std::string& SecretPath, int32_t atype);
  // Fills the list from the readers; false with the PC/SC code when the
  // readers cannot be listed (ErrorCode 0 without the PC/SC functions).
  bool ReadSlotsInfo(int32_t& ErrorCode);

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TSCard& Items(int32_t Index) { return *FItems.at(static_cast<size_t>(Index)); }
  bool IsAllFunctionInited() const { return FMProAllFunctionInited; }

 private:
  void Bind(HMODULE Module);
  void WriteLog(const std::string& Method, const std::string& Message);
  void LogCard(const std::string& Method, const TSCard& Card);
  bool ReadSCardInfo(TSCard& Card);
  bool ReadRutokenInfo(TSCard& Card);
  bool ReadETokenInfo(TSCard& Card);
  bool ReadETokenByAPDU(TSCard& Card);
  void CheckUnknownToken();

  std::vector<std::unique_ptr<TSCard>> FItems;
  int32_t(MPRO_API* FClearLastTokenError)() = nullptr;
  int32_t(MPRO_API* FSetInputCodePage)(int32_t) = nullptr;
  int32_t(MPRO_API* FSetOutputCodePage)(int32_t) = nullptr;
  int32_t(MPRO_API* FClearBuffer)(const char*) = nullptr;
  int32_t(MPRO_API* FPKCS7Init)(int32_t, int32_t) = nullptr;
  int32_t(MPRO_API* FPKCS7Final)() = nullptr;
  int32_t(MPRO_API* FGetTokenInfo)(const char*, int32_t, char*, int32_t*) = nullptr;
  int32_t(MPRO_API* FeTokenInserted)(int32_t) = nullptr;
  int32_t(MPRO_API* FruTokenInserted)(int32_t) = nullptr;
  int32_t(MPRO_API* FPKCS11TokenInserted)(int32_t) = nullptr;
  int32_t(MPRO_API* FiKeyInserted)(int32_t) = nullptr;
  HMODULE FMProDllHandle = nullptr;
  bool FMProAllFunctionInited = false;
};

// Unit routines.
bool SCardFunctionsReady();
LONG ListReaders(SCARDCONTEXT Context, TNvANSIStringList& List);
LONG GetReaderAttrib(SCARDHANDLE Card, DWORD AttrId, std::vector<uint8_t>& Value);
LONG GetReaderAttribText(SCARDHANDLE Card, DWORD AttrId, std::string& Text);
void SplitReaderIndex(const std::string& ReaderName, std::string& Name, int32_t& Number);
void GetAPDUCommands(int32_t AppletType, std::vector<uint8_t>& Select, std::vector<uint8_t>& GetId);
std::string AppletTypeName(int32_t AppletType);
LONG TransmitAPDU(SCARDHANDLE Card, DWORD ActiveProtocol, const std::vector<uint8_t>& Command,
                  uint16_t& StatusWord, std::vector<uint8_t>& Response);
// Lower-case hex of Count bytes from position First (0-based); bytes beyond
// the end are not read.
std::string BytesToLowerHex(const std::vector<uint8_t>& Bytes, size_t First, size_t Count);
bool GetETokenSerial(SCARDHANDLE Card, DWORD ActiveProtocol, int32_t AppletType, LONG& Code,
                     std::string& Serial);
bool GetETokenInfoByAPDU(const std::string& ReaderName, std::string& Serial, int32_t& AppletType,
                         LONG& Code);
// The pause before each card connection of the APDU read (1000 ms); tests
// shorten it.
void SetSCardAPDUPause(DWORD Milliseconds);
