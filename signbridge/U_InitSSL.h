// Material of the HTTPS listener: the CA certificate, the server certificate
// and its encrypted private key as temporary PEM files, and the key's pass
// phrase. The built-in material (resources of the program) is the default;
// the "Server_HTTPS" settings may name files and a pass phrase of their own.
#pragma once

#include <string>

class TObject;
class TSslServerLayer;

enum class TsslResource { sslCertCA, sslCertificate, sslPrivateKey };

// Material named by the settings; empty file names mean the built-in material.
struct TSslMaterialSettings {
  std::string CAFile;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string KeyPassPhrase;
  bool UsesOwnFiles() const { return !CertificateFile.empty() || !PrivateKeyFile.empty(); }
};

void SetSSLMaterialSettings(const TSslMaterialSettings& Settings);

std::string ReadResourceText(const std::string& Name);
std::string WriteTempFile(const std::string& Text);
bool SSLFilesReady();
void PrepareSSLData(const TObject* Sender);
std::string BuildKeyPassPhrase(const std::string& CA, const std::string& Certificate,
                               const std::string& PrivateKey);
void InitSSLConnection(TSslServerLayer& Layer, const TObject* Sender);
void ClearTempFiles();

// The names of the temporary files written so far (for tests).
std::string SSLFileName(TsslResource Which);
