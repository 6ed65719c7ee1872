/* Stays alive until the parent ends it or 120 seconds have passed. */
#include <windows.h>

int main(void) {
  Sleep(120000);
  return 0;
}
