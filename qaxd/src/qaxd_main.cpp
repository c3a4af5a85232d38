// qaxd: the anti-malware daemon.
#include "qaxd_daemon.h"

int main(int argc, char **argv) { return qaxd_worker_main(argc, argv); }
