// Linked into the executables of a sanitizer build only.
//
// Undefined behaviour is compiled to a trap instruction there, so a check that fires raises SIGILL; these
// defaults make AddressSanitizer catch that signal and print the stack of the trap, whose first frame is
// the line that did it. ASAN_OPTIONS set in the environment still adds to and overrides them.
extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options() {
    return "handle_sigill=1";
}
