// Three exported C functions return the fixed values 1, 2 and 3.
extern "C" __declspec(dllexport) int Alpha() { return 1; }
extern "C" __declspec(dllexport) int Beta() { return 2; }
extern "C" __declspec(dllexport) int Gamma() { return 3; }
