// A small module that the entry-point look-up tests load from a file.
extern "C" __attribute__((visibility("default"))) int KT7MTTestModuleAnswer(void) { return 7; }
