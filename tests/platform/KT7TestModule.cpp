// A small module looked up by name in the module tests.
extern "C" __attribute__((visibility("default"))) int KT7TestModuleAnswer(void) { return 42; }
