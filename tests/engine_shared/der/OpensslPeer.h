#pragma once
// Runs the Linux openssl command from a test program under Wine (Wine starts
// Unix programs given by their Z: path) and exchanges files with it in a
// scratch folder under /tmp.
#include <cstdint>
#include <string>
#include <vector>

class OpensslPeer {
 public:
  OpensslPeer();   // makes the scratch folder
  ~OpensslPeer();  // removes it
  static bool Available();
  // Runs "openssl <Args>" (a shell command line: quote what the shell must
  // not split) in the scratch folder; answers the exit code and stores
  // standard output and error in Output.
  int Run(const std::string& Args, std::string* Output = nullptr) const;
  std::string UnixPath(const std::string& Name) const { return FUnixDir + "/" + Name; }
  void Write(const std::string& Name, const std::vector<uint8_t>& Data) const;
  std::vector<uint8_t> Read(const std::string& Name) const;

 private:
  std::string FUnixDir;
  mutable int FRuns = 0;
  static std::vector<uint8_t> Text(const std::string& S);
  std::wstring WinPath(const std::string& Name) const;
};
