/* Every export of the crypt32 stand-ins: a function that does nothing. */
int StandinStub(void) { return 0; }
