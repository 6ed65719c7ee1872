#pragma once
// Types of the exported engine interface: calling convention, the host's
// callbacks, and the tests that place an algorithm OID in its family.
#include <cstdint>
#include <string>

// Every exported function and every host callback is stdcall (on x86_64 the
// one calling convention of the platform).
#if defined(_WIN32) && !defined(_WIN64)
#define CO_STDCALL __stdcall
#else
#define CO_STDCALL
#endif

// A 32-bit truth value: 0 is false, any other value true.
using LongBool = int32_t;

// Password request without a key name. The caller passes aBuffSize + 1
// zeroed characters; the host writes at most aBuffSize characters and a
// terminator and answers true, or answers false when it gives no password.
using TPassRequestFunc = LongBool(CO_STDCALL*)(wchar_t* aBuff, int32_t aBuffSize);
// Password request for a named key.
using TPassRequestExFunc = LongBool(CO_STDCALL*)(const wchar_t* KeyName, wchar_t* aBuff,
                                                 int32_t aBuffSize);
// Password request for a named key with option flags.
using TPassRequestEx2Func = LongBool(CO_STDCALL*)(const wchar_t* KeyName, wchar_t* aBuff,
                                                  int32_t aBuffSize, int32_t Flags);

// Token-request hook: stored in the engine object, never called.
enum TTMRequest : int32_t { StartTMRequest = 0, StopTMRequest = 1 };
using TTMRequestFunc = int32_t(CO_STDCALL*)(TTMRequest aRequestOperation);

// Consent before the engine deletes its own key: 1 confirms, anything else refuses.
using TDelKeyRequestFunc = int32_t(CO_STDCALL*)(const wchar_t* aKeyName, void* aData,
                                                int32_t aSize);

// Asked before key media are touched; a nonzero answer cancels the operation.
using TShowInfoFunc = int32_t(CO_STDCALL*)(int32_t aType, const wchar_t* aInfo);

// Receives one debug text line.
using TCryptDebugCallBackProc = void(CO_STDCALL*)(const wchar_t* aText);

// Algorithm families by OID text, compared exactly (case-sensitive, no trimming).
bool IsRsaAlgOid(const std::string& Oid);
bool IsGostCpAlgOid(const std::string& Oid);
bool IsGost2001AlgOid(const std::string& Oid);
bool IsGost2012AlgOid(const std::string& Oid);
