// Fontconfig keeps its caches for the life of the process and frees them never; Qt's text
// drawing loads it. Not our leak: tell LeakSanitizer so (no effect without it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
