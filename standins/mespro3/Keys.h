// Key files, containers and token folders of the stand-in (see Keys.cpp).
#pragma once
#include "Toolkit.h"

namespace mp3 {

struct KeyFile {
  int protection = 0;  // 0 none, 1 container password, 2 key-file password
  Bytes pub, salt, iv, body;
  std::string file;
};

// "WORD<slot>:\rest" of a token; folder is empty when the token root is not
// set or the slot is missing.
struct TokenPath {
  std::string word, rest, folder;
  int slot = -1;
};

bool SplitToken(const std::string& path, TokenPath& t);
// A toolkit path as a local file-system path (token paths mapped to folders).
std::string LocalPath(const std::string& path);
bool ReadKeyFile(const std::string& file, KeyFile& k);
std::vector<std::string> KeyFilesIn(const std::string& dir);
// Opens a key for use, asking its password; 0 or a code.
int32_t OpenKey(const KeyFile& k, const std::string& where, KeyPtr& out);
// With the hardware-digest flag a token key confirms each signature: its
// token asks the password again. 0 or a code.
int32_t ConfirmTokenSignature(const LoadedKey& key);
// The key made by the last NewKeysGenerationEx (null when none).
KeyPtr PendingKey();

}  // namespace mp3
