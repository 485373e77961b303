// Defaults for the sanitizer runtimes, read by them before main(). The
// environment (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) still overrides
// each setting.

extern "C" {

const char* __asan_default_options() {
    return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Leaks that belong to third-party libraries; each line names one of them,
// none a function of this program. Fontconfig keeps its configuration and
// font cache for the life of the process once GTK has drawn text. GTK's
// accessibility bridge, started by gtk_init, keeps its D-Bus connection and
// a few strings. Those libraries have no frame pointers, so the default fast
// unwinder often stops inside GLib's g_malloc before reaching them; the
// sanitizer test preset therefore also sets NO_AT_BRIDGE=1, which keeps the
// bridge from starting at all. (Full stacks, fast_unwind_on_malloc=0, make
// these lines match, but slow OpenSSL down past the test servers' time-outs.)
const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n"
           // GDK keeps a one-byte copy of an empty selection property it
           // received; our code never calls g_memdup.
           "leak:g_memdup\n";
}

}  // extern "C"
