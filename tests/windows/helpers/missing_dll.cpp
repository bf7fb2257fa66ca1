// A DLL that the tests build and never ship: needs_missing_dll.exe imports
// it, so copied alone that program cannot be loaded (0xc0000135).
extern "C" __declspec(dllexport) int castrelMissingAnswer() { return 42; }
