/*
 * Provides the TLS material for the HTTPS layer: either files and a pass phrase named in the
 * settings, or the program's three resources. Resources are written to temporary files, and the
 * key's pass phrase is built from characters of those texts. PrepareSSLData fills gFileNames and
 * gKeyPassPhrase. InitSSLConnection calls it when no own files are set and the temporary files are
 * missing, then copies either set into the layer. ClearTempFiles deletes every temporary file made
 * and clears both names and pass phrase. All shared state is guarded by gTempFilesLock.
 */
#include "U_InitSSL.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "NvText.h"
#include "NvWinUtils.h"
#include "U_LogFile.h"
#include "U_SslLayer.h"

namespace {

// Resource names, in the order of TsslResource.
const char* const kResourceNames[] = {"SSL_CertCA", "SSL_Certificate", "SSL_PrivateKey"};

// Where each character of the key's pass phrase is taken from: (text, byte
// position), text 0 the CA certificate, 1 the server certificate, 2 the key.
struct TPassPosition {
  int Text;
  size_t Position;
};
// The entries come from the included table, and each one contributes at most one character to the
// pass phrase.
const TPassPosition kPassTable[] = {
#include "SslPassTable.inc"
};
static_assert(sizeof kPassTable / sizeof kPassTable[0] == 15, "the pass phrase has 15 characters");

std::mutex gTempFilesLock;
// Lists every temporary file created, including one whose write later failed, so ClearTempFiles
// can delete it.
std::unique_ptr<std::vector<std::string>> gTempFiles;
std::string gFileNames[3];
std::string gKeyPassPhrase;
TSslMaterialSettings gSettings;

}  // namespace

void SetSSLMaterialSettings(const TSslMaterialSettings& Settings) {
  std::lock_guard<std::mutex> g(gTempFilesLock);
  gSettings = Settings;
}

std::string ReadResourceText(const std::string& Name) {
  HMODULE module = GetModuleHandleW(nullptr);
  std::wstring wname = Utf8ToWide(Name);
  // Resource type 10 is RT_RCDATA. A missing or empty resource yields an empty string, and that
  // empty text is still written to a file.
  HRSRC res = FindResourceW(module, wname.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (res == nullptr) return {};
  HGLOBAL data = LoadResource(module, res);
  DWORD size = SizeofResource(module, res);
  const void* bytes = data != nullptr ? LockResource(data) : nullptr;
  if (bytes == nullptr || size == 0) return {};
  return std::string(static_cast<const char*>(bytes), size);
}

std::string WriteTempFile(const std::string& Text) {
  // Uses gTempFiles without taking the lock. PrepareSSLData calls it while holding gTempFilesLock.
  if (!gTempFiles) gTempFiles = std::make_unique<std::vector<std::string>>();
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  // A return above MAX_PATH means the buffer was too small for the path. GetTempFileNameW with 0
  // as its third argument creates the file itself.
  if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"sb", 0, name) == 0) {
    throw std::runtime_error("Cannot make a temporary file name");
  }
  std::string fileName = WideToUtf8(name);
  // The file exists now (made empty by GetTempFileName): record it before writing.
  gTempFiles->push_back(fileName);
  HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("Cannot write the temporary file " + fileName);
  DWORD written = 0;
  BOOL ok = Text.empty() || WriteFile(h, Text.data(), static_cast<DWORD>(Text.size()), &written, nullptr);
  CloseHandle(h);
  // An empty text skips WriteFile, and written 0 then matches the size of 0.
  if (!ok || written != Text.size()) throw std::runtime_error("Cannot write the temporary file " + fileName);
  return fileName;
}

bool SSLFilesReady() {
  std::lock_guard<std::mutex> g(gTempFilesLock);
  for (const auto& name : gFileNames) {
    // After ClearTempFiles the names are empty, so this returns false and the files get prepared
    // again.
    if (name.empty() || !FileExists(name)) return false;
  }
  return true;
}

std::string BuildKeyPassPhrase(const std::string& CA, const std::string& Certificate,
                               const std::string& PrivateKey) {
  const std::string* texts[] = {&CA, &Certificate, &PrivateKey};
  std::string pass;
  for (const auto& p : kPassTable) {
    const std::string& text = *texts[p.Text];
    // A position past the end of its text adds nothing, so a short resource gives a pass phrase
    // shorter than 15 characters.
    if (p.Position < text.size()) pass += text[p.Position];
  }
  return pass;
}

void PrepareSSLData(const TObject* Sender) {
  try {
    LogMessage(Sender, "Preparing SSL data...", llInfo);
    std::string texts[3];
    // Resources are read before taking the lock. Only the file writes and shared fields need it.
    for (int i = 0; i < 3; i++) texts[i] = ReadResourceText(kResourceNames[i]);
    std::lock_guard<std::mutex> g(gTempFilesLock);
    for (int i = 0; i < 3; i++) gFileNames[i] = WriteTempFile(texts[i]);
    gKeyPassPhrase = BuildKeyPassPhrase(texts[0], texts[1], texts[2]);
    LogMessage(Sender, "SSL data prepared!", llInfo);
  } catch (const std::exception& E) {
    LogException(Sender, "Preparing SSL data", E);
  }
}

void InitSSLConnection(TSslServerLayer& Layer, const TObject* Sender) {
  try {
    TSslMaterialSettings own;
    {
      std::lock_guard<std::mutex> g(gTempFilesLock);
      // The settings are copied and the lock is released before PrepareSSLData, which takes the
      // same non-recursive mutex.
      own = gSettings;
    }
    if (!own.UsesOwnFiles() && !SSLFilesReady()) PrepareSSLData(Sender);
    LogMessage(Sender, "Initializing SSL connection...", llInfo);
    {
      std::lock_guard<std::mutex> g(gTempFilesLock);
      if (own.UsesOwnFiles()) {
        Layer.CertCAFile = own.CAFile;
        Layer.CertificateFile = own.CertificateFile;
        Layer.PrivateKeyFile = own.PrivateKeyFile;
        Layer.KeyPassword = own.KeyPassPhrase;
      } else {
        Layer.CertCAFile = gFileNames[0];
        Layer.CertificateFile = gFileNames[1];
        Layer.PrivateKeyFile = gFileNames[2];
        Layer.KeyPassword = gKeyPassPhrase;
      }
    }
    Layer.VerifyCert = false;
    LogMessage(Sender, "SSL connection initialized!", llInfo);
  } catch (const std::exception& E) {
    LogException(Sender, "Initializing SSL connection", E);
  }
}

void ClearTempFiles() {
  std::lock_guard<std::mutex> g(gTempFilesLock);
  if (gTempFiles) {
    LogMessage(nullptr, "Clearing temporary files...", llInfo);
    for (const auto& name : *gTempFiles) {
      if (!DeleteFileW(Utf8ToWide(name).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        LogMessage(nullptr, "Failed to delete temporary file: " + name, llWarning);
      }
    }
    gTempFiles.reset();
    LogMessage(nullptr, "Temporary files cleared!", llInfo);
  }
  for (auto& name : gFileNames) name.clear();
  // The characters are overwritten before clear(), which keeps the string's storage and would
  // otherwise leave them there.
  SecureZeroMemory(gKeyPassPhrase.data(), gKeyPassPhrase.size());
  gKeyPassPhrase.clear();
}

std::string SSLFileName(TsslResource Which) {
  std::lock_guard<std::mutex> g(gTempFilesLock);
  // The enum's order matches kResourceNames, so each enum value indexes its own file.
  return gFileNames[static_cast<int>(Which)];
}
