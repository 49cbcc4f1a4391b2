// libpulse is not built with ThreadSanitizer: its own mutex wrapper looks like a race
// to it. Only reports that pass through that wrapper are set aside.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
