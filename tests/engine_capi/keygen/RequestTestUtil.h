#pragma once
// What the key-generation and renewal tests share: key containers by name,
// request text in base64 lines, a request as the openssl command reads it,
// and signing with a certificate's new key that openssl checks.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

class OpensslPeer;

using TBytes = std::vector<uint8_t>;

bool ContainerExists(const std::wstring& Name, const wchar_t* Prov = MS_ENHANCED_PROV_W, DWORD Type = PROV_RSA_FULL);
void DeleteContainer(const std::wstring& Name, const wchar_t* Prov = MS_ENHANCED_PROV_W, DWORD Type = PROV_RSA_FULL);

// The bytes of base64 text (line breaks allowed, no header); empty if it is
// no base64.
TBytes Base64Lines(const std::string& Text);

bool Contains(const std::string& Text, const std::string& Part);

// The text with the blanks at the start of every line removed.
std::string Unindented(const std::string& Text);

// Upper-case hex of bytes, as asn1parse dumps them, Sep between the bytes.
std::string Hex(const TBytes& Bytes, const char* Sep = "");
std::string Hex(const std::string& Bytes);

// openssl req -verify with its text view (subject lines in the order of the
// name, with their string types) and asn1parse of the DER request, blanks at
// the line starts removed; a failing command fails the test.
std::string OpensslRequestText(const OpensslPeer& Peer, const TBytes& Der);

// A detached CMS signature made with the certificate's key (the message
// carries the test PKI's intermediate CA too: openssl trusts the root only),
// checked by openssl against the test root.
void ExpectSignsAndOpensslVerifies(const OpensslPeer& Peer, PCCERT_CONTEXT Cert);
