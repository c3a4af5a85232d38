// The input chain of kzc: the rule document as read from its file, decrypted when it
// is not raw ("Salted__", a 16-byte salt, PBKDF2-HMAC-SHA512 over the password setting
// with 1000 rounds, AES-256-CBC), buffered for line-by-line reading.
#pragma once

#include <cstdio>
#include <openssl/bio.h>

// The chain over an open file (not closed with the chain), or null after a message on
// standard error. raw: the file is read as plain text.
BIO *kzc_crypto_setup(FILE *fp, bool raw);
void kzc_crypto_cleanup(BIO *chain);
