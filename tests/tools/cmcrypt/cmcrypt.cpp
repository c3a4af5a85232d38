// Encrypts or decrypts a file with the content manager, as the daemon reads it.
// The key comes from the agent's settings (KZ_ROOT selects the agent root).
#include "qaxd_content_mgr.h"
#include "qaxd_log.h"
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "encrypt") != 0 && strcmp(argv[1], "decrypt") != 0)) {
        fprintf(stderr, "usage: %s encrypt|decrypt IN OUT\n", argv[0]);
        return 2;
    }
    qaxd_log_mask = qaxd_log_mask_for_level(3);
    ContentMgr *cm = ContentMgr::GetInstance();
    bool ok = strcmp(argv[1], "encrypt") == 0 ? cm->EncryptFile(argv[2], argv[3]) : cm->DecryptFile(argv[2], argv[3]);
    if (!ok) {
        fprintf(stderr, "%s: %s %s -> %s failed\n", argv[0], argv[1], argv[2], argv[3]);
        return 1;
    }
    return 0;
}
