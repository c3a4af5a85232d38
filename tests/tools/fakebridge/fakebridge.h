// Scripted command bridge for hosts and tests of libkzam (see README.md).
#pragma once

// Forgets the cached script so the next call reads FAKEBRIDGE_SCRIPT again.
void fakebridge_reset();
