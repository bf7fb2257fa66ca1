// Stands in for a "shared" ffmpeg.exe copied without its DLLs: the loader
// stops it before main runs, with STATUS_DLL_NOT_FOUND.
extern "C" __declspec(dllimport) int castrelMissingAnswer();

int main() { return castrelMissingAnswer() == 42 ? 0 : 1; }
