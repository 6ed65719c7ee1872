// Linked into a test build of the bridge (signbridge_long_deadline): its
// request deadline is ten minutes instead of the program's own, so that a
// flood of connections that a busy machine takes long to take in is never
// ended by the server while the test judges the order of its replies. The
// test closes the connections itself.
#include "U_WebServer.h"

namespace {

const bool kLongDeadline = [] {
  SetRequestDeadline(10 * 60 * 1000);
  return true;
}();

}  // namespace
