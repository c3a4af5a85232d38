// OpenSSL 3 set-up of the worker: providers from the agent's library directory, the
// default or FIPS configuration, and the clean-up at shutdown.
#include "qaxd_daemon.h"
#include "qaxd_globals.h"
#include "qaxd_log.h"
#include "qaxd_prefix.h"
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <string>

namespace {

void ossl_atexit_callback(void) { QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] ATEXIT callback executed"); }

} // namespace

void crypto_init(int fips)
{
    // No exit handler of its own: the worker cleans up explicitly at the end of shutdown,
    // after every module that might still use the library is gone.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_ATEXIT,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_atexit(ossl_atexit_callback);

    std::string lib_dir = QAXDPrefix::GetInstance()->GetLibDir();
    OSSL_PROVIDER_set_default_search_path(nullptr, lib_dir.c_str());
    std::string config = lib_dir + (fips ? "openssl-fips.cnf" : "openssl-default.cnf");
    if (!OSSL_LIB_CTX_load_config(nullptr, config.c_str())) {
        QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", config.c_str());
        ERR_clear_error();
    }
    if (fips) {
        EVP_default_properties_enable_fips(nullptr, 1);
        qaxd_fips_mode_on = 1;
    }
    QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] fips_mode=%d", qaxd_fips_mode_on);
    QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(base)=%d", OSSL_PROVIDER_available(nullptr, "base"));
    QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(default)=%d", OSSL_PROVIDER_available(nullptr, "default"));
    QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(fips)=%d", OSSL_PROVIDER_available(nullptr, "fips"));
}

void crypto_term(void)
{
    QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] cleanup doing");
    OPENSSL_cleanup();
    QAXD_LOG(QAXD_LOG_CRIT, "[OSSL] cleanup done");
}
