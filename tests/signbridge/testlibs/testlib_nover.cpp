// One exported C function, Alpha, returns the fixed value 1.
extern "C" __declspec(dllexport) int Alpha() { return 1; }
