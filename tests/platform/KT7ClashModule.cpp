// A library of the kind ported from Windows: it brings its own Sleep and
// GetLastError, under the plain names, without the platform headers.
extern "C" __attribute__((visibility("default"))) unsigned GetLastError(void) { return 4242u; }
extern "C" __attribute__((visibility("default"))) void Sleep(unsigned) {}
extern "C" __attribute__((visibility("default"))) int CloseHandle(void*) { return 77; }
