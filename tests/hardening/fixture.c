/* A program with a stack buffer, built below with one hardening flag missing each. */
#include <stdio.h>

int main(int argc, char **argv)
{
    char line[64];
    snprintf(line, sizeof line, "%s %d", argv[0], argc);
    puts(line);
    return 0;
}
