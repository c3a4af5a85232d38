// A shared object that is not a daemon module: it exports no get_qaxd_operations.
extern "C" int nosym_module_marker(void) { return 1; }
